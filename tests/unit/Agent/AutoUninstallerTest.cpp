// The uninstall offer on Qt's offscreen platform (an 800×800 screen), fed by
// real posts on a private system bus.
#include "AutoUninstaller.h"
#include "MaintenanceExitStatus.h"
#include "UninstallLaunch.h"

#include "NotificationMock.h"
#include "PrivateBus.h"
#include "Sandbox.h"

#include "OrvexSystem/Qt/SystemNotificationCenter.h"
#include "OrvexSystem/SystemNotification.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* Appeared = "OrvexKelvoCoreClientsAppeared";
constexpr const char* Disappeared = "OrvexKelvoCoreClientsDisappeared";
// The command is one shell line, so each space inside the path carries a backslash while the space
// before the argument does not.
constexpr const char* ExpectedCommand
    = "/Library/Frameworks/OrvexKelvoCore.framework/Support/Orvex\\ Maintenance\\ Tool.app/Contents/"
      "MacOS/Orvex\\ Maintenance\\ Tool uninstall";

std::map<std::string, int> delivered; // posts the test's own observer has seen, by name
// Its value is never used. Its address identifies the observer, so TearDown must pass the same one
// to take the registration back.
int witness; // the test's observer

void CountDelivery(OrvexSystem::SystemNotificationCenter*, void*, const std::string& name) { ++delivered[name]; }

// Qt also lists hidden top-level widgets, so a window that was closed but not destroyed has to be
// filtered out.
std::vector<QWidget*> VisibleWindows()
{
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            windows.push_back(widget);
    return windows;
}

// Registers the test's own observer for both posts and puts a shell script in place of the
// maintenance application. A test chooses how the script ends through the file `status` and reads
// back through Ran() how often it was started and with what.
class TheUninstallOffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto* center = OrvexSystem::SystemNotificationCenter::Get();
        ASSERT_TRUE(center->AddObserver(&witness, CountDelivery, Appeared));
        ASSERT_TRUE(center->AddObserver(&witness, CountDelivery, Disappeared));
        // The maintenance application: notes its arguments, then exits with
        // the status the test wrote, or is killed by the signal it names.
        scratch.WriteFile(Tool(),
            "#!/bin/sh\necho \"$*\" >>'" + (scratch.Root() / "ran").string()
                + "'\n"
                  "status=$(cat '"
                + (scratch.Root() / "status").string()
                + "' 2>/dev/null)\n"
                  "case $status in SIG*) kill -s \"${status#SIG}\" $$ ;; esac\n"
                  "exit \"${status:-0}\"\n");
        // The script is started as a program, so it needs the execute permission.
        std::filesystem::permissions(Tool(), std::filesystem::perms::owner_all);
        AutoUninstallerDialog::SetMaintenanceToolForTesting(Tool());
    }

    std::string Tool() const { return (scratch.Root() / "Orvex Maintenance Tool").string(); }
    // Every start of the maintenance application so far, one line of arguments each.
    std::string Ran() const
    {
        const auto ran = scratch.Root() / "ran";
        // Without a start the file does not exist, and the empty string lets a test compare
        // against "" for "never ran".
        return std::filesystem::exists(ran) ? OrvexTest::Sandbox::ReadFile(ran) : std::string();
    }

    // Runs after a failed ASSERT too, so windows a broken test left open do not show up in the
    // next test's VisibleWindows(). The counts and the tool's path are global and have to be reset
    // as well.
    void TearDown() override
    {
        auto* center = OrvexSystem::SystemNotificationCenter::Get();
        center->RemoveObserver(&witness, Appeared);
        center->RemoveObserver(&witness, Disappeared);
        delivered.clear();
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->close();
        AutoUninstallerDialog::SetMaintenanceToolForTesting({});
    }

    // Posts `name` as the daemon does and returns once every observer of it
    // in this process has had it.
    static void Post(const char* name)
    {
        // The count is taken before posting, and the wait is for a higher one, so an earlier
        // delivery of the same name does not count. For a second post `before` is 1 and the wait
        // ends at 2.
        const int before = delivered[name];
        ASSERT_TRUE(OrvexSystem::PostSystemNotification(name));
        ASSERT_TRUE(QTest::qWaitFor([&] { return delivered[name] > before; }, 5000)) << name;
        // Handles what the delivery left queued, so that callers can look at the windows straight
        // away.
        QCoreApplication::processEvents();
    }

    // Looks the button up by object name, which stays the same whatever language its text is in.
    static QPushButton* Button(QWidget* window, const char* name)
    {
        auto* button = window->findChild<QPushButton*>(name);
        EXPECT_NE(button, nullptr) << name;
        return button;
    }

    OrvexTest::Sandbox scratch { false };
};

