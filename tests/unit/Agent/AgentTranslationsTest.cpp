// The agent's texts in the session's language (LANG), from the translations
// it carries: the uninstall offer's window and what it tells the person after
// it; run in German, French and English.
#include "AutoUninstallerWindow.h"
#include "MaintenanceExitStatus.h"
#include "Translations.h"
#include "UninstallLaunch.h"

#include "TranslatedTexts.h"

#include <gtest/gtest.h>

#include <csignal>

using OrvexTest::Language;

namespace {

// Builds a new window on each call and lists its texts first, then the messages, in a fixed order.
// Two calls made under different translators can thus be compared index by index.
QStringList EveryText()
{
    AutoUninstallerWindow window;
    QStringList texts = OrvexTest::TextsOf(window);
    // Each pair is an exit status and a signal. A signal of 0 goes with an ordinary exit, and the
    // last pair has status -1 because a killed process has no exit status.
    const std::pair<int, int> ends[] = { { MaintenanceExitStatus::RightsRefused, 0 },
        { MaintenanceExitStatus::RightsCancelled, 0 }, { MaintenanceExitStatus::NoAuthenticationAgent, 0 },
        { MaintenanceExitStatus::RightsUnavailable, 0 }, { 1, 0 }, { -1, SIGKILL } };
    for (auto [status, signal] : ends) {
        auto message = UninstallLaunch::MessageForEnd(status, signal);
        // ASSERT needs a function returning void, so a missing message is recorded here and its
        // texts are left out.
        EXPECT_TRUE(message) << status;
        if (message)
            texts << message->summary << message->body;
    }
    auto notStarted = UninstallLaunch::MessageForEnd(-1, 0, QStringLiteral("No such file or directory"));
    texts << notStarted->body;
    return texts;
}

class AgentTranslations : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. It is static, so the result has to live in a
    // static member for the tests to read.
    static void SetUpTestSuite() { installed = Translations::Install(QStringLiteral("orvexkelvoagent")); }
    static inline bool installed = false;
};

TEST_F(AgentTranslations, AreEmbeddedAndChosenByTheSessionsLanguage)
{
    // In an English session Install is expected to return false, since the texts are English
    // without a translation.
    EXPECT_EQ(installed, OrvexTest::SessionLanguage() != Language::English) << QLocale().name().toStdString();
    AutoUninstallerWindow window;
    auto refused = UninstallLaunch::MessageForEnd(MaintenanceExitStatus::RightsRefused, 0);
    ASSERT_TRUE(refused);
    const OrvexTest::Translated rows[] = {
        { window.findChild<QLabel*>("titleLabel")->text(), "Orvex Kelvo Core is no longer needed",
            "Orvex Kelvo Core wird nicht mehr benötigt", "Orvex Kelvo Core n’est plus nécessaire" },
        { window.findChild<QAbstractButton*>("closeButton")->text(), "Keep It", "Behalten", "Conserver" },
        { window.findChild<QAbstractButton*>("uninstallButton")->text(), "Uninstall…", "Deinstallieren …",
            "Désinstaller…" },
        { refused->summary, "Orvex Core was not uninstalled", "Orvex Core wurde nicht deinstalliert",
            "Orvex Core n’a pas été désinstallé" },
        { UninstallLaunch::MessageForEnd(-1, SIGTERM)->body,
            "The Orvex Maintenance Tool was ended by signal 15 (SIGTERM), so Orvex Core may still be installed.",
            "Das Orvex Maintenance Tool wurde durch das Signal 15 (SIGTERM) beendet, daher ist Orvex Core "
            "möglicherweise noch installiert.",
            "L’outil Orvex Maintenance Tool a été arrêté par le signal 15 (SIGTERM)\u00a0; Orvex Core est donc "
            "peut-être "
            "encore installé." },
    };
    for (const auto& row : rows)
        OrvexTest::ExpectInTheSessionsLanguage(row);
}

TEST_F(AgentTranslations, LeaveNothingInEnglishButTheProductsName)
{
    // In English both lists would be equal, and each EXPECT_NE on them would fail.
    if (OrvexTest::SessionLanguage() == Language::English)
        GTEST_SKIP() << "the texts are the English ones";
    // Taken while the translators are still installed; InEnglish then calls EveryText again
    // without them.
    const QStringList shown = EveryText();
    const QStringList english = OrvexTest::InEnglish(EveryText);
    OrvexTest::ExpectEachTranslated(shown, english, QLatin1String("Orvex Kelvo Core"));
}

TEST_F(AgentTranslations, FitTheOffersWindow)
{
    AutoUninstallerWindow window;
    window.show();
    // Handles the events that showing the window queued before sizes are read. The window must be
    // shown, as hidden labels are skipped by the check.
    QCoreApplication::processEvents();
    OrvexTest::ExpectEveryTextFits(window);
}

} // namespace
