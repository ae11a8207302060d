/*
 * Runs posted jobs on threads started on demand. Post queues a job and adds a worker only when the
 * idle ones cannot cover the queue; Work takes jobs in the order posted, and Join wakes the
 * workers to end. The shared state is under mutex_, which is released while a job runs.
 */
#include "OrvexSystem/WorkerPool.h"

#include "OrvexSystem/ThreadName.h"

#include <system_error>

namespace OrvexSystem {

WorkerPool::WorkerPool(size_t maxThreads, const char* name)
    : maxThreads_(maxThreads)
    , name_(name)
{
}

void WorkerPool::Post(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Three queued jobs and two idle workers call for a new thread, unless maxThreads_ is reached;
    // 0 means no limit.
    if (jobs_.size() <= idle_ || (maxThreads_ != 0 && workers_.size() >= maxThreads_)) {
        wake_.notify_one();
        return;
    }
    try {
        workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        if (!workers_.empty())
            return; // a worker there takes it in turn
        // With no worker to run it, the job is taken back before the caller gets the exception.
        jobs_.pop_back();
        throw;
    }
}

void WorkerPool::Join(bool runQueued)
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
        dropQueued_ = !runQueued;
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
    std::lock_guard lock(mutex_);
    joining_ = dropQueued_ = false;
}

size_t WorkerPool::Threads() const
{
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void WorkerPool::Work()
{
    NameThisThread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return joining_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty() || dropQueued_)
            return; // joining, with nothing left to run or told to drop it
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker sleeps
        lock.lock();
    }
}

} // namespace OrvexSystem