TEST_F(TheUninstallOffer, ShowsTheDialogOnceAndNotAgainAfterItWasClosed)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);
    EXPECT_TRUE(offer.asked());
    // Kept so that the click below goes to the very window the first post opened.
    QWidget* window = VisibleWindows()[0];

    Post(Disappeared);
    EXPECT_EQ(VisibleWindows().size(), 1u) << "shown once";

    QTest::mouseClick(Button(window, "closeButton"), Qt::LeftButton);
    EXPECT_TRUE(VisibleWindows().empty());
    Post(Disappeared);
    // asked() stays true after the person closed the window, and no number of further posts may
    // open it again until clients have appeared.
    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty()) << "the daemon's repeats do not bring it back";
    EXPECT_TRUE(offer.asked());
    // Closing the window must not have started the maintenance application.
    EXPECT_EQ(Ran(), "");
    offer.disable();
}

TEST_F(TheUninstallOffer, EscapeKeepsItAndReturnPressesTheDefaultButton)
{
    struct Case {
        Qt::Key key;
        size_t commands;
    };
    // Qt has two keys here: Key_Return is the one on the main keyboard, Key_Enter the one on the
    // keypad. Both have to start the uninstall, Escape must not.
    const Case cases[] = { { Qt::Key_Escape, 0 }, { Qt::Key_Return, 1 }, { Qt::Key_Enter, 1 } };
    for (const auto& [key, expectedCommands] : cases) {
        SCOPED_TRACE(key);
        // The script appends to this file. Without the removal the Key_Enter case would read
        // "uninstall\n" twice, the first line being left from Key_Return.
        std::filesystem::remove(scratch.Root() / "ran");
        // A new offer for each key, since one that has already asked would not show its window
        // again.
        AutoUninstaller offer;
        offer.enable();
        Post(Disappeared);
        ASSERT_EQ(VisibleWindows().size(), 1u);
        QWidget* window = VisibleWindows()[0];
        ASSERT_TRUE(Button(window, "uninstallButton")->isDefault());
        // As a user types: to whichever control has the focus.
        QWidget* target = window->focusWidget() != nullptr ? window->focusWidget() : window;
        QTest::keyClick(target, key);
        EXPECT_TRUE(VisibleWindows().empty());
        const std::string expected = expectedCommands > 0 ? "uninstall\n" : "";
        // A start happens in another process, so it is waited for. That nothing starts cannot be
        // waited for, so the Escape case gives an unwanted start 200 ms to show itself before
        // Ran() is compared.
        if (expectedCommands > 0)
            EXPECT_TRUE(QTest::qWaitFor([&] { return Ran() == expected; }, 5000));
        else
            QTest::qWait(200);
        EXPECT_EQ(Ran(), expected);
        EXPECT_TRUE(offer.asked());
        offer.disable();
    }
}

// Unlike a close by the person, a close caused by appearing clients sets asked() back to false,
// and so the next disappearance opens the window again.
TEST_F(TheUninstallOffer, ClosesAndIsOfferedAgainWhenClientsComeAndGo)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);

    Post(Appeared);
    EXPECT_TRUE(VisibleWindows().empty()) << "a client installed while shown closes it";
    EXPECT_FALSE(offer.asked());

    Post(Disappeared);
    EXPECT_EQ(VisibleWindows().size(), 1u) << "offered again";
    offer.disable();
}

TEST_F(TheUninstallOffer, CreatesTheControllerButNoWindowWhenClientsAppearFirst)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Appeared);
    // Asks for all top-level widgets, not just the visible ones, so a window that was created but
    // kept hidden would fail the test too.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "no window loaded";
    EXPECT_FALSE(offer.asked());
    EXPECT_FALSE(offer.dialog()->isWindowLoaded());
    offer.disable();
}

