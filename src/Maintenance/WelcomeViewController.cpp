#include "WelcomeViewController.h"

#include "AppDelegate.h"
#include "MaintenanceApplication.h"

#include <QWidget>

void WelcomeViewController::repair(QObject*)
{
    run(MaintenanceOperation::RepairScript(), MaintenanceOperation::RepairTitle());
}

void WelcomeViewController::uninstall(QObject*)
{
    run(MaintenanceOperation::UninstallScript(), MaintenanceOperation::UninstallTitle());
}

void WelcomeViewController::run(const QString& script, const QString& title)
{
    auto* application = MaintenanceApplication::shared();
    if (application == nullptr)
        return;
    AppDelegate* delegate = application->delegate();
    if (!delegate->acquirePrivileges())
        return;
    if (view() != nullptr)
        view()->window()->close();
    delegate->launchScriptOperation(script, title);
}
