// The pen access half of libOrvexTOVAPI: pen managers, each one connection to
// the TOV service and a replica of the pens it presents, and the pens they see.
// Their events, samples and reconnection are in ManagerEvents.cpp, and what
// every entry point shares (the handle table, HandleTable.h; requests) in
// ManagerHandles.cpp.
#include "OrvexTOVAPI.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ManagerHandles.h"

using namespace OrvexTOV;
using namespace OrvexTOV::Managers;

namespace {

// The copy is made inside the ReadPen callback, the one place where the attributes are at hand.
// `*out` is written only on success, so a failed call leaves the caller's pointer as it was. The
// caller owns the result and releases it with PenLibraryFreeString.
pen_library_err_t GetText(unsigned int pen, std::string Wire::PenAttributes::*field, char** out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    char* copy = nullptr;
    // Any code other than zero goes straight back to the caller, which relies on PEN_LIBRARY_OK
    // being 0.
    if (const pen_library_err_t code = ReadPen(pen, [&](const Wire::PenAttributes& a) { copy = CopyText(a.*field); }))
        return code;
    // ReadPen succeeded, so the pen was readable and only the copy itself can have failed.
    if (copy == nullptr)
        return Fail(PEN_LIBRARY_ERR_FAIL, "out of memory");
    *out = copy;
    return PEN_LIBRARY_OK;
}

// Reads into a local first and assigns `*out` at the end, so a failure never leaves a
// half-meaningful value with the caller. Value is what the getter returns, Out what the C
// interface hands over; the cast joins the two.
template <typename Out, typename Value>
pen_library_err_t GetValue(unsigned int pen, Value (*get)(const Wire::PenAttributes&), Out* out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    Out value {};
    if (const pen_library_err_t code
        = ReadPen(pen, [&](const Wire::PenAttributes& a) { value = static_cast<Out>(get(a)); }))
        return code;
    *out = value;
    return PEN_LIBRARY_OK;
}

// The request body is the single byte Bool writes, 1 or 0. PenCall needs a Reply to fill, but only
// its returned code matters here.
pen_library_err_t SetFlag(unsigned int pen, Wire::Op op, bool enabled)
{
    lastError.Clear();
    Reply reply;
    return PenCall(
        pen, op, [enabled](Wire::Writer& w) { w.Bool(enabled); }, reply);
}

} // namespace

