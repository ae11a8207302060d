// The application's runs from start to quit, over a fake authority that runs
// scripts from a scratch directory in place of the fixed ones.
#include "AppDelegate.h"
#include "FakeAuthority.h"
#include "MaintenanceApplication.h"
#include "MaintenanceExitStatus.h"
#include "ScriptOperationWindowController.h"
#include "WindowController.h"

#include "Sandbox.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using namespace OrvexSystem;
using Calls = std::vector<std::string>;

namespace {

// The fake looks scripts up by exact text, so these must equal the command lines the application
// launches. A line that differs would be run as it stands instead of the scratch script.
const std::string RepairPath = "/Library/Frameworks/OrvexKelvoCore.framework/Support/repair";
const std::string UninstallPath = "/Library/Frameworks/OrvexKelvoCore.framework/Support/uninstall";

// Null until the controller exists and its window is loaded, so a step can poll it from the very
// start of a run, before anything has been created.
QWidget* WindowOf(WindowController* controller)
{
    return controller != nullptr && controller->isWindowLoaded() ? controller->window() : nullptr;
}

bool Visible(WindowController* controller)
{
    QWidget* window = WindowOf(controller);
    return window != nullptr && window->isVisible();
}

class MaintenanceFlow : public ::testing::Test {
protected:
    // A step of a run: once `ready` holds (polled on the main thread), `act`
    // runs, then the next step waits.
    struct Step {
        // Asked on every tick until it holds, so it has to cope with windows that do not exist
        // yet.
        std::function<bool()> ready;
        std::function<void()> act;
    };

    // Both scripts succeed by default; a test that needs another ending writes the script again,
    // which replaces the file and its mapping.
    void SetUp() override
    {
        WriteScript(RepairPath, "repair", 0);
        WriteScript(UninstallPath, "uninstall", 0);
    }

    void TearDown() override
    {
        // Nothing of a run may outlive its test (the operation window's
        // controller, going with the delegate, waits for its script).
        Release();
        QCoreApplication::processEvents();
    }

    // The script for `fixedPath`: waits until released, notes its name, exits with `status`.
    void WriteScript(const std::string& fixedPath, const std::string& name, int status, const std::string& ending = "")
    {
        auto path = sandbox_.Root() / name;
        // The name is written after the wait but before `ending`, so a script that kills itself
        // there is still recorded as having run. The loop looks for the release file every 20 ms.
        sandbox_.WriteFile(path,
            "#!/bin/sh\nwhile [ ! -e '" + ReleasePath() + "' ]; do sleep 0.02; done\n" + "echo " + name + " >> '"
                + RanPath() + "'\n" + ending + "exit " + std::to_string(status) + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        authority_.scripts[fixedPath] = path.string();
    }

    std::string ReleasePath() const { return (sandbox_.Root() / "release").string(); }
    std::string RanPath() const { return (sandbox_.Root() / "ran").string(); }
    // The file stays for the rest of the test, so later runs are not held either. A test that does
    // not need to look at a running script calls this before Run.
    void Release() const { sandbox_.WriteFile(ReleasePath(), ""); }
    std::string Ran() const { return OrvexTest::Sandbox::ReadFile(RanPath()); }

    // Runs the application with `arguments` (after the executable's path)
    // through `steps`, until it quits. False when it did not quit in time.
    bool Run(const QStringList& arguments, std::vector<Step> steps = {})
    {
        stepsDone_ = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (stepsDone_ < steps.size() && steps[stepsDone_].ready()) {
                auto& step = steps[stepsDone_++];
                step.act();
            }
        });
        poll.start(10);
        // The watchdog has a thread of its own, so that it also ends a run
        // whose main thread is stuck: releasing the script unblocks whatever
        // waits for it.
        std::atomic<bool> timedOut { false };
        std::mutex mutex;
        std::condition_variable runEnded;
        bool ended = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (runEnded.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }))
                return;
            timedOut = true;
            Release();
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        });
        exitStatus_ = application_.run(QStringList { QStringLiteral("/opt/Orvex Maintenance Tool") } + arguments);
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        runEnded.notify_one();
        watchdog.join();
        EXPECT_EQ(stepsDone_, steps.size()) << "steps left undone";
        return !timedOut;
    }

    QWidget* OperationWindow() const { return WindowOf(delegate_.scriptOperationWindowController()); }
    bool OperationShowing() const { return Visible(delegate_.scriptOperationWindowController()); }
    bool WelcomeShowing() const { return Visible(delegate_.welcomeWindowController()); }
    // Needs a loaded welcome window, so call it from a step that waited for WelcomeShowing(). The
    // same holds for Click.
    QLabel* StatusLabel() const
    {
        return WindowOf(delegate_.welcomeWindowController())->findChild<QLabel*>("statusLabel");
    }
    void Click(const char* button) const
    {
        WindowOf(delegate_.welcomeWindowController())->findChild<QPushButton*>(button)->click();
    }

    OrvexTest::Sandbox sandbox_ { false };
    // The order of these members matters: the delegate is built on the authority and the
    // application on the delegate, and they are destroyed in reverse.
    FakeAuthority authority_;
    AppDelegate delegate_ { authority_ };
    MaintenanceApplication application_ { delegate_ };
    size_t stepsDone_ = 0;
    int exitStatus_ = -1; // what the last Run's application returned
};

