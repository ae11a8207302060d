#include "CommonConfig.h"

#include "Paths.h"

#include <sys/stat.h>

bool CommonConfig::IsHIDDriverDisabled()
{
    // stat() follows links: a dangling link is no marker. A path that cannot
    // be searched (EACCES) cannot be shown to exist, so it counts as absent.
    struct stat st;
    return ::stat(Paths::FixedPath(Paths::HIDDriverDisabledMarker).c_str(), &st) == 0;
}
