// The maintenance application's texts in the session's language (LANG), from
// the translations it carries; run in German, French and English.
#include "AppDelegate.h"
#include "Storyboard.h"
#include "Translations.h"
#include "WelcomeViewController.h"
#include "WindowController.h"

#include "TranslatedTexts.h"

#include "OrvexSystem/Authority.h"

#include <gtest/gtest.h>

#include <memory>

using OrvexTest::Language;

namespace {

const std::int32_t Failures[] = { OrvexSystem::AuthorizationStatus::Denied, OrvexSystem::AuthorizationStatus::Canceled,
    OrvexSystem::AuthorizationStatus::NoAuthenticationAgent, OrvexSystem::AuthorizationStatus::Failed };

// Everything the application shows: its windows' texts, the titles, what the
// welcome window says when the rights were not granted.
QStringList EveryText()
{
    QStringList texts;
    for (const char* scene : { "Welcome", "ScriptOperation" }) {
        std::unique_ptr<QObject> loaded(Storyboard::InstantiateController("Main", scene));
        auto* controller = qobject_cast<WindowController*>(loaded.get());
        EXPECT_NE(controller, nullptr) << scene;
        if (controller != nullptr)
            texts << OrvexTest::TextsOf(*controller->window());
    }
    texts << MaintenanceOperation::RepairTitle() << MaintenanceOperation::UninstallTitle();
    for (std::int32_t failure : Failures)
        texts << WelcomeViewController::PrivilegeFailureText(failure);
    return texts;
}

class MaintenanceTranslations : public ::testing::Test {
protected:
    static void SetUpTestSuite() { installed = Translations::Install(QStringLiteral("OrvexMaintenanceTool")); }
    static inline bool installed = false;
};

TEST_F(MaintenanceTranslations, AreEmbeddedAndChosenByTheSessionsLanguage)
{
    EXPECT_EQ(installed, OrvexTest::SessionLanguage() != Language::English) << QLocale().name().toStdString();
    const OrvexTest::Translated rows[] = {
        { MaintenanceOperation::RepairTitle(), "Repairing Orvex Core...", "Orvex Core wird repariert...",
            "Réparation d’Orvex Core..." },
        { MaintenanceOperation::UninstallTitle(), "Uninstalling Orvex Core...", "Orvex Core wird deinstalliert...",
            "Désinstallation d’Orvex Core..." },
        { WelcomeViewController::PrivilegeFailureText(OrvexSystem::AuthorizationStatus::Denied),
            "Administrator rights were refused, so nothing was changed. Ask an administrator of this computer to "
            "repair or uninstall Orvex Core.",
            "Die Administratorrechte wurden verweigert, daher wurde nichts geändert. Bitten Sie einen Administrator "
            "dieses Computers, Orvex Core zu reparieren oder zu deinstallieren.",
            "Les droits d’administrateur ont été refusés\u00a0; rien n’a donc été modifié. Demandez à un "
            "administrateur de "
            "cet ordinateur de réparer ou de désinstaller Orvex Core." },
    };
    for (const auto& row : rows)
        OrvexTest::ExpectInTheSessionsLanguage(row);
}

TEST_F(MaintenanceTranslations, LeaveNothingInEnglishButTheApplicationsName)
{
    if (OrvexTest::SessionLanguage() == Language::English)
        GTEST_SKIP() << "the texts are the English ones";
    const QStringList shown = EveryText();
    const QStringList english = OrvexTest::InEnglish(EveryText);
    OrvexTest::ExpectEachTranslated(shown, english, QLatin1String("Orvex Maintenance Tool"));
}

TEST_F(MaintenanceTranslations, FitTheirWindows)
{
    for (const char* scene : { "Welcome", "ScriptOperation" }) {
        SCOPED_TRACE(scene);
        std::unique_ptr<QObject> loaded(Storyboard::InstantiateController("Main", scene));
        auto* controller = qobject_cast<WindowController*>(loaded.get());
        ASSERT_NE(controller, nullptr);
        QWidget* window = controller->window();
        if (auto* label = window->findChild<QLabel*>("operationLabel"))
            label->setText(MaintenanceOperation::UninstallTitle());
        window->show();
        QCoreApplication::processEvents();
        OrvexTest::ExpectEveryTextFits(*window);
        window->close();
    }
}

} // namespace
