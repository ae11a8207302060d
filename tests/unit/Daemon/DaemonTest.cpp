#include "Daemon.h"

#include "BuildStamp.h"
#include "FakeServices.h"
#include "Sandbox.h"

#include "Paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto Interval = boost::posix_time::milliseconds(10);

const char* const A = Daemon::ClientsAppeared;
const char* const D = Daemon::ClientsDisappeared;

// A host whose installed clients follow a script: check i finds counts[i]
// clients (the last count repeats), each one handler with one reachable copy.
// For counting tests it serves a fixed table of handlers instead.
class FakeHost final : public DaemonHost {
public:
    struct Post {
        int check; // 1-based number of the check that posted
        std::string name;
    };

    std::vector<int> counts;
    // handler -> its copies (url, reachable); a handler missing here has no URL array.
    std::optional<std::vector<std::string>> handlers;
    std::map<std::string, std::vector<std::pair<std::string, bool>>> copies;
    bool useTable = false;

    std::optional<std::vector<std::string>> CopyAllHandlersForURLScheme(const std::string& scheme) override
    {
        std::lock_guard lock(mutex_);
        schemes_.push_back(scheme);
        ++checks_;
        changed_.notify_all();
        if (useTable)
            return handlers;
        int n = counts.empty() ? 0 : counts[std::min<size_t>(checks_ - 1, counts.size() - 1)];
        if (n == 0)
            return std::nullopt;
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back("h" + std::to_string(i));
        return ids;
    }

    std::optional<std::vector<std::string>> CopyApplicationURLsForHandler(const std::string& handler) override
    {
        std::lock_guard lock(mutex_);
        if (!useTable)
            return std::vector<std::string> { "/" + handler };
        auto found = copies.find(handler);
        if (found == copies.end())
            return std::nullopt;
        std::vector<std::string> urls;
        for (const auto& [url, reachable] : found->second)
            urls.push_back(url);
        return urls;
    }

    bool ResourceIsReachable(const std::string& url) override
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(url);
        if (!useTable)
            return true;
        for (const auto& [handler, list] : copies)
            for (const auto& [candidate, reachable] : list)
                if (candidate == url)
                    return reachable;
        return false;
    }

    void PostNotification(const char* name) override
    {
        std::lock_guard lock(mutex_);
        posts_.push_back({ checks_, name });
        events_.push_back(std::string("post ") + name);
    }
    void NotifyReady() override
    {
        std::lock_guard lock(mutex_);
        events_.push_back("ready");
    }
    void NotifyStopping() override
    {
        std::lock_guard lock(mutex_);
        events_.push_back("stopping");
    }

    // Waits until `n` checks have begun.
    bool WaitForChecks(int n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return checks_ >= n; });
    }
    int Checks()
    {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    // What checks 1..n posted, one text per check ("" when nothing, names joined by ',').
    std::vector<std::string> PostsOfFirstChecks(int n)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result(n);
        for (const Post& post : posts_)
            if (post.check <= n)
                result[post.check - 1] += (result[post.check - 1].empty() ? "" : ",") + post.name;
        return result;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> Asked()
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::string> Schemes()
    {
        std::lock_guard lock(mutex_);
        return schemes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int checks_ = 0;
    std::vector<Post> posts_;
    std::vector<std::string> events_, asked_, schemes_;
};

std::string Banner(const char* verb)
{
    return std::string("\n====================================================================================\n")
        + "Orvex Kelvo Core Daemon (version " + BuildStamp::Number + ", built '" + BuildStamp::Date + " "
        + BuildStamp::Time + "') " + verb + ".\n"
        + "====================================================================================";
}

std::vector<std::pair<int32_t, std::string>> DaemonLog()
{
    std::vector<std::pair<int32_t, std::string>> lines;
    for (const auto& line : FakeServices::LogLines())
        if (line.context == "KelvoDaemon")
            lines.emplace_back(line.level, line.message);
    return lines;
}

class ADaemon : public ::testing::Test {
protected:
    ADaemon() { FakeServices::Reset(); }

    // Runs `daemon.Run()` in the background, as main's dispatch job does.
    std::future<int32_t> RunInBackground(Daemon& daemon)
    {
        return std::async(std::launch::async, [&daemon] { return daemon.Run(); });
    }
    static int32_t Finish(std::future<int32_t>& run)
    {
        EXPECT_EQ(run.wait_for(10s), std::future_status::ready) << "Run did not return";
        return run.get();
    }

    OrvexTest::Sandbox sandbox; // an empty root: no HID-driver marker
    FakeHost host;
};

} // namespace