TEST_F(TheUninstallOffer, RunsTheUninstallCommandAndClosesWhenAccepted)
{
    // An empty path takes the test's tool away, so that UninstallCommand() gives the default
    // command. The script is put back before anything is clicked.
    AutoUninstallerDialog::SetMaintenanceToolForTesting({});
    EXPECT_EQ(UninstallCommand(), ExpectedCommand);
    AutoUninstallerDialog::SetMaintenanceToolForTesting(Tool());

    OrvexTest::NotificationMock notifications;
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);

    QTest::mouseClick(Button(VisibleWindows()[0], "uninstallButton"), Qt::LeftButton);
    EXPECT_TRUE(VisibleWindows().empty()) << "closed at once, without waiting for the application";
    EXPECT_TRUE(offer.asked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return Ran() == "uninstall\n"; }, 5000)) << Ran();

    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty());
    offer.disable();
    // There is no `status` file here, so the script exits with 0. The pause gives a notification
    // sent by mistake the time to arrive before the count is checked.
    QTest::qWait(300);
    EXPECT_EQ(notifications.CountOfNotify(), 0) << "an operation that ran is not reported\n" << notifications.Log();
}

// An application that ends without uninstalling anything is never silent:
// the person is told why, through the notification service.
TEST_F(TheUninstallOffer, TellsThePersonWhenTheApplicationChangedNothing)
{
    struct Case {
        const char* status; // what the application exits with
        const char* body; // the start of what the person reads
    };
    // The script exits with the number in the first column, or kills itself with the signal named
    // there. Some bodies are just the start of the text, which is why they are searched for and
    // not compared whole.
    const Case cases[] = {
        { "2", "Nothing was changed: administrator rights were refused." },
        { "3", "Nothing was changed: the authentication was cancelled." },
        { "4", "Nothing was changed: administrator rights cannot be asked for" },
        { "5", "Nothing was changed: no authentication agent is running in this session" },
        { "1", "The Orvex Maintenance Tool stopped with status 1, so Orvex Core may still be installed." },
        { "SIGKILL", "The Orvex Maintenance Tool was ended by signal 9 (SIGKILL)" },
    };
    OrvexTest::NotificationMock notifications;
    // The mock lives through all the cases and its count keeps growing, so each case waits for one
    // more than were seen before it: the third case has `told` at 2 and waits for 3.
    int told = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        scratch.WriteFile(scratch.Root() / "status", c.status);
        AutoUninstaller offer;
        offer.enable();
        Post(Disappeared);
        ASSERT_EQ(VisibleWindows().size(), 1u);
        QTest::mouseClick(Button(VisibleWindows()[0], "uninstallButton"), Qt::LeftButton);
        EXPECT_TRUE(VisibleWindows().empty());
        // The main loop sees the end; the notification goes out from there.
        ASSERT_TRUE(QTest::qWaitFor([&] { return notifications.CountOfNotify() > told; }, 10000))
            << notifications.Log();
        ++told;
        const std::string log = notifications.Log();
        // Cuts the log down to its latest Notify call, so that the message of an earlier case
        // cannot satisfy the checks below.
        const std::string last = log.substr(log.rfind(" Notify "));
        // The quotes are part of the search: with them, "Orvex Core" must be a whole string and is
        // not found inside the longer summary.
        EXPECT_NE(last.find("\"Orvex Core\""), std::string::npos) << last;
        EXPECT_NE(last.find("\"Orvex Core was not uninstalled\""), std::string::npos) << last;
        EXPECT_NE(last.find(c.body), std::string::npos) << last;
        offer.disable();
    }
    // `ran` is not removed between these cases, so six clicks must leave exactly six lines, one
    // start for each.
    std::string everyStart;
    for (size_t i = 0; i < std::size(cases); ++i)
        everyStart += "uninstall\n";
    EXPECT_EQ(Ran(), everyStart);
}

