// The library's connection at its edges: a reply timeout that signals do not
// stretch, calls in flight when one of them times out, and a child process
// (fork) that inherits a manager and an emulator from its parent.
#include "PenWorld.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "Process.h"
#include "ScopedEnv.h"

using namespace PenWorld;

namespace {

using Clock = std::chrono::steady_clock;

// Which half of the library a row drives.
enum class Half { Manager, Emulator };
const char* Name(Half half) { return half == Half::Manager ? "manager" : "emulator"; }

// One request of `half` that the service has to answer; the library's code.
class Client {
public:
    // Connects to the service, so the service has to be running here: the tests call Continue()
    // before they make a Client and Stop() only afterwards. The checks are EXPECT, since an ASSERT
    // returns from its function and cannot be used in a constructor.
    explicit Client(Half half)
        : half_(half)
    {
        if (half == Half::Manager) {
            EXPECT_EQ(PenLibraryCreatePenManager(&manager_), 0);
            EXPECT_EQ(PenLibraryInitPenManager(manager_), 0) << Details(PenLibraryGetLastErrorDetails());
        } else {
            EXPECT_EQ(OrvexPenEmulatorCreate("ConnectionTest", &emulator_), 0)
                << Details(OrvexPenEmulatorGetLastErrorDetails());
        }
    }
    ~Client()
    {
        if (half_ == Half::Manager)
            PenLibraryDestroyPenManager(manager_);
        else
            OrvexPenEmulatorRelease(emulator_);
    }
    // The destructor gives the handle back to the library, so a copy would give the same one back
    // twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The manager subscribes with no callbacks, the emulator creates a pen. `n` goes into the
    // serial, so calls made at once ask for different pens (EDGE-0, EDGE-1, EDGE-2). A pen that is
    // created after all is released again, and the caller sees only the library's code.
    int Request(int n = 0)
    {
        if (half_ == Half::Manager)
            return PenLibrarySubscribeForEvents(manager_, nullptr, nullptr, nullptr, nullptr, nullptr);
        OrvexPenEmulatorPenHandle pen = OrvexPenEmulatorInvalidHandle;
        const std::string serial = "EDGE-" + std::to_string(n);
        const int code = OrvexPenEmulatorCreatePen(emulator_, serial.c_str(), 1, 1, &pen);
        if (code == 0)
            OrvexPenEmulatorPenRelease(pen);
        return code;
    }
    std::string LastDetails() const
    {
        return PenWorld::Details(
            half_ == Half::Manager ? PenLibraryGetLastErrorDetails() : OrvexPenEmulatorGetLastErrorDetails());
    }
    // The two halves number their errors differently: a timeout is 4 for the manager and 6 for the
    // emulator, a lost connection 5 and 3. The tests go through these two methods to check both
    // halves with the same lines.
    int TimeoutCode() const { return half_ == Half::Manager ? 4 : 6; }
    int IpcCode() const { return half_ == Half::Manager ? 5 : 3; }

private:
    Half half_;
    // Only the handle that `half_` selects is ever filled in; the other keeps its initial value
    // and is not passed to the library.
    unsigned int manager_ = 0;
    OrvexPenEmulatorHandle emulator_ = OrvexPenEmulatorInvalidHandle;
};

// The service in a process of its own, so that it can be stopped (SIGSTOP):
// it takes connections and requests and answers none of them.
class AStoppedService : public HostedService {
protected:
    // SIGSTOP halts a whole process, so the service cannot share the test's. StopService() comes
    // first, so that the separate process takes the place of the fixture's own service, and the
    // wait for "ready" keeps a test from connecting too early.
    void SetUp() override
    {
        StopService();
        service_ = std::make_unique<OrvexTest::Background>(
            std::vector<std::string> { ORVEX_BIN_DIR "/../tests/tov_service_host" });
        ASSERT_TRUE(service_->WaitForOutput("ready", 10s)) << service_->Err();
    }
    // A test that leaves through a failed ASSERT may leave the service stopped, and a stopped
    // process does not act on an ordinary termination signal until it continues. `service_` is
    // null if SetUp did not get as far as making it.
    void TearDown() override
    {
        if (service_)
            service_->Signal(SIGCONT);
    }
    // Stops it, and waits until every thread of it has stopped: until then
    // one of them may still answer.
    void Stop()
    {
        service_->Signal(SIGSTOP);
        // Each entry of this directory is one thread of the process, with a state of its own.
        const std::filesystem::path tasks = "/proc/" + std::to_string(service_->Pid()) + "/task";
        for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
            bool stopped = true;
            for (const auto& task : std::filesystem::directory_iterator(tasks)) {
                std::ifstream stat(task.path() / "stat");
                std::string line;
                std::getline(stat, line);
                // The line reads "pid (name) state ...", and the name may itself hold spaces and
                // brackets, so the search is for the last ')'. In "42 (a) b) T 1" the state is the
                // 'T' two characters after it. A thread whose file could not be read gives an
                // empty line and counts as not stopped, which leads to another round.
                const auto end = line.rfind(')');
                stopped = stopped && end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
            }
            if (stopped)
                return;
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the service did not stop";
    }
    // Has no effect on a service that is already running, so the tests may call it at the top of a
    // loop without knowing its state.
    void Continue() { service_->Signal(SIGCONT); }

