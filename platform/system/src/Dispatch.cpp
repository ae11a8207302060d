#include "OrvexSystem/Dispatch.h"

#include "OrvexSystem/ThreadName.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace OrvexSystem::Dispatch {

namespace {

// Workers are started as jobs need them, never ahead: a process that hands
// over one long job (a daemon's Run) keeps one thread, not one per core. An
// idle worker sleeps until a job comes; none wakes on a timer.
class Pool {
public:
    ~Pool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach(); // a job that ended the process: it cannot wait for itself
            else
                worker.join();
        }
    }

    void Post(std::function<void()> job)
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Every queued job must find a worker now: jobs may wait on each other.
        if (jobs_.size() > idle_)
            workers_.emplace_back([this] { Work(); });
        else
            wake_.notify_one();
    }

private:
    void Work()
    {
        NameThisThread("dispatch");
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (stopping_) // queued jobs are dropped at exit; running ones end first
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr; // what it holds goes before the worker sleeps
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

Pool& GlobalPool()
{
    static Pool pool;
    return pool;
}

} // namespace

void Async(std::function<void()> job) { GlobalPool().Post(std::move(job)); }

} // namespace OrvexSystem::Dispatch
