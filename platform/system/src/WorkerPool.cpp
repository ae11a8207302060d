#include "OrvexSystem/WorkerPool.h"

#include "OrvexSystem/ThreadName.h"

#include <algorithm>
#include <system_error>

namespace OrvexSystem {

namespace {

// Owners remembered without jobs before those are forgotten; a forgotten
// owner counts as one never served.
constexpr size_t RememberedOwners = 4096;

} // namespace

WorkerPool::WorkerPool(size_t maxThreads, const char* name, size_t maxPerOwner)
    : maxThreads_(maxThreads)
    , maxPerOwner_(maxPerOwner)
    , name_(name)
{
}

void WorkerPool::Post(uid_t owner, std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    auto& queue = queues_[owner];
    if (queue.empty())
        turns_.push_back(owner);
    queue.push_back(std::move(job));
    ++queued_;
    // A job its owner may not start yet needs no worker: one of that owner's
    // running jobs takes it when it ends.
    if (Runnable() <= idle_ || (maxThreads_ != 0 && workers_.size() >= maxThreads_)) {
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
            queues_.erase(owner);
            turns_.pop_back();
        }
        throw;
    }
}

bool WorkerPool::Take(std::function<void()>& job, uid_t& owner)
{
    auto chosen = turns_.end();
    uint64_t chosenServed = 0;
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        const auto running = running_.find(*turn);
        if (maxPerOwner_ != 0 && running != running_.end() && running->second >= maxPerOwner_)
            continue; // this owner has its share of the workers: the others go first
        const auto served = served_.find(*turn);
        const uint64_t at = served == served_.end() ? 0 : served->second;
        if (chosen == turns_.end() || at < chosenServed) {
            chosen = turn;
            chosenServed = at;
        }
    }
    if (chosen == turns_.end())
        return false;
    owner = *chosen;
    turns_.erase(chosen);
    auto it = queues_.find(owner);
    job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    if (it->second.empty())
        queues_.erase(it); // an owner without jobs costs nothing
    else
        turns_.push_back(owner);
    ++running_[owner];
    served_[owner] = ++started_;
    Forget();
    return true;
}

void WorkerPool::Forget()
{
    if (served_.size() <= RememberedOwners)
        return;
    std::erase_if(served_,
        [this](const auto& entry) { return queues_.count(entry.first) == 0 && running_.count(entry.first) == 0; });
}

size_t WorkerPool::Runnable() const
{
    if (maxPerOwner_ == 0)
        return queued_;
    size_t runnable = 0;
    for (const auto& [owner, queue] : queues_) {
        const auto it = running_.find(owner);
        const size_t running = it == running_.end() ? 0 : it->second;
        if (running < maxPerOwner_)
            runnable += std::min(queue.size(), maxPerOwner_ - running);
    }
    return runnable;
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
    queues_.clear();
    turns_.clear();
    running_.clear();
    served_.clear();
    queued_ = 0;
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
        wake_.wait(lock, [this] { return joining_ || Runnable() != 0; });
        --idle_;
        std::function<void()> job;
        uid_t owner = 0;
        // Joining: what is left waits for its owner's running jobs, whose
        // workers take it when they end.
        if (dropQueued_ || !Take(job, owner))
            return; // joining, with nothing left to run or told to drop it
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker sleeps
        lock.lock();
        if (const auto it = running_.find(owner); it != running_.end() && --it->second == 0)
            running_.erase(it);
    }
}

} // namespace OrvexSystem
