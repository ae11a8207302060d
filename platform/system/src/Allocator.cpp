#include "OrvexSystem/Allocator.h"

#include <malloc.h>

namespace OrvexSystem {

void PinAllocatorThresholds()
{
    constexpr int Threshold = 128 * 1024; // glibc's default for both
    ::mallopt(M_MMAP_THRESHOLD, Threshold);
    ::mallopt(M_TRIM_THRESHOLD, Threshold);
}

} // namespace OrvexSystem
