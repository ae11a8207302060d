// The uninstall offer accepted, the real maintenance application refused:
// polkit (python3-dbusmock's polkitd) denies the right, the authentication
// is dismissed, or polkit fails. The application prints its line and exits
// with a status that says why; the agent, which started it, tells the person
// through the notification service (python3-dbusmock's notification_daemon).
// Everything runs on the polkit mock's private bus, system and session alike.
#include "AutoUninstaller.h"

#include "NotificationMock.h"
#include "PolkitMock.h"

#include "OrvexSystem/Qt/SystemNotificationCenter.h"
#include "OrvexSystem/SystemNotification.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::string Tool = ORVEX_BIN_DIR "/Orvex Maintenance Tool";

QWidget* ShownOffer()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            return widget;
    return nullptr;
}

TEST(TheUninstallOfferAccepted, TellsThePersonWhenTheMaintenanceApplicationIsRefused)
{
    struct Case {
        const char* name;
        const char* checkAuthorization; // the mock's answer, Python
        const char* line; // what the application prints
        const char* body; // what the person reads
    };
    const Case cases[] = {
        { "polkit denies", "ret = (False, False, {})", "AuthorizationCopyRights() failed: -1",
            "Nothing was changed: administrator rights were refused." },
        { "authentication dismissed", "ret = (False, False, {'polkit.dismissed': 'true'})",
            "AuthorizationCopyRights() failed: -2", "Nothing was changed: the authentication was cancelled." },
        { "polkit fails",
            "raise dbus.exceptions.DBusException('broken', name='org.freedesktop.PolicyKit1.Error.Failed')",
            "AuthorizationCopyRights() failed: -3", "Nothing was changed: administrator rights cannot be asked for" },
    };
    // Before anything of this process uses a bus: the mock's bus is the one.
    PolkitMock polkit;
    OrvexTest::NotificationMock notifications;
    AutoUninstallerDialog::SetMaintenanceToolForTesting(Tool);
    int told = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        polkit.AddMethod("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", c.checkAuthorization);
        testing::internal::CaptureStdout();
        AutoUninstaller offer;
        offer.enable();
        ASSERT_TRUE(OrvexSystem::PostSystemNotification("OrvexKelvoCoreClientsDisappeared"));
        ASSERT_TRUE(QTest::qWaitFor([] { return ShownOffer() != nullptr; }, 5000));
        QTest::mouseClick(ShownOffer()->findChild<QPushButton*>("uninstallButton"), Qt::LeftButton);
        EXPECT_EQ(ShownOffer(), nullptr);
        const bool notified = QTest::qWaitFor([&] { return notifications.CountOfNotify() > told; }, 20000);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(notified) << "the refusal was silent\n" << notifications.Log();
        ++told;
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        const std::string log = notifications.Log();
        const std::string last = log.substr(log.rfind(" Notify "));
        EXPECT_NE(last.find("\"Orvex Core was not uninstalled\""), std::string::npos) << last;
        EXPECT_NE(last.find(c.body), std::string::npos) << last;
        offer.disable();
    }
    AutoUninstallerDialog::SetMaintenanceToolForTesting({});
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
        // Each test brings its bus (PolkitMock's).
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        OrvexSystem::SystemNotificationCenter::SetTrustedSenderForTesting(::getuid());
        status = RUN_ALL_TESTS();
    }
    std::filesystem::remove_all(runtime);
    return status;
}