struct PostCase {
    std::vector<int> counts;
    std::vector<std::string> posts; // per check
};

TEST_F(ADaemon, PostsOnlyAtTheChangesAndWhileNoClientIsLeft)
{
    const PostCase cases[] = {
        { { 0, 0, 0 }, { D, D, D } }, // the first check included, and every check at 0
        { { 2, 0, 1 }, { "", D, A } }, // exactly one Appeared at the check that finds 1
        { { 2, 1 }, { "", "" } }, // a drop that leaves clients is silent
        { { 3, 3, 3 }, { "", "", "" } }, // clients at launch: nothing, Appeared never first
        { { 1, 0, 0, 2, 5, 0 }, { "", D, D, A, "", D } },
    };
    for (const PostCase& c : cases) {
        FakeServices::Reset();
        FakeHost scripted;
        scripted.counts = c.counts;
        Daemon daemon(scripted, Interval);
        auto run = RunInBackground(daemon);
        ASSERT_TRUE(scripted.WaitForChecks(int(c.counts.size()) + 1)) << ::testing::PrintToString(c.counts);
        daemon.Stop();
        EXPECT_EQ(Finish(run), 0);
        EXPECT_EQ(scripted.PostsOfFirstChecks(int(c.counts.size())), c.posts)
            << "counts " << ::testing::PrintToString(c.counts);
        for (const std::string& scheme : scripted.Schemes())
            EXPECT_EQ(scheme, "orvex-kelvo-core-client");
    }
}

TEST_F(ADaemon, CountsReachableCopiesUntilTheFirstMissingOne)
{
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> handlers;
        std::map<std::string, std::vector<std::pair<std::string, bool>>> copies;
        int32_t count;
        std::vector<std::string> asked; // reachability questions, in order
    };
    const Case cases[] = {
        { "no handler array", std::nullopt, {}, 0, {} },
        { "no URL array for the handler", std::vector<std::string> { "a" }, {}, 0, {} },
        { "a missing first copy hides the present second", std::vector<std::string> { "a" },
            { { "a", { { "/a1", false }, { "/a2", true } } } }, 0, { "/a1" } },
        { "one application in two reachable places counts twice", std::vector<std::string> { "a" },
            { { "a", { { "/a1", true }, { "/a2", true } } } }, 2, { "/a1", "/a2" } },
        { "the walk stops at the first missing copy", std::vector<std::string> { "a" },
            { { "a", { { "/a1", true }, { "/a2", false }, { "/a3", true } } } }, 1, { "/a1", "/a2" } },
        { "handlers add up, in their order", std::vector<std::string> { "a", "none", "b" },
            { { "a", { { "/a1", true } } }, { "b", { { "/b1", false }, { "/b2", true } } },
                { "c", { { "/c1", true } } } },
            1, { "/a1", "/b1" } },
    };
    for (const Case& c : cases) {
        FakeHost table;
        table.useTable = true;
        table.handlers = c.handlers;
        table.copies = c.copies;
        Daemon daemon(table, Interval);
        EXPECT_EQ(daemon.CountOfKelvoCoreClients(), c.count) << c.what;
        EXPECT_EQ(table.Asked(), c.asked) << c.what;
    }
}