    // In force from the fixture's construction, before a test makes its first client. The test of
    // the long timeout sets its own value over this one for its scope.
    OrvexTest::ScopedEnv timeout_ { "ORVEX_TOV_REPLY_TIMEOUT", "1" };
    std::unique_ptr<OrvexTest::Background> service_;
};

// An empty handler is not the same as SIG_IGN: an ignored signal would not interrupt a blocking
// system call, and the default action of SIGALRM would end the test process.
void Ignore(int) { }

// Runs `call` on a thread of its own that another thread sends SIGALRM every
// 50 ms; its code and how long it took, or nullopt when it had not returned
// after `patience`.
struct Outcome {
    int code;
    std::chrono::milliseconds took;
    // The calling thread reports 0 here; the number sent is filled in once the thread that sends
    // them has been joined.
    int signals;
};
// Uses two threads besides the test's own: `caller` makes the call, `storm` sends the signals, and
// this function waits for the result. `caller` belongs to the test, because a call that outlasts
// `patience` can only be joined after the service has been continued.
std::optional<Outcome> CallDuringASignalStorm(
    const std::function<int()>& call, bool restart, std::chrono::milliseconds patience, std::thread& caller)
{
    struct sigaction action {
    }, old {};
    action.sa_handler = &Ignore;
    // With SA_RESTART the kernel resumes many interrupted system calls by itself; without it they
    // fail with EINTR and the library has to resume its wait. Either way could begin the full
    // timeout anew, so both are tried.
    action.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &old);

    std::mutex mutex;
    bool done = false; // under mutex: the caller is gone, no more signals to it
    std::promise<Outcome> outcome;
    std::promise<pthread_t> started;
    caller = std::thread([&] {
        started.set_value(::pthread_self());
        const auto start = Clock::now();
        const int code = call();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // `done` is set under the lock that the storm holds while it sends, so the thread cannot
        // end between the storm's check and its pthread_kill. Signalling a thread that has ended
        // is undefined.
        std::lock_guard lock(mutex);
        done = true;
        outcome.set_value({ code, took, 0 });
    });
    // Waits until the thread runs and has told its id, which the storm needs as its target.
    const pthread_t target = started.get_future().get();
    std::atomic<int> sent { 0 };
    std::atomic<bool> stop { false };
    std::thread storm([&] {
        while (!stop) {
            {
                std::lock_guard lock(mutex);
                if (done)
                    return;
                ::pthread_kill(target, SIGALRM);
                ++sent;
            }
            // Sleeps with the lock released, so that the caller can take it to report its result.
            std::this_thread::sleep_for(50ms);
        }
    });
    auto result = outcome.get_future();
    const bool returned = result.wait_for(patience) == std::future_status::ready;
    stop = true;
    // The storm must be over before the old action is put back: a later SIGALRM would meet that
    // action, by default the end of the process. It also makes `sent` final before it is read.
    storm.join();
    ::sigaction(SIGALRM, &old, nullptr);
    if (!returned)
        return std::nullopt; // the caller is joined by the test once the service answers
    Outcome got = result.get();
    got.signals = sent;
    return got;
}

} // namespace

