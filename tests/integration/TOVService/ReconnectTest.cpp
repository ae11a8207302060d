// A pen manager across a restart of the service (an upgrade restarts the
// daemon): its pens go unavailable, calls fail with the IPC code meanwhile,
// and once the service is back the pens come back as available, the event
// and samples subscriptions restored.
#include "PenWorld.h"

#include <csignal>

#include "Process.h"

using namespace PenWorld;

namespace {

// Runs the service as a process of its own instead of the fixture's hosted one, so that a test can
// end it by signal and start it again while its manager lives on.
class ARestartedService : public HostedService {
protected:
    static constexpr const char* Host = ORVEX_BIN_DIR "/../tests/tov_service_host";

    static void OnSamples(unsigned int, const pen_sample_t* samples, unsigned int count, unsigned int, void* context)
    {
        // One line for each batch, with its size and the T of its first sample, so a test can tell
        // which batch arrived.
        static_cast<Recorder*>(context)->Add("samples " + std::to_string(count) + " from T " + std::to_string(samples[0].T));
    }

    // Opens a new emulator for each call and finds the pen by its serial, so it holds no emulator
    // handle from before a restart.
    static void Stream(const char* serial, uint64_t t)
    {
        Emulator emulator(false);
        OrvexPenEmulatorPenHandle pen = 0;
        ASSERT_EQ(OrvexPenEmulatorGetPen(emulator.handle, serial, &pen), 0);
        pen_sample_t sample {};
        sample.T = t;
        sample.proximity = 1;
        ASSERT_EQ(OrvexPenEmulatorPenSendSamples(pen, &sample, 1), 0) << Details(OrvexPenEmulatorGetLastErrorDetails());
        OrvexPenEmulatorPenRelease(pen);
    }
};

TEST_F(ARestartedService, GivesAListeningManagerItsPensAndSubscriptionsBack)
{
    // The fixture's own service has to go before the host process takes its place.
    StopService();
    auto service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
    ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
    Manager manager;
    Recorder samples;
    ASSERT_EQ(PenLibrarySubscribeForSamples(manager.handle, &OnSamples, &samples), 0);
    {
        // The emulator ends with this scope but the pen stays attached; from here on only Stream()
        // reaches it.
        Emulator emulator(false);
        const auto pen = emulator.CreatePen("BACK");
        ASSERT_EQ(OrvexPenEmulatorPenAttach(pen, OrvexPenEmulatorPenConnectionTypeUSB), 0);
        OrvexPenEmulatorPenRelease(pen);
    }
    ASSERT_EQ(manager.events.WaitFor(1), std::vector<std::string> { "available BACK" });
    const unsigned int pen = manager.Pens().at(0);
    // Streaming is switched on just this once. The batches sent after each restart are accepted
    // without another call, so the setting has to survive the service.
    ASSERT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), 0);
    Stream("BACK", 1);
    ASSERT_EQ(samples.WaitFor(1).size(), 1u);

    // t is both the T of the next sample and the number of batches expected by then: 2 in the
    // first round, 3 in the second. seen counts the events so far and grows by two a round, one
    // for leaving and one for coming back: 1, 3, 5.
    uint64_t t = 2;
    size_t seen = 1;
    // SIGTERM can be handled and lets the service end in order; SIGKILL cannot be caught, so no
    // clean-up of its own runs and the next start meets whatever was left behind.
    for (int signal : { SIGTERM, SIGKILL }) {
        service->Signal(signal);
        ASSERT_TRUE(service->Wait(10s).has_value());
        const auto events = manager.events.WaitFor(seen + 1);
        ASSERT_EQ(events.size(), seen + 1) << "the pen left with the service";
        EXPECT_EQ(events.back(), "unavailable " + std::to_string(pen));
        unsigned int* pens = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PenLibraryEnumeratePens(manager.handle, &pens, &count), PEN_LIBRARY_ERR_CONNECTION_FAILURE);
        EXPECT_EQ(PenLibraryPenStreamingSetEnabled(pen, true), PEN_LIBRARY_ERR_CONNECTION_FAILURE);

        service = std::make_unique<OrvexTest::Background>(std::vector<std::string> { Host });
        ASSERT_TRUE(service->WaitForOutput("ready", 10s)) << service->Err();
        // The test makes no library call between the restart and this wait: the manager has to
        // find the service again by itself, which is why the wait is longer.
        const auto back = manager.events.WaitFor(seen + 2, 15s);
        ASSERT_EQ(back.size(), seen + 2) << "the pen came back";
        EXPECT_EQ(back.back(), "available BACK");
        seen += 2;
        EXPECT_EQ(manager.Pens(), std::vector<unsigned int> { pen }) << "the same handle";
        Stream("BACK", t);
        const auto batches = samples.WaitFor(t);
        ASSERT_EQ(batches.size(), t) << "the samples subscription was restored";
        EXPECT_EQ(batches.back(), "samples 1 from T " + std::to_string(t));
        ++t;
    }
    service->Signal(SIGTERM);
    service->Wait(10s);
}

} // namespace
