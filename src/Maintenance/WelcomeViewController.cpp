#include "WelcomeViewController.h"

#include "AppDelegate.h"
#include "MaintenanceApplication.h"

#include "OrvexSystem/Authority.h"

#include <QLabel>
#include <QLayout>
#include <QWidget>

namespace {

// A message shown in a window that was sized without it: the window grows to
// the height its layout needs at its width, so no line is cut.
void GrowToFit(QWidget* window)
{
    if (window == nullptr || window->layout() == nullptr)
        return;
    window->layout()->activate();
    const int needed
        = window->hasHeightForWidth() ? window->heightForWidth(window->width()) : window->sizeHint().height();
    if (window->height() < needed)
        window->resize(window->width(), needed);
}

} // namespace

QString WelcomeViewController::PrivilegeFailureText(std::int32_t failure)
{
    using namespace OrvexSystem;
    switch (failure) {
    case AuthorizationStatus::Denied:
        return tr("Administrator rights were refused, so nothing was changed. Ask an administrator of this "
                  "computer to repair or uninstall Orvex Core.");
    case AuthorizationStatus::Canceled:
        return tr("The authentication was cancelled, so nothing was changed. Choose Repair or Uninstall to "
                  "try again.");
    case AuthorizationStatus::NoAuthenticationAgent:
        return tr("Administrator rights cannot be asked for: no authentication agent is running in this "
                  "session to ask for the password, so nothing was changed. Start one (most desktops do so by "
                  "themselves), then choose Repair or Uninstall again.");
    default:
        return tr("Administrator rights cannot be asked for: the authorization service did not answer, so "
                  "nothing was changed.");
    }
}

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
    if (status != nullptr)
        status->hide();
    if (!delegate->acquirePrivileges()) {
        // The stdout line alone is lost on a desktop user: the window says it too.
        if (status != nullptr) {
            status->setText(PrivilegeFailureText(delegate->privilegeFailure()));
            status->show();
            GrowToFit(status->window());
        }
        return;
    }
    if (view() != nullptr)
        view()->window()->close();
    delegate->launchScriptOperation(script, title);
}
