// A pool of worker threads that start as jobs first need them and then sleep
// until work comes, none woken by a timer: an idle pool costs no thread.
//
// Jobs may name an owner (a user): each owner's jobs wait in a queue of their
// own, and a free worker takes the next job of the owner served least
// recently, so that an owner who comes with one job goes before those whose
// jobs have just run, however many of them keep the pool busy; among owners
// who keep it busy the workers go round in turn. One owner's jobs may also be
// held to a set number of workers at once, so that one owner's many slow jobs
// never take every worker: the next job of another owner finds one free.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace OrvexSystem {

class WorkerPool {
public:
    // At most `maxThreads` workers, or with 0 as many as there are jobs
    // waiting (for jobs that may wait on each other); each named `name`. The
    // jobs of one owner run on at most `maxPerOwner` of them at once (0: no
    // bound of its own).
    WorkerPool(size_t maxThreads, const char* name, size_t maxPerOwner = 0);
    ~WorkerPool() { Join(false); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`, as `owner`'s or as the pool's own. Throws
    // std::system_error when no worker exists and none can be started (the
    // job is then not queued).
    void Post(std::function<void()> job) { Post(0, std::move(job)); }
    void Post(uid_t owner, std::function<void()> job);

    // Ends every worker once the jobs running end; what is queued runs first
    // with `runQueued`, else it is dropped. A worker that calls it (a job that
    // ends the process) is left to end by itself.
    void Join(bool runQueued = true);

    size_t Threads() const;

private:
    void Work();
    // Under mutex_: the next job of the owner served least recently among
    // those who may run one more; false when there is none.
    bool Take(std::function<void()>& job, uid_t& owner);
    size_t Runnable() const; // under mutex_: queued jobs that may start now
    void Forget(); // under mutex_: owners without jobs are no longer remembered, once many are

    const size_t maxThreads_;
    const size_t maxPerOwner_;
    const char* const name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<uid_t, std::deque<std::function<void()>>> queues_; // only owners with jobs
    std::deque<uid_t> turns_; // the owners with jobs, in the order they came (for owners served alike)
    std::unordered_map<uid_t, size_t> running_; // only owners with jobs running
    std::unordered_map<uid_t, uint64_t> served_; // when each owner last had a job started (jobs started before)
    uint64_t started_ = 0; // jobs started so far
    size_t queued_ = 0;
    size_t idle_ = 0;
    bool joining_ = false;
    bool dropQueued_ = false;
    std::vector<std::thread> workers_;
};

} // namespace OrvexSystem
