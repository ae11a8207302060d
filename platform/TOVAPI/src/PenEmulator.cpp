// The emulator half of libOrvexTOVAPI: emulator instances, each one
// connection to the TOV service, and reference-counted handles of the pens
// they create and find. Files named by the caller are read and written here,
// in the calling process, never by the service.
#include "OrvexTOVAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "Connection.h"
#include "LastError.h"

using namespace OrvexTOV;

extern "C" const uint32_t OrvexPenEmulatorInvalidHandle = 0;

namespace {

thread_local LastError lastError;

struct Emulator {
    std::shared_ptr<Connection> connection;
    std::mutex mutex;
    OrvexPenEmulatorPenEventCallback penCreated = nullptr;
    OrvexPenEmulatorPenEventCallback penForgotten = nullptr;
    void* context = nullptr;
};

// A pen handle works through its emulator's connection; once the emulator
// is released the handle only answers that it is void, until released too.
struct Pen {
    OrvexPenEmulatorHandle emulator = 0;
    uint32_t id = 0; // the service's id
    uint32_t references = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<OrvexPenEmulatorHandle, std::shared_ptr<Emulator>> emulators;
    std::map<OrvexPenEmulatorPenHandle, Pen> pens;
    std::map<std::pair<OrvexPenEmulatorHandle, uint32_t>, OrvexPenEmulatorPenHandle> index;
    uint32_t next = 1;

    uint32_t NewHandle()
    {
        // Skip handles in use and the invalid one after a wrap-around.
        while (next == OrvexPenEmulatorInvalidHandle || emulators.count(next) != 0 || pens.count(next) != 0)
            ++next;
        return next++;
    }
};

Registry& Handles()
{
    static Registry* registry = new Registry; // never destroyed: callbacks may run during exit
    return *registry;
}

// Arrays carry their element count in front, for the free functions.
struct alignas(std::max_align_t) ArrayHeader {
    uint32_t count;
};

template <typename T> T* NewArray(uint32_t count)
{
    void* block = std::malloc(sizeof(ArrayHeader) + sizeof(T) * (count > 0 ? count : 1));
    if (block == nullptr)
        return nullptr;
    static_cast<ArrayHeader*>(block)->count = count;
    return reinterpret_cast<T*>(static_cast<char*>(block) + sizeof(ArrayHeader));
}

template <typename T> ArrayHeader* HeaderOf(T* array)
{
    return reinterpret_cast<ArrayHeader*>(reinterpret_cast<char*>(array) - sizeof(ArrayHeader));
}

_OrvexPenEmulatorStatus Fail(_OrvexPenEmulatorStatus status, std::string details)
{
    lastError.Set(std::move(details));
    return status;
}

_OrvexPenEmulatorStatus FromStatus(const Reply& reply)
{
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

_OrvexPenEmulatorStatus Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply)
{
    std::string error;
    if (!connection.Call(op, std::move(fields), reply, error))
        return Fail(OrvexPenEmulatorStatusConnectionFailure, error);
    return FromStatus(reply);
}

std::shared_ptr<Emulator> FindEmulator(OrvexPenEmulatorHandle handle)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.emulators.find(handle);
    return it == registry.emulators.end() ? nullptr : it->second;
}

_OrvexPenEmulatorStatus NoEmulator(OrvexPenEmulatorHandle handle)
{
    return Fail(OrvexPenEmulatorStatusInvalidHandle, "no pen emulator with handle " + std::to_string(handle));
}

// A new reference to the service's pen `id` seen through `emulator`.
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
    registry.pens[handle] = Pen { emulator, id, 1 };
    registry.index[key] = handle;
    return handle;
}

void Unreference(OrvexPenEmulatorPenHandle handle)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.pens.find(handle);
    if (it == registry.pens.end() || --it->second.references > 0)
        return;
    registry.index.erase({ it->second.emulator, it->second.id });
    registry.pens.erase(it);
}

// A request about one pen handle; `more` appends the fields after the pen id.
_OrvexPenEmulatorStatus PenCall(
    OrvexPenEmulatorPenHandle handle, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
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
    if (more)
        more(fields);
    return Call(*connection, op, fields.TakeFields(), reply);
}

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

std::string ErrnoText(int error) { return std::generic_category().message(error); }

