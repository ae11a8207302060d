/*
 * Runs SessionMonitor against a mocked logind on a private bus and checks which session it
 * follows, what it reports, on which thread, and when the reports end. The fixture brings up the
 * bus and then the mock; a test adds sessions, points the monitor at one, and changes the
 * session's state from outside. Reports collects values on the monitor's thread, and the test
 * thread waits there for a given number of them. The session must exist before Create, which
 * returns null when it finds none.
 */
#include "OrvexOS/SessionMonitor.h"

#include "LogindMock.h"
#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What a monitor reported, and on which thread.
class Reports {
public:
    // The returned function keeps a pointer to this object, so a Reports must outlive the running
    // monitor it is given to.
    OrvexOS::SessionMonitor::Callback Callback()
    {
        return [this](bool active) {
            std::lock_guard lock(mutex_);
            values_.push_back(active);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // The first `count` reports, or what came within the timeout.
    std::vector<bool> WaitFor(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        // Returns as soon as enough values are there, and on a timeout falls through with fewer.
        // The whole list is returned, so comparing it also catches surplus reports; a timeout of
        // 0ms just takes a snapshot.
        changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
        return values_;
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    // Guards both vectors, which grow together: one thread id for each value.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> values_;
    std::vector<std::thread::id> threads_;
};

class ASessionMonitor : public ::testing::Test {
protected:
    // An id inherited from the session the tests run in would otherwise take part in choosing the
    // session.
    void SetUp() override { ::unsetenv("XDG_SESSION_ID"); }
    void TearDown() override { ::unsetenv("XDG_SESSION_ID"); }

    // The order of these members matters: LogindMock connects to the system bus in its
    // constructor, so the private bus has to be up first, and it is taken down after the mock.
    OrvexTest::PrivateBus bus;
    OrvexTest::LogindMock logind;
    Reports reports;
};

TEST_F(ASessionMonitor, ReportsTheCurrentStateThenEveryChangeOnItsOwnThread)
{
    logind.AddSession("c1", ::getuid(), false);
    ::setenv("XDG_SESSION_ID", "c1", 1);
    auto monitor = OrvexOS::SessionMonitor::Create();
    ASSERT_NE(monitor, nullptr);

    ASSERT_TRUE(monitor->Start(reports.Callback()));
    EXPECT_EQ(reports.WaitFor(1), std::vector<bool> { false });

    logind.SetActive("c1", true);
    logind.SetActive("c1", true); // no change: nothing to report
    logind.SetActive("c1", false);
    logind.SetActive("c1", true);
    // The initial false, then true, false, true: four reports for one start and four SetActive
    // calls, as the repeated true adds none.
    EXPECT_EQ(reports.WaitFor(4), (std::vector<bool> { false, true, false, true }));
    // Leaves time for a stray fifth report to arrive before the snapshot is taken.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports.WaitFor(5, 0ms).size(), 4u) << "a repeated value is no change";

    for (std::thread::id id : reports.Threads())
        EXPECT_NE(id, std::this_thread::get_id());
    monitor->Stop();
}

TEST_F(ASessionMonitor, CallsNothingOnceStopHasReturned)
{
    logind.AddSession("c1", ::getuid(), true);
    ::setenv("XDG_SESSION_ID", "c1", 1);
    auto monitor = OrvexOS::SessionMonitor::Create();
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(monitor->Start(reports.Callback()));
    ASSERT_EQ(reports.WaitFor(1), std::vector<bool> { true });

    monitor->Stop();
    logind.SetActive("c1", false);
    // The change above would have been reported well within this time, so an unchanged list shows
    // that Stop ended the reports.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.WaitFor(2, 0ms), std::vector<bool> { true });

    // A stopped monitor can be started again, and reports the state afresh.
    Reports again;
    ASSERT_TRUE(monitor->Start(again.Callback()));
    // The session went inactive while the monitor was stopped; a state remembered from the first
    // run would come out as true.
    EXPECT_EQ(again.WaitFor(1), std::vector<bool> { false });
    EXPECT_FALSE(monitor->Start(again.Callback())) << "already running";
    monitor->Stop();
}

TEST_F(ASessionMonitor, WaitsInStopForARunningCallback)
{
    logind.AddSession("c1", ::getuid(), true);
    ::setenv("XDG_SESSION_ID", "c1", 1);
    auto monitor = OrvexOS::SessionMonitor::Create();
    ASSERT_NE(monitor, nullptr);
    // Atomic because the callback sets them on another thread than the one that reads them.
    std::atomic<bool> inside { false }, finished { false };
    ASSERT_TRUE(monitor->Start([&](bool) {
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    }));
    // Stop must be called while the callback sleeps; only then does a true "finished" prove that
    // Stop waited.
    while (!inside)
        std::this_thread::sleep_for(5ms);
    monitor->Stop();
    EXPECT_TRUE(finished);
}

// Which session is this process's: XDG_SESSION_ID, else logind's answer for
// our PID, else the user's display session (a systemd user service).
TEST_F(ASessionMonitor, FindsTheSessionTheWayLogindAnswers)
{
    logind.AddSession("named", ::getuid(), true);
    logind.AddSession("bypid", ::getuid(), false);
    logind.AddSession("display", ::getuid(), true);
    logind.SetDisplaySession(::getuid(), "display");

    struct Case {
        const char* what;
        bool setId;
        bool answerByPid;
        bool expected; // the found session's Active
    };
    // Each row leaves in force what the row before arranged, so that the
    // later way is shown to lose against the earlier one.
    const Case cases[] = {
        { "the display session when nothing else answers", false, false, true },
        { "logind's session of this PID before the display session", false, true, false },
        { "XDG_SESSION_ID before all", true, true, true },
    };
    logind.SetActive("named", true);
    // Row one has neither variable nor PID answer, so "display" gives true. Row two adds the PID
    // answer and "bypid" gives false. Row three sets the variable and "named" gives true, although
    // the PID answer still stands. Neighbouring rows expect different values, so a way that is not
    // honoured shows up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.setId)
            ::setenv("XDG_SESSION_ID", "named", 1);
        if (c.answerByPid)
            logind.AnswerSessionByPID("bypid");
        // Tell the sessions apart by their state: only "bypid" is inactive.
        auto monitor = OrvexOS::SessionMonitor::Create();
        ASSERT_NE(monitor, nullptr);
        Reports found;
        ASSERT_TRUE(monitor->Start(found.Callback()));
        EXPECT_EQ(found.WaitFor(1), std::vector<bool> { c.expected });
        monitor->Stop();
    }
}

TEST_F(ASessionMonitor, IsNotCreatedWithoutASessionOrWithoutLogind)
{
    ::setenv("XDG_SESSION_ID", "nosuch", 1);
    EXPECT_EQ(OrvexOS::SessionMonitor::Create(), nullptr) << "no session at all";
}

TEST(ASessionMonitorWithoutLogind, IsNotCreated)
{
    // A bus without the mock: nobody owns logind's name there. This is a plain TEST because the
    // fixture would start the mock.
    OrvexTest::PrivateBus bus;
    EXPECT_EQ(OrvexOS::SessionMonitor::Create(), nullptr);
}

} // namespace
