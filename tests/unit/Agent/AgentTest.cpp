/*
 * Drives the agent with fake services and a hand-operated session monitor, and compares the log
 * lines and the sequence of service calls. The fixture gives the agent factories that build the
 * fakes, and these note their starts and stops in one shared journal. Run executes on a thread of
 * its own, while activation and deactivation happen inside the monitor's Report on the thread that
 * calls it, so their results can be checked as soon as Report returns. After a launch, Run's
 * thread has to be joined, by the test or by the fixture's destructor.
 */
#include "Agent.h"
#include "BuildStamp.h"
#include "LogCapture.h"
#include "Paths.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using AgentTest::Entry;
using AgentTest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

// What happened to the fake services, in order, with the time of each start.
struct Journal {
    // Guards both lists, as Run's thread and the reporting threads add to them.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Clock::time_point>> starts;

    void Add(const std::string& call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        // Only starts get a time, which the retry test needs to measure the pause between two
        // attempts.
        if (call.starts_with("start "))
            starts.emplace_back(call, Clock::now());
    }
    std::vector<std::string> Calls()
    {
        // Returns a copy, so that a caller can walk through it while the agent goes on adding.
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A service that fails its next `failures` starts.
template <typename Interface> class FakeService : public Interface {
public:
    FakeService(std::string name, Journal& journal)
        : name_(std::move(name))
        , journal_(journal)
    {
    }
    bool Start() override
    {
        // Noted before the outcome is decided, so failed starts are in the journal too.
        journal_.Add("start " + name_);
        // With failures at 2, the first two calls return false and the third succeeds.
        if (failures > 0) {
            --failures;
            return false;
        }
        return true;
    }
    void Stop() override { journal_.Add("stop " + name_); }

    std::atomic<int> failures { 0 };

protected:
    std::string name_;
    Journal& journal_;
};

class FakePenManager : public FakeService<OrvexPenManager::PenManager> {
public:
    FakePenManager(OrvexPenManager::HIDMode mode, Journal& journal)
        : FakeService("pen manager", journal)
        , mode_(mode)
    {
    }
    OrvexPenManager::HIDMode GetHIDMode() const override { return mode_; }

private:
    // Keeps what the agent passed to the factory, so that a test can read back the mode it chose.
    OrvexPenManager::HIDMode mode_;
};

// A monitor driven by hand: Report calls the agent on the calling thread, as
// the real monitor's thread would; Stop waits for a report that runs.
class HandMonitor : public OrvexOS::SessionMonitor {
public:
    // The promise is fulfilled even when startResult is false, so that Launch need not wait out
    // its ten seconds in that case. It can be fulfilled once only: a second Start on the same
    // monitor would throw.
    bool Start(Callback callback) override
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
        started_.set_value();
        return startResult;
    }
    void Stop() override
    {
        // Report tests the callback under this same mutex, so once Stop has returned no report
        // reaches the agent any more.
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
        stopped = true;
    }
    void Report(bool active)
    {
        // The mutex stays locked during the callback and is not recursive, so the agent must not
        // call Stop on the monitor from within a report. When a retry fails there, stopping the
        // monitor has to be left to another thread.
        std::lock_guard lock(mutex_);
        if (callback_)
            callback_(active);
    }
    // A promise hands out its future once, so this may be called only once per monitor.
    void WaitUntilStarted() { ASSERT_EQ(started_.get_future().wait_for(10s), std::future_status::ready); }

    bool startResult = true;
    std::atomic<bool> stopped { false };

private:
    std::mutex mutex_;
    Callback callback_;
    std::promise<void> started_;
};

// Built from the same BuildStamp values the agent is expected to print, so the tests hold for any
// build.
std::string Banner(const char* event)
{
    return std::string("\n====================================================================================\n"
                       "Orvex Kelvo Core Agent (version ")
        + BuildStamp::Number + ", built '" + BuildStamp::Date + " " + BuildStamp::Time + "') " + event
        + ".\n====================================================================================";
}

// The texts of an activation in which every service starts; the test that uses them adds level 4
// to each.
const std::vector<std::string> CleanActivation = {
    "Activating...",
    "Starting Ink Router...",
    "Ink Router started.",
    "Starting Mapping Manager...",
    "Mapping Manager started.",
    "Starting Pen Manager...",
    "Pen Manager started.",
    "Activated.",
};

// Everything logged after the first occurrence of `from`.
std::vector<std::string> After(const std::vector<std::string>& texts, const std::string& from)
{
    // A missing `from` gives an empty list, just as one on the last line does, so a comparison
    // with expected lines fails in both cases.
    auto at = std::find(texts.begin(), texts.end(), from);
    return at == texts.end() ? std::vector<std::string> {} : std::vector<std::string>(at + 1, texts.end());
}

class AnAgent : public ::testing::Test {
protected:
    AnAgent()
    {
        // Each service factory also leaves its fake in a fixture member, through which the tests
        // set failures or read the mode. The lambdas capture this, so the agent must not call them
        // once the fixture is gone.
        components.createSessionMonitor = [this] { return monitor; };
        components.createInkRouter = [this] {
            inkRouter = std::make_shared<FakeService<OrvexInkRouter::InkRouterService>>("ink router", journal);
            return inkRouter;
        };
        components.createMappingManager = [this] {
            mappingManager
                = std::make_shared<FakeService<OrvexMappingManager::MappingManager>>("mapping manager", journal);
            return mappingManager;
        };
        components.createPenManager = [this](OrvexPenManager::HIDMode mode) {
            penManager = std::make_shared<FakePenManager>(mode, journal);
            return penManager;
        };
        components.enableUninstallOffer = [this] { journal.Add("enable offer"); };
        components.disableUninstallOffer = [this] { journal.Add("disable offer"); };
    }

