// Worker threads shared fairly between users: each user's jobs wait in a
// queue of their own and the workers take from the queues in turn, and one
// user's jobs hold at most a set number of workers at once, so one user's
// many slow jobs never take every worker: the next job of another user
// finds one free. Workers start as jobs first need them and sleep while idle.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace OrvexTOV {

class FairWorkers {
public:
    // At most `maxThreads` workers, each named `name`; the jobs of one user
    // run on at most `maxPerUser` of them at once (0: no bound of its own).
    FairWorkers(size_t maxThreads, size_t maxPerUser, const char* name);
    ~FairWorkers() { Join(false); }
    FairWorkers(const FairWorkers&) = delete;
    FairWorkers& operator=(const FairWorkers&) = delete;

    // Queues `job` in `uid`'s queue. Throws std::system_error when no worker
    // exists and none can be started (the job is then not queued).
    void Post(uid_t uid, std::function<void()> job);

    // Ends every worker once the jobs running end; what is queued runs first
    // with `runQueued`, else it is dropped.
    void Join(bool runQueued = true);

    size_t Threads() const;

private:
    void Work();
    // Under mutex_: the next job of the first user in turn who may run one
    // more; false when there is none.
    bool Take(std::function<void()>& job, uid_t& uid);
    size_t Runnable() const; // under mutex_: queued jobs that may start now

    const size_t maxThreads_;
    const size_t maxPerUser_;
    const char* const name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<uid_t, std::deque<std::function<void()>>> queues_; // only users with jobs
    std::deque<uid_t> turns_; // the users with jobs, in the order they are served
    std::unordered_map<uid_t, size_t> running_; // only users with jobs running
    size_t queued_ = 0;
    size_t idle_ = 0;
    bool joining_ = false;
    bool dropQueued_ = false;
    std::vector<std::thread> workers_;
};

} // namespace OrvexTOV
