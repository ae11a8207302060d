/*
 * Runs a maintenance script with administrator rights when started with a keyword, and shows the
 * welcome window otherwise. A keyword start acquires the rights first, then hands script, title
 * and rights to the operation window's controller; refused rights become the exit status and end
 * the application. The authorization stays in authorization_ for further operations until it is
 * released, and busy_ makes applicationShouldTerminate() answer Cancel while an operation runs.
 */
#include "AppDelegate.h"

#include "MaintenanceApplication.h"
#include "MaintenanceExitStatus.h"
#include "Paths.h"
#include "ScriptOperationWindowController.h"
#include "Storyboard.h"

#include <QCoreApplication>
#include <QSet>

#include <cstdio>

namespace MaintenanceOperation {

QString RepairTitle()
{
    // Looked up at each call, so the translator must be installed by then; without a match the
    // English text is returned.
    return QCoreApplication::translate("Maintenance", "Repairing Orvex Core...", "Script operation title");
}

QString UninstallTitle()
{
    return QCoreApplication::translate("Maintenance", "Uninstalling Orvex Core...", "Script operation title");
}

QString RepairScript() { return QString::fromUtf8(Paths::RepairScript); }
QString UninstallScript() { return QString::fromUtf8(Paths::UninstallScript); }

} // namespace MaintenanceOperation

namespace {

void WriteLine(const char* text, std::int32_t status)
{
    std::printf("%s%d\n", text, static_cast<int>(status));
    std::fflush(stdout);
}

// A status without a case of its own becomes RightsUnavailable, so a refusal never ends with 0,
// which would read as Ran.
int ExitStatusForRefusal(std::int32_t failure)
{
    switch (failure) {
    case OrvexSystem::AuthorizationStatus::Denied:
        return MaintenanceExitStatus::RightsRefused;
    case OrvexSystem::AuthorizationStatus::Canceled:
        return MaintenanceExitStatus::RightsCancelled;
    case OrvexSystem::AuthorizationStatus::NoAuthenticationAgent:
        return MaintenanceExitStatus::NoAuthenticationAgent;
    default:
        return MaintenanceExitStatus::RightsUnavailable;
    }
}

} // namespace

AppDelegate::AppDelegate(OrvexSystem::Authority& authority, QObject* parent)
    : QObject(parent)
    , authority_(authority)
{
}

AppDelegate::~AppDelegate()
{
    // Normally released when the application terminates; a run that ends any
    // other way gives the rights up here.
    releasePrivileges();
    delete welcomeWindowController_;
    delete scriptOperationWindowController_;
}

void AppDelegate::setWelcomeWindowController(WindowController* controller)
{
    // Setting the same controller again must stop here, or the delete below would destroy the
    // object about to be stored.
    if (controller == welcomeWindowController_)
        return;
    delete welcomeWindowController_;
    welcomeWindowController_ = controller;
}

void AppDelegate::setScriptOperationWindowController(ScriptOperationWindowController* controller)
{
    if (controller == scriptOperationWindowController_)
        return;
    delete scriptOperationWindowController_;
    scriptOperationWindowController_ = controller;
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments)
{
    // Coming to the front happens as the first window shows (showWindow raises
    // and activates it).
    const QSet<QString> keywords(arguments.begin(), arguments.end());
    // A keyword counts at any position but must match a whole argument, case included; with both
    // given, repair wins.
    if (keywords.contains(QStringLiteral("repair"))) {
        repair();
    } else if (keywords.contains(QStringLiteral("uninstall"))) {
        uninstall();
    } else {
        QObject* loaded = loadController(QStringLiteral("Main"), QStringLiteral("Welcome"));
        auto* controller = qobject_cast<WindowController*>(loaded);
        if (controller == nullptr)
            delete loaded;
        setWelcomeWindowController(controller);
        if (controller != nullptr)
            controller->showWindow(this);
    }
}

void AppDelegate::applicationWillTerminate() { releasePrivileges(); }

void AppDelegate::repair()
{
    if (!acquirePrivileges()) {
        // Set before terminate(), so the status is in place when the application ends; a cancelled
        // authentication gives 3.
        exitStatus_ = ExitStatusForRefusal(privilegeFailure_);
        if (auto* application = MaintenanceApplication::shared())
            application->terminate(this);
        return;
    }
    launchScriptOperation(MaintenanceOperation::RepairScript(), MaintenanceOperation::RepairTitle());
}

void AppDelegate::uninstall()
{
    if (!acquirePrivileges()) {
        exitStatus_ = ExitStatusForRefusal(privilegeFailure_);
        if (auto* application = MaintenanceApplication::shared())
            application->terminate(this);
        return;
    }
    launchScriptOperation(MaintenanceOperation::UninstallScript(), MaintenanceOperation::UninstallTitle());
}

void AppDelegate::launchScriptOperation(const QString& script, const QString& title)
{
    if (authorization_ == nullptr) {
        std::printf("Not authorized\n");
        std::fflush(stdout);
        return;
    }
    // A controller left from an earlier operation is used again, so the scene is loaded only when
    // there is none.
    if (scriptOperationWindowController_ == nullptr) {
        QObject* loaded = loadController(QStringLiteral("Main"), QStringLiteral("ScriptOperation"));
        auto* controller = qobject_cast<ScriptOperationWindowController*>(loaded);
        if (controller == nullptr)
            delete loaded;
        setScriptOperationWindowController(controller);
    }
    // Set before launch(), so that a completion reported from inside launch() still leaves busy_
    // false.
    busy_ = true;
    if (scriptOperationWindowController_ == nullptr)
        return; // the storyboard always has the scene; without it nothing can run
    // The callback clears busy_ whatever result it is given. It uses this delegate, so it must not
    // be called once the delegate is gone.
    scriptOperationWindowController_->launch(
        title, script, authority_, authorization_, [this](bool) { busy_ = false; });
}

bool AppDelegate::acquirePrivileges()
{
    if (authorization_ != nullptr)
        return true;
    OrvexSystem::AuthorizationRef created = nullptr;
    std::int32_t status = authority_.Create(&created);
    if (status != OrvexSystem::AuthorizationStatus::Success) {
        WriteLine("AuthorizationCreate() failed: ", status);
        privilegeFailure_ = status;
        return false;
    }
    // Stored before the rights are asked for, so that releasePrivileges() can free it if they are
    // refused.
    authorization_ = created;
    status = authority_.CopyRights(authorization_);
    if (status == OrvexSystem::AuthorizationStatus::Success)
        return true;
    WriteLine("AuthorizationCopyRights() failed: ", status);
    privilegeFailure_ = status;
    // Back to null, or the check at the top would report the rights as held on the next call.
    releasePrivileges();
    return false;
}

void AppDelegate::releasePrivileges()
{
    // Makes a second call harmless: termination and the destructor both come here.
    if (authorization_ == nullptr)
        return;
    std::int32_t status = authority_.Free(authorization_);
    if (status != OrvexSystem::AuthorizationStatus::Success)
        WriteLine("AuthorizationFree() failed: ", status);
    // Cleared even when Free() failed, so the same reference is not freed twice.
    authorization_ = nullptr;
}

QObject* AppDelegate::loadController(const QString& storyboard, const QString& identifier)
{
    return Storyboard::InstantiateController(storyboard, identifier, this);
}
