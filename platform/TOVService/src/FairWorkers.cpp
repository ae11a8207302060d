#include "FairWorkers.h"

#include <algorithm>
#include <system_error>

#include "OrvexSystem/ThreadName.h"

namespace OrvexTOV {

FairWorkers::FairWorkers(size_t maxThreads, size_t maxPerUser, const char* name)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads)
    , maxPerUser_(maxPerUser)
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
    // A job its user may not start yet needs no worker: one of that user's
    // running jobs takes it when it ends.
    if (Runnable() <= idle_ || workers_.size() >= maxThreads_) {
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
            turns_.pop_back();
        }
        throw;
    }
}

bool FairWorkers::Take(std::function<void()>& job, uid_t& uid)
{
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        const auto running = running_.find(*turn);
        if (maxPerUser_ != 0 && running != running_.end() && running->second >= maxPerUser_)
            continue; // this user has its share of the workers: the users after it go first
        uid = *turn;
        turns_.erase(turn);
        auto it = queues_.find(uid);
        job = std::move(it->second.front());
        it->second.pop_front();
        --queued_;
        if (it->second.empty())
            queues_.erase(it); // a user without jobs costs nothing
        else
            turns_.push_back(uid); // the others first
        ++running_[uid];
        return true;
    }
    return false;
}

size_t FairWorkers::Runnable() const
{
    if (maxPerUser_ == 0)
        return queued_;
    size_t runnable = 0;
    for (const auto& [uid, queue] : queues_) {
        const auto it = running_.find(uid);
        const size_t running = it == running_.end() ? 0 : it->second;
        if (running < maxPerUser_)
            runnable += std::min(queue.size(), maxPerUser_ - running);
    }
    return runnable;
}

void FairWorkers::Join(bool runQueued)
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
        wake_.wait(lock, [this] { return joining_ || Runnable() != 0; });
        --idle_;
        std::function<void()> job;
        uid_t uid = 0;
        // Joining: what is left waits for its user's running jobs, whose
        // workers take it when they end.
        if (dropQueued_ || !Take(job, uid))
            return; // joining, with nothing left to run or told to drop it
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the worker sleeps
        lock.lock();
        if (const auto it = running_.find(uid); it != running_.end() && --it->second == 0)
            running_.erase(it);
    }
}

} // namespace OrvexTOV
