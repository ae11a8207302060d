// orvex-maintenance-helper: started as root by pkexec for the maintenance
// application; runs the repair or the uninstall script, nothing else.
#include "Paths.h"
#include "PrivilegedScript.h"

int main(int argc, char* argv[])
{
    static constexpr const char* Allowed[] = { Paths::RepairScript, Paths::UninstallScript };
    return RunPrivilegedScript({ argv + (argc > 0 ? 1 : 0), argv + argc }, Allowed);
}