TEST_F(MaintenanceFlow, UninstallKeywordRunsTheOperationInItsWindowAndQuitsAfterIt)
{
    // Kept for use after the run, when the window is expected to be hidden but still to exist.
    QWidget* seen = nullptr;
    ASSERT_TRUE(Run({ "uninstall" },
        { { [&] { return OperationShowing(); },
            [&] {
                seen = OperationWindow();
                EXPECT_EQ(delegate_.welcomeWindowController(), nullptr);
                EXPECT_TRUE(delegate_.busy());
                EXPECT_EQ(seen->windowTitle(), "Uninstalling Orvex Core...");
                EXPECT_EQ(seen->findChild<QLabel*>("operationLabel")->text(), "Uninstalling Orvex Core...");
                auto* progress = seen->findChild<QProgressBar*>("progress");
                // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator
                // instead of a share of work done.
                EXPECT_EQ(progress->minimum(), 0);
                EXPECT_EQ(progress->maximum(), 0) << "the indicator is not animating";
                QRect screen = QGuiApplication::primaryScreen()->geometry();
                // Only checks that the window went where Placement says; the numbers of Placement
                // have a test of their own below.
                EXPECT_EQ(seen->pos(), ScriptOperationWindowController::Placement(screen, seen->size()));
                EXPECT_EQ(seen->size(), QSize(480, 160));

                // Termination requests while the script runs are refused.
                EXPECT_FALSE(application_.terminate(nullptr));
                // The script has not been released yet, so the operation is certain to be still
                // running when the close is refused.
                EXPECT_FALSE(seen->close());
                EXPECT_TRUE(seen->isVisible());
                Release();
            } } }));
    EXPECT_EQ(Ran(), "uninstall\n");
    EXPECT_FALSE(seen->isVisible());
    EXPECT_FALSE(delegate_.busy());
    EXPECT_EQ(delegate_.authorization(), nullptr) << "the rights outlived the run";
    // The rights are asked for once, before the launch, and given back once, after the script has
    // ended.
    EXPECT_EQ(authority_.Calls(), (Calls { "Create", "CopyRights", "Execute", "Free" }));
}

TEST_F(MaintenanceFlow, AKeywordAnywhereSelectsItsOperationAndRepairWins)
{
    struct Case {
        QStringList arguments;
        const char* ran;
        const char* title;
    };
    const Case cases[] = {
        { { "repair" }, "repair\n", "Repairing Orvex Core..." },
        { { "uninstall", "repair" }, "repair\n", "Repairing Orvex Core..." },
        { { "repair", "uninstall" }, "repair\n", "Repairing Orvex Core..." },
        { { "--verbose", "other", "uninstall" }, "uninstall\n", "Uninstalling Orvex Core..." },
    };
    // With the release file in place from the start the scripts run straight through, so these
    // runs need no steps.
    Release();
    for (const auto& [arguments, ran, title] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        // Scripts append to this file. Without the removal the second case would read
        // "repair\nrepair\n".
        std::filesystem::remove(RanPath());
        ASSERT_TRUE(Run(arguments));
        EXPECT_EQ(Ran(), ran);
        EXPECT_EQ(OperationWindow()->windowTitle(), title);
        EXPECT_EQ(delegate_.welcomeWindowController(), nullptr);
    }
}