_OrvexPenEmulatorStatus GetObject(
    OrvexPenEmulatorPenHandle pen, const char* id, Wire::ObjectKind kind, std::string& content)
{
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetObject, [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(kind)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    content = in.Bytes();
    if (!in.Done())
        return Malformed();
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus PutObject(
    OrvexPenEmulatorPenHandle pen, const char* id, Wire::ObjectKind kind, const char* data, size_t size)
{
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    if (size > Wire::MaxContentSize)
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "object '" + name + "' is " + std::to_string(size) + " bytes; the limit is "
                + std::to_string(Wire::MaxContentSize));
    Reply reply;
    return PenCall(
        pen, Wire::Op::PutObject,
        [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(kind)).Bytes(data, size); }, reply);
}

bool ReadFile(const char* path, std::string& content, std::string& error)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + ErrnoText(errno);
        return false;
    }
    content.clear();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot read ") + path + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (content.size() + static_cast<size_t>(n) > Wire::MaxContentSize) {
            error = std::string(path) + " is larger than an object may be (" + std::to_string(Wire::MaxContentSize)
                + " bytes)";
            ::close(fd);
            return false;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteFile(const char* path, const std::string& content, std::string& error)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + ErrnoText(errno);
        return false;
    }
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("cannot write ") + path + ": " + ErrnoText(n < 0 ? errno : EIO);
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        error = std::string("cannot write ") + path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

void Dispatch(Emulator& emulator, const Wire::Message& event)
{
    Wire::Reader in(event.body);
    const std::string serial = in.Text();
    if (!in.Done())
        return;
    OrvexPenEmulatorPenEventCallback callback = nullptr;
    void* context;
    {
        std::lock_guard lock(emulator.mutex);
        context = emulator.context;
        if (event.code == static_cast<uint16_t>(Wire::Event::PenCreated))
            callback = emulator.penCreated;
        else if (event.code == static_cast<uint16_t>(Wire::Event::PenForgotten))
            callback = emulator.penForgotten;
    }
    if (callback != nullptr)
        callback(serial.c_str(), context);
}

} // namespace

