// The pen access half of libOrvexTOVAPI: pen managers, each one connection to
// the TOV service and a replica of the pens it presents, and the pens they see.
#include "OrvexTOVAPI.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Connection.h"
#include "LastError.h"
#include "PenReplica.h"
#include "PenSamples.h"

using namespace OrvexTOV;

namespace {

thread_local LastError lastError;

// Holds a new connection's events back until the manager has taken the
// connection in and told the application its pens are back, so that its
// callbacks still run one at a time.
class Gate {
public:
    void Wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// After a lost connection the manager connects again after this long,
// doubling up to the most.
constexpr auto FirstReconnectDelay = std::chrono::milliseconds(100);
constexpr auto MostReconnectDelay = std::chrono::seconds(5);

struct Manager {
    std::mutex mutex;
    std::string identity;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica; // set with the connection
    // PenChangesMade() when the replica last caught up with the service.
    std::atomic<uint64_t> syncedAt { 0 };
    pen_library_pen_callback_t penAvailable = nullptr;
    pen_library_pen_callback_t penUnavailable = nullptr;
    pen_library_notification_callback_t notification = nullptr;
    pen_library_pen_callback_t penChanged = nullptr;
    void* context = nullptr;
    pen_library_samples_callback_t samples = nullptr;
    void* samplesContext = nullptr;
    bool subscribed = false; // to the pen events: asked again after a reconnection
    bool destroyed = false;
    std::condition_variable wake; // a reconnection waiting for its next try; destroyed
    std::shared_ptr<Gate> gate; // of the connection taken in last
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

// The handle of a forgotten pen that the manager's replica let go goes too.
void DropHandle(unsigned int managerHandle, uint32_t pen)
{
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return;
    Registry& registry = Handles();
    std::lock_guard lock(registry.mutex);
    std::lock_guard managerLock(manager->mutex);
    const auto it = manager->handles.find(pen);
    if (it == manager->handles.end())
        return;
    registry.pens.erase(it->second);
    manager->handles.erase(it);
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

// Everything behind a pen handle: the service's id of the pen and its
// manager, initialised, with the manager's connection and replica.
struct PenContext {
    PenRef ref;
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
};

pen_library_err_t ResolvePen(unsigned int pen, PenContext& context)
{
    {
        Registry& registry = Handles();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.pens.find(pen);
        if (it == registry.pens.end())
            return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen with handle " + std::to_string(pen));
        context.ref = it->second;
    }
    return InitialisedManager(context.ref.manager, context.manager, context.connection, context.replica);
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
    switch (context.replica->Find(context.ref.pen, read, serial)) {
    case PenReplica::State::Present:
        return PEN_LIBRARY_OK;
    case PenReplica::State::Absent:
        return Fail(PEN_LIBRARY_ERR_FAIL, "pen " + Quoted(serial) + " is not connected");
    case PenReplica::State::Forgotten:
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "pen " + Quoted(serial) + " was forgotten");
    case PenReplica::State::Unknown:
        break;
    }
    return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "no pen with handle id " + std::to_string(context.ref.pen));
}

// A request about one pen handle.
pen_library_err_t PenCall(unsigned int pen, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply)
{
    PenContext context;
    if (const pen_library_err_t code = ResolvePen(pen, context))
        return code;
    Wire::Writer fields;
    fields.U32(context.ref.pen);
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

pen_library_err_t GetText(unsigned int pen, std::string Wire::PenAttributes::*field, char** out)
{
    lastError.Clear();
    if (out == nullptr)
        return Fail(PEN_LIBRARY_ERR_WRONG_ARGUMENT, "the out-parameter is null");
    char* copy = nullptr;
    if (const pen_library_err_t code = ReadPen(pen, [&](const Wire::PenAttributes& a) { copy = CopyText(a.*field); }))
        return code;
    if (copy == nullptr)
        return Fail(PEN_LIBRARY_ERR_FAIL, "out of memory");
    *out = copy;
    return PEN_LIBRARY_OK;
}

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

// Service events of one manager, on its connection's event thread; the
// replica has taken them already, and passed on only those a callback reports.
void Reconnect(unsigned int managerHandle);

void Dispatch(unsigned int managerHandle, const Wire::Message& event)
{
    if (event.code == Connection::LostEvent) {
        Reconnect(managerHandle);
        return;
    }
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
    pen_library_samples_callback_t samples = nullptr;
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
        case Wire::Event::Samples:
            samples = manager->samples;
            context = manager->samplesContext;
            break;
        default:
            return;
        }
    }
    if (samples != nullptr) {
        const uint32_t coalesced = in.U32();
        const uint32_t count = in.U32();
        const std::string_view bytes = in.Rest();
        if (!in.Ok() || count > Wire::MaxSamplesPerBatch || bytes.size() != size_t(count) * Wire::SampleSize)
            return;
        std::vector<pen_sample_t> batch(count);
        Wire::ReadSamples(bytes, batch.data(), count);
        samples(handle, batch.data(), count, coalesced, context);
    } else if (penCallback != nullptr) {
        penCallback(handle, context);
    } else if (notification != nullptr) {
        const uint8_t type = in.U8();
        const std::string data = in.Bytes();
        if (in.Done())
            notification(handle, static_cast<pen_notification_type_t>(type), data.data(),
                static_cast<unsigned int>(data.size()), context);
    }
}

// The handler of a manager's connection: its events, once `gate` opened.
Connection::EventHandler HandlerFor(unsigned int managerHandle, std::shared_ptr<Gate> gate)
{
    return [managerHandle, gate](const Wire::Message& event) {
        if (gate)
            gate->Wait();
        Dispatch(managerHandle, event);
    };
}

// On the lost connection's event thread, after its last event: every pen
// the manager knew becomes unavailable, then the manager connects again,
// waiting longer after each failure up to MostReconnectDelay, until it is
// back or destroyed. Back, it asks for what it was subscribed to, reports
// the pens present as available, and only then lets the new connection's
// events through. Calls made meanwhile fail with 5 (the lost connection's).
void Reconnect(unsigned int managerHandle)
{
    const auto manager = FindManager(managerHandle);
    if (!manager)
        return;
    std::shared_ptr<PenReplica> lost;
    std::string identity;
    {
        std::lock_guard lock(manager->mutex);
        if (manager->destroyed || !manager->replica)
            return;
        lost = manager->replica;
        identity = manager->identity;
    }
    for (uint32_t pen : lost->Present()) {
        const unsigned int handle = HandleFor(managerHandle, *manager, pen);
        pen_library_pen_callback_t callback;
        void* context;
        {
            std::lock_guard lock(manager->mutex);
            callback = manager->penUnavailable;
            context = manager->context;
        }
        if (callback != nullptr)
            callback(handle, context);
    }
    std::chrono::milliseconds delay = FirstReconnectDelay;
    for (;;) {
        {
            std::unique_lock lock(manager->mutex);
            if (manager->wake.wait_for(lock, delay, [&] { return manager->destroyed; }))
                return;
        }
        delay = std::min<std::chrono::milliseconds>(delay * 2, MostReconnectDelay);
        auto replica = std::make_shared<PenReplica>();
        // The pens of the snapshot, in its order, for their callbacks; filled
        // by the reading role before Open returns.
        auto snapshot = std::make_shared<std::vector<uint32_t>>();
        auto gate = std::make_shared<Gate>();
        const uint64_t changes = PenChangesMade();
        CallError error;
        auto connection = Connection::Open(
            Wire::Role::Manager, identity, Wire::HelloReplica,
            [replica, snapshot](const Wire::Message& event, bool beforeGreeting) {
                const auto verdict = replica->Apply(event, beforeGreeting);
                if (beforeGreeting && verdict != Connection::Verdict::Malformed
                    && event.code == static_cast<uint16_t>(Wire::Event::PenAvailable)) {
                    Wire::Reader in(event.body);
                    snapshot->push_back(in.U32());
                }
                return verdict;
            },
            error, nullptr, HandlerFor(managerHandle, gate));
        if (!connection)
            continue;
        bool subscribed, samples;
        std::shared_ptr<Connection> gone; // closed outside the lock
        {
            std::lock_guard lock(manager->mutex);
            if (manager->destroyed) {
                gate->Open();
                return;
            }
            gone = std::exchange(manager->connection, connection);
            manager->replica = replica;
            manager->syncedAt = changes;
            if (manager->gate)
                manager->gate->Open();
            manager->gate = gate;
            subscribed = manager->subscribed;
            samples = manager->samples != nullptr;
        }
        // A failure here loses the new connection too: its own event thread
        // starts over once the gate opens.
        Reply reply;
        CallError ignored;
        Wire::Writer on;
        on.Bool(true);
        const std::string fields = on.TakeFields();
        if (subscribed)
            connection->Call(Wire::Op::Subscribe, fields, reply, ignored);
        if (samples)
            connection->Call(Wire::Op::SubscribeSamples, fields, reply, ignored);
        for (uint32_t pen : *snapshot) {
            const unsigned int handle = HandleFor(managerHandle, *manager, pen);
            pen_library_pen_callback_t callback;
            void* context;
            {
                std::lock_guard lock(manager->mutex);
                callback = manager->penAvailable;
                context = manager->context;
            }
            if (callback != nullptr)
                callback(handle, context);
        }
        gate->Open();
        return;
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
    // Every change this process saw end before now is in the snapshot.
    const uint64_t changes = PenChangesMade();
    auto replica = std::make_shared<PenReplica>([managerHandle](uint32_t pen) { DropHandle(managerHandle, pen); });
    CallError error;
    Reply refusal;
    auto connection = Connection::Open(
        Wire::Role::Manager, identity, Wire::HelloReplica,
        [replica](const Wire::Message& event, bool snapshot) { return replica->Apply(event, snapshot); }, error,
        &refusal, HandlerFor(managerHandle, nullptr));
    if (!connection)
        return refusal.status != Wire::Status::Ok ? FromStatus(refusal) : FromCallError(error);
    std::lock_guard lock(manager->mutex);
    if (!manager->connection) {
        manager->connection = std::move(connection);
        manager->replica = std::move(replica);
        manager->syncedAt = changes;
    }
    return PEN_LIBRARY_OK;
}

pen_library_err_t PenLibrarySubscribeForEvents(unsigned int managerHandle, pen_library_pen_callback_t penAvailable,
    pen_library_pen_callback_t penUnavailable, pen_library_notification_callback_t notification,
    pen_library_pen_callback_t penChanged, void* context)
{
    lastError.Clear();
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    {
        std::lock_guard lock(manager->mutex);
        manager->penAvailable = penAvailable;
        manager->penUnavailable = penUnavailable;
        manager->notification = notification;
        manager->penChanged = penChanged;
        manager->context = context;
        manager->subscribed = true;
    }
    Wire::Writer fields;
    fields.Bool(true);
    Reply reply;
    return Call(*connection, Wire::Op::Subscribe, fields.TakeFields(), reply);
}

pen_library_err_t PenLibrarySubscribeForSamples(
    unsigned int managerHandle, pen_library_samples_callback_t callback, void* context)
{
    lastError.Clear();
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
    if (const pen_library_err_t code = InitialisedManager(managerHandle, manager, connection, replica))
        return code;
    {
        std::lock_guard lock(manager->mutex);
        manager->samples = callback;
        manager->samplesContext = context;
    }
    Wire::Writer fields;
    fields.Bool(callback != nullptr);
    Reply reply;
    return Call(*connection, Wire::Op::SubscribeSamples, fields.TakeFields(), reply);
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
        array[i] = HandleFor(managerHandle, *manager, present[i]);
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
        manager->samples = nullptr;
        // A reconnection in progress ends, and a new connection's events held back go (to nobody).
        manager->destroyed = true;
        if (manager->gate)
            manager->gate->Open();
    }
    manager->wake.notify_all();
    // No callback of this manager runs once this returns (except the one calling it).
    if (connection)
        connection->SetEventHandler(nullptr);
    return PEN_LIBRARY_OK;
}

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
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return unsigned(a.vid); }, vid);
}

pen_library_err_t PenLibraryGetPid(unsigned int pen, unsigned int* pid)
{
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return unsigned(a.pid); }, pid);
}

pen_library_err_t PenLibraryGetPenType(unsigned int pen, unsigned int* type)
{
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return unsigned(a.penType); }, type);
}

pen_library_err_t PenLibraryGetConnectionType(unsigned int pen, unsigned int* type)
{
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return unsigned(a.connection); }, type);
}

pen_library_err_t PenLibraryIsPenCharging(unsigned int pen, unsigned int* charging)
{
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return unsigned(a.charging ? 1 : 0); }, charging);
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
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return a.protectionEnabled; }, enabled);
}

pen_library_err_t PenLibraryPenProtectionIsLocked(unsigned int pen, bool* locked)
{
    return GetValue(pen, +[](const Wire::PenAttributes& a) { return a.locked; }, locked);
}

pen_library_err_t PenLibraryPenProtectionGetPasswordHint(unsigned int pen, char** hint)
{
    return GetText(pen, &Wire::PenAttributes::hint, hint);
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