TEST_F(AStoppedService, FailsACallAfterTheReplyTimeoutWhateverSignalsInterruptItsWaits)
{
    struct Row {
        Half half;
        bool restart; // SA_RESTART on the handler
    };
    const Row rows[]
        = { { Half::Manager, false }, { Half::Manager, true }, { Half::Emulator, false }, { Half::Emulator, true } };
    for (const Row& row : rows) {
        const std::string name = std::string(Name(row.half)) + (row.restart ? ", SA_RESTART" : ", no SA_RESTART");
        // The row before ends with the service continued, but the new client needs its answers, so
        // this does not depend on it.
        Continue();
        Client client(row.half);
        Stop();
        std::thread caller;
        const auto outcome = CallDuringASignalStorm([&] { return client.Request(); }, row.restart, 8s, caller);
        // The service continues before the join, since a call that is still waiting would
        // otherwise hold the test here. The join in turn comes before the ASSERT, because
        // destroying a std::thread that is still joinable ends the program.
        Continue();
        caller.join();
        ASSERT_TRUE(outcome) << name << ": the call had not returned after 8 s with a timeout of 1 s";
        EXPECT_EQ(outcome->code, client.TimeoutCode()) << name << ": " << client.LastDetails();
        // With a timeout of 1 s and a signal every 50 ms, about 20 signals fall into one call. If
        // each of them began the wait anew, it would never reach 1 s while the storm lasts; 3 s
        // leaves room for a slow machine, and at least 10 signals show that the waits were really
        // disturbed.
        EXPECT_GE(outcome->took, 900ms) << name;
        EXPECT_LT(outcome->took, 3s) << name << ": the signals stretched the timeout";
        EXPECT_GE(outcome->signals, 10) << name << ": the storm did not reach the call";
    }
}

TEST_F(AStoppedService, FailsEveryCallInFlightWithTheTimeoutCodeAndOnlyLaterOnesAsLost)
{
    for (const Half half : { Half::Manager, Half::Emulator }) {
        Continue();
        Client client(half);
        Stop();
        std::vector<std::future<std::pair<int, std::string>>> calls;
        // All three calls share one client, and so one manager or emulator. Each thread reads the
        // error details straight after its own call.
        for (int i = 0; i < 3; ++i)
            calls.push_back(std::async(std::launch::async, [&client, i] {
                const int code = client.Request(i);
                return std::make_pair(code, client.LastDetails());
            }));
        for (auto& call : calls) {
            const auto [code, details] = call.get();
            EXPECT_EQ(code, client.TimeoutCode()) << Name(half) << ": " << details;
            EXPECT_NE(details.find("did not answer within 1 s"), std::string::npos) << Name(half) << ": " << details;
        }
        // The service is still stopped, but this call gets the code for a lost connection and not
        // another timeout: the calls before it have already cost the client its connection.
        EXPECT_EQ(client.Request(9), client.IpcCode()) << Name(half) << ": a later call: " << client.LastDetails();
        // Comes before `client` is destroyed at the end of the round and before the next one is
        // made.
        Continue();
    }
}

