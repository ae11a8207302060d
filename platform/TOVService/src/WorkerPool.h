// The pool that runs the requests that may block (the store, slow I/O options,
// password hashing). Workers start as requests need them, up to a maximum, and
// then stay, asleep until work comes: an idle service has no worker at all.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace OrvexTOV {

class WorkerPool {
public:
    explicit WorkerPool(unsigned maxThreads);
    ~WorkerPool() { Join(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`. Throws std::system_error when no worker exists and none
    // can be started (the job is then not queued).
    void Post(std::function<void()> job);

    // Runs what is queued, then ends every worker.
    void Join();

    size_t Threads() const;

private:
    void Work();

    const size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool joining_ = false;
    std::vector<std::thread> workers_;
};

} // namespace OrvexTOV
