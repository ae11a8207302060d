// Objects stored on pens: listing, reading, writing, removing and their
// permissions.
#include "PenRegistry.h"

#include <algorithm>
#include <thread>

#include "JsonText.h"
#include "Orvex/Logger.h"
#include "RegistryCommon.h"

namespace OrvexTOV {

using Wire::Status;
using Registry::LogContext;
using Registry::Quoted;

PenRegistry::Result PenRegistry::ObjectsInfo(const Session& session, uint32_t penId, Wire::Writer& out)
{
    std::lock_guard lock(mutex_);
    Result failure;
    if (FindOwned(session, penId, failure) == nullptr)
        return failure;
    std::vector<ObjectSummary> objects;
    std::string error;
    if (!store_.ListObjects(penId, objects, error))
        return Result::Fail(Status::Failure, error);
    out.U32(static_cast<uint32_t>(objects.size()));
    for (const auto& object : objects)
        out.Text(object.name).U32(object.size);
    return Result::Ok();
}

std::chrono::milliseconds PenRegistry::TransferDelay(uint32_t penId)
{
    std::lock_guard lock(mutex_);
    const auto it = pens_.find(penId);
    if (it == pens_.end() || !settings_.transferDelays)
        return {};
    const uint32_t options = it->second.options;
    if (options & (1u << 2))
        return UltraSlowIODelay;
    if (options & (1u << 1))
        return VerySlowIODelay;
    if (options & (1u << 0))
        return SlowIODelay;
    return {};
}

PenRegistry::Result PenRegistry::GetObject(
    const Session& session, uint32_t penId, const std::string& name, uint8_t wanted, Wire::Writer& out)
{
    std::this_thread::sleep_for(TransferDelay(penId));
    std::lock_guard lock(mutex_);
    Result failure;
    const PenRecord* pen = FindOwned(session, penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    auto object = store_.GetObject(penId, name, true, error);
    if (!object) {
        if (!error.empty())
            return Result::Fail(Status::Failure, error);
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    }
    if (!object->permissions[0])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be read");
    if (wanted == static_cast<uint8_t>(Wire::ObjectKind::Json) && !object->json)
        return Result::Fail(Status::BadArgument, "object " + Quoted(name) + " is not JSON");
    out.Bytes(object->content);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::PutObject(
    const Session& session, uint32_t penId, const std::string& name, uint8_t kind, const std::string& content)
{
    if (name.empty())
        return Result::Fail(Status::BadArgument, "an object id must not be empty");
    bool json;
    switch (static_cast<Wire::ObjectKind>(kind)) {
    case Wire::ObjectKind::Json:
        switch (CheckJsonText(content)) {
        case JsonVerdict::Valid:
            break;
        case JsonVerdict::TooDeep:
            return Result::Fail(Status::BadArgument,
                "the text for object " + Quoted(name) + " nests deeper than " + std::to_string(JsonMaxDepth)
                    + " levels");
        default:
            return Result::Fail(Status::BadArgument, "the text for object " + Quoted(name) + " is not JSON");
        }
        json = true;
        break;
    case Wire::ObjectKind::Binary:
        json = false;
        break;
    case Wire::ObjectKind::Detect:
        json = IsJsonText(content);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown object kind " + std::to_string(kind));
    }
    std::this_thread::sleep_for(TransferDelay(penId));
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = FindOwned(session, penId, failure);
    if (pen == nullptr)
        return failure;
    std::string error;
    const auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (existing && !existing->permissions[1])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be written");
    // Checked before anything is written: a refused object leaves the store as it was.
    const uint64_t replaced = existing ? existing->size : 0;
    const uint64_t user = BytesOf(pen->owner) - replaced + content.size();
    const uint64_t all = BytesOfAll() - replaced + content.size();
    if (AccessPolicy::HasUserLimits(pen->owner) && user > settings_.maxObjectBytesPerUser)
        return Result::Fail(Status::Refused,
            "cannot store object " + Quoted(name) + " on pen " + Quoted(pen->serial) + ": the objects of user "
                + std::to_string(pen->owner) + " would take " + std::to_string(user) + " bytes, more than the "
                + std::to_string(settings_.maxObjectBytesPerUser) + " allowed");
    if (all > settings_.maxObjectBytes)
        return Result::Fail(Status::Refused,
            "cannot store object " + Quoted(name) + " on pen " + Quoted(pen->serial)
                + ": the objects of all pens would take " + std::to_string(all) + " bytes, more than the "
                + std::to_string(settings_.maxObjectBytes) + " allowed");
    if (!store_.PutObject(penId, name, json, content, error)) {
        Log(session.peer.uid, 1, "Failed to write object '%s' of pen '%s': %s.", name.c_str(),
            pen->serial.c_str(), error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    pen->storedBytes = pen->storedBytes - replaced + content.size();
    return Result::Ok();
}

PenRegistry::Result PenRegistry::DeleteObject(const Session& session, uint32_t penId, const std::string& name)
{
    std::lock_guard lock(mutex_);
    Result failure;
    PenRecord* pen = nullptr;
    const auto existing = FindOwnedObject(session, penId, name, failure, &pen);
    if (!existing)
        return failure;
    if (!existing->permissions[2])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(pen->serial) + " may not be removed");
    std::string error;
    if (!store_.DeleteObject(penId, name, error))
        return Result::Fail(Status::Failure, error);
    pen->storedBytes -= std::min(pen->storedBytes, existing->size);
    return Result::Ok();
}

std::optional<ObjectRecord> PenRegistry::FindOwnedObject(
    const Session& session, uint32_t penId, const std::string& name, Result& failure, PenRecord** owned)
{
    PenRecord* pen = FindOwned(session, penId, failure);
    if (pen == nullptr)
        return std::nullopt;
    if (owned != nullptr)
        *owned = pen;
    std::string error;
    auto existing = store_.GetObject(penId, name, false, error);
    if (!error.empty())
        failure = Result::Fail(Status::Failure, error);
    else if (!existing)
        failure = Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(pen->serial));
    else
        return existing;
    return std::nullopt;
}

PenRegistry::Result PenRegistry::GetPermission(
    const Session& session, uint32_t penId, const std::string& name, uint8_t permission, Wire::Writer& out)
{
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    std::lock_guard lock(mutex_);
    Result failure;
    const auto existing = FindOwnedObject(session, penId, name, failure);
    if (!existing)
        return failure;
    out.Bool(existing->permissions[permission]);
    return Result::Ok();
}

PenRegistry::Result PenRegistry::SetPermission(
    const Session& session, uint32_t penId, const std::string& name, uint8_t permission, bool allowed)
{
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    std::lock_guard lock(mutex_);
    Result failure;
    if (!FindOwnedObject(session, penId, name, failure))
        return failure;
    std::string error;
    if (!store_.SetPermission(penId, name, permission, allowed, error))
        return Result::Fail(Status::Failure, error);
    return Result::Ok();
}

} // namespace OrvexTOV
