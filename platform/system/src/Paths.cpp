/*
 * Places the fixed paths of the socket, pen store and logger registry under $ORVEX_ROOT, which is
 * read at each call.
 */
#include "OrvexSystem/Paths.h"

#include <cstdlib>

namespace OrvexSystem {

// With ORVEX_ROOT=/tmp/r, /var/lib/x becomes /tmp/r/var/lib/x; unset or empty leaves it unchanged.
std::filesystem::path UnderRoot(std::string_view absolute)
{
    const char* root = std::getenv("ORVEX_ROOT");
    if (root == nullptr || *root == '\0')
        return std::filesystem::path(absolute);
    // Joining an absolute path would replace the root; strip its leading slashes.
    while (!absolute.empty() && absolute.front() == '/')
        absolute.remove_prefix(1);
    return std::filesystem::path(root) / absolute;
}

std::filesystem::path TovSocketPath() { return UnderRoot("/var/run/orvex/tov.sock"); }
std::filesystem::path PenStorePath() { return UnderRoot("/var/lib/orvex/pens.sqlite"); }
std::filesystem::path LoggerRegistryPath() { return UnderRoot("/var/lib/orvex/logger-registry"); }

} // namespace OrvexSystem
