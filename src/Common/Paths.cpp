/*
 * Resolves a fixed system path by handing it to OrvexSystem::UnderRoot.
 */
#include "Paths.h"

#include "OrvexSystem/Paths.h"

namespace Paths {

std::filesystem::path FixedPath(const char* path) { return OrvexSystem::UnderRoot(path); }

} // namespace Paths
