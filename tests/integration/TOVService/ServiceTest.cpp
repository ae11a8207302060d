// The TOV service itself: start and stop, the IPC failure of the library
// without it, persistence across restarts and kills, several clients, and
// clients that misbehave.
#include "PenWorld.h"
#include "RawClient.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "Frame.h"
#include "Process.h"
#include "Protocol.h"

using namespace PenWorld;
using namespace OrvexTOV;

namespace {

// The tests build clients straight away, so they count on a service already running in sandbox_.
// They call StopService or Restart when they need it gone or started with other settings.
class TheService : public HostedService {
protected:
    // The socket path inside the sandbox, for tests that go beneath the client libraries: the raw
    // clients connect to it and the stale socket test binds it.
    std::filesystem::path Socket() const { return sandbox_.Under("/var/run/orvex/tov.sock"); }
};

// A plain TEST without the fixture, so the sandbox has no socket file and connecting fails with
// the system's text for a missing file. Both libraries must report that same text.
TEST(TheLibraryWithoutService, FailsWithTheIPCCodeAndSaysWhy)
{
    OrvexTest::Sandbox sandbox;
    const std::string expected
        = "cannot connect to " + sandbox.Under("/var/run/orvex/tov.sock").string() + ": No such file or directory";

    unsigned int manager = 0;
    // Creating a manager and naming the application succeed with no service there. The connection
    // is first needed by PenLibraryInitPenManager, and destroying the manager must still succeed
    // after that has failed.
    ASSERT_EQ(PenLibraryCreatePenManager(&manager), 0); // local
    ASSERT_EQ(PenLibrarySetApplicationIdentity(manager, "offline"), 0);
    EXPECT_EQ(PenLibraryInitPenManager(manager), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
    EXPECT_EQ(Details(PenLibraryGetLastErrorDetails()), expected);
    EXPECT_EQ(PenLibraryDestroyPenManager(manager), 0);

    // An arbitrary nonzero value, so the last check can tell that a failed create left the
    // caller's handle untouched.
    OrvexPenEmulatorHandle emulator = 4711;
    EXPECT_EQ(OrvexPenEmulatorCreate("offline", &emulator), OrvexPenEmulatorStatusConnectionFailure);
    EXPECT_EQ(Details(OrvexPenEmulatorGetLastErrorDetails()), expected);
    EXPECT_EQ(emulator, 4711u);
}

TEST_F(TheService, WhenItGoesAwayLeavesClientsWithTheIPCCode)
{
    // Both clients connect before the stop. The error is therefore about a connection that was
    // lost, with a text different from the one for a socket that was never there.
    Manager manager;
    Emulator emulator;
    StopService();
    unsigned int* pens = nullptr;
    unsigned int count = 0;
    EXPECT_EQ(PenLibraryEnumeratePens(manager.handle, &pens, &count), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
    EXPECT_THAT(Details(PenLibraryGetLastErrorDetails()), testing::HasSubstr("connection to the TOV service"));
    OrvexPenEmulatorPenHandle pen = 0;
    EXPECT_EQ(OrvexPenEmulatorCreatePen(emulator.handle, "X", 1, 1, &pen), OrvexPenEmulatorStatusConnectionFailure);
}

TEST_F(TheService, RefusesASecondServiceAndReplacesAStaleSocket)
{
    // The same sandbox means the same socket path, so Start has to notice the running service and
    // return false.
    TovService second(SettingsIn(sandbox_));
    EXPECT_FALSE(second.Start());
    second.Stop(); // harmless after a failed start
    {
        // A new client must still get through, which would fail if the second service's Start or
        // Stop had removed the socket file of the first.
        Manager stillServed;
    }

    StopService();
    // A socket file whose service died: bound, never listened to, left behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the whole address and copying at most one byte less than sun_path holds keeps the
    // path terminated, since strncpy adds no terminator when it fills its limit.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Socket().c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and fails if one already exists, so this also checks that the
    // orderly stop removed the service's own file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Closing the descriptor does not unlink the file. Without this check the restart might find
    // nothing to replace and the test would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(Socket()));
    Restart();
    Manager served;
    EXPECT_TRUE(served.Pens().empty());
}

TEST_F(TheService, KeepsPensAcrossARestart)
{
    {
        // The inner scope ends both clients before the restart, so what is read back later comes
        // through new connections and new handles.
        Emulator emulator;
        const auto pen = emulator.CreatePen("KEPT", 11, 22);
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeBluetooth), 0);
        ASSERT_EQ(OrvexPenEmulatorPenPutJsonObject(pen, "cfg", "{\"k\": 1}"), 0);
        ASSERT_EQ(
            OrvexPenEmulatorPenSetObjectPermission(pen, "cfg", OrvexPenEmulatorPenObjectPermissionRemove, false), 0);
        ASSERT_EQ(OrvexPenEmulatorPenSetOption(pen, OrvexPenEmulatorPenOptionFailRebootPen, true), 0);
        Manager manager;
        ASSERT_EQ(PenLibraryPenProtectionSetPassword(manager.Pens().at(0), "pw", "hint"), 0);
        OrvexPenEmulatorPenRelease(pen);
    }
    Restart();

    Manager manager;
    const auto pens = manager.Pens();
    ASSERT_EQ(pens.size(), 1u);
    EXPECT_EQ(Manager::Text(PenLibraryGetSerial, pens[0]), "KEPT");
    EXPECT_EQ(Manager::Text(PenLibraryPenProtectionGetPasswordHint, pens[0]), "hint");
    EXPECT_EQ(PenLibraryPenProtectionUnlock(pens[0], "pw"), 0);

    Emulator emulator;
    OrvexPenEmulatorPenHandle pen = 0;
    ASSERT_EQ(OrvexPenEmulatorGetPen(emulator.handle, "KEPT", &pen), 0);
    char* json = nullptr;
    ASSERT_EQ(OrvexPenEmulatorPenGetJsonObject(pen, "cfg", &json), 0);
    EXPECT_STREQ(json, "{\"k\": 1}");
    OrvexPenEmulatorFree(json);
    // The flag starts as the opposite of the expected answer, here and again for the option below,
    // where it is false and true is expected. A getter that returns 0 without writing its output
    // would be caught.
    bool flag = true;
    ASSERT_EQ(OrvexPenEmulatorPenGetObjectPermission(pen, "cfg", OrvexPenEmulatorPenObjectPermissionRemove, &flag), 0);
    EXPECT_FALSE(flag);
    ASSERT_EQ(OrvexPenEmulatorPenGetOption(pen, OrvexPenEmulatorPenOptionFailRebootPen, &flag), 0);
    EXPECT_TRUE(flag);
    uint16_t pid = 0;
    ASSERT_EQ(OrvexPenEmulatorPenGetPID(pen, &pid), 0);
    EXPECT_EQ(pid, 11);
    OrvexPenEmulatorPenRelease(pen);
}

TEST_F(TheService, KilledLosesNoChangeItAcknowledged)
{
    // The fixture's service has to leave first, because a second one on the same socket refuses to
    // start.
    StopService();
    const std::string host = ORVEX_BIN_DIR "/../tests/tov_service_host";
    // Each round works on the store and the socket file that the previous kill left behind, so
    // starting again after a kill is tested too. The serials carry the round, K0-0 to K2-19, and
    // so never collide.
    for (int round = 0; round < 3; ++round) {
        OrvexTest::Background service({ host });
        // The host prints this once Start has succeeded, so the emulator below cannot try to
        // connect too early.
        ASSERT_TRUE(service.WaitForOutput("ready", 10s)) << service.Err();
        {
            Emulator emulator(false);
            for (int i = 0; i < 20; ++i) {
                const std::string serial = "K" + std::to_string(round) + "-" + std::to_string(i);
                const auto pen = emulator.CreatePen(serial.c_str());
                ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
                OrvexPenEmulatorPenRelease(pen);
            }
            // The kill follows directly on the last acknowledged call, while the emulator is still
            // connected. SIGKILL cannot be caught, so the host never reaches its Stop, and a
            // change held back until shutdown would be lost.
            service.Signal(SIGKILL); // no orderly shutdown
        }
        service.Wait(5s);
    }
    Restart();
    Manager manager;
    // 3 rounds of 20 attached pens make 60. A smaller number means that an acknowledged create or
    // attach did not survive a kill.
    EXPECT_EQ(manager.Pens().size(), 60u);
}

TEST_F(TheService, ServesSeveralClientsAtOnce)
{
    constexpr int Clients = 6;
    constexpr int PensEach = 10;
    std::vector<std::thread> threads;
    // Atomic because all the client threads count into it. They hold a reference to it, so they
    // must be joined before it is read or goes out of scope.
    std::atomic<int> failures { 0 };
    // Connected before any thread starts, so that it is there to receive the event of each attach.
    Manager watcher;
    for (int c = 0; c < Clients; ++c)
        threads.emplace_back([c, &failures] {
            Emulator emulator(false);
            for (int i = 0; i < PensEach; ++i) {
                const std::string serial = "C" + std::to_string(c) + "-" + std::to_string(i);
                OrvexPenEmulatorPenHandle pen = 0;
                // The chain stops at the first call that fails, so one pen adds at most one
                // failure.
                if (OrvexPenEmulatorCreatePen(emulator.handle, serial.c_str(), 1, 1, &pen) != 0
                    || OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB) != 0
                    || OrvexPenEmulatorPenPutJsonObject(pen, "o", "{}") != 0)
                    ++failures;
                OrvexPenEmulatorPenRelease(pen);
            }
            Manager manager;
            // This thread has just attached its own ten pens, so an empty list is wrong whatever
            // the other threads have done so far.
            if (manager.Pens().empty())
                ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(watcher.Pens().size(), size_t(Clients * PensEach));
    // Events may arrive later than the replies to the calls that caused them, hence the wait. 6
    // clients with 10 pens each must give exactly 60.
    EXPECT_EQ(watcher.events.WaitFor(Clients * PensEach).size(), size_t(Clients * PensEach));
}

TEST_F(TheService, ClosesOnlyTheConnectionThatSendsABadFrame)
{
    // Stays connected while the other connections are closed, and is asked for its pens at the end
    // to show that it is still served.
    Manager bystander;
    struct Row {
        const char* what;
        std::string bytes;
    };
    // Builds a frame by hand, so that it can be wrong in ways a proper writer would not allow. The
    // payload is version, kind, the operation with its low byte first and four more bytes, then
    // the body. A four-byte length in front, lowest byte first, counts the payload alone: an empty
    // body gives 8, sent as 08 00 00 00.
    auto frame = [](uint8_t version, uint8_t kind, Wire::Op op, const std::string& body) {
        std::string payload { char(version), char(kind), char(uint16_t(op) & 0xff), char(uint16_t(op) >> 8), 1, 0, 0,
            0 };
        payload += body;
        const uint32_t n = uint32_t(payload.size());
        return std::string { char(n), char(n >> 8), char(n >> 16), char(n >> 24) } + payload;
    };
    // The first two rows write the length themselves: 2147483647 with four bytes behind it, and 3,
    // less than the 8 bytes of a header. Their explicit size of 4 matters, because a string built
    // from a bare literal would end at the first zero byte.
    const Row rows[] = {
        { "oversized", std::string("\xff\xff\xff\x7f", 4) + "xxxx" },
        { "shorter than its header", std::string("\x03\x00\x00\x00", 4) + "abc" },
        { "another version", frame(9, 0, Wire::Op::Hello, "") },
        { "request before greeting", frame(1, 0, Wire::Op::EnumeratePens, "") },
        { "malformed greeting", frame(1, 0, Wire::Op::Hello, "\x07") },
        { "a reply from a client", frame(1, 1, Wire::Op::Hello, "") },
    };
    for (const auto& row : rows) {
        // Each row needs a connection of its own, since the service is expected to close it.
        RawClient client(Socket());
        client.Write(row.bytes);
        EXPECT_FALSE(client.Next().has_value()) << row.what;
    }
    // Malformed fields after a good greeting, too.
    RawClient client(Socket());
    client.Hello(Wire::Role::Emulator);
    client.Request(Wire::Op::CreatePen, "\xff\xff\xff\xff");
    EXPECT_FALSE(client.Next().has_value());

    EXPECT_TRUE(bystander.Pens().empty());
}

TEST_F(TheService, IsNotDisturbedByAClientThatDiesMidCall)
{
    {
        RawClient client(Socket());
        client.Hello(Wire::Role::Emulator);
        // The length in front of this frame promises over 100000 bytes, but only half are written
        // before the client's scope ends. The service is left with a request it can never complete
        // and must drop it.
        Wire::Writer writer(Wire::Kind::Request, uint16_t(Wire::Op::PutObject), 2);
        writer.U32(1).Text("half").U8(2).Bytes(std::string(100000, 'x'));
        const std::string frame = writer.Finish();
        client.Write(frame.substr(0, frame.size() / 2)); // then gone
    }
    Emulator emulator;
    EXPECT_NE(emulator.CreatePen("AFTER"), OrvexPenEmulatorInvalidHandle);
}

TEST_F(TheService, CutsOffAManagerThatDoesNotReadWithoutWaitingForIt)
{
    // A short queue makes the overflow reachable: 400 notifications of 16 KiB are 6.25 MiB, while
    // 64 of them are 1 MiB.
    Restart([](TovServiceSettings& settings) { settings.clientQueueFrames = 64; });
    Emulator emulator;
    const auto pen = emulator.CreatePen("CHATTY");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);

    Manager reader;
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(reader.Pens().at(0), true), 0);

