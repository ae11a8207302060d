#include "OrvexSystem/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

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

// One owner's slow jobs hold their share of the workers only, so another
// owner's job runs while they are stuck.
TEST(AWorkerPool, LeavesOtherOwnersAWorkerWhileOneOwnersJobsAreStuck)
{
    OrvexSystem::WorkerPool workers(4, "test-worker", 2);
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
    EXPECT_EQ(served.get_future().wait_for(60s), std::future_status::ready) << "another owner's job waited for them";
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return running == 2; })) << "running: " << running;
        open = true;
    }
    changed.notify_all();
    workers.Join();
    EXPECT_EQ(done, 6);
    EXPECT_EQ(most, 2) << "one owner's jobs ran on more than their share of the workers";
}

// On one worker, while 20 owners keep jobs queued, a job of an owner who
// comes later goes next: its wait does not grow with the owners storming.
// The others take their turns round.
TEST(AWorkerPool, ServesTheOwnerServedLeastRecentlyFirst)
{
    OrvexSystem::WorkerPool workers(1, "test-worker");
    std::mutex mutex;
    std::vector<uid_t> order;
    auto job = [&](uid_t owner) {
        return [&, owner] {
            std::lock_guard lock(mutex);
            order.push_back(owner);
        };
    };
    // Served before the storm: owner 1 first, then each of the 20 stormers once.
    std::promise<void> warm;
    workers.Post(1, job(1));
    for (uid_t owner = 100; owner < 120; ++owner)
        workers.Post(owner, job(owner));
    workers.Post(1000, [&] { warm.set_value(); });
    warm.get_future().wait();

    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> holding;
    workers.Post(1000, [opened, &holding] {
        holding.set_value();
        opened.wait();
    }); // holds the one worker while the others queue
    holding.get_future().wait();
    for (int round = 0; round < 3; ++round)
        for (uid_t owner = 100; owner < 120; ++owner)
            workers.Post(owner, job(owner));
    workers.Post(1, job(1)); // served before the stormers
    workers.Post(500, job(500)); // never served
    gate.set_value();
    workers.Join();
    ASSERT_EQ(order.size(), 21u + 62u);
    const std::vector<uid_t> storm(order.begin() + 21, order.end());
    EXPECT_EQ(storm[0], 500u) << "the owner never served waited for the others";
    EXPECT_EQ(storm[1], 1u) << "the owner served longest ago waited for those served since";
    for (int round = 0; round < 3; ++round) {
        std::map<uid_t, int> counts;
        for (size_t i = 2 + 20 * size_t(round); i < 22 + 20 * size_t(round); ++i)
            ++counts[storm[i]];
        EXPECT_EQ(counts.size(), 20u) << "round " << round << " served each stormer once";
    }
}
