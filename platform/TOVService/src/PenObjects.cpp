// Objects stored on pens: listing, reading, writing, removing and their
// permissions.
#include "PenRoster.h"

#include <algorithm>

#include "JsonText.h"
#include "Orvex/Logger.h"
#include "RosterCommon.h"

namespace OrvexTOV {

using Roster::LogContext;
using Roster::Quoted;
using Wire::Status;

PenRoster::Result PenRoster::ObjectsInfo(const PenClient& client, uint32_t penId, Wire::Writer& out)
{
    {
        std::lock_guard lock(mutex_);
        Result failure;
        if (FindOwned(client, penId, failure) == nullptr)
            return failure;
    }
    // The store is read outside the lock that every request takes.
    std::vector<ObjectSummary> objects;
    std::string error;
    if (!ledger_.Store().ListObjects(penId, objects, error))
        return Result::Fail(Status::Failure, error);
    // The count goes first, then a name and a size for each object. Nothing is written to the
    // reply before the listing has succeeded.
    out.U32(static_cast<uint32_t>(objects.size()));
    for (const auto& object : objects)
        out.Text(object.name).U32(object.size);
    return Result::Ok();
}

// Tells how long a GetObject or PutObject request should be held up to imitate a slow pen; zero
// for other requests, for a body too short to hold a pen id, and for a client that has not been
// greeted. Only the pen id at the front of the body is read here; the request itself is judged
// later by its own handler.
std::chrono::milliseconds PenRoster::TransferDelay(const PenClient& client, const Wire::Message& request)
{
    const auto op = static_cast<Wire::Op>(request.code);
    if (!settings_.transferDelays || request.kind != Wire::Kind::Request
        || (op != Wire::Op::GetObject && op != Wire::Op::PutObject))
        return {};
    Wire::Reader in(request.body);
    const uint32_t penId = in.U32();
    if (!in.Ok())
        return {};
    std::lock_guard lock(mutex_);
    if (!client.greeted)
        return {};
    const auto it = pens_.find(penId);
    // Nobody waits to be told that the pen is not theirs.
    if (it == pens_.end() || !access_.MayUsePen(client.peer, it->second))
        return {};
    const uint32_t options = it->second.options;
    // The slowest option is tested first, so it wins when several bits are set: options 5 (bits 0
    // and 2) gives UltraSlowIODelay, not SlowIODelay.
    if (options & (1u << 2))
        return UltraSlowIODelay;
    if (options & (1u << 1))
        return VerySlowIODelay;
    if (options & (1u << 0))
        return SlowIODelay;
    return {};
}

// Ownership is checked under the lock, then the store is read without it. The store hands the
// content to a callback during the read, so the callback must decide by itself whether the reply
// may have it; the checks after the read only choose the error to return.
PenRoster::Result PenRoster::GetObject(
    const PenClient& client, uint32_t penId, const std::string& name, uint8_t wanted, Wire::Writer& out)
{
    std::string serial;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        // Copied because the record may be used only under the lock, while the messages below are
        // built after it is released.
        serial = pen->serial;
    }
    // The content goes from the store's row straight into the reply, when it may.
    const auto readable = [wanted](const ObjectRecord& object) {
        // Must stay the exact opposite of the two refusals below. If it were looser, content would
        // land in the reply of a request that then fails; if it were stricter, a request would
        // succeed with no content.
        return object.permissions[0] && (wanted != static_cast<uint8_t>(Wire::ObjectKind::Json) || object.json);
    };
    std::string error;
    auto object
        = ledger_.Store().GetObject(penId, name, error, [&](const ObjectRecord& record, std::string_view content) {
              if (readable(record))
                  out.Bytes(content);
          });
    if (!object) {
        // No object and an empty error means that the name is unknown; a text in the error means
        // that the store itself failed.
        if (!error.empty())
            return Result::Fail(Status::Failure, error);
        return Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(serial));
    }
    if (!object->permissions[0])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(serial) + " may not be read");
    if (wanted == static_cast<uint8_t>(Wire::ObjectKind::Json) && !object->json)
        return Result::Fail(Status::BadArgument, "object " + Quoted(name) + " is not JSON");
    return Result::Ok();
}