TEST_F(AStoppedService, EndsACallAtItsDeadlineToTheMillisecondAtALongTimeout)
{
    // The kernel times a long blocking wait with its timer wheel, which ends
    // a 5 s wait up to 256 ms late at 250 Hz (30 s: 2 s), at a boundary of
    // its own; calls begun 60 ms apart cannot all meet one within 50 ms.
    OrvexTest::ScopedEnv timeout { "ORVEX_TOV_REPLY_TIMEOUT", "5" };
    const Half halves[] = { Half::Manager, Half::Emulator, Half::Manager, Half::Emulator };
    std::vector<std::unique_ptr<Client>> clients;
    for (const Half half : halves)
        clients.push_back(std::make_unique<Client>(half));
    // Every client is connected by now; one made after this would find nobody to answer it.
    Stop();
    std::vector<std::future<std::tuple<int, std::chrono::milliseconds, std::string>>> calls;
    for (auto& client : clients) {
        // `client` refers to the element of `clients`, not to a copy made for this round, so the
        // capture stays valid after the round ends. `clients` must not grow while calls run.
        calls.push_back(std::async(std::launch::async, [&client] {
            const auto start = Clock::now();
            const int code = client->Request();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            return std::make_tuple(code, took, client->LastDetails());
        }));
        // The deadlines fall at about 5000, 5060, 5120 and 5180 ms after the first call began.
        // Were all four woken together at 5180 ms, the first would be 180 ms late and the third 60
        // ms, both over the limit.
        std::this_thread::sleep_for(60ms);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto [code, took, details] = calls[i].get();
        EXPECT_EQ(code, clients[i]->TimeoutCode()) << "call " << i << ": " << details;
        // The cast to milliseconds cuts off the fraction: a call that ends at 4999.9 ms counts as
        // 4999 and fails, so ending early is caught as well as ending late.
        EXPECT_GE(took, 5000ms) << "call " << i;
        EXPECT_LT(took, 5050ms) << "call " << i << " (" << Name(halves[i]) << ") overran its deadline";
    }
}

class AServiceThatTakesNoConnection : public HostedService { };

