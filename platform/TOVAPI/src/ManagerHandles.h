// What the pen access half's entry points share: the managers and pen
// handles of the process, how a request reaches the service and its answer
// becomes a code, and the replica a query reads.
#pragma once

#include "OrvexTOVAPI.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Callbacks.h"
#include "Connection.h"
#include "HandleTable.h"
#include "LastError.h"
#include "PenReplica.h"

namespace OrvexTOV::Managers {

// The details of the pen access half's last failing call on this thread.
extern thread_local LastError lastError;

// Holds a new connection's events back until the manager has taken the
// connection in and told the application its pens are back, so that its
// callbacks still run one at a time.
class Gate {
public:
    // Whether the events go on to the manager.
    bool Wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        return deliver_;
    }
    // `deliver` false: a connection the manager did not take; its events go nowhere.
    void Open(bool deliver = true)
    {
        std::lock_guard lock(mutex_);
        if (open_)
            return;
        open_ = true;
        deliver_ = deliver;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    bool deliver_ = true;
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
    // Service pen ids whose posting this manager switched on: switched on
    // again after a reconnection, for those still present. A pen that leaves
    // takes its posting with it (the service's rule), so its id goes then.
    std::set<uint32_t> posting;
    bool destroyed = false;
    std::condition_variable wake; // a reconnection waiting for its next try; destroyed
    std::shared_ptr<Gate> gate; // of the connection taken in last
    // The application's callbacks, on whichever thread runs them: those of
    // the connection's events and those of a reconnection.
    Callbacks callbacks;
};

// Every manager and pen handle of the process; a pen handle is one service
// pen id seen through one manager.
using ManagerTable = HandleTable<Manager, Numbering::PerKind>;
inline ManagerTable& Handles() { return ManagerTable::Instance(); }

pen_library_err_t Fail(pen_library_err_t code, std::string details);
pen_library_err_t FromStatus(const Reply& reply);
pen_library_err_t FromCallError(const CallError& error);
// A request on the connection; IPC failures become code 5 with their reason,
// a service that does not answer code 4.
pen_library_err_t Call(Connection& connection, Wire::Op op, std::string fields, Reply& reply);

// The handle for a service pen id seen through the manager; the same pen
// keeps its handle. 0 once the manager is destroyed.
unsigned int HandleFor(unsigned int managerHandle, uint32_t pen);
// A pen the replica forgot for good: its handle goes.
void DropHandle(unsigned int managerHandle, uint32_t pen);
std::shared_ptr<Manager> FindManager(unsigned int handle);
// The manager of `handle`, initialised, with its connection and replica.
pen_library_err_t InitialisedManager(unsigned int handle, std::shared_ptr<Manager>& manager,
    std::shared_ptr<Connection>& connection, std::shared_ptr<PenReplica>& replica);

// Everything behind a pen handle: the service's id of the pen and its
// manager, initialised, with the manager's connection and replica.
struct PenContext {
    PenSlot ref; // its owner is the manager's handle
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PenReplica> replica;
};
pen_library_err_t ResolvePen(unsigned int pen, PenContext& context);

// Brings the manager's replica up to date before it answers (see ManagerHandles.cpp).
pen_library_err_t Current(Manager& manager, Connection& connection, bool probe);
std::string Quoted(const std::string& text);
// Hands `read` what the replica of the pen's manager holds about a present pen.
pen_library_err_t ReadPen(unsigned int pen, const std::function<void(const Wire::PenAttributes&)>& read);
// A request about one pen handle.
pen_library_err_t PenCall(unsigned int pen, Wire::Op op, const std::function<void(Wire::Writer&)>& more, Reply& reply);
char* CopyText(const std::string& text);
bool TextArgument(const char* text, const char* what, std::string& out);

// The handler of a manager's connection (ManagerEvents.cpp): its events,
// once `gate` (when given) opened.
Connection::EventHandler HandlerFor(unsigned int managerHandle, std::shared_ptr<Gate> gate);

// The filter of a manager's connection: the replica takes the pen events in
// stream order, and a pen that left loses its posting there, before the
// reply to any later request is taken.
Connection::EventFilter FilterFor(std::weak_ptr<Manager> manager, std::shared_ptr<PenReplica> replica,
    std::shared_ptr<std::vector<uint32_t>> snapshot = nullptr);

} // namespace OrvexTOV::Managers