// Stores an object in three steps: the content is checked against its declared kind, then the pen,
// the write permission and the size limits are checked, and only then is the store written and the
// pen's byte count brought up to date. The ledger's turn is held from the second step to the end,
// so the object found there is still the one being replaced when the write happens.
PenRoster::Result PenRoster::PutObject(
    const PenClient& client, uint32_t penId, const std::string& name, uint8_t kind, std::string_view content)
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
        // Detect takes any content: what is not JSON is stored as binary instead of being refused.
        json = IsJsonText(content);
        break;
    default:
        return Result::Fail(Status::BadArgument, "unknown object kind " + std::to_string(kind));
    }
    // One change at a time, written outside the lock that every request takes.
    const auto turn = ledger_.Turn();
    std::string serial;
    uint32_t owner;
    {
        std::lock_guard lock(mutex_);
        Result failure;
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return failure;
        serial = pen->serial;
        owner = pen->owner;
    }
    std::string error;
    const auto existing = ledger_.Store().GetObject(penId, name, false, error);
    if (!error.empty())
        return Result::Fail(Status::Failure, error);
    if (existing && !existing->permissions[1])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(serial) + " may not be written");
    // Checked before anything is written: a refused object leaves the store as it was.
    const uint64_t replaced = existing ? existing->size : 0;
    uint64_t user, all;
    {
        std::lock_guard lock(mutex_);
        // The old object's bytes come off before the new ones are added, so an overwrite is
        // charged only for the difference. A user with 900 bytes who replaces an object of 300
        // with one of 500 ends at 900 - 300 + 500 = 1100. Reaching a limit exactly is still
        // allowed.
        user = BytesOf(owner) - replaced + content.size();
        all = BytesOfAll() - replaced + content.size();
    }
    if (AccessPolicy::HasUserLimits(owner) && user > settings_.maxObjectBytesPerUser)
        return Result::Fail(Status::Refused,
            "cannot store object " + Quoted(name) + " on pen " + Quoted(serial) + ": the objects of user "
                + std::to_string(owner) + " would take " + std::to_string(user) + " bytes, more than the "
                + std::to_string(settings_.maxObjectBytesPerUser) + " allowed");
    if (all > settings_.maxObjectBytes)
        return Result::Fail(Status::Refused,
            "cannot store object " + Quoted(name) + " on pen " + Quoted(serial)
                + ": the objects of all pens would take " + std::to_string(all) + " bytes, more than the "
                + std::to_string(settings_.maxObjectBytes) + " allowed");
    if (!ledger_.Store().PutObject(penId, name, json, content, error)) {
        Log(client.peer.uid, 1, "Failed to write object '%s' of pen '%s': %s.", name.c_str(), serial.c_str(),
            error.c_str());
        return Result::Fail(Status::Failure, error);
    }
    std::lock_guard lock(mutex_);
    // Looked up again because the lock was released during the write, and the pen may have left
    // the map since.
    if (const auto it = pens_.find(penId); it != pens_.end())
        it->second.storedBytes = it->second.storedBytes - replaced + content.size();
    return Result::Ok();
}

PenRoster::Result PenRoster::DeleteObject(const PenClient& client, uint32_t penId, const std::string& name)
{
    // Taken before the lookup, so that the permission and the size read there still belong to the
    // object that is removed below.
    const auto turn = ledger_.Turn();
    Result failure;
    std::string serial;
    const auto existing = FindOwnedObject(client, penId, name, failure, serial);
    if (!existing)
        return failure;
    if (!existing->permissions[2])
        return Result::Fail(Status::AccessDenied,
            "access denied: object " + Quoted(name) + " on pen " + Quoted(serial) + " may not be removed");
    std::string error;
    if (!ledger_.Store().DeleteObject(penId, name, error))
        return Result::Fail(Status::Failure, error);
    std::lock_guard lock(mutex_);
    if (const auto it = pens_.find(penId); it != pens_.end())
        it->second.storedBytes -= std::min(it->second.storedBytes, existing->size);
    return Result::Ok();
}

// Finds an object on a pen that the client may use. Either the object is returned, or nothing is
// and `failure` says why. It takes the roster's lock itself, so a caller must not hold it; a
// caller that goes on to change the object takes the ledger's turn first.
std::optional<ObjectRecord> PenRoster::FindOwnedObject(
    const PenClient& client, uint32_t penId, const std::string& name, Result& failure, std::string& serial)
{
    {
        std::lock_guard lock(mutex_);
        const PenRecord* pen = FindOwned(client, penId, failure);
        if (pen == nullptr)
            return std::nullopt;
        // Set before the store is asked, so the serial is known to the caller's messages.
        serial = pen->serial;
    }
    std::string error;
    auto existing = ledger_.Store().GetObject(penId, name, false, error);
    if (!error.empty())
        failure = Result::Fail(Status::Failure, error);
    else if (!existing)
        failure = Result::Fail(Status::ObjectNotFound, "no object " + Quoted(name) + " on pen " + Quoted(serial));
    else
        return existing;
    return std::nullopt;
}

PenRoster::Result PenRoster::GetPermission(
    const PenClient& client, uint32_t penId, const std::string& name, uint8_t permission, Wire::Writer& out)
{
    // The number comes from the request and indexes the permissions array below, so it is bounded
    // first.
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    Result failure;
    std::string serial;
    const auto existing = FindOwnedObject(client, penId, name, failure, serial);
    if (!existing)
        return failure;
    out.Bool(existing->permissions[permission]);
    return Result::Ok();
}

// Changes one permission of an object. The object's own permissions are not consulted, only access
// to the pen: whoever has switched writing off can switch it on again.
PenRoster::Result PenRoster::SetPermission(
    const PenClient& client, uint32_t penId, const std::string& name, uint8_t permission, bool allowed)
{
    if (permission >= Wire::PermissionCount)
        return Result::Fail(Status::BadArgument, "unknown object permission " + std::to_string(permission));
    const auto turn = ledger_.Turn();
    Result failure;
    std::string serial;
    if (!FindOwnedObject(client, penId, name, failure, serial))
        return failure;
    std::string error;
    if (!ledger_.Store().SetPermission(penId, name, permission, allowed, error))
        return Result::Fail(Status::Failure, error);
    return Result::Ok();
}

} // namespace OrvexTOV
