/*
 * Starts posted jobs in order of arrival on threads created on demand; one mutex guards the queue,
 * idle count and worker list, and is released while a job runs.
 */
#include "WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace OrvexTOV {

WorkerPool::WorkerPool(unsigned maxThreads)
    : maxThreads_(std::max(1u, maxThreads))
{
}

void WorkerPool::Post(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A notified worker counts as idle until it retakes the lock, so queue length decides: with
    // one idle and two jobs queued, 2 > 1 starts another worker if the maximum allows.
    if (jobs_.size() <= idle_ || workers_.size() >= maxThreads_) {
        wake_.notify_one();
        return;
    }
    try {
        workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        if (!workers_.empty())
            return; // a worker there takes it in turn
        // Still the job pushed above, as the lock was held throughout.
        jobs_.pop_back();
        throw;
    }
}

void WorkerPool::Join()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
        // Moved out so the joins below run unlocked; workers need the mutex to drain the queue and
        // leave.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    std::lock_guard lock(mutex_);
    joining_ = false;
}

size_t WorkerPool::Threads() const
{
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void WorkerPool::Work()
{
    ::pthread_setname_np(::pthread_self(), "tov-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return joining_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return; // joining, and nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker sleeps
        lock.lock();
    }
}

} // namespace OrvexTOV
