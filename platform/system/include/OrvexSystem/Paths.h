// Where the platform keeps its files, and the scratch-root redirection that
// tests and the demo use: when ORVEX_ROOT is set, every absolute path of the
// system and of the platform is resolved under it.
#pragma once

#include <filesystem>
#include <string_view>

namespace OrvexSystem {

// `absolute` under $ORVEX_ROOT when it is set and not empty, else unchanged.
std::filesystem::path UnderRoot(std::string_view absolute);

// Paths of the platform's own choosing (FHS), already resolved under the root.
std::filesystem::path TovSocketPath(); // /var/run/orvex/tov.sock
std::filesystem::path PenStorePath(); // /var/lib/orvex/pens.sqlite
std::filesystem::path LoggerRegistryPath(); // /var/lib/orvex/logger-registry

} // namespace OrvexSystem
