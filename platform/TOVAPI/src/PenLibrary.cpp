// The pen access half of libOrvexTOVAPI: pen managers, each one connection to
// the TOV service, and the pens they see.
#include "OrvexTOVAPI.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Connection.h"
#include "LastError.h"

using namespace OrvexTOV;

namespace {

thread_local LastError lastError;

struct Manager {
    std::mutex mutex;
    std::string identity;
    std::shared_ptr<Connection> connection;
    pen_library_pen_callback_t penAvailable = nullptr;
    pen_library_pen_callback_t penUnavailable = nullptr;
    pen_library_notification_callback_t notification = nullptr;
    pen_library_pen_callback_t penChanged = nullptr;
    void* context = nullptr;
    std::map<uint32_t, unsigned int> handles; // service pen id -> pen handle
};

struct PenRef {
    unsigned int manager;
    uint32_t pen; // the service's id
};

// Every manager and pen handle of the process.
struct Registry {
    std::mutex mutex;
    std::map<unsigned int, std::shared_ptr<Manager>> managers;
    std::map<unsigned int, PenRef> pens;
    unsigned int nextManager = 1;
    unsigned int nextPen = 1;
};

Registry& Handles()
{
    static Registry* registry = new Registry; // never destroyed: callbacks may run during exit
    return *registry;
}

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

// The handle for a service pen id seen through `manager`; the same pen keeps its handle.
unsigned int HandleFor(unsigned int managerHandle, Manager& manager, uint32_t pen)
{
    // Lock order: registry, then manager.
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    std::lock_guard managerLock(manager.mutex);
    const auto it = manager.handles.find(pen);
    if (it != manager.handles.end())
        return it->second;
    unsigned int handle = registry.nextPen++;
    if (registry.nextPen == 0)
        registry.nextPen = 1;
    registry.pens[handle] = { managerHandle, pen };
    manager.handles[pen] = handle;
    return handle;
}

std::shared_ptr<Manager> FindManager(unsigned int handle)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.managers.find(handle);
    return it == registry.managers.end() ? nullptr : it->second;
}

pen_library_err_t ManagerConnection(unsigned int handle, std::shared_ptr<Connection>& connection)
{
    const auto manager = FindManager(handle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(handle));
    std::lock_guard lock(manager->mutex);
    if (!manager->connection)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT,
            "pen manager " + std::to_string(handle) + " is not initialised (call PenLibraryInitPenManager)");
    connection = manager->connection;
    return PEN_LIBRARY_OK;
}

// A request on the connection; IPC failures become code 5 with their reason.
pen_library_err_t Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply)
{
    std::string error;
    if (!connection.Call(op, std::move(fields), reply, error))
        return Fail(PEN_LIBRARY_ERR_CONNECTION_FAILURE, error);
    return FromStatus(reply);
}

// A request about one pen handle.
pen_library_err_t PenCall(unsigned int pen, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
    PenRef ref;
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.pens.find(pen);
        if (it == registry.pens.end())
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen with handle " + std::to_string(pen));
        ref = it->second;
    }
    std::shared_ptr<Connection> connection;
    if (const pen_library_err_t code = ManagerConnection(ref.manager, connection))
        return code;
    Wire::Writer fields;
    fields.U32(ref.pen);
    if (more)
        more(fields);
    return Call(*connection, op, fields.TakeFields(), reply);
}

