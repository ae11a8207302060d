// The uninstall offer on Qt's offscreen platform (an 800×800 screen), fed by
// real posts on a private system bus.
#include "AutoUninstaller.h"

#include "PrivateBus.h"

#include "OrvexSystem/Qt/SystemNotificationCenter.h"
#include "OrvexSystem/SystemNotification.h"

#include <QApplication>
#include <QGuiApplication>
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
constexpr const char* ExpectedCommand
    = "/bin/sh -c \"/Library/Frameworks/OrvexKelvoCore.framework/Support/Orvex\\ Maintenance\\ Tool.app/Contents/"
      "MacOS/Orvex\\ Maintenance\\ Tool uninstall\" &";

std::map<std::string, int> delivered; // posts the test's own observer has seen, by name
int witness; // the test's observer

void CountDelivery(OrvexSystem::SystemNotificationCenter*, void*, const std::string& name) { ++delivered[name]; }

std::vector<QWidget*> VisibleWindows()
{
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            windows.push_back(widget);
    return windows;
}

class TheUninstallOffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto* center = OrvexSystem::SystemNotificationCenter::Get();
        ASSERT_TRUE(center->AddObserver(&witness, CountDelivery, Appeared));
        ASSERT_TRUE(center->AddObserver(&witness, CountDelivery, Disappeared));
        AutoUninstallerDialog::SetCommandRunnerForTesting([this](const char* command) {
            commands.emplace_back(command);
            return 0;
        });
    }

    void TearDown() override
    {
        auto* center = OrvexSystem::SystemNotificationCenter::Get();
        center->RemoveObserver(&witness, Appeared);
        center->RemoveObserver(&witness, Disappeared);
        delivered.clear();
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->close();
    }

    // Posts `name` as the daemon does and returns once every observer of it
    // in this process has had it.
    static void Post(const char* name)
    {
        const int before = delivered[name];
        ASSERT_TRUE(OrvexSystem::PostSystemNotification(name));
        ASSERT_TRUE(QTest::qWaitFor([&] { return delivered[name] > before; }, 5000)) << name;
        QCoreApplication::processEvents();
    }

    static QPushButton* Button(QWidget* window, const char* name)
    {
        auto* button = window->findChild<QPushButton*>(name);
        EXPECT_NE(button, nullptr) << name;
        return button;
    }

    std::vector<std::string> commands;
};

TEST_F(TheUninstallOffer, ShowsTheDialogOnceAndNotAgainAfterItWasClosed)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);
    EXPECT_TRUE(offer.asked());
    QWidget* window = VisibleWindows()[0];

    Post(Disappeared);
    EXPECT_EQ(VisibleWindows().size(), 1u) << "shown once";

    QTest::mouseClick(Button(window, "closeButton"), Qt::LeftButton);
    EXPECT_TRUE(VisibleWindows().empty());
    Post(Disappeared);
    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty()) << "the daemon's repeats do not bring it back";
    EXPECT_TRUE(offer.asked());
    EXPECT_TRUE(commands.empty());
    offer.disable();
}

TEST_F(TheUninstallOffer, EscapeKeepsItAndReturnPressesTheDefaultButton)
{
    struct Case {
        Qt::Key key;
        size_t commands;
    };
    const Case cases[] = { { Qt::Key_Escape, 0 }, { Qt::Key_Return, 1 }, { Qt::Key_Enter, 1 } };
    for (const auto& [key, expectedCommands] : cases) {
        SCOPED_TRACE(key);
        commands.clear();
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
        ASSERT_EQ(commands.size(), expectedCommands);
        if (expectedCommands > 0) {
            EXPECT_EQ(commands[0], ExpectedCommand);
        }
        EXPECT_TRUE(offer.asked());
        offer.disable();
    }
}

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
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "no window loaded";
    EXPECT_FALSE(offer.asked());
    EXPECT_FALSE(offer.dialog()->isWindowLoaded());
    offer.disable();
}

TEST_F(TheUninstallOffer, RunsTheUninstallCommandAndClosesWhenAccepted)
{
    AutoUninstaller offer;
    offer.enable();
    Post(Disappeared);
    ASSERT_EQ(VisibleWindows().size(), 1u);

    QTest::mouseClick(Button(VisibleWindows()[0], "uninstallButton"), Qt::LeftButton);
    EXPECT_EQ(commands, std::vector<std::string> { ExpectedCommand });
    EXPECT_EQ(UninstallCommand(), ExpectedCommand);
    EXPECT_TRUE(VisibleWindows().empty());
    EXPECT_TRUE(offer.asked());

    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty());
    offer.disable();
}

// As the agent does it: switched on and off from Run's thread.
TEST_F(TheUninstallOffer, IsClosedAndSilencedWhenDisabled)
{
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
    QCoreApplication::processEvents();
    EXPECT_TRUE(VisibleWindows().empty());

    Post(Disappeared);
    EXPECT_TRUE(VisibleWindows().empty()) << "no longer observing";
}

TEST_F(TheUninstallOffer, IgnoresPostsFromOtherUsersThanRoot)
{
    AutoUninstaller offer;
    offer.enable();
    OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid() + 1);
    ASSERT_TRUE(OrvexSystem::PostSystemNotification(Disappeared));
    QTest::qWait(300);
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
    EXPECT_EQ(window->pos().y(), screen.height() / 2 - window->height() / 2 - 100) << "100 above the centre";
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_TRUE(window->autoFillBackground());

    const QPoint start = window->pos();
    const QPointF inside(5, 5);
    QMouseEvent press(
        QEvent::MouseButtonPress, inside, window->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &press);
    QMouseEvent move(QEvent::MouseMove, inside, window->mapToGlobal(inside) + QPointF(30, 20), Qt::NoButton,
        Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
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
    EXPECT_EQ(AutoUninstallerPlacement::TopLeft({ 0, 0, 800, 800 }, { 480, 170 }), QPoint(160, 215));
    const QRectF r(10, 20, 30, 40);
    EXPECT_EQ(AutoUninstallerPlacement::FlipVertically(AutoUninstallerPlacement::FlipVertically(r, 900), 900), r);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string runtime = (std::filesystem::temp_directory_path() / "orvex-runtime-XXXXXX").string();
    if (::mkdtemp(runtime.data()) == nullptr)
        return 1;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    int status = 0;
    {
        OrvexTest::PrivateBus bus;
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid());
        status = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(runtime);
    return status;
}