TEST_F(MaintenanceFlow, NearMissArgumentsShowTheWelcomeWindowAndClosingItQuits)
{
    // A keyword counts only as a whole argument in exactly this case. "uninstall now" is a single
    // argument containing a space, not the keyword followed by another word.
    const QStringList cases[] = { {}, { "Repair" }, { "UNINSTALL" }, { "-repair" }, { "--uninstall" }, { "repairs" },
        { "uninstall now" }, { "re pair" } };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        ASSERT_TRUE(Run(arguments,
            { { [&] { return WelcomeShowing(); }, [&] { WindowOf(delegate_.welcomeWindowController())->close(); } } }));
        // The log is not cleared between the cases, so an empty one shows that no case so far has
        // asked for rights.
        EXPECT_TRUE(authority_.Calls().empty());
        EXPECT_EQ(delegate_.scriptOperationWindowController(), nullptr);
    }
}

TEST_F(MaintenanceFlow, RefusedRightsAtAKeywordStartQuitWithoutAWindowAndSayWhyInTheExitStatus)
{
    struct Case {
        const char* name;
        std::deque<std::int32_t> create;
        std::deque<std::int32_t> copyRights;
        const char* line;
        int exitStatus;
        Calls calls;
    };
    const Case cases[] = {
        { "refused", {}, { AuthorizationStatus::Denied }, "AuthorizationCopyRights() failed: -1\n",
            MaintenanceExitStatus::RightsRefused, { "Create", "CopyRights", "Free" } },
        { "cancelled", {}, { AuthorizationStatus::Canceled }, "AuthorizationCopyRights() failed: -2\n",
            MaintenanceExitStatus::RightsCancelled, { "Create", "CopyRights", "Free" } },
        { "no agent", {}, { AuthorizationStatus::NoAuthenticationAgent }, "AuthorizationCopyRights() failed: -5\n",
            MaintenanceExitStatus::NoAuthenticationAgent, { "Create", "CopyRights", "Free" } },
        { "no polkit", {}, { AuthorizationStatus::Failed }, "AuthorizationCopyRights() failed: -3\n",
            MaintenanceExitStatus::RightsUnavailable, { "Create", "CopyRights", "Free" } },
        { "no reference", { AuthorizationStatus::Failed }, {}, "AuthorizationCreate() failed: -3\n",
            MaintenanceExitStatus::RightsUnavailable, { "Create" } },
    };
    for (const auto& [name, create, copyRights, line, exitStatus, calls] : cases) {
        SCOPED_TRACE(name);
        authority_.createResults = create;
        authority_.copyRightsResults = copyRights;
        authority_.ClearCalls();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Run({ "uninstall" }));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
        EXPECT_EQ(exitStatus_, exitStatus);
        EXPECT_EQ(delegate_.welcomeWindowController(), nullptr);
        EXPECT_EQ(delegate_.scriptOperationWindowController(), nullptr);
        EXPECT_EQ(authority_.Calls(), calls);
    }
}

TEST_F(MaintenanceFlow, RefusedRightsKeepTheWelcomeWindowAndTheNextClickAsksAgain)
{
    // One result only: the first click is cancelled, and the second finds the queue empty and is
    // granted. The cancelled attempt frees its reference, so the second click has to create a new
    // one.
    authority_.copyRightsResults = { AuthorizationStatus::Canceled };
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Run({},
        { { [&] { return WelcomeShowing(); }, [&] { Click("repairButton"); } },
            { [] { return true; },
                [&] {
                    // The condition of this step is always true, so it runs one tick after the
                    // first click and finds what the refusal left behind.
                    EXPECT_TRUE(WelcomeShowing());
                    EXPECT_TRUE(StatusLabel()->isVisible()) << "the window does not say why nothing happened";
                    EXPECT_EQ(delegate_.scriptOperationWindowController(), nullptr);
                    // Closing the welcome window and showing the operation
                    // window happen in this one step; the run goes on.
                    Click("repairButton");
                    // click() calls the handlers before it returns, so the change of windows can
                    // be checked at once, without another step.
                    EXPECT_FALSE(WelcomeShowing());
                    EXPECT_TRUE(OperationShowing());
                } },
            { [&] { return OperationShowing(); }, [&] { Release(); } } }));
    // Exactly one line: the granted second attempt prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AuthorizationCopyRights() failed: -2\n");
    EXPECT_EQ(Ran(), "repair\n") << "the application quit before the script ended";
    EXPECT_EQ(OperationWindow()->windowTitle(), "Repairing Orvex Core...");
    EXPECT_EQ(
        authority_.Calls(), (Calls { "Create", "CopyRights", "Free", "Create", "CopyRights", "Execute", "Free" }));
}

