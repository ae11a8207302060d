// A pool of worker threads that start as jobs first need them and then sleep
// until work comes, none woken by a timer: an idle pool costs no thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace OrvexSystem {

class WorkerPool {
public:
    // At most `maxThreads` workers, or with 0 as many as there are jobs
    // waiting (for jobs that may wait on each other); each named `name`.
    WorkerPool(size_t maxThreads, const char* name);
    ~WorkerPool() { Join(false); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`. Throws std::system_error when no worker exists and none
    // can be started (the job is then not queued).
    void Post(std::function<void()> job);

    // Ends every worker once the jobs running end; what is queued runs first
    // with `runQueued`, else it is dropped. A worker that calls it (a job that
    // ends the process) is left to end by itself.
    void Join(bool runQueued = true);

    size_t Threads() const;

private:
    void Work();

    const size_t maxThreads_;
    const char* const name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool joining_ = false;
    bool dropQueued_ = false;
    std::vector<std::thread> workers_;
};

} // namespace OrvexSystem