// A session without a notification server: the person reads it in a window.
TEST_F(TheUninstallOffer, ShowsWhatTheApplicationChangedNothingInAWindowWithoutANotificationServer)
{
    // Status 2 is the refusal of rights. No NotificationMock is created in this test, so the
    // private bus has nobody to take the notification.
    scratch.WriteFile(scratch.Root() / "status", "2");
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);
    QTest::mouseClick(Button(VisibleWindows()[0], "uninstallButton"), Qt::LeftButton);
    QMessageBox* shown = nullptr;
    // Keeps looking until one of the visible windows is a message box; qobject_cast gives null for
    // the others. The lambda leaves the box it found in `shown` for the checks below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* window : VisibleWindows())
                if ((shown = qobject_cast<QMessageBox*>(window)) != nullptr)
                    return true;
            return false;
        },
        10000))
        << "the refusal was told to nobody";
    EXPECT_EQ(shown->text(), "Orvex Core was not uninstalled");
    EXPECT_TRUE(shown->informativeText().startsWith("Nothing was changed: administrator rights were refused."))
        << shown->informativeText().toStdString();
    EXPECT_FALSE(shown->isModal()) << "the agent goes on while the window waits to be read";
    QTest::mouseClick(shown->button(QMessageBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(VisibleWindows().empty());
    offer.disable();
}

// Under the user's service manager the agent is sandboxed, and the
// application starts as a service of that manager instead, outside the
// sandbox; its end is still seen and told.
TEST_F(TheUninstallOffer, RunsTheApplicationThroughTheServiceManagerWhenTheAgentIsItsService)
{
    const auto run = scratch.Root() / "systemd-run";
    const auto noted = scratch.Root() / "systemd-run-arguments";
    scratch.WriteFile(run,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + noted.string()
            + "'\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    // Together with INVOCATION_ID, which systemd sets for the services it starts, this makes the
    // agent take the path through the service manager.
    UninstallLaunch::SetServiceManagerRunForTesting(run.string());
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    ::setenv("DISPLAY", ":7", 1);
    scratch.WriteFile(scratch.Root() / "status", "3");

    OrvexTest::NotificationMock notifications;
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);
    QTest::mouseClick(Button(VisibleWindows()[0], "uninstallButton"), Qt::LeftButton);
    const bool told = QTest::qWaitFor([&] { return notifications.CountOfNotify() > 0; }, 10000);
    ::unsetenv("INVOCATION_ID");
    ::unsetenv("DISPLAY");
    UninstallLaunch::SetServiceManagerRunForTesting("/usr/bin/systemd-run");
    ASSERT_TRUE(told) << notifications.Log();
    EXPECT_NE(notifications.Log().find("Nothing was changed: the authentication was cancelled."), std::string::npos)
        << notifications.Log();
    EXPECT_EQ(Ran(), "uninstall\n");
    // The options before the description are compared as a whole, in their order. The later
    // searches include the line feeds on both sides, so they match complete arguments and not
    // parts of longer ones.
    const std::string arguments = OrvexTest::Sandbox::ReadFile(noted);
    EXPECT_EQ(arguments.substr(0, arguments.find("--description")),
        "--user\n--wait\n--collect\n--quiet\n--service-type=exec\n");
    EXPECT_NE(arguments.find("\n--setenv=DISPLAY=:7\n"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("\n--\n/bin/sh\n-c\n"), std::string::npos) << arguments;
    offer.disable();
}

TEST(TheUninstallLaunch, HasNothingToTellForAnOperationThatRan)
{
    EXPECT_FALSE(UninstallLaunch::MessageForEnd(MaintenanceExitStatus::Ran, 0));
    // Status -1 with signal 0 and a reason means the application never started. The reason appears
    // in brackets in the body.
    const auto failed = UninstallLaunch::MessageForEnd(-1, 0, "No such file or directory");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->body.toStdString(),
        "Nothing was changed: the Orvex Maintenance Tool could not be started (No such file or directory).");
}

// As the agent does it: switched on and off from Run's thread.
TEST_F(TheUninstallOffer, IsClosedAndSilencedWhenDisabled)
{
    // Runs `call` on a second thread while this one goes on handling events, as the agent's main
    // loop would. Joining at once would block the main thread, and a call that needs it to do
    // something could not finish. `done` is atomic because one thread writes it and the other
    // reads it.
    auto fromAnotherThread = [](void (*call)()) {
        std::atomic<bool> done = false;
        std::thread thread([&] {
            call();
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
        thread.join();
    };
    fromAnotherThread(AutoUninstallerEnable);
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);

    fromAnotherThread(AutoUninstallerDisable);
    // Handles what the other thread may have queued for this one before the windows are counted.
    QCoreApplication::processEvents();
    EXPECT_TRUE(VisibleWindows().empty());

    // Post still returns after the offer is disabled, because the test's own observer is
    // registered until TearDown.
    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty()) << "no longer observing";
}

TEST_F(TheUninstallOffer, IgnoresPostsFromOtherUsersThanRoot)
{
    AutoUninstaller offer;
    offer.enable();
    // Posts from this process carry the test's own user id. Trusting a different one makes them
    // the posts of a stranger.
    OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid() + 1);
    // Posted directly and not through Post, which would wait for a delivery that must not happen.
    ASSERT_TRUE(OrvexSystem::PostSystemNotification(Disappeared));
    QTest::qWait(300);
    // Goes back to the value main set for the whole run; without it the later tests would get no
    // posts.
    OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid());
    EXPECT_TRUE(VisibleWindows().empty());
    EXPECT_FALSE(offer.asked());
    offer.disable();
}