TEST_F(MaintenanceFlow, TheWelcomeWindowSaysWhyTheRightsWereNotGranted)
{
    struct Case {
        const char* name;
        std::deque<std::int32_t> create;
        std::deque<std::int32_t> copyRights;
        const char* expected;
    };
    const Case cases[] = {
        { "refused", {}, { AuthorizationStatus::Denied }, "Administrator rights were refused" },
        { "cancelled", {}, { AuthorizationStatus::Canceled }, "The authentication was cancelled" },
        { "no agent", {}, { AuthorizationStatus::NoAuthenticationAgent },
            "Administrator rights cannot be asked for: no authentication agent is running in this session" },
        { "no polkit", {}, { AuthorizationStatus::Failed },
            "Administrator rights cannot be asked for: the authorization service did not answer" },
        { "no reference", { AuthorizationStatus::Failed }, {},
            "Administrator rights cannot be asked for: the authorization service did not answer" },
    };
    for (const auto& [name, create, copyRights, expected] : cases) {
        SCOPED_TRACE(name);
        authority_.createResults = create;
        authority_.copyRightsResults = copyRights;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(Run({},
            { { [&] { return WelcomeShowing(); },
                [&] {
                    EXPECT_FALSE(StatusLabel()->isVisible());
                    Click("uninstallButton");
                    EXPECT_TRUE(WelcomeShowing());
                    EXPECT_TRUE(StatusLabel()->isVisible());
                    EXPECT_TRUE(StatusLabel()->text().startsWith(expected)) << StatusLabel()->text().toStdString();
                    // The window grew to fit the message: every text keeps the height it needs.
                    QWidget* welcome = WindowOf(delegate_.welcomeWindowController());
                    QCoreApplication::processEvents();
                    for (QLabel* label : welcome->findChildren<QLabel*>()) {
                        if (!label->isVisible())
                            continue;
                        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                            << label->objectName().toStdString() << " is cut";
                        EXPECT_LE(label->geometry().bottom(), welcome->height()) << label->objectName().toStdString();
                    }
                    welcome->close();
                } } }));
        // The line on standard output stays as it was.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("() failed: "), std::string::npos);
        EXPECT_EQ(delegate_.scriptOperationWindowController(), nullptr);
    }
}

TEST_F(MaintenanceFlow, TheWelcomeWindowOpensCentred)
{
    ASSERT_TRUE(Run({},
        { { [&] { return WelcomeShowing(); },
            [&] {
                QWidget* welcome = WindowOf(delegate_.welcomeWindowController());
                // QRectF keeps the half pixels that QRect::center() would round away. The
                // available geometry leaves out panels and docks, unlike the full geometry the
                // operation window is placed by.
                QRectF screen = QGuiApplication::primaryScreen()->availableGeometry();
                QPointF centre = QRectF(welcome->geometry()).center();
                // Window positions are whole pixels, so an odd difference in size leaves the
                // centre half a pixel off. That can happen on both axes, and 0.5 + 0.5 gives the
                // limit of 1.0.
                EXPECT_LE((centre - screen.center()).manhattanLength(), 1.0)
                    << "centre " << centre.x() << "," << centre.y();
                welcome->close();
            } } }));
}

