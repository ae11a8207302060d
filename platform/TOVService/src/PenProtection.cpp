// Password protection of pens: setting, checking and changing passwords, and
// the block after too many wrong ones.
#include "PenRoster.h"

#include <functional>

#include "Orvex/Logger.h"
#include "Passwords.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;
using Roster::Quoted;
using Wire::Status;

namespace {

// The end of a block whose last guess is still being checked.
constexpr auto Checking = std::chrono::steady_clock::time_point::max();

} // namespace

PenRoster::Result PenRoster::SetPassword(
    const PenClient& client, uint32_t penId, const std::string& password, const std::string& hint)
{
    std::string serial;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        if (pen->protectionEnabled)
            return Result::Fail(Status::BadArgument,
                "pen " + Quoted(pen->serial) + " is already protected; change its password instead");
        serial = pen->serial;
    }
    if (password.empty())
        return Result::Fail(Status::BadArgument, "the password must not be empty");
    // Hashing takes a noticeable moment and much memory: never under a lock,
    // and only on the few workers of the password checks (the transport's).
    const auto hash = Passwords::Hash(password, settings_.passwordCost);
    if (!hash)
        return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");

    const auto turn = ledger_.Turn();
    PenRecord changed;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        if (pen->protectionEnabled)
            return Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is already protected");
        changed = *pen;
    }
    changed.protectionEnabled = true;
    changed.locked = false;
    changed.hint = hint;
    changed.passwordHash = *hash;
    return Commit(client.peer.uid, changed, [&](PenRecord&) {
        ForgetBlocks(penId);
        Log(client.peer.uid, 3, "Pen '%s' is now protected by user %u.", serial.c_str(), unsigned(client.peer.uid));
        Broadcast(Wire::Event::PenChanged, penId);
    });
}

PenRoster::Result PenRoster::CheckPassword(const PenClient& client, Wire::Op op, uint32_t penId,
    const std::string& password, const std::string& newPassword, const std::string& hint)
{
    {
        std::lock_guard lock(mutex_);
        Result failure;
        if (FindProtected(client, penId, failure) == nullptr)
            return failure;
    }
    if (op == Wire::Op::ChangePassword && newPassword.empty())
        return Result::Fail(Status::BadArgument, "the new password must not be empty");

    // A guess counts as wrong before it is checked: guesses sent in parallel
    // are judged one after the other against the same block.
    const auto key = std::make_pair(penId, client.peer.uid);
    std::string hash;
    bool blocksNow = false;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindProtected(client, penId, failure);
        if (pen == nullptr)
            return failure;
        Block& block = blocks_[key];
        const auto now = std::chrono::steady_clock::now();
        if (block.until > now) {
            // While the guess that brought the block is checked, the block's full time lies ahead.
            const auto left = std::chrono::ceil<std::chrono::seconds>(
                block.until == Checking ? settings_.blockDuration : block.until - now)
                                  .count();
            return Result::Fail(Status::TemporaryBlocked,
                "pen " + Quoted(pen->serial) + " is blocked for " + std::to_string(left) + " more seconds after "
                    + std::to_string(settings_.maxWrongPasswords) + " wrong passwords");
        }
        // A block that ran out starts a fresh count.
        if (block.until != std::chrono::steady_clock::time_point {})
            block = Block {};
        if (++block.wrong >= settings_.maxWrongPasswords) {
            block.wrong = 0;
            block.until = Checking; // the time runs from the verdict on
            blocksNow = true;
        }
        hash = pen->passwordHash;
    }

    const bool right = Passwords::Verify(hash, password);
    std::optional<std::string> newHash;
    if (right && op == Wire::Op::ChangePassword)
        newHash = Passwords::Hash(newPassword, settings_.passwordCost);

    // Only a right password changes the store: a wrong one waits for no change.
    std::unique_lock<std::mutex> changes;
    if (right)
        changes = ledger_.Turn();
    std::unique_lock lock(mutex_);
    Result failure;
    PenRecord* pen = FindOwned(client, penId, failure);
    if (blocksNow && !right) {
        // Unless a new password or a forgotten pen cleared the count meanwhile.
        if (const auto block = blocks_.find(key); block != blocks_.end() && block->second.until == Checking)
            block->second.until = std::chrono::steady_clock::now() + settings_.blockDuration;
    }
    if (!right) {
        if (blocksNow)
            Log(client.peer.uid, 3, "Pen %s is blocked for user %u after %u wrong passwords.",
                pen != nullptr ? Quoted(pen->serial).c_str() : std::to_string(penId).c_str(), unsigned(client.peer.uid),
                settings_.maxWrongPasswords);
        if (pen == nullptr)
            return failure;
        return Result::Fail(Status::AccessDenied, "wrong password for pen " + Quoted(pen->serial));
    }
    // The right password: this guess was no failure after all.
    blocks_.erase(key);
    if (pen == nullptr)
        return failure;
    if (pen->passwordHash != hash)
        return Result::Fail(
            Status::Failure, "the password of pen " + Quoted(pen->serial) + " changed during the request; try again");
    if (op == Wire::Op::ChangePassword && !newHash)
        return Result::Fail(Status::Failure, "cannot hash the password (out of memory)");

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
    // The callbacks report a change of state; a new hint only reaches the replicas.
    const bool hintChanged = changed.hint != pen->hint;
    lock.unlock();
    return Commit(client.peer.uid, changed, [&](PenRecord&) {
        if (op != Wire::Op::Unlock)
            ForgetBlocks(penId); // a new password, or none: earlier failures no longer count
        if (stateChanged || hintChanged)
            Broadcast(Wire::Event::PenChanged, penId, !stateChanged);
    });
}

PenRecord* PenRoster::FindProtected(const PenClient& client, uint32_t penId, Result& failure)
{
    PenRecord* pen = FindOwned(client, penId, failure);
    if (pen != nullptr && !pen->protectionEnabled) {
        failure = Result::Fail(Status::BadArgument, "pen " + Quoted(pen->serial) + " is not protected");
        return nullptr;
    }
    return pen;
}

void PenRoster::ForgetBlocks(uint32_t penId)
{
    blocks_.erase(blocks_.lower_bound({ penId, 0 }), blocks_.upper_bound({ penId, static_cast<uid_t>(-1) }));
}

} // namespace OrvexTOV
