// The application's delegate: start-up by keyword or welcome window, the
// administrator rights of the run, the one operation window, and when the
// application may quit.
#pragma once

#include "OrvexSystem/Authority.h"

#include <QObject>
#include <QString>
#include <QStringList>

class WindowController;
class ScriptOperationWindowController;

namespace MaintenanceOperation {
// The operations' window titles, through the translations.
QString RepairTitle();
QString UninstallTitle();
// The scripts they run as root.
QString RepairScript();
QString UninstallScript();
} // namespace MaintenanceOperation

class AppDelegate : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { Cancel, Now };

    explicit AppDelegate(OrvexSystem::Authority& authority, QObject* parent = nullptr);
    ~AppDelegate() override;

    bool busy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }
    OrvexSystem::AuthorizationRef authorization() const { return authorization_; }
    void setAuthorization(OrvexSystem::AuthorizationRef authorization) { authorization_ = authorization; }
    WindowController* welcomeWindowController() const { return welcomeWindowController_; }
    // Takes ownership; an earlier controller is released.
    void setWelcomeWindowController(WindowController* controller);
    ScriptOperationWindowController* scriptOperationWindowController() const
    {
        return scriptOperationWindowController_;
    }
    void setScriptOperationWindowController(ScriptOperationWindowController* controller);

    // `arguments`: every process argument, the executable's path included.
    void applicationDidFinishLaunching(const QStringList& arguments);
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    TerminateReply applicationShouldTerminate() const { return busy_ ? TerminateReply::Cancel : TerminateReply::Now; }

    // Keyword start: the rights, then the operation; refused rights end the
    // run with a non-zero exitStatus().
    void repair();
    void uninstall();

    void launchScriptOperation(const QString& script, const QString& title);

    // True when the administrator right is held on return; asks the user only
    // the first time in a run.
    bool acquirePrivileges();
    void releasePrivileges();
    // Why the last acquirePrivileges() returned false (an AuthorizationStatus),
    // for a window to tell the user.
    std::int32_t privilegeFailure() const { return privilegeFailure_; }
    // The application's exit status (MaintenanceExitStatus): not 0 only after
    // a keyword start whose rights were not granted, so that whoever started
    // it learns that nothing ran, and why.
    int exitStatus() const { return exitStatus_; }

private:
    QObject* loadController(const QString& storyboard, const QString& identifier);

    OrvexSystem::Authority& authority_;
    bool busy_ = false;
    OrvexSystem::AuthorizationRef authorization_ = nullptr;
    std::int32_t privilegeFailure_ = OrvexSystem::AuthorizationStatus::Success;
    int exitStatus_ = 0;
    WindowController* welcomeWindowController_ = nullptr;
    ScriptOperationWindowController* scriptOperationWindowController_ = nullptr;
};
