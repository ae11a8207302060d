// Renders the maintenance application's welcome window and its operation
// window while a script runs, into <folder>/maintenance-welcome.png and
// <folder>/maintenance-operation.png. The rights are granted by a stand-in and
// the "script" only sleeps: nothing runs as root.
#include "AppDelegate.h"
#include "MaintenanceApplication.h"
#include "ScriptOperationWindowController.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

// Says yes to every request without asking anyone. A reference carries no data; Create allocates
// it and the caller gives it back through Free.
class GrantingAuthority final : public OrvexSystem::Authority {
    struct Reference final : OrvexSystem::AuthorizationReference { };

public:
    std::int32_t Create(OrvexSystem::AuthorizationRef* reference) override
    {
        *reference = new Reference;
        return 0;
    }
    std::int32_t CopyRights(OrvexSystem::AuthorizationRef) override { return 0; }
    std::int32_t Free(OrvexSystem::AuthorizationRef reference) override
    {
        delete reference;
        return 0;
    }
    std::int32_t ExecuteWithPrivileges(
        OrvexSystem::AuthorizationRef, const std::string&, const std::vector<std::string>&, pid_t* child) override
    {
        // The requested tool and arguments are ignored and a two-second sleep runs in their place.
        // That outlasts the 800 ms between the click and the second picture, so the operation
        // window is caught while its script is still running. The caller gets the child's pid.
        pid_t pid = ::fork();
        if (pid < 0)
            return OrvexSystem::AuthorizationStatus::Failed;
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        *child = pid;
        return 0;
    }
};

// Returns false for a missing window as well as for a failed save, so the callers needn't check
// the pointer.
bool Save(QWidget* window, const QString& path)
{
    if (window == nullptr || !window->grab().save(path)) {
        std::fprintf(stderr, "cannot render %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    GrantingAuthority authority;
    AppDelegate delegate(authority);
    MaintenanceApplication maintenance(delegate);
    bool saved = true;

    // The timer is set before run() and fires once the event loop turns. The second timer starts
    // inside the first, so its 800 ms count from the click. Both capture locals of main by
    // reference, which live until run() has returned.
    QTimer::singleShot(800, [&] {
        QWidget* welcome = delegate.welcomeWindowController()->window();
        // Save stands to the left of && so that it runs even when an earlier picture failed.
        saved = Save(welcome, folder.filePath("maintenance-welcome.png")) && saved;
        welcome->findChild<QPushButton*>("repairButton")->click();
        QTimer::singleShot(800, [&] {
            saved = Save(delegate.scriptOperationWindowController()->window(),
                        folder.filePath("maintenance-operation.png"))
                && saved;
        });
    });
    // Just the program's name is handed on, so the folder doesn't reach the application as an
    // argument.
    maintenance.run({ QString::fromLocal8Bit(argv[0]) });
    return saved ? 0 : 1;
}