TEST_F(ADaemon, StopsOnEachSignalInOrderWithItsLogLines)
{
    for (int signalNumber : { SIGTERM, SIGINT, SIGQUIT }) {
        FakeServices::Reset();
        FakeHost running;
        running.counts = { 1 };
        Daemon daemon(running, Interval);
        auto run = RunInBackground(daemon);
        ASSERT_TRUE(running.WaitForChecks(1));
        ::kill(::getpid(), signalNumber);
        EXPECT_EQ(Finish(run), 0);

        EXPECT_EQ(FakeServices::Steps(),
            (std::vector<std::string> { "tov.create", "hid.create", "tov.start", "hid.start", "tov.stop", "hid.stop" }))
            << "TOV starts first and stops first; signal " << signalNumber;
        EXPECT_EQ(DaemonLog(),
            (std::vector<std::pair<int32_t, std::string>> {
                { 3, Banner("started") },
                { 4, "Daemon launched." },
                { 4, "Got signal: " + std::to_string(signalNumber) },
                { 4, "Stopping daemon..." },
                { 3, Banner("stopped") },
            }));
        auto events = running.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "ready");
        EXPECT_EQ(events.back(), "stopping");
    }
}

TEST_F(ADaemon, WritesOnlyBannersAndFailuresAtTheDefaultLevelAndRunsWithoutALogger)
{
    FakeServices::Get().loggerLevel = 3;
    FakeServices::Get().tovStartSucceeds = false;
    {
        Daemon daemon(host, Interval);
        EXPECT_EQ(daemon.Run(), 0);
    }
    EXPECT_EQ(DaemonLog(),
        (std::vector<std::pair<int32_t, std::string>> {
            { 3, Banner("started") }, { 1, "Failed to start TOV." }, { 3, Banner("stopped") } }));

    FakeServices::Reset().loggerPresent = false;
    FakeHost quiet;
    quiet.counts = { 0 };
    Daemon daemon(quiet, Interval);
    auto run = RunInBackground(daemon);
    ASSERT_TRUE(quiet.WaitForChecks(2));
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(Finish(run), 0);
    EXPECT_TRUE(FakeServices::LogLines().empty());
    EXPECT_EQ(quiet.PostsOfFirstChecks(1), std::vector<std::string> { D });
}

TEST_F(ADaemon, EndsAFailedStartInOrderWithStatusZeroAndNoCheck)
{
    struct Case {
        const char* what;
        bool tovStarts, hidAvailable, hidStarts;
        std::vector<std::string> steps;
        const char* failure;
    };
    const Case cases[] = {
        { "TOV fails; the created driver is stopped though never started", false, true, true,
            { "tov.create", "hid.create", "tov.start", "tov.stop", "hid.stop" }, "Failed to start TOV." },
        { "TOV fails without a driver", false, false, true, { "tov.create", "hid.create", "tov.start", "tov.stop" },
            "Failed to start TOV." },
        { "the HID driver fails", true, true, false,
            { "tov.create", "hid.create", "tov.start", "hid.start", "tov.stop", "hid.stop" },
            "Failed to start HID Driver." },
    };
    for (const Case& c : cases) {
        auto& state = FakeServices::Reset();
        state.tovStartSucceeds = c.tovStarts;
        state.hidDriverAvailable = c.hidAvailable;
        state.hidStartSucceeds = c.hidStarts;
        FakeHost failing;
        {
            Daemon daemon(failing, Interval);
            EXPECT_EQ(daemon.Run(), 0) << c.what;
            std::this_thread::sleep_for(50ms); // several check intervals
        }
        EXPECT_EQ(FakeServices::Steps(), c.steps) << c.what;
        EXPECT_EQ(failing.Checks(), 0) << c.what;
        auto log = DaemonLog();
        EXPECT_NE(std::find(log.begin(), log.end(), std::make_pair(int32_t(1), std::string(c.failure))), log.end())
            << c.what;
        EXPECT_EQ(log.back(), std::make_pair(int32_t(3), Banner("stopped"))) << c.what;
        EXPECT_EQ(state.tovRunning + state.hidRunning, 0) << c.what;
    }
}

