// The main thread's run loop: the thread that calls Run() stays there, asleep,
// until another thread calls Stop().
#pragma once

#include <condition_variable>
#include <mutex>

namespace OrvexSystem {

class RunLoop {
public:
    // The run loop of the process's main thread.
    static RunLoop& Main();

    RunLoop() = default;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Blocks until Stop(). A Stop() that came first makes Run() return at once,
    // so a job that ends before the loop is entered cannot leave it hanging.
    void Run();
    // Callable from any thread.
    void Stop();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stopped_ = false;
};

} // namespace OrvexSystem
