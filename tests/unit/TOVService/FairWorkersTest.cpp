// FairWorkers: one user's slow jobs hold their share of the workers only, so
// another user's job runs while they are stuck.
#include "FairWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using OrvexTOV::FairWorkers;

TEST(FairWorkers, LeaveOtherUsersAWorkerWhileOneUsersJobsAreStuck)
{
    FairWorkers workers(4, 2, "test-worker");
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0, most = 0, done = 0;
    for (int i = 0; i < 6; ++i)
        workers.Post(1000, [&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --running;
            ++done;
        });
    std::promise<void> served;
    workers.Post(1001, [&] { served.set_value(); });
    // The bound only ends a failing run: the stuck jobs never end by themselves.
    EXPECT_EQ(served.get_future().wait_for(60s), std::future_status::ready) << "another user's job waited for them";
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return running == 2; })) << "running: " << running;
        open = true;
    }
    changed.notify_all();
    workers.Join();
    EXPECT_EQ(done, 6);
    EXPECT_EQ(most, 2) << "one user's jobs ran on more than their share of the workers";
}

} // namespace
