// Orvex Maintenance Tool: repairs or uninstalls Kelvo Core by running the
// bundle's repair or uninstall script as root; "repair" or "uninstall" on the
// command line picks the operation, otherwise the welcome window offers both.
#include "AppDelegate.h"
#include "MaintenanceApplication.h"

#include "OrvexSystem/PolkitAuthority.h"

#include "Translations.h"

#include <QApplication>

#include <syslog.h>

int main(int argc, char* argv[])
{
    // Every argument as given, before the toolkit takes its own options out.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    openlog("Orvex Maintenance Tool", LOG_PID, LOG_USER);
    QApplication application(argc, argv);
    Translations::Install(QStringLiteral("OrvexMaintenanceTool"));

    // What runs as root is fixed here, at build time.
    OrvexSystem::PolkitAuthority authority({ ORVEX_MAINTENANCE_ACTION_ID, ORVEX_MAINTENANCE_HELPER_PATH });
    AppDelegate delegate(authority);
    MaintenanceApplication maintenance(delegate);
    const int status = maintenance.run(arguments);
    closelog();
    return status;
}