    RawClient stuck(Socket());
    stuck.Hello(Wire::Role::Manager);
    int size = 4096;
    ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    {
        Wire::Writer fields;
        fields.Bool(true);
        stuck.Request(Wire::Op::Subscribe, fields.TakeFields(), 2);
        Wire::Writer posting;
        posting.U32(1).Bool(true); // the first pen of a fresh store has id 1
        stuck.Request(Wire::Op::SetPosting, posting.TakeFields(), 3);
    }
    // Its two replies may be waiting unread; from here on it reads nothing.
    const std::string payload(16 * 1024, 'n');
    constexpr int Sends = 400;
    for (int i = 0; i < Sends; ++i) {
        // Keep the reading manager within half its queue, so only the stuck one can overflow
        // however the threads are scheduled.
        if (i >= 32) {
            // Before send 100, for example, at least 68 must have arrived, so at most 32 are under
            // way, or 33 with the new one, against a queue of 64.
            ASSERT_GE(reader.events.WaitFor(size_t(i - 32), 20s).size(), size_t(i - 32)) << i;
        }
        // Each send must succeed although the stuck client takes nothing. A service that waited
        // for that client would hold up the sender here.
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(pen, payload.data(), uint32_t(payload.size())), 0) << i;
    }
    EXPECT_EQ(reader.events.WaitFor(Sends, 20s).size(), size_t(Sends));

    // The stuck client finds its connection cut after what was sent before.
    int frames = 0;
    // Next returns nothing once the connection has ended, and that ends the loop.
    while (stuck.Next())
        ++frames;
    // A client that was never cut off would find 2 replies and 400 notifications, 402 frames.
    // Fewer show that it lost its connection on the way.
    EXPECT_LT(frames, Sends + 2);
}

