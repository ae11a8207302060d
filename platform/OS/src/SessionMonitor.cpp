// OrvexOS::SessionMonitor over systemd-logind's D-Bus API: the session's
// "Active" property and its PropertiesChanged signal. sd_login_* is not used:
// it reads logind's files under /run, which a private bus cannot stand in for.
#include "OrvexOS/SessionMonitor.h"

#include "LogindBus.h"
#include "Orvex/Logger.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace OrvexOS {
namespace {

// Finds a login session through the system bus and follows its active state from a worker thread.
// Create opens a connection, lets FindSessionPath pick the session and hands both to a
// LogindSessionMonitor. Start subscribes to changes, reads the present state and launches Loop,
// which has sd-bus dispatch signals to OnPropertiesChanged; states reach the callback through
// Report. The connection is not locked by sd-bus: Start uses it before the thread exists, the loop
// while it runs, and Stop again after the join. Stop wakes a sleeping loop through an eventfd.
constexpr const char* LogContext = "KelvoSessionMonitor";
constexpr const char* LogindService = Logind::Service;
constexpr const char* LogindPath = Logind::Path;
using Logind::BusError;
using Logind::ManagerInterface;
using Logind::Reply;
using Logind::SessionInterface;
using Logind::UserInterface;

using Orvex::Logger::Log;

// An object path from a Manager method that answers with one.
std::optional<std::string> CallForPath(sd_bus* bus, const char* method, const char* types, const void* arg)
{
    BusError error;
    Reply reply;
    // The arguments after types are variadic and must match it: "s" needs the pointer itself, "u"
    // the number it points to. Any first letter but 's' is taken as a uint32_t, so arg must then
    // point to one.
    int r = types[0] == 's' ? sd_bus_call_method(bus, LogindService, LogindPath, ManagerInterface, method, &error.error,
                &reply.message, types, static_cast<const char*>(arg))
                            : sd_bus_call_method(bus, LogindService, LogindPath, ManagerInterface, method, &error.error,
                                &reply.message, types, *static_cast<const uint32_t*>(arg));
    if (r < 0) {
        Log(LogContext, 4, "%s failed: %s.", method, error.Text(r));
        return std::nullopt;
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply.message, "o", &path) < 0 || path == nullptr)
        return std::nullopt;
    // The text read lies inside the reply, which is released on return, hence the copy.
    return std::string(path);
}

// The user's display session: the graphical session a systemd user service serves.
std::optional<std::string> DisplaySessionPath(sd_bus* bus)
{
    uint32_t uid = ::getuid();
    std::optional<std::string> user = CallForPath(bus, "GetUser", "u", &uid);
    if (!user)
        return std::nullopt;
    BusError error;
    Reply reply;
    int r = sd_bus_get_property(
        bus, LogindService, user->c_str(), UserInterface, "Display", &error.error, &reply.message, "(so)");
    if (r < 0) {
        Log(LogContext, 4, "Reading the display session failed: %s.", error.Text(r));
        return std::nullopt;
    }
    const char* id = nullptr;
    const char* path = nullptr;
    // logind answers with the path "/" when the user has no display session, so that counts as
    // none found.
    if (sd_bus_message_read(reply.message, "(so)", &id, &path) < 0 || path == nullptr || std::strcmp(path, "/") == 0)
        return std::nullopt;
    return std::string(path);
}

// A session object that answers, not just a path.
bool SessionExists(sd_bus* bus, const std::optional<std::string>& path)
{
    if (!path)
        return false;
    BusError error;
    char* id = nullptr;
    // Reading the Id makes the object itself answer; the value is dropped. On failure id stays
    // null, which free accepts.
    int r = sd_bus_get_property_string(bus, LogindService, path->c_str(), SessionInterface, "Id", &error.error, &id);
    std::free(id);
    if (r < 0)
        Log(LogContext, 4, "Session %s does not answer: %s.", path->c_str(), error.Text(r));
    return r >= 0;
}

