// Pen managers and emulators across a restart of the service (an upgrade
// restarts the daemon): the pens go unavailable, calls fail with the IPC code
// meanwhile, and once the service is back the pens come back as available,
// the manager's subscriptions (events, samples, the posting of notifications)
// restored, and the emulator connects again at its next call. Run against the
// service hosted alone and against the daemon itself.
#include "PenWorld.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "AsRoot.h"
#include "PrivateBus.h"
#include "Process.h"

using namespace PenWorld;

namespace {

struct Server {
    const char* name;
    std::string program;
    bool needsRoot;
};

std::ostream& operator<<(std::ostream& out, const Server& server) { return out << server.name; }

const Server Servers[] = {
    { "ServiceHost", ORVEX_BIN_DIR "/../tests/tov_service_host", false },
    { "Daemon", ORVEX_BIN_DIR "/orvexkelvod", true },
};

class ARestartedService : public HostedService, public ::testing::WithParamInterface<Server> {
protected:
    static void OnSamples(unsigned int, const pen_sample_t* samples, unsigned int count, unsigned int, void* context)
    {
        static_cast<Recorder*>(context)->Add(
            "samples " + std::to_string(count) + " from T " + std::to_string(samples[0].T));
    }

    // Starts the server and waits until it takes connections.
    std::unique_ptr<OrvexTest::Background> Start()
    {
        OrvexTest::ProcessOptions options;
        options.env["NOTIFY_SOCKET"] = std::nullopt;
        auto server = std::make_unique<OrvexTest::Background>(std::vector<std::string> { GetParam().program }, options);
        const std::string path = sandbox_.Under("/var/run/orvex/tov.sock").string();
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return server;
            if (server->Wait(0ms).has_value())
                break;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << GetParam() << " does not take connections: " << server->Err();
        return server;
    }

    static void Stream(OrvexPenEmulatorPenHandle pen, uint64_t t)
    {
        pen_sample_t sample {};
        sample.T = t;
        sample.proximity = 1;
        EXPECT_EQ(OrvexPenEmulatorPenSendSamples(pen, &sample, 1), 0) << Details(OrvexPenEmulatorGetLastErrorDetails());
    }
    static void Notify(OrvexPenEmulatorPenHandle pen, const std::string& text)
    {
        EXPECT_EQ(OrvexPenEmulatorPenSendNotification(pen, text.data(), uint32_t(text.size())), 0)
            << Details(OrvexPenEmulatorGetLastErrorDetails());
    }
};

TEST_P(ARestartedService, GivesAListeningManagerItsPensAndSubscriptionsBackAndTheEmulatorItsConnection)
{
    if (GetParam().needsRoot) {
        ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    }
    StopService();
    OrvexTest::PrivateBus bus; // the daemon's signals
    auto service = Start();
    Manager manager;
    Recorder samples;
    ASSERT_EQ(PenLibrarySubscribeForSamples(manager.handle, &OnSamples, &samples), 0);
    // One emulator for the whole test, listening to its own events.
    Emulator emulator;
    const auto emulated = emulator.CreatePen("BACK");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(emulated, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    // And one that only calls: nothing reads its socket between calls.
    Emulator quiet(false);
    OrvexPenEmulatorPenHandle quietPen = 0;
    ASSERT_EQ(OrvexPenEmulatorGetPen(quiet.handle, "BACK", &quietPen), 0);
    ASSERT_EQ(manager.events.WaitFor(1), std::vector<std::string> { "available BACK" });
    const unsigned int pen = manager.Pens().at(0);
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), 0);
    ASSERT_EQ(PenLibraryPenNotificationsPostingSetEnabled(pen, true), 0);
    Stream(emulated, 1);
    ASSERT_EQ(samples.WaitFor(1).size(), 1u);
    Notify(emulated, "{\"n\":0}");
    ASSERT_EQ(manager.events.WaitFor(2).back(), "notification " + std::to_string(pen) + " 1 {\"n\":0}");