// A manager subscribed for notifications with `notified`, posting switched
// on for the one pen there is: the manager and that pen, or 0 for the manager
// when a step failed.
std::pair<unsigned int, unsigned int> ManagerNotifiedBy(pen_library_notification_callback_t notified, void* context)
{
    unsigned int manager = 0;
    if (PenLibraryCreatePenManager(&manager) != 0 || PenLibraryInitPenManager(manager) != 0
        || PenLibrarySubscribeForEvents(manager, nullptr, nullptr, notified, nullptr, context) != 0)
        return { 0, 0 };
    const auto pens = PensOf(manager);
    if (pens.size() != 1 || PenLibraryPenNotificationsPostingSetEnabled(pens[0], true) != 0)
        return { 0, 0 };
    return { manager, pens[0] };
}

// A callback that blocks does not stop the library from reading: the service,
// which cuts off a client that does not read, keeps this one, and every
// notification reaches it in order once the callback returns.
TEST_F(TheService, KeepsAManagerWhoseCallbackIsSlow)
{
    Restart([](TovServiceSettings& settings) { settings.clientQueueFrames = 64; });
    Emulator emulator;
    const auto pen = emulator.CreatePen("PATIENT");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);

    struct Slow {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        std::vector<std::string> seen;
    } slow;
    const auto notified
        = [](unsigned int, pen_notification_type_t, const char* data, unsigned int size, void* context) {
              auto& slow = *static_cast<Slow*>(context);
              std::unique_lock lock(slow.mutex);
              slow.seen.emplace_back(data, size);
              slow.changed.notify_all();
              if (slow.seen.size() == 1) // the first one blocks until everything was sent
                  slow.changed.wait_for(lock, 60s, [&] { return slow.release; });
          };
    const auto [manager, pen0] = ManagerNotifiedBy(notified, &slow);
    ASSERT_NE(manager, 0u) << Details(PenLibraryGetLastErrorDetails());

    // Far more than the service queues for one client, paced so that no
    // more than its queue arrives while the library notices the slow callback.
    constexpr int Sends = 100;
    for (int i = 0; i < Sends; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(16 * 1024, '.');
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(pen, payload.data(), uint32_t(payload.size())), 0) << i;
        std::this_thread::sleep_for(5ms);
    }
    {
        std::unique_lock lock(slow.mutex);
        slow.release = true;
        slow.changed.notify_all();
        slow.changed.wait_for(lock, 20s, [&] { return slow.seen.size() >= size_t(Sends); });
        ASSERT_EQ(slow.seen.size(), size_t(Sends));
        for (int i = 0; i < Sends; ++i)
            EXPECT_EQ(slow.seen[size_t(i)].substr(0, slow.seen[size_t(i)].find('.')), std::to_string(i));
    }
    char* serial = nullptr;
    ASSERT_EQ(PenLibraryGetSerial(pen0, &serial), 0) << Details(PenLibraryGetLastErrorDetails());
    PenLibraryFreeString(serial);
    EXPECT_EQ(PenLibraryPenNotificationsPostingSetEnabled(pen0, false), 0) << Details(PenLibraryGetLastErrorDetails());
    EXPECT_EQ(PenLibraryDestroyPenManager(manager), 0);
}