extern "C" {

pen_library_err_t PenLibraryCreatePenManager(unsigned int* manager)
{
    lastError.Clear();
    if (manager == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    ManagerTable& table = Handles();
    std::lock_guard lock(table.mutex);
    *manager = table.Add(std::make_shared<Manager>());
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibrarySetApplicationIdentity(unsigned int managerHandle, const char* identity)
{
    lastError.Clear();
    std::string text;
    // No Fail here, unlike the checks below: any details about a bad text have to come from
    // TextArgument.
    if (!TextArgument(identity, "application identity", text))
        return PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
    std::lock_guard lock(manager->mutex);
    // Initialisation passes the identity to Connection::Open, so a later change would not reach
    // the open connection. After a failed initialisation there is still no connection, and the
    // identity can be set again.
    if (manager->connection)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT,
            "pen manager " + std::to_string(managerHandle) + " is already initialised; set its identity before");
    manager->identity = std::move(text);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryInitPenManager(unsigned int managerHandle)
{
    lastError.Clear();
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
    std::string identity;
    {
        std::lock_guard lock(manager->mutex);
        if (manager->connection)
            return PEN_LIBRARY_OK;
        identity = manager->identity;
    }
    // Every change this process saw end before now is in the snapshot.
    const uint64_t changes = PenChangesMade();
    auto replica = std::make_shared<PenReplica>([managerHandle](uint32_t pen) { DropHandle(managerHandle, pen); });
    auto gate = std::make_shared<Gate>();
    CallError error;
    Reply refusal;
    auto connection = Connection::Open(Wire::Role::Manager, identity, Wire::HelloReplica, FilterFor(manager, replica),
        error, &refusal, HandlerFor(managerHandle, gate));
    if (!connection)
        return refusal.status != Wire::Status::Ok ? FromStatus(refusal) : FromCallError(error);
    // Its events wait until the manager has it: a callback may query at once.
    std::lock_guard lock(manager->mutex);
    const bool taken = !manager->connection && !manager->destroyed;
    if (taken) {
        manager->connection = std::move(connection);
        manager->replica = std::move(replica);
        manager->syncedAt = changes;
        manager->gate = gate;
    }
    gate->Open(taken);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryEnumeratePens(unsigned int managerHandle, unsigned int** pens, unsigned int* count)
{
    lastError.Clear();
    if (pens == nullptr || count == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "an out-parameter is null");
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    if (const pen_library_err_t code = Current(*manager, *connection, true))
        return code;
    const std::vector<uint32_t> present = replica->Present();
    const auto n = static_cast<unsigned int>(present.size());
    // Never a null array, so that every success can be freed alike.
    auto* array = static_cast<unsigned int*>(std::malloc(sizeof(unsigned int) * (n > 0 ? n : 1)));
    if (array == nullptr)
        return Fail(PEN_LIBRARY_ERR_FAIL, "out of memory");
    for (unsigned int i = 0; i < n; ++i)
        array[i] = HandleFor(managerHandle, present[i]);
    *pens = array;
    *count = n;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryDestroyPenManager(unsigned int managerHandle)
{
    lastError.Clear();
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
    // No callback of this manager runs once this returns (except the one
    // calling it), on whichever thread: the connection's, or a
    // reconnection's on the one before.
    if (!manager->callbacks.End())
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT,
            "pen manager " + std::to_string(managerHandle)
                + " cannot be destroyed from this callback: one of its callbacks is running and waits for this one"
                  " to end (it destroys this callback's manager or emulator); destroy it after this callback"
                  " returns");
    {
        ManagerTable& table = Handles();
        std::lock_guard lock(table.mutex);
        if (table.owners.erase(managerHandle) == 0) // another thread destroyed it meanwhile
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
        table.ErasePensOf(managerHandle);
    }
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(manager->mutex);
        connection.swap(manager->connection);
        manager->penAvailable = manager->penUnavailable = manager->penChanged = nullptr;
        manager->notification = nullptr;
        manager->samples = nullptr;
        // A reconnection in progress ends, and a new connection's events held back go (to nobody).
        manager->destroyed = true;
        if (manager->gate)
            manager->gate->Open();
    }
    manager->wake.notify_all();
    return PEN_LIBRARY_OK;
}

// The member pointer selects the field, so the text getters share one path for null checks,
// copying and errors.
pen_library_err_t PenLibraryGetID(unsigned int pen, char** id) { return GetText(pen, &Wire::PenAttributes::id, id); }

pen_library_err_t PenLibraryGetSerial(unsigned int pen, char** serial)
{
    return GetText(pen, &Wire::PenAttributes::serial, serial);
}

pen_library_err_t PenLibraryGetFirmwareVersion(unsigned int pen, char** version)
{
    return GetText(pen, &Wire::PenAttributes::firmware, version);
}

pen_library_err_t PenLibraryGetName(unsigned int pen, char** name)
{
    return GetText(pen, &Wire::PenAttributes::name, name);
}

pen_library_err_t PenLibraryBluetoothGetAddressString(unsigned int pen, char** address)
{
    return GetText(pen, &Wire::PenAttributes::address, address);
}

pen_library_err_t PenLibraryGetVid(unsigned int pen, unsigned int* vid)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return unsigned(a.vid); }, vid);
}

pen_library_err_t PenLibraryGetPid(unsigned int pen, unsigned int* pid)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return unsigned(a.pid); }, pid);
}

pen_library_err_t PenLibraryGetPenType(unsigned int pen, unsigned int* type)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return unsigned(a.penType); }, type);
}

pen_library_err_t PenLibraryGetConnectionType(unsigned int pen, unsigned int* type)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return unsigned(a.connection); }, type);
}

pen_library_err_t PenLibraryIsPenCharging(unsigned int pen, unsigned int* charging)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return unsigned(a.charging ? 1 : 0); }, charging);
}

pen_library_err_t PenLibraryPenNotificationsPostingSetEnabled(unsigned int pen, bool enabled)
{
    lastError.Clear();
    PenContext context;
    if (const pen_library_err_t code = ResolvePen(pen, context))
        return code;
    Wire::Writer fields;
    fields.U32(context.ref.id).Bool(enabled);
    Reply reply;
    if (const pen_library_err_t code = Call(*context.connection, Wire::Op::SetPosting, fields.TakeFields(), reply))
        return code;
    // Remembered for a reconnection; a pen-unavailable event that came
    // before this reply was filtered before it, so cannot undo it.
    std::lock_guard lock(context.manager->mutex);
    if (enabled)
        context.manager->posting.insert(context.ref.id);
    else
        context.manager->posting.erase(context.ref.id);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryPenStreamingSetEnabled(unsigned int pen, bool enabled)
{
    return SetFlag(pen, Wire::Op::SetStreaming, enabled);
}

pen_library_err_t PenLibraryPenProtectionIsEnabled(unsigned int pen, bool* enabled)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return a.protectionEnabled; }, enabled);
}

pen_library_err_t PenLibraryPenProtectionIsLocked(unsigned int pen, bool* locked)
{
    return GetValue(
        pen, +[](const Wire::PenAttributes& a) { return a.locked; }, locked);
}

