// The agent's allocator settings, for real: glibc's own behaviour is what
// they change, so it is glibc that is asked.
#include "OrvexSystem/Allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <thread>

namespace {

void* volatile Kept = nullptr; // keeps the compiler from leaving the blocks out

TEST(TheAllocatorThresholds, StayPinnedAfterALargeBlockIsFreed)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator is not glibc's";
#else
    OrvexSystem::PinAllocatorThresholds();
    // On a thread of its own, as the router's writer: its blocks come from an arena of its own.
    std::thread([] {
        constexpr size_t Block = 1 << 20;
        Kept = std::malloc(Block);
        std::memset(Kept, 1, Block);
        std::free(Kept); // left alone, glibc raises its thresholds past 1 MiB here
        const size_t mapped = ::mallinfo2().hblks;
        Kept = std::malloc(Block);
        std::memset(Kept, 2, Block);
        EXPECT_EQ(::mallinfo2().hblks, mapped + 1)
            << "a block of 1 MiB allocated after another was freed came from the thread's arena, "
               "which keeps it when it is freed";
        std::free(Kept);
    }).join();
#endif
}

} // namespace