    ~AnAgent() override
    {
        // Reached with a running thread when a test does not join it itself, for example after a
        // failed ASSERT. Destroying a joinable std::thread would end the whole test program.
        if (runner.joinable()) {
            agent->Stop();
            runner.join();
        }
    }

    // Runs the agent on a thread of its own until the monitor is started.
    void Launch()
    {
        agent = std::make_unique<Agent>(components);
        runner = std::thread([this] { ran = agent->Run(); });
        monitor->WaitUntilStarted();
        // The monitor reports its start before the offer is necessarily switched on. Without this
        // wait a test's first report could put service starts ahead of "enable offer" in the
        // journal and upset the expected order. After ten seconds it gives up silently and leaves
        // the failure to the test's own checks.
        const auto deadline = Clock::now() + 10s;
        while (journal.Calls().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms); // Run goes on to switch the offer on
    }

    // Stops the agent and waits for Run to return.
    void Finish()
    {
        agent->Stop();
        Join();
    }

    // Enough by itself where the agent ends on its own or by a signal. It works once per launch,
    // since joining a thread twice throws.
    void Join() { runner.join(); }

    OrvexTest::Sandbox sandbox; // an empty ORVEX_ROOT: no HID-driver marker
    LogCapture log;
    Journal journal;
    // Made with the fixture and not in the factory, so that a test can set startResult, and Launch
    // can wait on it, before Run asks for a monitor.
    std::shared_ptr<HandMonitor> monitor = std::make_shared<HandMonitor>();
    std::shared_ptr<FakeService<OrvexInkRouter::InkRouterService>> inkRouter;
    std::shared_ptr<FakeService<OrvexMappingManager::MappingManager>> mappingManager;
    std::shared_ptr<FakePenManager> penManager;
    Agent::Components components;
    // Declared after the journal, the monitor and the components, and therefore destroyed before
    // them.
    std::unique_ptr<Agent> agent;
    std::thread runner;
    // Run's return value, stored when Run returns, so it means something only after the join.
    std::atomic<bool> ran { false };
};

TEST_F(AnAgent, StartsTheServicesInOrderOnAnActiveSessionAndLogsEachStep)
{
    Launch();
    EXPECT_EQ(journal.Calls(), std::vector<std::string> { "enable offer" }) << "Run starts nothing itself";
    monitor->Report(true);

    const std::vector<Entry> entries = log.Entries();
    // An ASSERT, because begin() + 2 below is valid only with at least two entries.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], (Entry { 3, Banner("started") }));
    EXPECT_EQ(entries[1], (Entry { 4, "Session status changed to active." }));
    std::vector<Entry> expected;
    for (const std::string& text : CleanActivation)
        expected.push_back({ 4, text });
    EXPECT_EQ(std::vector<Entry>(entries.begin() + 2, entries.end()), expected);
    EXPECT_EQ(journal.Calls(),
        (std::vector<std::string> {
            "enable offer", "start ink router", "start mapping manager", "start pen manager" }));
    // The sandbox holds no marker file, so the agent has to choose the mode with the HID driver.
    EXPECT_EQ(penManager->GetHIDMode(), OrvexPenManager::HIDMode::HIDDriver);

    // Inactive: stopped in reverse order.
    monitor->Report(false);
    EXPECT_EQ(After(log.Texts(), "Activated."),
        (std::vector<std::string> { "Session status changed to inactive.", "Stopping Pen Manager...",
            "Pen Manager stopped.", "Stopping Mapping Manager...", "Mapping Manager stopped.", "Stopping Ink Router...",
            "Ink Router stopped." }));
    Finish();
    EXPECT_TRUE(ran);
}

TEST_F(AnAgent, ChangesNothingOnARepeatedStateReport)
{
    Launch();
    monitor->Report(false); // inactive while inactive: nothing to stop
    monitor->Report(true);
    monitor->Report(true); // active twice: only the status line
    EXPECT_EQ(After(log.Texts(), "Activated."), std::vector<std::string> { "Session status changed to active." });
    // Entry 0 is the started banner. The two status lines following it directly show that the
    // first, inactive report stopped nothing.
    EXPECT_EQ(log.Texts()[1], "Session status changed to inactive.");
    EXPECT_EQ(log.Texts()[2], "Session status changed to active.");
    EXPECT_EQ(journal.Calls(),
        (std::vector<std::string> {
            "enable offer", "start ink router", "start mapping manager", "start pen manager" }));
    Finish();
}

TEST_F(AnAgent, StopsWhatStartedAndRetriesOnceASecondLaterWhenAServiceFails)
{
    Launch();
    // The fakes exist once Launch has returned. A single failure lets the first attempt fail and
    // the retry succeed.
    penManager->failures = 1;
    const auto before = Clock::now();
    monitor->Report(true);

    const std::vector<std::string> afterStatus = After(log.Texts(), "Session status changed to active.");
    const std::vector<std::string> expected = { "Activating...", "Starting Ink Router...", "Ink Router started.",
        "Starting Mapping Manager...", "Mapping Manager started.", "Starting Pen Manager...",
        "Failed to start Pen Manager.", "Stopping Mapping Manager...", "Mapping Manager stopped.",
        "Stopping Ink Router...", "Ink Router stopped.", "Activation failed. Will retry in a second.",
        // the retry, from the ink router on
        "Activating...", "Starting Ink Router...", "Ink Router started.", "Starting Mapping Manager...",
        "Mapping Manager started.", "Starting Pen Manager...", "Pen Manager started.", "Activated." };
    EXPECT_EQ(afterStatus, expected);
    // Entry 0 is the banner and 1 the status line, so 8 is the seventh line of the first attempt.
    // It has level 1, where the ordinary steps have 4.
    EXPECT_EQ(log.Entries()[8], (Entry { 1, "Failed to start Pen Manager." }));

    // `starts` is read directly here, hence the lock; it is released at the end of the test body,
    // before the fixture's destructor stops the agent, which writes to the journal again. Two
    // attempts with three starts each make six: 0 to 2 are the first attempt, 3 opens the retry.
    std::lock_guard lock(journal.mutex);
    ASSERT_EQ(journal.starts.size(), 6u);
    EXPECT_EQ(journal.starts[3].first, "start ink router");
    EXPECT_GE(journal.starts[3].second - journal.starts[2].second, 1s) << "the retry waits a second";
    EXPECT_LT(journal.starts[2].second - before, 1s) << "the first attempt does not";
}

TEST_F(AnAgent, EndsItselfWhenTheRetryFailsToo)
{
    Launch();
    // One failure for the first attempt and one for the retry.
    inkRouter->failures = 2;
    monitor->Report(true);
    Join(); // the failed retry stops the agent by itself
    EXPECT_TRUE(ran);

    const std::vector<Entry> entries = log.Entries();
    // The ink router is the first service, so when it fails nothing is running yet: neither
    // attempt logs a stop or gets as far as the next service.
    const std::vector<Entry> expected = {
        { 3, Banner("started") },
        { 4, "Session status changed to active." },
        { 4, "Activating..." },
        { 4, "Starting Ink Router..." },
        { 1, "Failed to start Ink Router." },
        { 1, "Activation failed. Will retry in a second." },
        { 4, "Activating..." },
        { 4, "Starting Ink Router..." },
        { 1, "Failed to start Ink Router." },
        { 1, "Activation retry failed. Will self-terminate." },
        { 4, "Stopping Agent..." },
        { 3, Banner("stopped") },
    };
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(monitor->stopped);
    EXPECT_EQ(journal.Calls().back(), "disable offer");
}

TEST_F(AnAgent, StopsTheServicesInReverseOrderOnSIGTERM)
{
    Launch();
    monitor->Report(true);
    // Must come after Launch, when the agent handles the signal; with the default action SIGTERM
    // would end the test program. The 15 in the log below is its number.
    ASSERT_EQ(::raise(SIGTERM), 0);
    Join();
    EXPECT_TRUE(ran);

    EXPECT_EQ(After(log.Texts(), "Activated."),
        (std::vector<std::string> { "Got signal: 15", "Stopping Agent...", "Stopping Pen Manager...",
            "Pen Manager stopped.", "Stopping Mapping Manager...", "Mapping Manager stopped.", "Stopping Ink Router...",
            "Ink Router stopped.", Banner("stopped") }));
    // The offer goes before the monitor stops, and the monitor before the services.
    EXPECT_EQ(journal.Calls(),
        (std::vector<std::string> { "enable offer", "start ink router", "start mapping manager", "start pen manager",
            "disable offer", "stop pen manager", "stop mapping manager", "stop ink router" }));
    EXPECT_TRUE(monitor->stopped);
}

TEST_F(AnAgent, HostsNoMappingManagerAndUsesHIDMode1WhenTheHIDDriverIsDisabled)
{
    // The file's presence is what counts, its content is empty. It has to be there before Launch,
    // during which the agent creates its services.
    sandbox.WriteFile(sandbox.Under(Paths::HIDDriverDisabledMarker), "");
    Launch();
    // Still null because the agent never called the factory.
    EXPECT_EQ(mappingManager, nullptr);
    ASSERT_NE(penManager, nullptr);
    EXPECT_EQ(penManager->GetHIDMode(), OrvexPenManager::HIDMode::NoHIDDriver);

    monitor->Report(true);
    EXPECT_EQ(After(log.Texts(), "Session status changed to active."),
        (std::vector<std::string> { "Activating...", "Starting Ink Router...", "Ink Router started.",
            "Starting Pen Manager...", "Pen Manager started.", "Activated." }));
    monitor->Report(false);
    EXPECT_EQ(After(log.Texts(), "Session status changed to inactive."),
        (std::vector<std::string> {
            "Stopping Pen Manager...", "Pen Manager stopped.", "Stopping Ink Router...", "Ink Router stopped." }));
    Finish();
}

TEST_F(AnAgent, EndsAtOnceWithFailureWithoutASessionMonitor)
{
    // Launch would wait in vain for a monitor that is never made, so Run is called directly on the
    // test's thread, where it returns at once.
    components.createSessionMonitor = [] { return std::shared_ptr<OrvexOS::SessionMonitor>(); };
    agent = std::make_unique<Agent>(components);
    EXPECT_FALSE(agent->Run());
    EXPECT_EQ(log.Entries(),
        (std::vector<Entry> {
            { 3, Banner("started") }, { 1, "Failed to create Session Monitor." }, { 3, Banner("stopped") } }));
    EXPECT_TRUE(journal.Calls().empty()) << "nothing is created or switched on";
}

TEST_F(AnAgent, EndsWithFailureWhenTheSessionMonitorCannotStart)
{
    monitor->startResult = false;
    Launch();
    // Nobody calls Stop here: Run returns by itself after the monitor's Start has returned false.
    Join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.Texts(),
        (std::vector<std::string> {
            Banner("started"), "Failed to start Session Monitor.", "Stopping Agent...", Banner("stopped") }));
    EXPECT_EQ(journal.Calls(), (std::vector<std::string> { "enable offer", "disable offer" }));
}