char* CopyText(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

pen_library_err_t GetText(unsigned int pen, Wire::TextField field, char** out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    Reply reply;
    if (const pen_library_err_t code = PenCall(
            pen, Wire::Op::GetText, [field](Wire::Writer& w) { w.U8(static_cast<uint8_t>(field)); }, reply))
        return code;
    Wire::Reader in(reply.fields);
    const std::string text = in.Text();
    if (!in.Done())
        return Fail(PEN_LIBRARY_ERR_FAIL, "the TOV service sent a malformed reply");
    char* copy = CopyText(text);
    if (copy == nullptr)
        return Fail(PEN_LIBRARY_ERR_FAIL, "out of memory");
    *out = copy;
    return PEN_LIBRARY_OK;
}

pen_library_err_t GetNumber(unsigned int pen, Wire::NumberField field, uint32_t& value)
{
    Reply reply;
    if (const pen_library_err_t code = PenCall(
            pen, Wire::Op::GetNumber, [field](Wire::Writer& w) { w.U8(static_cast<uint8_t>(field)); }, reply))
        return code;
    Wire::Reader in(reply.fields);
    value = in.U32();
    if (!in.Done())
        return Fail(PEN_LIBRARY_ERR_FAIL, "the TOV service sent a malformed reply");
    return PEN_LIBRARY_OK;
}

pen_library_err_t GetNumberOut(unsigned int pen, Wire::NumberField field, unsigned int* out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    uint32_t value = 0;
    if (const pen_library_err_t code = GetNumber(pen, field, value))
        return code;
    *out = value;
    return PEN_LIBRARY_OK;
}

pen_library_err_t GetFlagOut(unsigned int pen, Wire::NumberField field, bool* out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    uint32_t value = 0;
    if (const pen_library_err_t code = GetNumber(pen, field, value))
        return code;
    *out = value != 0;
    return PEN_LIBRARY_OK;
}

pen_library_err_t SetFlag(unsigned int pen, Wire::Op op, bool enabled)
{
    lastError.Clear();
    Reply reply;
    return PenCall(
        pen, op, [enabled](Wire::Writer& w) { w.Bool(enabled); }, reply);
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

// Service events of one manager, on its connection's event thread.
void Dispatch(unsigned int managerHandle, const Wire::Message& event)
{
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return;
    Wire::Reader in(event.body);
    const uint32_t pen = in.U32();
    if (!in.Ok())
        return;
    const unsigned int handle = HandleFor(managerHandle, *manager, pen);
    pen_library_pen_callback_t penCallback = nullptr;
    pen_library_notification_callback_t notification = nullptr;
    void* context;
    {
        std::lock_guard lock(manager->mutex);
        context = manager->context;
        switch (static_cast<Wire::Event>(event.code)) {
        case Wire::Event::PenAvailable:
            penCallback = manager->penAvailable;
            break;
        case Wire::Event::PenUnavailable:
            penCallback = manager->penUnavailable;
            break;
        case Wire::Event::PenChanged:
            penCallback = manager->penChanged;
            break;
        case Wire::Event::Notification:
            notification = manager->notification;
            break;
        default:
            return;
        }
    }
    if (penCallback != nullptr) {
        penCallback(handle, context);
    } else if (notification != nullptr) {
        const uint8_t type = in.U8();
        const std::string data = in.Bytes();
        if (in.Done())
            notification(handle, static_cast<pen_notification_type_t>(type), data.data(),
                static_cast<unsigned int>(data.size()), context);
    }
}

} // namespace

extern "C" {

pen_library_err_t PenLibraryCreatePenManager(unsigned int* manager)
{
    lastError.Clear();
    if (manager == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    unsigned int handle = registry.nextManager++;
    if (registry.nextManager == 0)
        registry.nextManager = 1;
    registry.managers[handle] = std::make_shared<Manager>();
    *manager = handle;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibrarySetApplicationIdentity(unsigned int managerHandle, const char* identity)
{
    lastError.Clear();
    std::string text;
    if (!TextArgument(identity, "application identity", text))
        return PEN_LIBRARY_ERR_WRONG_ARGUMENT;
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
    std::lock_guard lock(manager->mutex);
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
    std::string error;
    Reply refusal;
    auto connection = Connection::Open(Wire::Role::Manager, identity, error, &refusal);
    if (!connection)
        return refusal.status != Wire::Status::Ok ? FromStatus(refusal) : Fail(PEN_LIBRARY_ERR_CONNECTION_FAILURE, error);
    connection->SetEventHandler([managerHandle](const Wire::Message& event) { Dispatch(managerHandle, event); });
    std::lock_guard lock(manager->mutex);
    if (!manager->connection)
        manager->connection = std::move(connection);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibrarySubscribeForEvents(unsigned int managerHandle, pen_library_pen_callback_t penAvailable,
    pen_library_pen_callback_t penUnavailable, pen_library_notification_callback_t notification,
    pen_library_pen_callback_t penChanged, void* context)
{
    lastError.Clear();
    std::shared_ptr<Connection> connection;
    if (const pen_library_err_t code = ManagerConnection(managerHandle, connection))
        return code;
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
    {
        std::lock_guard lock(manager->mutex);
        manager->penAvailable = penAvailable;
        manager->penUnavailable = penUnavailable;
        manager->notification = notification;
        manager->penChanged = penChanged;
        manager->context = context;
    }
    Wire::Writer fields;
    fields.Bool(true);
    Reply reply;
    return Call(*connection, Wire::Op::Subscribe, fields.TakeFields(), reply);
}

pen_library_err_t PenLibraryEnumeratePens(unsigned int managerHandle, unsigned int** pens, unsigned int* count)
{
    lastError.Clear();
    if (pens == nullptr || count == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "an out-parameter is null");
    std::shared_ptr<Connection> connection;
    if (const pen_library_err_t code = ManagerConnection(managerHandle, connection))
        return code;
    Reply reply;
    if (const pen_library_err_t code = Call(*connection, Wire::Op::EnumeratePens, {}, reply))
        return code;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    if (!in.Ok() || in.Rest().size() != size_t(n) * 4)
        return Fail(PEN_LIBRARY_ERR_FAIL, "the TOV service sent a malformed reply");
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "pen manager " + std::to_string(managerHandle) + " was destroyed");
    // Never a null array, so that every success can be freed alike.
    auto* array = static_cast<unsigned int*>(std::malloc(sizeof(unsigned int) * (n > 0 ? n : 1)));
    if (array == nullptr)
        return Fail(PEN_LIBRARY_ERR_FAIL, "out of memory");
    for (uint32_t i = 0; i < n; ++i)
        array[i] = HandleFor(managerHandle, *manager, in.U32());
    *pens = array;
    *count = n;
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryDestroyPenManager(unsigned int managerHandle)
{
    lastError.Clear();
    std::shared_ptr<Manager> manager;
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.managers.find(managerHandle);
        if (it == registry.managers.end())
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen manager with handle " + std::to_string(managerHandle));
        manager = it->second;
        registry.managers.erase(it);
        for (auto pen = registry.pens.begin(); pen != registry.pens.end();)
            pen = pen->second.manager == managerHandle ? registry.pens.erase(pen) : std::next(pen);
    }
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(manager->mutex);
        connection.swap(manager->connection);
        manager->penAvailable = manager->penUnavailable = manager->penChanged = nullptr;
        manager->notification = nullptr;
    }
    // No callback of this manager runs once this returns (except the one calling it).
    if (connection)
        connection->SetEventHandler(nullptr);
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibraryGetID(unsigned int pen, char** id) { return GetText(pen, Wire::TextField::Id, id); }

pen_library_err_t PenLibraryGetSerial(unsigned int pen, char** serial)
{
    return GetText(pen, Wire::TextField::Serial, serial);
}

pen_library_err_t PenLibraryGetFirmwareVersion(unsigned int pen, char** version)
{
    return GetText(pen, Wire::TextField::Firmware, version);
}

pen_library_err_t PenLibraryGetName(unsigned int pen, char** name) { return GetText(pen, Wire::TextField::Name, name); }

pen_library_err_t PenLibraryBluetoothGetAddressString(unsigned int pen, char** address)
{
    return GetText(pen, Wire::TextField::Address, address);
}

pen_library_err_t PenLibraryGetVid(unsigned int pen, unsigned int* vid)
{
    return GetNumberOut(pen, Wire::NumberField::Vid, vid);
}

pen_library_err_t PenLibraryGetPid(unsigned int pen, unsigned int* pid)
{
    return GetNumberOut(pen, Wire::NumberField::Pid, pid);
}

pen_library_err_t PenLibraryGetPenType(unsigned int pen, unsigned int* type)
{
    return GetNumberOut(pen, Wire::NumberField::PenType, type);
}

pen_library_err_t PenLibraryGetConnectionType(unsigned int pen, unsigned int* type)
{
    return GetNumberOut(pen, Wire::NumberField::ConnectionType, type);
}

pen_library_err_t PenLibraryIsPenCharging(unsigned int pen, unsigned int* charging)
{
    return GetNumberOut(pen, Wire::NumberField::Charging, charging);
}

pen_library_err_t PenLibraryPenNotificationsPostingSetEnabled(unsigned int pen, bool enabled)
{
    return SetFlag(pen, Wire::Op::SetPosting, enabled);
}

pen_library_err_t PenLibraryPenStreamingSetEnabled(unsigned int pen, bool enabled)
{
    return SetFlag(pen, Wire::Op::SetStreaming, enabled);
}

pen_library_err_t PenLibraryPenProtectionIsEnabled(unsigned int pen, bool* enabled)
{
    return GetFlagOut(pen, Wire::NumberField::ProtectionEnabled, enabled);
}

pen_library_err_t PenLibraryPenProtectionIsLocked(unsigned int pen, bool* locked)
{
    return GetFlagOut(pen, Wire::NumberField::ProtectionLocked, locked);
}

pen_library_err_t PenLibraryPenProtectionGetPasswordHint(unsigned int pen, char** hint)
{
    return GetText(pen, Wire::TextField::Hint, hint);
}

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
    return PenCall(
        pen, Wire::Op::ChangePassword, [&](Wire::Writer& w) { w.Text(oldText).Text(newText).Text(hintText); }, reply);
}

void PenLibraryFreeString(char* text) { std::free(text); }

void PenLibraryFreeArray(unsigned int* pens) { std::free(pens); }

const char* PenLibraryGetLastErrorDetails(void) { return lastError.Get(); }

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
