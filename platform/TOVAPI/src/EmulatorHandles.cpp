// The emulator half's handle tables and the way its requests reach the service.
#include "EmulatorHandles.h"

namespace OrvexTOV::Emulation {

thread_local LastError lastError;

// The caller holds the registry's mutex. Emulators and pens draw from one number space, so no
// handle is in both maps, and a released number does not come back until the counter has wrapped.
uint32_t Registry::NewHandle()
{
    // Skip handles in use and the invalid one after a wrap-around.
    while (next == OrvexPenEmulatorInvalidHandle || emulators.count(next) != 0 || pens.count(next) != 0)
        ++next;
    return next++;
}

Registry& Handles()
{
    // The language makes this initialization thread-safe, so first calls may come from several
    // threads at once.
    static Registry* registry = new Registry; // never destroyed: callbacks may run during exit
    return *registry;
}

_OrvexPenEmulatorStatus Fail(_OrvexPenEmulatorStatus status, std::string details)
{
    // Empty details count as none: LastError::Get then returns null.
    lastError.Set(std::move(details));
    return status;
}

_OrvexPenEmulatorStatus FromStatus(const Reply& reply)
{
    // Ok leaves the thread's details alone; the entry points clear them at their start. A status
    // without a case of its own becomes a plain failure that still carries the service's details.
    switch (reply.status) {
    case Wire::Status::Ok:
        return OrvexPenEmulatorStatusSuccess;
    case Wire::Status::NoSuchPen:
        return Fail(OrvexPenEmulatorStatusInvalidHandle, reply.details);
    case Wire::Status::BadArgument:
    case Wire::Status::ObjectNotFound:
        return Fail(OrvexPenEmulatorStatusBadArgument, reply.details);
    case Wire::Status::NotSupported:
        return Fail(OrvexPenEmulatorStatusNotSupported, reply.details);
    default:
        return Fail(OrvexPenEmulatorStatusFailure, reply.details);
    }
}

_OrvexPenEmulatorStatus FromCallError(const CallError& error)
{
    return Fail(error.timedOut ? OrvexPenEmulatorStatusTimeout : OrvexPenEmulatorStatusConnectionFailure, error.text);
}

// A request that got no answer and one the service refused both end as a status with details set,
// so callers need one test. The reply's fields are for use only after success.
_OrvexPenEmulatorStatus Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply)
{
    CallError error;
    if (!connection.Call(op, std::move(fields), reply, error))
        return FromCallError(error);
    return FromStatus(reply);
}

std::shared_ptr<Emulator> FindEmulator(OrvexPenEmulatorHandle handle)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.emulators.find(handle);
    // The shared pointer keeps the emulator alive for the caller even if it leaves the registry
    // once the lock is gone.
    return it == registry.emulators.end() ? nullptr : it->second;
}

_OrvexPenEmulatorStatus NoEmulator(OrvexPenEmulatorHandle handle)
{
    return Fail(OrvexPenEmulatorStatusInvalidHandle, "no pen emulator with handle " + std::to_string(handle));
}

// The same pen seen through the same emulator keeps one handle: a second call returns the first
// handle with `references` at 2, and it then takes two calls of Unreference to remove it. Another
// emulator gets a handle of its own for the same id.
OrvexPenEmulatorPenHandle Reference(OrvexPenEmulatorHandle emulator, uint32_t id)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto key = std::make_pair(emulator, id);
    const auto it = registry.index.find(key);
    if (it != registry.index.end()) {
        ++registry.pens[it->second].references;
        return it->second;
    }
    const uint32_t handle = registry.NewHandle();
    // `pens` and `index` change together under the lock; an entry in one without the other would
    // break the lookup above.
    registry.pens[handle] = Pen { emulator, id, 1 };
    registry.index[key] = handle;
    return handle;
}

void Unreference(OrvexPenEmulatorPenHandle handle)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.pens.find(handle);
    // An unknown handle is ignored. Otherwise the count drops here: from 2 to 1 the handle stays,
    // from 1 to 0 it is removed below.
    if (it == registry.pens.end() || --it->second.references > 0)
        return;
    // The index goes first, because its key is read from the pen record that the next line
    // destroys.
    registry.index.erase({ it->second.emulator, it->second.id });
    registry.pens.erase(it);
}

// A request about one pen handle; `more` appends the fields after the pen id.
_OrvexPenEmulatorStatus PenCall(
    OrvexPenEmulatorPenHandle handle, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
    // Copied out under the lock, so that the registry is not held during the round trip and the
    // connection outlives a release of the emulator meanwhile.
    std::shared_ptr<Connection> connection;
    uint32_t id;
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.pens.find(handle);
        if (it == registry.pens.end())
            return Fail(OrvexPenEmulatorStatusInvalidHandle, "no emulated pen with handle " + std::to_string(handle));
        const auto emulator = registry.emulators.find(it->second.emulator);
        if (emulator == registry.emulators.end())
            return Fail(OrvexPenEmulatorStatusInvalidHandle,
                "the emulator of pen handle " + std::to_string(handle) + " was released");
        connection = emulator->second->connection;
        id = it->second.id;
    }
    Wire::Writer fields;
    fields.U32(id);
    // An empty function means a request with the pen id alone.
    if (more)
        more(fields);
    return Call(*connection, op, fields.TakeFields(), reply);
}

// On refusal the details are already set and the caller just returns the bad-argument status. An
// empty text passes, and so does one of exactly MaxTextSize bytes.
bool TextArgument(const char* text, const char* what, std::string& out)
{
    if (text == nullptr) {
        Fail(OrvexPenEmulatorStatusBadArgument, std::string("the ") + what + " is null");
        return false;
    }
    out = text;
    if (out.size() > Wire::MaxTextSize) {
        Fail(OrvexPenEmulatorStatusBadArgument,
            std::string("the ") + what + " is longer than " + std::to_string(Wire::MaxTextSize) + " bytes");
        return false;
    }
    return true;
}

_OrvexPenEmulatorStatus Malformed()
{
    return Fail(OrvexPenEmulatorStatusFailure, "the TOV service sent a malformed reply");
}

} // namespace OrvexTOV::Emulation