// The helper thread of a manager's connection, which reads while a callback
// runs long, is not woken for each callback: a manager taking notifications
// one at a time on one CPU (as a small machine has, where the helper could
// only run after each callback and find it over) wakes it now and then.
TEST_F(TheService, WakesTheLibrarysHelperNowAndThenWhileCallbacksFlow)
{
    Emulator emulator;
    const auto pen = emulator.CreatePen("FLOWING");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);

    // This thread and the manager's threads, made below, on one CPU, and
    // woken threads wait for the running one's turn to end (SCHED_BATCH): a
    // helper told of a callback runs after it, whatever the scheduler would
    // have preferred.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int policy = sched_getscheduler(0);
    sched_param param {};
    ASSERT_EQ(sched_getparam(0, &param), 0);
    sched_param batch {};
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &batch), 0);
    struct Restore {
        cpu_set_t& all;
        int policy;
        sched_param param;
        ~Restore()
        {
            sched_setscheduler(0, policy, &param);
            sched_setaffinity(0, sizeof all, &all);
        }
    } restore { all, policy, param };

    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int seen = 0;
    } count;
    const auto notified = [](unsigned int, pen_notification_type_t, const char*, unsigned int, void* context) {
        auto& count = *static_cast<Count*>(context);
        std::lock_guard lock(count.mutex);
        ++count.seen;
        count.changed.notify_all();
    };
    const auto [manager, pen0] = ManagerNotifiedBy(notified, &count);
    ASSERT_NE(manager, 0u) << Details(PenLibraryGetLastErrorDetails());

    // The voluntary switches of the helpers of this process: each is a wakeup.
    const auto helperWakeups = [] {
        unsigned long wakeups = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name != "tov-watch")
                continue;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    wakeups += std::stoul(line.substr(line.find(':') + 1));
        }
        return wakeups;
    };
    constexpr int Sends = 300;
    const unsigned long before = helperWakeups();
    for (int i = 0; i < Sends; ++i) {
        ASSERT_EQ(OrvexPenEmulatorPenSendNotification(pen, "n", 1), 0) << i;
        std::unique_lock lock(count.mutex);
        ASSERT_TRUE(count.changed.wait_for(lock, 10s, [&] { return count.seen > i; })) << i;
    }
    const unsigned long wakeups = helperWakeups() - before;
    EXPECT_LT(wakeups, unsigned(Sends / 5)) << "the helper woke " << wakeups << " times for " << Sends << " callbacks";
    EXPECT_EQ(PenLibraryDestroyPenManager(manager), 0);
}

} // namespace
