/*
 * Runs posted jobs on threads, one user after another. Post appends a job to its user's queue, and
 * Take hands a worker the oldest job of the user at the front of turns_, who then goes to the back
 * while more jobs wait: A1, A2 and B1 are taken in the order A1, B1, A2. A user stands in turns_
 * once while its queue holds jobs, and mutex_ guards all of this.
 */
#include "FairWorkers.h"

#include <system_error>

#include "OrvexSystem/ThreadName.h"

namespace OrvexTOV {

FairWorkers::FairWorkers(size_t maxThreads, const char* name)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads)
    , name_(name)
{
}

void FairWorkers::Post(uid_t uid, std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    auto& queue = queues_[uid];
    if (queue.empty())
        turns_.push_back(uid);
    queue.push_back(std::move(job));
    ++queued_;
    // A new worker starts only when more jobs wait than workers idle: two jobs with one idle
    // worker start another, if maxThreads_ allows.
    if (queued_ <= idle_ || workers_.size() >= maxThreads_) {
        wake_.notify_one();
        return;
    }
    try {
        workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
        if (!workers_.empty())
            return; // a worker there takes it in turn
        queue.pop_back();
        --queued_;
        if (queue.empty()) {
            queues_.erase(uid);
            // The user was appended above under the same lock, so the last turn is this one.
            turns_.pop_back();
        }
        throw;
    }
}

bool FairWorkers::Take(std::function<void()>& job)
{
    if (turns_.empty())
        return false;
    const uid_t uid = turns_.front();
    turns_.pop_front();
    auto it = queues_.find(uid);
    job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    if (it->second.empty())
        queues_.erase(it); // a user without jobs costs nothing
    else
        turns_.push_back(uid); // the others first
    return true;
}

void FairWorkers::Join(bool runQueued)
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
        dropQueued_ = !runQueued;
        // Taken out so that the joins can run with mutex_ free, which the workers need to finish.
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
    queues_.clear();
    turns_.clear();
    queued_ = 0;
    joining_ = dropQueued_ = false;
}

size_t FairWorkers::Threads() const
{
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void FairWorkers::Work()
{
    OrvexSystem::NameThisThread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return joining_ || queued_ != 0; });
        --idle_;
        std::function<void()> job;
        if (dropQueued_ || !Take(job))
            return; // joining, with nothing left to run or told to drop it
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker sleeps
        lock.lock();
    }
}

} // namespace OrvexTOV