TEST_F(ADaemon, CreatesNoHIDDriverWhileTheMarkerExists)
{
    sandbox.WriteFile(sandbox.Under(Paths::HIDDriverDisabledMarker), "");

    // The TOV service alone decides: it starts, so the daemon runs...
    {
        Daemon daemon(host, Interval);
        auto run = RunInBackground(daemon);
        ASSERT_TRUE(host.WaitForChecks(1));
        daemon.Stop();
        EXPECT_EQ(Finish(run), 0);
    }
    EXPECT_EQ(FakeServices::Steps(), (std::vector<std::string> { "tov.create", "tov.start", "tov.stop" }));
    auto log = DaemonLog();
    EXPECT_NE(std::find(log.begin(), log.end(), std::make_pair(int32_t(4), std::string("HID Driver is disabled."))),
        log.end());

    // ...and it fails, so the start fails.
    FakeServices::Reset().tovStartSucceeds = false;
    Daemon daemon(host, Interval);
    EXPECT_EQ(daemon.Run(), 0);
    EXPECT_EQ(FakeServices::Steps(), (std::vector<std::string> { "tov.create", "tov.start", "tov.stop" }));
}

// A signal can arrive at any point of the start-up; whichever point it hits,
// Run must return with no service running and none started after a stop.
TEST_F(ADaemon, LeavesNoServiceRunningWhenASignalInterruptsTheStartUp)
{
    const char* points[] = { "tov.create", "hid.create", "tov.start", "hid.start" };
    for (const char* point : points) {
        auto& state = FakeServices::Reset();
        state.onStep = [point](const std::string& step) {
            if (step == point) {
                ::kill(::getpid(), SIGTERM);
                // Give the signal's stop every chance to run while the start-up goes on.
                std::this_thread::sleep_for(5ms);
            }
        };
        FakeHost interrupted;
        Daemon daemon(interrupted, Interval);
        auto run = RunInBackground(daemon);
        EXPECT_EQ(Finish(run), 0) << point;
        std::lock_guard lock(FakeServices::Mutex());
        EXPECT_EQ(state.tovRunning, 0) << point;
        EXPECT_EQ(state.hidRunning, 0) << point;
        EXPECT_EQ(state.startsAfterStop, 0) << point;
    }

    // And at arbitrary moments, the services taking a little time to start.
    for (int delayUs = 0; delayUs < 3000; delayUs += 50) {
        auto& state = FakeServices::Reset();
        state.onStep = [](const std::string& step) {
            if (step == "tov.start" || step == "hid.start")
                std::this_thread::sleep_for(300us);
        };
        FakeHost interrupted;
        Daemon daemon(interrupted, Interval);
        auto run = RunInBackground(daemon);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(::getpid(), SIGTERM);
        EXPECT_EQ(Finish(run), 0) << delayUs << " us";
        std::lock_guard lock(FakeServices::Mutex());
        EXPECT_EQ(state.tovRunning + state.hidRunning, 0) << delayUs << " us";
        EXPECT_EQ(state.startsAfterStop, 0) << delayUs << " us";
    }
}

TEST_F(ADaemon, HandlesASignalThatCameBeforeRunAndAbsorbsLaterOnes)
{
    Daemon daemon(host, Interval);
    ::kill(::getpid(), SIGINT); // held by the set until the event loop runs
    auto run = RunInBackground(daemon);
    EXPECT_EQ(Finish(run), 0);
    ::kill(::getpid(), SIGTERM); // the wait is not re-armed: held, and the process lives on
    std::lock_guard lock(FakeServices::Mutex());
    EXPECT_EQ(FakeServices::Get().tovRunning + FakeServices::Get().hidRunning, 0);
}