// Each lookup must pass SessionExists, so an XDG_SESSION_ID left over from a session that has
// ended falls through to the process lookup, and that one to the display session.
std::optional<std::string> FindSessionPath(sd_bus* bus)
{
    const char* id = std::getenv("XDG_SESSION_ID");
    if (id != nullptr && *id != '\0') {
        if (auto path = CallForPath(bus, "GetSession", "s", id); SessionExists(bus, path))
            return path;
    }
    uint32_t pid = static_cast<uint32_t>(::getpid());
    if (auto path = CallForPath(bus, "GetSessionByPID", "u", &pid); SessionExists(bus, path))
        return path;
    if (auto path = DisplaySessionPath(bus); SessionExists(bus, path))
        return path;
    return std::nullopt;
}

// The clock that sd_bus_get_timeout counts by, so Loop can subtract the two. 2 s and 500000 ns
// give 2000000 + 500 = 2000500.
uint64_t MonotonicMicroseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A joinable worker_ marks the monitor as running: Start refuses then, and Stop has nothing to do
// otherwise. The bus connection is owned from construction to destruction, across several runs.
class LogindSessionMonitor final : public SessionMonitor {
public:
    LogindSessionMonitor(sd_bus* bus, std::string sessionPath)
        : bus_(bus)
        , sessionPath_(std::move(sessionPath))
    {
    }

    ~LogindSessionMonitor() override
    {
        Stop();
        if (worker_.joinable())
            worker_.detach(); // only when the last owner let go from inside the callback
        sd_bus_flush_close_unref(bus_);
    }

    LogindSessionMonitor(const LogindSessionMonitor&) = delete;
    LogindSessionMonitor& operator=(const LogindSessionMonitor&) = delete;

    bool Start(Callback callback) override
    {
        // Held to the end, so a callback that calls Stop at once waits until worker_ is assigned;
        // Stop compares thread ids with it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (worker_.joinable() || !callback)
            return false;

        // Subscribe before reading, so that no change falls between the two.
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_match_signal(bus_, &slot, LogindService, sessionPath_.c_str(), "org.freedesktop.DBus.Properties",
            "PropertiesChanged", &LogindSessionMonitor::OnPropertiesChanged, this);
        if (r < 0) {
            Log(LogContext, 1, "Failed to watch session %s: %s.", sessionPath_.c_str(), std::strerror(-r));
            return false;
        }
        // Signals that arrive during this blocking read are queued for Loop. If Active turns false
        // just before the read, the read gives false, the queued signal repeats it, and Report
        // drops the repeat.
        std::optional<bool> active = ReadActive();
        if (!active) {
            sd_bus_slot_unref(slot);
            return false;
        }
        int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            Log(LogContext, 1, "Failed to start the session monitor: %s.", std::strerror(errno));
            sd_bus_slot_unref(slot);
            return false;
        }

        // The fields are set after the steps that return false, so a refused Start leaves them as
        // they were and may be tried again.
        slot_ = slot;
        wakeFd_ = wake;
        stopping_ = false;
        callback_ = std::move(callback);
        Log(LogContext, 4, "Monitoring session %s.", sessionPath_.c_str());
        // The first report is made on the worker too, so Start may return before the callback has
        // run.
        worker_ = std::thread([this, initial = *active] { Loop(initial); });
        return true;
    }

    void Stop() override
    {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!worker_.joinable())
                return;
            // Set before the write, so the woken loop finds it true. Nothing reads the eventfd, so
            // it stays readable, and a poll that begins after the write returns at once as well.
            stopping_ = true;
            uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
            if (worker_.get_id() == std::this_thread::get_id())
                return; // called from the callback: the loop ends when it returns
            worker = std::move(worker_);
        }
        // Joined without mutex_: a callback still running may call Stop, which locks it and
        // returns early because worker_ was moved out.
        worker.join();
        std::lock_guard<std::mutex> lock(mutex_);
        // The worker has ended, so this thread may touch the connection again; dropping the slot
        // ends the subscription.
        slot_ = sd_bus_slot_unref(slot_);
        ::close(wakeFd_);
        wakeFd_ = -1;
        callback_ = nullptr;
    }

