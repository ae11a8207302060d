// Password protection of pens: setting, checking and changing passwords, and
// the block after too many wrong ones.
#include "PenRegistry.h"

#include "Orvex/Logger.h"
#include "Passwords.h"
#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;
using Registry::LogContext;
using Registry::Quoted;

PenRegistry::Result PenRegistry::SetPassword(uint32_t penId, const std::string& password, const std::string& hint)
{
    std::string serial;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindPresent(penId, failure);
        if (pen == nullptr)
            return failure;
        if (pen->protectionEnabled)
            return Result::Fail(Status::BadArgument,
                "pen " + Quoted(pen->serial) + " is already protected; change its password instead");
        serial = pen->serial;
    }
    if (password.empty())
        return Result::Fail(Status::BadArgument, "the password must not be empty");
    // Hashing takes a noticeable moment and much memory: never under the lock.
    const auto hash = Passwords::Hash(password);
    if (!hash)
        return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");

    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindPresent(penId, failure);
    if (pen == nullptr)
        return failure;
    if (pen->protectionEnabled)
        return Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is already protected");
    PenRecord changed = *pen;
    changed.protectionEnabled = true;
    changed.locked = false;
    changed.hint = hint;
    changed.passwordHash = *hash;
    Result saved = Save(*pen, changed);
    if (saved.status == Status::Ok) {
        blocks_.erase(penId);
        Orvex::Logger::Log(LogContext, 3, "Pen '%s' is now protected.", serial.c_str());
        Broadcast(Wire::Event::PenChanged, penId);
    }
    return saved;
}

PenRegistry::Result PenRegistry::CheckPassword(
    Wire::Op op, uint32_t penId, const std::string& password, const std::string& newPassword, const std::string& hint)
{
    std::string hash;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindPresent(penId, failure);
        if (pen == nullptr)
            return failure;
        if (!pen->protectionEnabled)
            return Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is not protected");
        const auto block = blocks_.find(penId);
        const auto now = std::chrono::steady_clock::now();
        if (block != blocks_.end() && block->second.until > now) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(block->second.until - now).count();
            return Result::Fail(Status::TemporaryBlocked,
                "pen " + Quoted(pen->serial) + " is blocked for " + std::to_string(left) + " more seconds after "
                    + std::to_string(settings_.maxWrongPasswords) + " wrong passwords");
        }
        hash = pen->passwordHash;
    }
    if (op == Wire::Op::ChangePassword && newPassword.empty())
        return Result::Fail(Status::BadArgument, "the new password must not be empty");

    const bool right = Passwords::Verify(hash, password);
    std::optional<std::string> newHash;
    if (right && op == Wire::Op::ChangePassword) {
        newHash = Passwords::Hash(newPassword);
        if (!newHash)
            return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");
    }

    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindPresent(penId, failure);
    if (pen == nullptr)
        return failure;
    if (pen->passwordHash != hash)
        return Result::Fail(
            Status::Failure, "the password of pen " + Quoted(pen->serial) + " changed during the request; try again");
    if (!right) {
        Block& block = blocks_[penId];
        // A block that ran out starts a fresh count.
        if (block.until != std::chrono::steady_clock::time_point {} && block.until <= std::chrono::steady_clock::now())
            block = Block {};
        if (++block.wrong >= settings_.maxWrongPasswords) {
            block.wrong = 0;
            block.until = std::chrono::steady_clock::now() + settings_.blockDuration;
            Orvex::Logger::Log(LogContext, 3, "Pen '%s' is blocked after %u wrong passwords.", pen->serial.c_str(),
                settings_.maxWrongPasswords);
        }
        return Result::Fail(Status::AccessDenied, "wrong password for pen " + Quoted(pen->serial));
    }
    blocks_.erase(penId);

    PenRecord changed = *pen;
    switch (op) {
    case Wire::Op::ClearPassword:
        changed.protectionEnabled = false;
        changed.locked = false;
        changed.hint.clear();
        changed.passwordHash.clear();
        break;
    case Wire::Op::Unlock:
        changed.locked = false;
        break;
    default: // ChangePassword; the lock state stays as it is
        changed.passwordHash = *newHash;
        changed.hint = hint;
        break;
    }
    const bool stateChanged = changed.protectionEnabled != pen->protectionEnabled || changed.locked != pen->locked;
    Result saved = Save(*pen, changed);
    if (saved.status == Status::Ok && stateChanged)
        Broadcast(Wire::Event::PenChanged, penId);
    return saved;
}

} // namespace OrvexTOV