extern "C" {

_OrvexPenEmulatorStatus OrvexPenEmulatorCreate(const char* name, OrvexPenEmulatorHandle* handle)
{
    lastError.Clear();
    std::string identity;
    if (!TextArgument(name, "emulator name", identity))
        return OrvexPenEmulatorStatusBadArgument;
    if (handle == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    std::string error;
    Reply refusal;
    auto connection = Connection::Open(Wire::Role::Emulator, identity, error, &refusal);
    if (!connection)
        return refusal.status != Wire::Status::Ok ? FromStatus(refusal)
                                                  : Fail(OrvexPenEmulatorStatusConnectionFailure, error);
    auto emulator = std::make_shared<Emulator>();
    emulator->connection = connection;
    std::weak_ptr<Emulator> weak = emulator;
    connection->SetEventHandler([weak](const Wire::Message& event) {
        if (auto alive = weak.lock())
            Dispatch(*alive, event);
    });
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const uint32_t value = registry.NewHandle();
    registry.emulators[value] = std::move(emulator);
    *handle = value;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorRelease(OrvexPenEmulatorHandle handle)
{
    lastError.Clear();
    std::shared_ptr<Emulator> emulator;
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.emulators.find(handle);
        if (it == registry.emulators.end())
            return NoEmulator(handle);
        emulator = std::move(it->second);
        registry.emulators.erase(it);
    }
    {
        std::lock_guard lock(emulator->mutex);
        emulator->penCreated = emulator->penForgotten = nullptr;
    }
    // No handler of this emulator runs after this returns; the connection
    // closes with the last reference (a call in progress may hold one).
    emulator->connection->SetEventHandler(nullptr);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorSetEventHandlers(OrvexPenEmulatorHandle handle,
    OrvexPenEmulatorPenEventCallback penCreated, OrvexPenEmulatorPenEventCallback penForgotten, void* context)
{
    lastError.Clear();
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    {
        std::lock_guard lock(emulator->mutex);
        emulator->penCreated = penCreated;
        emulator->penForgotten = penForgotten;
        emulator->context = context;
    }
    Wire::Writer fields;
    fields.Bool(penCreated != nullptr || penForgotten != nullptr);
    Reply reply;
    return Call(*emulator->connection, Wire::Op::Subscribe, fields.TakeFields(), reply);
}

namespace {

// A request that names one pen: its reply carries the pen's id, which becomes
// a new reference for the caller.
_OrvexPenEmulatorStatus ReferenceFromReply(OrvexPenEmulatorHandle handle, Emulator& emulator, Wire::Op op,
    std::string fields, OrvexPenEmulatorPenHandle* pen)
{
    Reply reply;
    if (const auto status = Call(*emulator.connection, op, std::move(fields), reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t id = in.U32();
    if (!in.Done())
        return Malformed();
    *pen = Reference(handle, id);
    return OrvexPenEmulatorStatusSuccess;
}

} // namespace

_OrvexPenEmulatorStatus OrvexPenEmulatorCreatePen(
    OrvexPenEmulatorHandle handle, const char* serial, uint16_t pid, uint16_t vid, OrvexPenEmulatorPenHandle* pen)
{
    lastError.Clear();
    std::string serialText;
    if (!TextArgument(serial, "serial", serialText))
        return OrvexPenEmulatorStatusBadArgument;
    if (pen == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Wire::Writer fields;
    fields.Text(serialText).U16(pid).U16(vid);
    return ReferenceFromReply(handle, *emulator, Wire::Op::CreatePen, fields.TakeFields(), pen);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPen(
    OrvexPenEmulatorHandle handle, const char* serial, OrvexPenEmulatorPenHandle* pen)
{
    lastError.Clear();
    std::string serialText;
    if (!TextArgument(serial, "serial", serialText))
        return OrvexPenEmulatorStatusBadArgument;
    if (pen == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Wire::Writer fields;
    fields.Text(serialText);
    return ReferenceFromReply(handle, *emulator, Wire::Op::FindPen, fields.TakeFields(), pen);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorGetPens(
    OrvexPenEmulatorHandle handle, OrvexPenEmulatorPenHandle** pens, uint32_t* count)
{
    lastError.Clear();
    if (pens == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    const auto emulator = FindEmulator(handle);
    if (!emulator)
        return NoEmulator(handle);
    Reply reply;
    if (const auto status = Call(*emulator->connection, Wire::Op::EnumeratePens, {}, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    if (!in.Ok() || in.Rest().size() != size_t(n) * 4)
        return Malformed();
    auto* array = NewArray<OrvexPenEmulatorPenHandle>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    // The array holds one reference on each pen, given back by OrvexPenEmulatorPensFree.
    for (uint32_t i = 0; i < n; ++i)
        array[i] = Reference(handle, in.U32());
    *pens = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

void OrvexPenEmulatorPensFree(OrvexPenEmulatorPenHandle** pens)
{
    if (pens == nullptr || *pens == nullptr)
        return;
    ArrayHeader* header = HeaderOf(*pens);
    for (uint32_t i = 0; i < header->count; ++i)
        Unreference((*pens)[i]);
    std::free(header);
    *pens = nullptr;
}

OrvexPenEmulatorPenHandle OrvexPenEmulatorPenRetain(OrvexPenEmulatorPenHandle pen)
{
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.pens.find(pen);
    if (it == registry.pens.end())
        return OrvexPenEmulatorInvalidHandle;
    ++it->second.references;
    return pen;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenRelease(OrvexPenEmulatorPenHandle pen)
{
    lastError.Clear();
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        if (registry.pens.count(pen) == 0)
            return Fail(OrvexPenEmulatorStatusInvalidHandle, "no emulated pen with handle " + std::to_string(pen));
    }
    Unreference(pen);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetSerial(OrvexPenEmulatorPenHandle pen, char** serial)
{
    lastError.Clear();
    if (serial == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetText, [](Wire::Writer& w) { w.U8(static_cast<uint8_t>(Wire::TextField::Serial)); },
            reply))
        return status;
    Wire::Reader in(reply.fields);
    const std::string text = in.Text();
    if (!in.Done())
        return Malformed();
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *serial = copy;
    return OrvexPenEmulatorStatusSuccess;
}

static _OrvexPenEmulatorStatus GetId16(OrvexPenEmulatorPenHandle pen, Wire::NumberField field, uint16_t* out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetNumber, [field](Wire::Writer& w) { w.U8(static_cast<uint8_t>(field)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t value = in.U32();
    if (!in.Done())
        return Malformed();
    *out = static_cast<uint16_t>(value);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetPID(OrvexPenEmulatorPenHandle pen, uint16_t* pid)
{
    return GetId16(pen, Wire::NumberField::Pid, pid);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetVID(OrvexPenEmulatorPenHandle pen, uint16_t* vid)
{
    return GetId16(pen, Wire::NumberField::Vid, vid);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetConnections(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType** connections, uint32_t* count)
{
    lastError.Clear();
    if (connections == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(pen, Wire::Op::GetConnections, nullptr, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    if (!in.Ok() || in.Rest().size() != n || n > 2)
        return Malformed();
    auto* array = NewArray<_OrvexPenEmulatorPenConnectionType>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    for (uint32_t i = 0; i < n; ++i)
        array[i] = static_cast<_OrvexPenEmulatorPenConnectionType>(in.U8());
    *connections = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

void OrvexPenEmulatorPenConnectionsFree(_OrvexPenEmulatorPenConnectionType** connections)
{
    if (connections == nullptr || *connections == nullptr)
        return;
    std::free(HeaderOf(*connections));
    *connections = nullptr;
}

static _OrvexPenEmulatorStatus Connect(
    OrvexPenEmulatorPenHandle pen, Wire::Op op, _OrvexPenEmulatorPenConnectionType type)
{
    lastError.Clear();
    if (type != OrvexPenEmulatorPenConnectionTypeUSB && type != OrvexPenEmulatorPenConnectionTypeBluetooth)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown connection type " + std::to_string(int(type)));
    Reply reply;
    return PenCall(
        pen, op, [type](Wire::Writer& w) { w.U8(static_cast<uint8_t>(type)); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenAttach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    return Connect(pen, Wire::Op::Attach, type);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDetach(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenConnectionType type)
{
    return Connect(pen, Wire::Op::Detach, type);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenForget(OrvexPenEmulatorPenHandle pen)
{
    lastError.Clear();
    Reply reply;
    return PenCall(pen, Wire::Op::Forget, nullptr, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectsInfo(
    OrvexPenEmulatorPenHandle pen, OrvexPenEmulatorPenObjectInfo** infos, uint32_t* count)
{
    lastError.Clear();
    if (infos == nullptr || count == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(pen, Wire::Op::ObjectsInfo, nullptr, reply))
        return status;
    Wire::Reader in(reply.fields);
    const uint32_t n = in.U32();
    // Each record takes at least 8 bytes: a bound before allocating.
    if (!in.Ok() || in.Rest().size() < size_t(n) * 8)
        return Malformed();
    std::vector<std::pair<std::string, uint32_t>> records;
    records.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        std::string name = in.Text();
        const uint32_t size = in.U32();
        records.emplace_back(std::move(name), size);
    }
    if (!in.Done())
        return Malformed();
    auto* array = NewArray<OrvexPenEmulatorPenObjectInfo>(n);
    if (array == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    for (uint32_t i = 0; i < n; ++i) {
        array[i].name = static_cast<char*>(std::malloc(records[i].first.size() + 1));
        if (array[i].name == nullptr) {
            HeaderOf(array)->count = i;
            OrvexPenEmulatorPenObjectsInfoFree(&array);
            return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
        }
        std::memcpy(array[i].name, records[i].first.c_str(), records[i].first.size() + 1);
        array[i].size = records[i].second;
    }
    *infos = array;
    *count = n;
    return OrvexPenEmulatorStatusSuccess;
}

void OrvexPenEmulatorPenObjectsInfoFree(OrvexPenEmulatorPenObjectInfo** infos)
{
    if (infos == nullptr || *infos == nullptr)
        return;
    ArrayHeader* header = HeaderOf(*infos);
    for (uint32_t i = 0; i < header->count; ++i)
        std::free((*infos)[i].name);
    std::free(header);
    *infos = nullptr;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetJsonObject(OrvexPenEmulatorPenHandle pen, const char* id, char** json)
{
    lastError.Clear();
    if (json == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Json, content))
        return status;
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    if (copy == nullptr)
        return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
    std::memcpy(copy, content.c_str(), content.size() + 1);
    *json = copy;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutJsonObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* json)
{
    lastError.Clear();
    if (json == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the JSON text is null");
    return PutObject(pen, id, Wire::ObjectKind::Json, json, std::strlen(json));
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, char** data, uint32_t* size)
{
    lastError.Clear();
    if (data == nullptr || size == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "an out-parameter is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Any, content))
        return status;
    char* copy = nullptr;
    if (!content.empty()) {
        copy = static_cast<char*>(std::malloc(content.size()));
        if (copy == nullptr)
            return Fail(OrvexPenEmulatorStatusFailure, "out of memory");
        std::memcpy(copy, content.data(), content.size());
    }
    *data = copy;
    *size = static_cast<uint32_t>(content.size());
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutBinaryObject(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* data, uint32_t size)
{
    lastError.Clear();
    if (data == nullptr && size > 0)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the data pointer is null");
    return PutObject(pen, id, Wire::ObjectKind::Binary, data, size);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenDeleteObject(OrvexPenEmulatorPenHandle pen, const char* id)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    Reply reply;
    return PenCall(
        pen, Wire::Op::DeleteObject, [&](Wire::Writer& w) { w.Text(name); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    lastError.Clear();
    if (path == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the file path is null");
    std::string content;
    if (const auto status = GetObject(pen, id, Wire::ObjectKind::Any, content))
        return status;
    std::string error;
    if (!WriteFile(path, content, error))
        return Fail(OrvexPenEmulatorStatusFailure, error);
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenPutObjectWithPath(
    OrvexPenEmulatorPenHandle pen, const char* id, const char* path)
{
    lastError.Clear();
    if (path == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the file path is null");
    std::string content, error;
    if (!ReadFile(path, content, error))
        return Fail(OrvexPenEmulatorStatusBadArgument, error);
    return PutObject(pen, id, Wire::ObjectKind::Detect, content.data(), content.size());
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool* allowed)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    if (allowed == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetPermission, [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(permission)); },
            reply))
        return status;
    Wire::Reader in(reply.fields);
    const bool value = in.Bool();
    if (!in.Done())
        return Malformed();
    *allowed = value;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetObjectPermission(
    OrvexPenEmulatorPenHandle pen, const char* id, _OrvexPenEmulatorPenObjectPermission permission, bool allowed)
{
    lastError.Clear();
    std::string name;
    if (!TextArgument(id, "object id", name))
        return OrvexPenEmulatorStatusBadArgument;
    if (static_cast<uint32_t>(permission) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown object permission " + std::to_string(permission));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SetPermission,
        [&](Wire::Writer& w) { w.Text(name).U8(static_cast<uint8_t>(permission)).Bool(allowed); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenGetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool* enabled)
{
    lastError.Clear();
    if (enabled == nullptr)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the out-parameter is null");
    if (static_cast<uint32_t>(option) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown pen option " + std::to_string(option));
    Reply reply;
    if (const auto status = PenCall(
            pen, Wire::Op::GetOption, [&](Wire::Writer& w) { w.U8(static_cast<uint8_t>(option)); }, reply))
        return status;
    Wire::Reader in(reply.fields);
    const bool value = in.Bool();
    if (!in.Done())
        return Malformed();
    *enabled = value;
    return OrvexPenEmulatorStatusSuccess;
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSetOption(
    OrvexPenEmulatorPenHandle pen, _OrvexPenEmulatorPenOption option, bool enabled)
{
    lastError.Clear();
    if (static_cast<uint32_t>(option) > 0xff)
        return Fail(OrvexPenEmulatorStatusBadArgument, "unknown pen option " + std::to_string(option));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SetOption, [&](Wire::Writer& w) { w.U8(static_cast<uint8_t>(option)).Bool(enabled); }, reply);
}

_OrvexPenEmulatorStatus OrvexPenEmulatorPenSendNotification(
    OrvexPenEmulatorPenHandle pen, const char* data, uint32_t size)
{
    lastError.Clear();
    if (data == nullptr && size > 0)
        return Fail(OrvexPenEmulatorStatusBadArgument, "the data pointer is null");
    if (size > Wire::MaxContentSize)
        return Fail(OrvexPenEmulatorStatusBadArgument,
            "a notification of " + std::to_string(size) + " bytes is over the limit of "
                + std::to_string(Wire::MaxContentSize));
    Reply reply;
    return PenCall(
        pen, Wire::Op::SendNotification, [&](Wire::Writer& w) { w.Bytes(data, size); }, reply);
}

void OrvexPenEmulatorFree(void* pointer) { std::free(pointer); }

const char* OrvexPenEmulatorGetLastErrorDetails(void) { return lastError.Get(); }

} // extern "C"