pen_library_err_t PenLibraryPenProtectionGetPasswordHint(unsigned int pen, char** hint)
{
    return GetText(pen, &Wire::PenAttributes::hint, hint);
}

// Both texts are checked before anything is sent. They travel in this order, each behind a
// four-byte length: password "abc" with hint "x" makes 7 + 5 = 12 bytes of body.
pen_library_err_t PenLibraryPenProtectionSetPassword(unsigned int pen, const char* password, const char* hint)
{
    lastError.Clear();
    std::string passwordText, hintText;
    if (!TextArgument(password, "password", passwordText) || !TextArgument(hint, "password hint", hintText))
        return PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    Reply reply;
    return PenCall(
        pen, Wire::Op::SetPassword, [&](Wire::Writer& w) { w.Text(passwordText).Text(hintText); }, reply);
}

// A protection request that carries just the password.
static pen_library_err_t PasswordCall(unsigned int pen, Wire::Op op, const char* password)
{
    // Clearing and unlocking share this path and differ only in the operation code.
    lastError.Clear();
    std::string passwordText;
    if (!TextArgument(password, "password", passwordText))
        return PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    Reply reply;
    return PenCall(
        pen, op, [&](Wire::Writer& w) { w.Text(passwordText); }, reply);
}

pen_library_err_t PenLibraryPenProtectionClearPassword(unsigned int pen, const char* password)
{
    return PasswordCall(pen, Wire::Op::ClearPassword, password);
}

pen_library_err_t PenLibraryPenProtectionUnlock(unsigned int pen, const char* password)
{
    return PasswordCall(pen, Wire::Op::Unlock, password);
}

pen_library_err_t PenLibraryPenProtectionChangePassword(
    unsigned int pen, const char* oldPassword, const char* newPassword, const char* hint)
{
    lastError.Clear();
    std::string oldText, newText, hintText;
    if (!TextArgument(oldPassword, "old password", oldText) || !TextArgument(newPassword, "new password", newText)
        || !TextArgument(hint, "password hint", hintText))
        return PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    Reply reply;
    // The texts carry no labels on the wire, only their order: old password, new password, hint.
    // Swapping two would still encode correctly but mean something else.
    return PenCall(
        pen, Wire::Op::ChangePassword, [&](Wire::Writer& w) { w.Text(oldText).Text(newText).Text(hintText); }, reply);
}

// Null is accepted, as std::free ignores it. Freeing here keeps allocation and release in the same
// C runtime.
void PenLibraryFreeString(char* text) { std::free(text); }

// Pairs with the malloc in PenLibraryEnumeratePens. Only the array goes; the pen handles it listed
// stay valid.
void PenLibraryFreeArray(unsigned int* pens) { std::free(pens); }

// Does not clear the error, unlike the calls that can fail. The text belongs to lastError, so the
// caller must not free it and should read it before making another call.
const char* PenLibraryGetLastErrorDetails(void) { return lastError.Get(); }

// Returns string literals, which must not be freed. Codes outside the list give "Unknown error",
// never null.
const char* PenLibraryErrorToString(pen_library_err_t error)
{
    switch (error) {
    case PEN_LIBRARY_OK:
        return "Success";
    case PEN_LIBRARY_ERR_WRONG_ARGUMENT:
        return "Wrong argument";
    case PEN_LIBRARY_ERR_FAIL:
        return "General failure";
    case PEN_LIBRARY_ERR_NOT_SUPPORTED:
        return "Not supported";
    case PEN_LIBRARY_ERR_TIMEOUT:
        return "Timed out";
    case PEN_LIBRARY_ERR_CONNECTION_FAILURE:
        return "IPC failure";
    case PEN_LIBRARY_ERR_TEMPORARY_BLOCKED:
        return "Temporary blocked";
    case PEN_LIBRARY_ERR_PEN_ACCESS_DENIED:
        return "Access denied";
    case PEN_LIBRARY_ERR_PEN_OBJECT_REFUSED:
        return "Request refused";
    case PEN_LIBRARY_ERR_PEN_OBJECT_NOT_FOUND:
        return "Object not found";
    default:
        return "Unknown error";
    }
}

const char* PenLibraryPenTypeToString(unsigned int type)
{
    switch (type) {
    case 1:
        return "Kelvo Pen";
    case 2:
        return "Kelvo Pen Pro";
    case 3:
        return "Kelvo Pen Emulator";
    case 4:
        return "Kernel Stylus";
    default:
        return "Unknown";
    }
}

const char* PenLibraryPenConnectionTypeToString(unsigned int type)
{
    switch (type) {
    case PEN_CONNECTION_TYPE_USB:
        return "USB";
    case PEN_CONNECTION_TYPE_BLUETOOTH:
        return "Bluetooth";
    default:
        return "Unknown";
    }
}

} // extern "C"