private:
    std::optional<bool> ReadActive()
    {
        BusError error;
        // sd-bus stores a 'b' as an int, so a bool would be too small here.
        int active = 0;
        int r = sd_bus_get_property_trivial(
            bus_, LogindService, sessionPath_.c_str(), SessionInterface, "Active", &error.error, 'b', &active);
        if (r < 0) {
            Log(LogContext, 1, "Failed to read the state of session %s: %s.", sessionPath_.c_str(), error.Text(r));
            return std::nullopt;
        }
        return active != 0;
    }

    void Report(bool active)
    {
        // Repeats are dropped: the states true, true, false give two calls, true and false.
        // Checking stopping_ here keeps signals still being handled from reaching the callback
        // after it has called Stop.
        if (stopping_ || (last_ && *last_ == active))
            return;
        last_ = active;
        callback_(active);
    }

    void Loop(bool initial)
    {
        // Forgets the previous run, so a new Start reports its initial state even when it equals
        // the last one reported.
        last_.reset();
        Report(initial);
        while (!stopping_) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                Log(LogContext, 1, "Lost the system bus: %s.", std::strerror(-r));
                return;
            }
            // Something was handled and more may be queued in memory, where poll would not see it.
            // Sleeping is right once the result is 0.
            if (r > 0)
                continue;
            // The events are asked for afresh each round, because sd-bus wants POLLOUT too while
            // it has unsent data.
            pollfd fds[2]
                = { { sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0 }, { wakeFd_, POLLIN, 0 } };
            int timeout = -1;
            uint64_t until = 0;
            // The deadline is an absolute time; without one the timeout stays -1, an endless wait.
            // The remainder is rounded up: 1500 microseconds give (1500 + 999) / 1000 = 2 ms,
            // where 1 ms would wake too early. A deadline already past gives 0.
            if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
                uint64_t now = MonotonicMicroseconds();
                timeout = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
            }
            // An interrupted poll is no failure: the loop just checks stopping_ and processes the
            // bus again.
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                Log(LogContext, 1, "Waiting on the system bus failed: %s.", std::strerror(errno));
                return;
            }
        }
    }

    // Runs inside sd_bus_process, so on the worker. The message holds an interface name, an array
    // of changed properties with their values, and an array of names whose values were left out. A
    // message that cannot be parsed is mostly dropped by returning 0, which lets the loop go on.
    static int OnPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSessionMonitor*>(userdata);
        const char* interface = nullptr;
        // The match covers the session's object whichever of its interfaces changed, so the others
        // are filtered out here.
        if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, SessionInterface) != 0)
            return 0;

        std::optional<bool> active;
        bool invalidated = false;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
            return 0;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return 0;
            if (std::strcmp(name, "Active") == 0) {
                int value = 0;
                if (sd_bus_message_read(message, "v", "b", &value) < 0)
                    return 0;
                active = value != 0;
            } else if (sd_bus_message_skip(message, "v") < 0) {
                return 0;
            }
            // An entry can be left once its value has been read or skipped, which is why
            // properties of no interest are skipped above.
            if (sd_bus_message_exit_container(message) < 0)
                return 0;
        }
        if (sd_bus_message_exit_container(message) >= 0 && sd_bus_message_enter_container(message, 'a', "s") > 0) {
            const char* name = nullptr;
            while (sd_bus_message_read(message, "s", &name) > 0)
                invalidated = invalidated || std::strcmp(name, "Active") == 0;
        }
        // Active was named without a value, so it has to be fetched. If that fails, nothing is
        // reported.
        if (!active && invalidated)
            active = self->ReadActive();
        if (active)
            self->Report(*active);
        return 0;
    }

    sd_bus* bus_;
    const std::string sessionPath_;
    std::mutex mutex_;
    std::thread worker_;
    sd_bus_slot* slot_ = nullptr;
    int wakeFd_ = -1;
    // Atomic because Stop sets it under mutex_ while the worker reads it without the lock.
    std::atomic<bool> stopping_ { false };
    Callback callback_; // used by the monitor's thread only while it runs
    std::optional<bool> last_; // likewise
};

} // namespace

std::shared_ptr<SessionMonitor> SessionMonitor::Create()
{
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        Log(LogContext, 1, "Failed to connect to the system bus: %s.", std::strerror(-r));
        return nullptr;
    }
    std::optional<std::string> path = FindSessionPath(bus);
    if (!path) {
        Log(LogContext, 1, "Failed to find the login session of this process.");
        // The connection passes to the monitor only on success, so it is closed here.
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return std::make_shared<LogindSessionMonitor>(bus, std::move(*path));
}

} // namespace OrvexOS
