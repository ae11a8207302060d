#include "OrvexSystem/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

TEST(AWorkerPool, StartsWorkersOnlyAsJobsNeedThemUpToItsMaximumAndRunsWhatIsQueuedBeforeJoining)
{
    OrvexSystem::WorkerPool pool(2, "test-worker");
    EXPECT_EQ(pool.Threads(), 0u) << "an idle pool has no thread";

    // Two jobs that wait for each other finish only on two workers at once.
    std::promise<void> first, second;
    std::promise<void> bothDone;
    std::atomic<int> done { 0 };
    pool.Post([&] {
        first.set_value();
        second.get_future().wait();
        if (++done == 2)
            bothDone.set_value();
    });
    pool.Post([&] {
        first.get_future().wait();
        second.set_value();
        if (++done == 2)
            bothDone.set_value();
    });
    ASSERT_EQ(bothDone.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool.Threads(), 2u);

    // At the maximum, more jobs queue for the workers there.
    std::atomic<int> ran { 0 };
    for (int i = 0; i < 100; ++i)
        pool.Post([&] { ++ran; });
    EXPECT_EQ(pool.Threads(), 2u);
    pool.Join();
    EXPECT_EQ(ran, 100) << "Join runs what is queued";
    EXPECT_EQ(pool.Threads(), 0u);
}