    uint64_t t = 2;
    size_t seen = 2;
    for (int signal : { SIGTERM, SIGKILL }) {
        SCOPED_TRACE("stopped by signal " + std::to_string(signal));
        service->Signal(signal);
        ASSERT_TRUE(service->Wait(20s).has_value());
        const auto events = manager.events.WaitFor(seen + 1);
        ASSERT_EQ(events.size(), seen + 1) << "the pen left with the service";
        EXPECT_EQ(events.back(), "unavailable " + std::to_string(pen));
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PenLibraryEnumeratePens(manager.handle, &pens, &count), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
        EXPECT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
        // Not the words of a connection closed for good: this one comes back.
        const std::string lost = Details(PenLibraryGetLastErrorDetails());
        EXPECT_FALSE(lost.ends_with("; the connection was closed")) << lost;
        if (signal == SIGTERM) // the quiet emulator's first call after the restart finds the connection gone
            EXPECT_EQ(OrvexPenEmulatorPenSendNotification(emulated, "x", 1), OrvexPenEmulatorStatusConnectionFailure);
        else
            EXPECT_EQ(OrvexPenEmulatorPenSendNotification(quietPen, "x", 1), OrvexPenEmulatorStatusConnectionFailure);

        service = Start();
        const auto back = manager.events.WaitFor(seen + 2, 15s);
        ASSERT_EQ(back.size(), seen + 2) << "the pen came back";
        EXPECT_EQ(back.back(), "available BACK");
        seen += 2;
        EXPECT_EQ(manager.Pens(), std::vector<unsigned int> { pen }) << "the same handle";

        // The same emulator and pen handle, connected again at this call.
        Stream(emulated, t);
        const auto batches = samples.WaitFor(t);
        ASSERT_EQ(batches.size(), t) << "the samples subscription was restored";
        EXPECT_EQ(batches.back(), "samples 1 from T " + std::to_string(t));
        const std::string text = "{\"n\":" + std::to_string(t) + "}";
        Notify(quietPen, text);
        const auto notified = manager.events.WaitFor(seen + 1);
        ASSERT_EQ(notified.size(), seen + 1) << "posting was switched on again";
        EXPECT_EQ(notified.back(), "notification " + std::to_string(pen) + " 1 " + text);
        ++seen;
        const std::string serial = "NEW-" + std::to_string(t);
        OrvexPenEmulatorPenRelease(emulator.CreatePen(serial.c_str()));
        EXPECT_EQ(emulator.events.WaitFor(t).back(), "created " + serial) << "the emulator's events were restored";
        ++t;
    }
    OrvexPenEmulatorPenRelease(emulated);
    OrvexPenEmulatorPenRelease(quietPen);
    service->Signal(SIGTERM);
    service->Wait(20s);
}

TEST_P(ARestartedService, RunsNoCallbackOfAManagerDestroyedDuringTheReconnectionsReport)
{
    if (GetParam().needsRoot) {
        ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");
    }
    StopService();
    OrvexTest::PrivateBus bus; // the daemon's signals
    auto service = Start();
    Emulator emulator(false);
    const auto emulated = emulator.CreatePen("BACK-SLOWLY");
    ASSERT_EQ(OrvexPenEmulatorPenAttach(emulated, OrvexPenEmulatorPenConnectionTypeUSB), 0);
    OrvexPenEmulatorPenRelease(emulated);
    // The pen-available callback of the reconnection takes its time; the
    // application destroys the manager meanwhile, and then frees what the
    // callback uses.
    struct Context {
        std::atomic<bool> running { false };
        std::promise<void> entered;
        std::atomic<int> calls { 0 };
    } context;
    const auto slow = [](unsigned int, void* raw) {
        auto* c = static_cast<Context*>(raw);
        c->running = true;
        if (c->calls++ == 0)
            c->entered.set_value();
        std::this_thread::sleep_for(300ms);
        c->running = false;
    };
    unsigned int manager = 0;
    ASSERT_EQ(PenLibraryCreatePenManager(&manager), 0);
    ASSERT_EQ(PenLibraryInitPenManager(manager), 0) << Details(PenLibraryGetLastErrorDetails());
    ASSERT_EQ(PenLibrarySubscribeForEvents(manager, slow, nullptr, nullptr, nullptr, &context), 0);

    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(20s).has_value());
    service = Start();
    auto entered = context.entered.get_future();
    ASSERT_EQ(entered.wait_for(15s), std::future_status::ready) << "the pen did not come back";
    EXPECT_EQ(PenLibraryDestroyPenManager(manager), 0);
    EXPECT_FALSE(context.running) << "PenLibraryDestroyPenManager returned while a callback of the manager ran";
    while (context.running) // before the context goes
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(context.calls, 1);
    service->Signal(SIGTERM);
    service->Wait(20s);
}

INSTANTIATE_TEST_SUITE_P(, ARestartedService, ::testing::ValuesIn(Servers),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

} // namespace