TEST_F(AServiceThatTakesNoConnection, IsGivenUpOnAtTheDeadlineToTheMillisecond)
{
    // A socket whose backlog one connection fills, that nobody accepts from.
    StopService();
    const std::string path = sandbox_.Under("/var/run/orvex/tov.sock").string();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // bind fails with EADDRINUSE if a file already stands at the path, even one left by a service
    // that has ended.
    std::filesystem::remove(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // `address` starts out as zeros and the copy stops one byte short of the end, so the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // On Linux a Unix socket with a backlog of 0 still queues one connection. The filler takes
    // that place, and each further connect blocks for as long as nobody accepts.
    ASSERT_EQ(::listen(listener, 0), 0);
    const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    OrvexTest::ScopedEnv timeout { "ORVEX_TOV_REPLY_TIMEOUT", "5" };
    const Half halves[] = { Half::Manager, Half::Emulator, Half::Manager, Half::Emulator };
    std::vector<std::future<std::pair<int, std::chrono::milliseconds>>> attempts;
    for (const Half half : halves) {
        attempts.push_back(std::async(std::launch::async, [half] {
            const auto start = Clock::now();
            int code;
            // Client is not used here, as its constructor expects to connect. For the manager it
            // is Init that connects, for the emulator Create, so the time measured is that of the
            // connection attempt itself.
            if (half == Half::Manager) {
                unsigned int manager = 0;
                PenLibraryCreatePenManager(&manager);
                code = PenLibraryInitPenManager(manager);
                PenLibraryDestroyPenManager(manager);
            } else {
                OrvexPenEmulatorHandle emulator = OrvexPenEmulatorInvalidHandle;
                code = OrvexPenEmulatorCreate("ConnectionTest", &emulator);
            }
            return std::make_pair(code, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        }));
        std::this_thread::sleep_for(60ms);
    }
    for (size_t i = 0; i < attempts.size(); ++i) {
        const auto [code, took] = attempts[i].get();
        // The same codes as Client::TimeoutCode(): an attempt to connect that runs out of time is
        // reported like a request that does.
        EXPECT_EQ(code, halves[i] == Half::Manager ? 4 : 6) << "attempt " << i;
        EXPECT_GE(took, 5000ms) << "attempt " << i;
        EXPECT_LT(took, 5050ms) << "attempt " << i << " (" << Name(halves[i]) << ") overran its deadline";
    }
    ::close(filler);
    ::close(listener);
}

namespace {

// A manager that records its pens' comings and goings, and whose
// notification callback, the first time, waits until it is let go.
struct HeldManager {
    // Passes `this` as the context, through which the static callbacks find their object. It
    // therefore has to stay at its address, which is why copying is ruled out below.
    HeldManager()
    {
        EXPECT_EQ(PenLibraryCreatePenManager(&handle), 0);
        EXPECT_EQ(PenLibraryInitPenManager(handle), 0) << Details(PenLibraryGetLastErrorDetails());
        EXPECT_EQ(PenLibrarySubscribeForEvents(handle, &Available, &Unavailable, &Notified, nullptr, this), 0);
    }
    ~HeldManager() { PenLibraryDestroyPenManager(handle); }
    HeldManager(const HeldManager&) = delete;
    HeldManager& operator=(const HeldManager&) = delete;

    static void Available(unsigned int pen, void* context)
    {
        static_cast<HeldManager*>(context)->events.Add("available " + std::to_string(pen));
    }
    static void Unavailable(unsigned int pen, void* context)
    {
        static_cast<HeldManager*>(context)->events.Add("unavailable " + std::to_string(pen));
    }
    static void Notified(unsigned int, pen_notification_type_t, const char*, unsigned int, void* context)
    {
        auto* self = static_cast<HeldManager*>(context);
        // The increment yields the old value, so just the first notification waits. It has to be
        // only one, because a promise gives out its future once and a second get_future() throws.
        // A test must set `letGo`, or that callback never returns.
        if (self->notified++ == 0)
            self->letGo.get_future().wait();
    }

    // The manager lost its connection; it must neither come back nor report a pen again.
    void ExpectItStaysClosed(unsigned int pen)
    {
        // Expects nothing to have been recorded before. Both tests attach the pen before they make
        // the manager and find no "available" event, so the first event is the loss of the pen.
        const auto lost = events.WaitFor(1, 20s);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0], "unavailable " + std::to_string(pen));
        std::this_thread::sleep_for(1500ms); // a reconnection tries after 100 ms
        // A manager that had connected again would find the pen still attached and report it,
        // which would make a second event.
        EXPECT_EQ(events.Now().size(), 1u) << "reported again: " << events.Now().back();
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PenLibraryEnumeratePens(handle, &pens, &count), PEN_LIBRARY_ERR_CONNECTION_FAILURE)
            << "the manager connected again by itself";
        EXPECT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
        // The words that tell the application to make a new manager.
        const std::string details = Details(PenLibraryGetLastErrorDetails());
        EXPECT_TRUE(details.ends_with("; the connection was closed")) << details;
    }

    unsigned int handle = 0;
    Recorder events;
    // Atomic because callbacks count here while the test's own thread goes on and reads it.
    std::atomic<unsigned> notified { 0 };
    std::promise<void> letGo;
};

} // namespace

TEST_F(AStoppedService, LeavesAManagerWhoseCallTimedOutClosed)
{
    Emulator emulator(false);
    const auto emulated = emulator.CreatePen("TIMED-OUT");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(emulated, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    HeldManager manager;
    // Set at once, so no callback is held in this test; only the timeout is to close the
    // connection.
    manager.letGo.set_value();
    const unsigned int pen = PensOf(manager.handle).at(0);
    Stop();
    EXPECT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), PEN_LIBRARY_ERR_TIMEOUT);
    // The service answers again before the check, so a manager that stays closed does so by its
    // own rule and not for want of a service.
    Continue();
    manager.ExpectItStaysClosed(pen);
    OrvexPenEmulatorPenRelease(emulated);
}

