// The system's fixed paths. They keep their given values; FixedPath() resolves
// one under ORVEX_ROOT for the daemon, the agent's session side and the tools.
// The maintenance application and the agent's uninstall command use the
// constants as they stand: what runs as root is fixed at build time.
#pragma once

#include <filesystem>

namespace Paths {

inline constexpr const char* FrameworkBundle = "/Library/Frameworks/OrvexKelvoCore.framework";
inline constexpr const char* HIDDriverDisabledMarker = "/Library/Preferences/Orvex/KelvoCore/.HIDDriverDisabled";
inline constexpr const char* DaemonLogFile = "/Library/Logs/Orvex/orvexkelvod.log";
inline constexpr const char* RepairScript = "/Library/Frameworks/OrvexKelvoCore.framework/Support/repair";
inline constexpr const char* UninstallScript = "/Library/Frameworks/OrvexKelvoCore.framework/Support/uninstall";
inline constexpr const char* MaintenanceTool = "/Library/Frameworks/OrvexKelvoCore.framework/Support/Orvex Maintenance "
                                               "Tool.app/Contents/MacOS/Orvex Maintenance Tool";
// The thumbnailer for ink files, which the preview-generator step registers.
// Under /usr: file managers run it in sandboxes that hold /usr alone.
inline constexpr const char* InkThumbnailer = "/usr/libexec/orvex/orvex-ink-thumbnailer";

// `path` under $ORVEX_ROOT when it is set.
std::filesystem::path FixedPath(const char* path);

} // namespace Paths