TEST_F(TheUninstallOffer, FloatsWhiteAboveTheCentreOfTheScreenAndMovesByItsBackground)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);
    QWidget* window = VisibleWindows()[0];

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(window->pos(), AutoUninstallerPlacement::TopLeft(screen, window->size()));
    // For a window 170 high on the 800 high screen this is 400 - 85 - 100 = 215.
    EXPECT_EQ(window->pos().y(), screen.height() / 2 - window->height() / 2 - 100) << "100 above the centre";
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(window->autoFillBackground());

    const QPoint start = window->pos();
    // Close to the corner, on the window's background and away from its controls.
    const QPointF inside(5, 5);
    QMouseEvent press(
        QEvent::MouseButtonPress, inside, window->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &press);
    // Only the global position moves, by 30 and 20, while the local one stays the same. A move
    // event has no button that caused it, so the held left button is given in the set of pressed
    // buttons.
    QMouseEvent move(QEvent::MouseMove, inside, window->mapToGlobal(inside) + QPointF(30, 20), Qt::NoButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    // The release carries the first position again, so the check below also shows that letting go
    // does not move the window back.
    QMouseEvent release(
        QEvent::MouseButtonRelease, inside, window->mapToGlobal(inside), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window, &release);
    EXPECT_EQ(window->pos(), start + QPoint(30, 20));
    offer.disable();
}

TEST(TheUninstallOfferPlacement, CentresHorizontallyAndRaises100PointsAboveTheMiddle)
{
    struct Case {
        QRectF screen, window;
        QPointF origin;
    };
    // Origins are bottom-left corners with y counting upwards, so raising adds 100. First case: x
    // is (1440 - 480) / 2 = 480 and y is (900 - 160) / 2 + 100 = 470. The second adds the screen's
    // own left edge: 1440 + (1920 - 480) / 2 = 2160. The third is larger than the screen and goes
    // negative: (900 - 1200) / 2 + 100 = -50.
    const Case cases[] = {
        { { 0, 0, 1440, 900 }, { 0, 0, 480, 160 }, { 480, 470 } },
        { { 1440, 0, 1920, 1080 }, { 0, 0, 480, 160 }, { 2160, 560 } },
        { { 0, 0, 1440, 900 }, { 0, 0, 2000, 1200 }, { -280, -50 } }, // not clamped to the screen
        { { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, { 0, 100 } }, // no window, no screen
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutoUninstallerPlacement::WindowOrigin(c.screen, c.window), c.origin)
            << "screen " << c.screen.width() << "x" << c.screen.height() << ", window " << c.window.width() << "x"
            << c.window.height();

    // Converted once into Qt's downward coordinates: the top edge lies 100
    // above where a vertically centred window's would.
    EXPECT_EQ(AutoUninstallerPlacement::TopLeft({ 0, 0, 1440, 900 }, { 480, 160 }), QPoint(480, 270));
    // Upwards the origin is (800 - 170) / 2 + 100 = 415; counted downwards, the top edge is at 800
    // - 415 - 170 = 215.
    EXPECT_EQ(AutoUninstallerPlacement::TopLeft({ 0, 0, 800, 800 }, { 480, 170 }), QPoint(160, 215));
    const QRectF r(10, 20, 30, 40);
    // Flipping twice within the same height must give the rectangle back unchanged.
    EXPECT_EQ(AutoUninstallerPlacement::FlipVertically(AutoUninstallerPlacement::FlipVertically(r, 900), 900), r);
}

} // namespace

// The platform and the runtime directory are put into the environment before QApplication is
// created, since Qt reads them from there.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer. Afterwards `runtime` holds the real path.
    std::string runtime = (std::filesystem::temp_directory_path() / "orvex-runtime-XXXXXX").string();
    if (::mkdtemp(runtime.data()) == nullptr)
        return 1;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    // Declared outside the block so that it outlives the bus and the application, which must both
    // be gone before the runtime directory is removed.
    int status = 0;
    {
        // Created before the application and therefore destroyed after it, so the bus is there for
        // as long as Qt runs.
        OrvexTest::PrivateBus bus;
        QApplication application(argc, argv);
        // The tests close the last window again and again, which would otherwise ask the
        // application to quit in the middle of the run.
        QApplication::setQuitOnLastWindowClosed(false);
        // The posts come from the user running the tests, so that user has to be the trusted
        // sender for them to be delivered.
        OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid());
        status = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(runtime);
    return status;
}