// Deactivation from Run and activation from the monitor's thread at once:
// the flags stay consistent and every started service is stopped once.
TEST_F(AnAgent, KeepsActivationConsistentWhenCalledFromTwoThreads)
{
    Launch();
    std::atomic<bool> go { false };
    std::thread reporter([&] {
        // Both threads spin until `go` is set, so that their loops overlap instead of running one
        // after the other.
        while (!go) { }
        // Even numbers report active and odd ones inactive, so the last report, 199, is inactive.
        for (int i = 0; i < 200; ++i)
            monitor->Report(i % 2 == 0);
    });
    std::thread deactivator([&] {
        while (!go) { }
        for (int i = 0; i < 200; ++i)
            agent->Deactivate();
    });
    go = true;
    reporter.join();
    deactivator.join();
    Finish();

    // Starts minus stops, counted over all services together: a stop too many takes it below zero,
    // and a service left running leaves it above zero at the end. The offer's entries match
    // neither prefix and do not count.
    int running = 0;
    for (const std::string& call : journal.Calls()) {
        if (call.starts_with("start "))
            ++running;
        else if (call.starts_with("stop "))
            --running;
        ASSERT_GE(running, 0) << "a service stopped that was not started";
    }
    EXPECT_EQ(running, 0) << "every started service is stopped";
}

} // namespace