// raise() sends the signal to the test program itself. If the application did not handle it,
// SIGTERM would end the whole program and not just fail this test.
TEST_F(MaintenanceFlow, ATerminationSignalIsRefusedWhileBusyAndEndsTheRunOtherwise)
{
    // While the script runs: refused, the run goes on to its end.
    ASSERT_TRUE(Run({ "repair" },
        { { [&] { return OperationShowing(); }, [] { ::raise(SIGTERM); } },
            { [] { return true; },
                [&] {
                    // Looked at one tick after the signal, so the event loop has had a turn in
                    // which a wrong quit could begin.
                    EXPECT_TRUE(OperationShowing());
                    Release();
                } } }));
    EXPECT_EQ(Ran(), "repair\n");

    // With only the welcome window: the application quits.
    ASSERT_TRUE(Run({}, { { [&] { return WelcomeShowing(); }, [] { ::raise(SIGTERM); } } }));
    // The one Free belongs to the repair run; the second run never asked for rights.
    EXPECT_EQ(authority_.CountOf("Free"), 1);
}

TEST_F(MaintenanceFlow, TheUninstallActionOfTheWelcomeWindowRunsUninstall)
{
    // Released beforehand, so the click is the only step and the run ends by itself once the
    // script is done.
    Release();
    ASSERT_TRUE(Run({}, { { [&] { return WelcomeShowing(); }, [&] { Click("uninstallButton"); } } }));
    EXPECT_EQ(Ran(), "uninstall\n");
    EXPECT_FALSE(WelcomeShowing());
}

TEST_F(MaintenanceFlow, AFailedScriptEndsTheRunLikeASuccessfulOne)
{
    struct Case {
        const char* name;
        int status;
        const char* ending;
        std::int32_t launch;
    };
    // In "killed" the script ends itself before it reaches its exit line, so the status of 0 is
    // never used. In "not started" the launch itself fails and no script runs.
    const Case cases[] = {
        { "exits 1", 1, "", AuthorizationStatus::Success },
        { "killed", 0, "kill -KILL $$\n", AuthorizationStatus::Success },
        { "not started", 0, "", AuthorizationStatus::Failed },
    };
    Release();
    for (const auto& [name, status, ending, launch] : cases) {
        SCOPED_TRACE(name);
        WriteScript(RepairPath, "repair", status, ending);
        // Assigned anew for each case, and used up by the single launch of that run.
        authority_.launchResults = { launch };
        ASSERT_TRUE(Run({ "repair" }));
        EXPECT_FALSE(OperationShowing());
        EXPECT_FALSE(delegate_.busy());
        EXPECT_EQ(delegate_.authorization(), nullptr);
    }
    // Counted over all three runs. The refused launch is included because the fake logs a call
    // before it draws the result, and the rights are freed even when nothing was started.
    EXPECT_EQ(authority_.CountOf("Execute"), 3);
    EXPECT_EQ(authority_.CountOf("Free"), 3);
}

TEST(ScriptOperationPlacement, Sits50PointsAboveTheScreenCentreUnclamped)
{
    // The numbers with y growing upwards are (480, 420), (2160, 510) and
    // (-280, -100) for the window's bottom-left corner; Qt places the top-left
    // corner with y growing downwards.
    struct Case {
        QRect screen;
        QSize window;
        QPoint expected;
    };
    // x is the screen's left edge plus half the spare width, y half the spare height less 50. The
    // first case gives (1440 - 480) / 2 = 480 and (900 - 160) / 2 - 50 = 320; the second adds its
    // left edge, 1440 + 720 = 2160. In the third the window is larger than the screen, so (1440 -
    // 2000) / 2 = -280 and (900 - 1200) / 2 - 50 = -200, and the negative values are kept.
    const Case cases[] = {
        { { 0, 0, 1440, 900 }, { 480, 160 }, { 480, 320 } },
        { { 1440, 0, 1920, 1080 }, { 480, 160 }, { 2160, 410 } },
        { { 0, 0, 1440, 900 }, { 2000, 1200 }, { -280, -200 } },
        { { 0, 0, 800, 800 }, { 480, 160 }, { 160, 270 } },
    };
    for (const auto& [screen, window, expected] : cases)
        EXPECT_EQ(ScriptOperationWindowController::Placement(screen, window), expected)
            << "screen " << screen.x() << "," << screen.y() << " " << screen.width() << "x" << screen.height()
            << ", window " << window.width() << "x" << window.height();
}

} // namespace
