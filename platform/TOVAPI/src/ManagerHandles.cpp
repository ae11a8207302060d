// The pen access half's handles, and the way its requests reach the
// service and its queries the manager's replica.
#include "ManagerHandles.h"

#include <cstdlib>
#include <cstring>

namespace OrvexTOV::Managers {

thread_local LastError lastError;

pen_library_err_t Fail(pen_library_err_t code, std::string details)
{
    lastError.Set(std::move(details));
    return code;
}

pen_library_err_t FromStatus(const Reply& reply)
{
    switch (reply.status) {
    case Wire::Status::Ok:
        return PEN_LIBRARY_OK;
    case Wire::Status::BadArgument:
    case Wire::Status::NoSuchPen:
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, reply.details);
    case Wire::Status::AccessDenied:
        return Fail(PEN_LIBRARY_ERR_PEN_ACCESS_DENIED, reply.details);
    case Wire::Status::TemporaryBlocked:
        return Fail(PEN_LIBRARY_ERR_TEMPORARY_BLOCKED, reply.details);
    case Wire::Status::ObjectNotFound:
        return Fail(PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND, reply.details);
    case Wire::Status::Refused:
        return Fail(PEN_LIBRARY_ERR_PEN_OBJECT_REFUSED, reply.details);
    case Wire::Status::NotSupported:
        return Fail(PEN_LIBRARY_ERR_NOT_SUPPORTED, reply.details);
    default:
        return Fail(PEN_LIBRARY_ERR_FAIL, reply.details);
    }
}

unsigned int HandleFor(unsigned int managerHandle, uint32_t pen)
{
    ManagerTable& table = Handles();
    std::lock_guard lock(table.mutex);
    if (table.owners.count(managerHandle) == 0)
        return 0;
    return table.PenFor(managerHandle, pen, false);
}

std::shared_ptr<Manager> FindManager(unsigned int handle) { return Handles().Find(handle); }

// The handle of a forgotten pen that the manager's replica let go goes too.
void DropHandle(unsigned int managerHandle, uint32_t pen)
{
    ManagerTable& table = Handles();
    std::lock_guard lock(table.mutex);
    table.ErasePen(managerHandle, pen);
}

// The manager of `handle`, initialised, with its connection and replica.
pen_library_err_t InitialisedManager(unsigned int handle, std::shared_ptr<Manager>& manager,
    std::shared_ptr<Connection>& connection, std::shared_ptr<PenReplica>& replica)
{
    manager = FindManager(handle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(handle));
    std::lock_guard lock(manager->mutex);
    if (!manager->connection)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT,
            "pen manager " + std::to_string(handle) + " is not initialised (call PenLibraryInitPenManager)");
    connection = manager->connection;
    replica = manager->replica;
    return PEN_LIBRARY_OK;
}

pen_library_err_t ResolvePen(unsigned int pen, PenContext& context)
{
    {
        ManagerTable& table = Handles();
        std::lock_guard lock(table.mutex);
        const auto it = table.pens.find(pen);
        if (it == table.pens.end())
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen with handle " + std::to_string(pen));
        context.ref = it->second;
    }
    return InitialisedManager(context.ref.owner, context.manager, context.connection, context.replica);
}

pen_library_err_t FromCallError(const CallError& error)
{
    return Fail(error.timedOut ? PEN_LIBRARY_ERR_TIMEOUT : PEN_LIBRARY_ERR_CONNECTION_FAILURE, error.text);
}

// A request on the connection; IPC failures become code 5 with their reason,
// a service that does not answer code 4.
pen_library_err_t Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply)
{
    CallError error;
    if (!connection.Call(op, std::move(fields), reply, error))
        return FromCallError(error);
    return FromStatus(reply);
}

// Brings the manager's replica up to date before it answers: with every
// event it received (applied as they come), and with every change that a call
// of this process made through the service and saw end, by one round trip
// after such a change. Fails once the connection is gone; `probe` looks at
// the socket for that, beyond what its readers have seen.
pen_library_err_t Current(Manager& manager, Connection& connection, bool probe)
{
    CallError error;
    if (!connection.Alive(error, probe))
        return FromCallError(error);
    const uint64_t changes = PenChangesMade();
    if (manager.syncedAt.load(std::memory_order_acquire) >= changes)
        return PEN_LIBRARY_OK;
    // The service answers Sync after every event it queued for us before it,
    // those of the changes counted here included.
    Reply reply;
    if (const pen_library_err_t code = Call(connection, Wire::Op::Sync, {}, reply))
        return code;
    uint64_t synced = manager.syncedAt.load(std::memory_order_acquire);
    while (synced < changes && !manager.syncedAt.compare_exchange_weak(synced, changes)) { }
    return PEN_LIBRARY_OK;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Hands `read` what the replica of the pen's manager holds about a present
// pen; the same failures as the service gives for a pen that left or was
// forgotten.
pen_library_err_t ReadPen(unsigned int pen, const std::function<void(const Wire::PenAttributes&)>& read)
{
    PenContext context;
    if (const pen_library_err_t code = ResolvePen(pen, context))
        return code;
    if (const pen_library_err_t code = Current(*context.manager, *context.connection, false))
        return code;
    std::string serial;
    switch (context.replica->Find(context.ref.id, read, serial)) {
    case PenReplica::State::Present:
        return PEN_LIBRARY_OK;
    case PenReplica::State::Absent:
        return Fail(PEN_LIBRARY_ERR_FAIL, "pen " + Quoted(serial) + " is not connected");
    case PenReplica::State::Forgotten:
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "pen " + Quoted(serial) + " was forgotten");
    case PenReplica::State::Unknown:
        break;
    }
    return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen with handle id " + std::to_string(context.ref.id));
}

// A request about one pen handle.
pen_library_err_t PenCall(unsigned int pen, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
    PenContext context;
    if (const pen_library_err_t code = ResolvePen(pen, context))
        return code;
    Wire::Writer fields;
    fields.U32(context.ref.id);
    if (more)
        more(fields);
    return Call(*context.connection, op, fields.TakeFields(), reply);
}

char* CopyText(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool TextArgument(const char* text, const char* what, std::string& out)
{
    if (text == nullptr) {
        Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, std::string("the ") + what + " is null");
        return false;
    }
    out = text;
    if (out.size() > Wire::MaxTextSize) {
        Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT,
            std::string("the ") + what + " is longer than " + std::to_string(Wire::MaxTextSize) + " bytes");
        return false;
    }
    return true;
}

} // namespace OrvexTOV::Managers
