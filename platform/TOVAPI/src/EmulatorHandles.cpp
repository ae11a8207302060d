// The emulator half's handles and the way its requests reach the service.
#include "EmulatorHandles.h"

namespace OrvexTOV::Emulation {

thread_local LastError lastError;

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

std::shared_ptr<Connection> LiveConnection(Emulator& emulator, _OrvexPenEmulatorStatus& status)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(emulator.mutex);
        connection = emulator.connection;
    }
    // A child (fork) never connects in its parent's place: its calls fail at once.
    if (!connection->HungUp() || connection->Inherited())
        return connection;
    std::lock_guard reconnecting(emulator.reconnecting);
    std::string identity;
    bool subscribed;
    {
        std::lock_guard lock(emulator.mutex);
        if (emulator.connection != connection) // another caller connected meanwhile
            return emulator.connection;
        identity = emulator.identity;
        subscribed = emulator.subscribed;
    }
    CallError error;
    Reply refusal;
    auto fresh = Connection::Open(
        Wire::Role::Emulator, identity, 0, nullptr, error, &refusal, EventsOf(emulator.weak_from_this()));
    if (!fresh) {
        status = refusal.status != Wire::Status::Ok ? FromStatus(refusal) : FromCallError(error);
        return nullptr;
    }
    {
        std::lock_guard lock(emulator.mutex);
        if (emulator.released) {
            status = Fail(OrvexPenEmulatorStatusInvalidHandle, "the emulator was released");
            return nullptr;
        }
    }
    if (subscribed) {
        Wire::Writer fields;
        fields.Bool(true);
        Reply reply;
        if ((status = Call(*fresh, Wire::Op::Subscribe, fields.TakeFields(), reply)) != OrvexPenEmulatorStatusSuccess)
            return nullptr;
    }
    std::lock_guard lock(emulator.mutex);
    emulator.connection = fresh;
    return fresh;
}

_OrvexPenEmulatorStatus Call(Emulator& emulator, Wire::Op op, std::string fields, Reply& reply)
{
    for (bool again = true;; again = false) {
        _OrvexPenEmulatorStatus status = OrvexPenEmulatorStatusSuccess;
        const auto connection = LiveConnection(emulator, status);
        if (!connection)
            return status;
        CallError error;
        if (connection->Call(op, fields, reply, error))
            return FromStatus(reply);
        // The service had hung up before the request left (a service that
        // restarted since the last call): nobody saw it, so it goes once
        // more, on a new connection. No request is ever sent twice.
        if (again && error.unsent && connection->HungUp())
            continue;
        return FromCallError(error);
    }
}

std::shared_ptr<Emulator> FindEmulator(OrvexPenEmulatorHandle handle) { return Handles().Find(handle); }

_OrvexPenEmulatorStatus NoEmulator(OrvexPenEmulatorHandle handle)
{
    return Fail(OrvexPenEmulatorStatusInvalidHandle, "no pen emulator with handle " + std::to_string(handle));
}

OrvexPenEmulatorPenHandle Reference(OrvexPenEmulatorHandle emulator, uint32_t id)
{
    EmulatorTable& table = Handles();
    std::lock_guard lock(table.mutex);
    return table.PenFor(emulator, id, true);
}

void Unreference(OrvexPenEmulatorPenHandle handle)
{
    EmulatorTable& table = Handles();
    std::lock_guard lock(table.mutex);
    const auto it = table.pens.find(handle);
    if (it == table.pens.end() || --it->second.references > 0)
        return;
    table.ErasePen(it);
}

// A request about one pen handle; `more` appends the fields after the pen id.
_OrvexPenEmulatorStatus PenCall(
    OrvexPenEmulatorPenHandle handle, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
    std::shared_ptr<Emulator> emulator;
    uint32_t id;
    {
        EmulatorTable& table = Handles();
        std::lock_guard lock(table.mutex);
        const auto it = table.pens.find(handle);
        if (it == table.pens.end())
            return Fail(OrvexPenEmulatorStatusInvalidHandle, "no emulated pen with handle " + std::to_string(handle));
        const auto found = table.owners.find(it->second.owner);
        if (found == table.owners.end())
            return Fail(OrvexPenEmulatorStatusInvalidHandle,
                "the emulator of pen handle " + std::to_string(handle) + " was released");
        emulator = found->second;
        id = it->second.id;
    }
    Wire::Writer fields;
    fields.U32(id);
    if (more)
        more(fields);
    return Call(*emulator, op, fields.TakeFields(), reply);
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