class AManagersConnection : public HostedService { };

TEST_F(AManagersConnection, StaysClosedOnceItsApplicationFellTooFarBehind)
{
    Emulator emulator(false);
    const auto emulated = emulator.CreatePen("FLOOD");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(emulated, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    HeldManager manager;
    const unsigned int pen = PensOf(manager.handle).at(0);
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(pen, true), 0);
    // The first notification holds the callback; the library queues the
    // rest until it has 65,536 waiting, and then closes the connection.
    std::vector<std::thread> senders;
    // 4 senders with 16,500 notifications each make 66,000. One is held in the callback and 65,536
    // fill the queue, 65,537 together, so the limit is passed with 463 to spare. Each sender has
    // an emulator of its own and finds the pen by its serial.
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([] {
            Emulator sender(false);
            OrvexPenEmulatorPenHandle flood = OrvexPenEmulatorInvalidHandle;
            ASSERT_EQ(OrvexPenEmulatorGetPen(sender.handle, "FLOOD", &flood), 0);
            for (int n = 0; n < 16500; ++n)
                ASSERT_EQ(OrvexPenEmulatorPenSendNotification(flood, "{}", 2), 0) << n;
            OrvexPenEmulatorPenRelease(flood);
        });
    for (auto& sender : senders)
        sender.join();
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    // A send may return before the manager has received the notification, so this asks until the
    // query fails. Each query that still succeeds hands over an array to free, and after 20 s the
    // loop gives up and leaves the verdict to the check below.
    for (const auto deadline = Clock::now() + 20s;
         PenLibraryEnumeratePens(manager.handle, &pens, &count) == 0 && Clock::now() < deadline;) {
        PenLibraryFreeArray(pens);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(Details(PenLibraryGetLastErrorDetails()).find("too many events"), std::string::npos)
        << Details(PenLibraryGetLastErrorDetails());
    // Only now, with the connection closed, may the callback return. Let go earlier, it would
    // drain the queue while the senders fill it, and the limit might not be reached.
    manager.letGo.set_value();
    manager.ExpectItStaysClosed(pen);
    EXPECT_EQ(manager.notified, 65537u) << "the one held and the 65,536 queued before the connection closed";
    OrvexPenEmulatorPenRelease(emulated);
}

namespace {

// What a child made by fork gets from the manager and emulator of its parent:
// the codes, as one line the parent reads.
std::string UseInChild(unsigned int manager, OrvexPenEmulatorHandle emulator, OrvexPenEmulatorPenHandle pen)
{
    // Runs in the child, where a failed gtest check would be recorded in the child's memory and
    // lost to the parent. So everything goes into a text, which the parent compares as a whole.
    std::string report;
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    report += "enumerate " + std::to_string(PenLibraryEnumeratePens(manager, &pens, &count));
    const std::string details = Details(PenLibraryGetLastErrorDetails());
    // Details without the expected words are put into the report in full, so that the parent's
    // failed comparison shows what the library said instead.
    report += details.find("belongs to process") != std::string::npos ? " (said why)" : " (" + details + ")";
    report += ", subscribe "
        + std::to_string(PenLibrarySubscribeForEvents(manager, nullptr, nullptr, nullptr, nullptr, nullptr));
    report += ", notify " + std::to_string(OrvexPenEmulatorPenSendNotification(pen, "{}", 2));
    OrvexPenEmulatorPenHandle created = OrvexPenEmulatorInvalidHandle;
    report += ", create " + std::to_string(OrvexPenEmulatorCreatePen(emulator, "CHILD", 1, 1, &created));
    report += ", destroy " + std::to_string(PenLibraryDestroyPenManager(manager));
    report += ", release " + std::to_string(OrvexPenEmulatorRelease(emulator));
    return report;
}

} // namespace

class AForkedClient : public HostedService { };

TEST_F(AForkedClient, FailsWithItsParentsManagerAndEmulatorAndLeavesTheParentUnharmed)
{
    for (const bool busy : { false, true }) {
        const std::string row = busy ? "parent busy" : "parent idle";
        Manager manager;
        Emulator emulator;
        const OrvexPenEmulatorPenHandle pen = emulator.CreatePen(busy ? "FORK-BUSY" : "FORK-IDLE");
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        // Exactly one pen is expected in both rows, which holds because each row forgets its pen
        // at the end.
        const auto pens = manager.Pens();
        ASSERT_EQ(pens.size(), 1u) << row;
        ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(pens[0], true), 0) << row;

        // Busy: threads of the parent call through both and a notification
        // stream runs while the child is made and uses them; every answer
        // must be the one to its own request.
        std::atomic<bool> stop { false };
        std::atomic<int> wrong { 0 }, rounds { 0 };
        std::vector<std::thread> load;
        if (busy) {
            load.emplace_back([&] {
                for (bool on = false; !stop; on = !on, ++rounds)
                    if (PenLibraryPenStreamingSetEnabled(pens[0], on) != 0)
                        ++wrong;
            });
            load.emplace_back([&] {
                while (!stop)
                    if (OrvexPenEmulatorPenSendNotification(pen, "{\"n\":1}", 7) != 0)
                        ++wrong;
            });
            // Waits for 20 finished calls, so that the fork falls into running traffic. Failed
            // calls count as rounds too, so a failure cannot keep this loop waiting.
            while (rounds < 20)
                std::this_thread::sleep_for(1ms);
        }

        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        // The child gets only the thread that called fork. Whatever the load threads were doing
        // stays half done in its copy of the memory, and a lock one of them held stays locked
        // there; this is what the busy row puts to the test.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            // The child leaves through _exit right after its report, so the destructors of the
            // manager, the emulator and the fixture do not run a second time in it.
            const std::string report = UseInChild(manager.handle, emulator.handle, pen);
            (void)!::write(channel[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(channel[1]);
        std::string report;
        char buffer[512];
        // Ends when read returns 0, which takes every write end to be closed: the child's closes
        // as it exits, and the parent closed its own just above. A report longer than the buffer
        // arrives in pieces and is joined here.
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, static_cast<size_t>(n));
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row;
        // 5 and 3 are the codes of Client::IpcCode() for the manager and the emulator, so the
        // child is told that it has no connection. Destroy and release still succeed, and the
        // checks below show that they did not touch the parent's side.
        EXPECT_EQ(report, "enumerate 5 (said why), subscribe 5, notify 3, create 3, destroy 0, release 0") << row;

        if (busy) {
            std::this_thread::sleep_for(200ms); // the parent keeps going after the child ended
            stop = true;
            for (auto& thread : load)
                thread.join();
            EXPECT_EQ(wrong, 0) << row << ": a call of the parent failed or took another's reply";
        }
        // The parent's manager and emulator work on: calls, queries and events.
        EXPECT_EQ(manager.Pens(), pens) << row;
        EXPECT_EQ(PenLibraryPenStreamingSetEnabled(pens[0], false), 0)
            << row << ": " << Details(PenLibraryGetLastErrorDetails());
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(pen, "{\"after\":1}", 11), 0) << row;
        // The text differs from the {"n":1} of the busy stream, so an earlier notification cannot
        // pass for this one. The last argument of the send is the length in bytes without the
        // closing zero: 11 here, 7 there.
        bool arrived = false;
        for (const auto deadline = Clock::now() + 5s; !arrived && Clock::now() < deadline;) {
            for (const std::string& event : manager.events.Now())
                arrived = arrived || event.find("{\"after\":1}") != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(arrived) << row << ": no notification reached the parent after the fork";
        // Removes the pen from the service; releasing the handle alone is the separate step below.
        // Without it the next row could find two pens where it asserts one.
        EXPECT_EQ(OrvexPenEmulatorPenForget(pen), 0) << row;
        OrvexPenEmulatorPenRelease(pen);
    }
}
