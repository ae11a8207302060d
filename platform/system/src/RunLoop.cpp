/*
 * Holds a thread in Run until Stop; a Stop that comes first is remembered, and the next Run
 * returns at once.
 */
#include "OrvexSystem/RunLoop.h"

namespace OrvexSystem {

RunLoop& RunLoop::Main()
{
    static RunLoop loop;
    return loop;
}

void RunLoop::Run()
{
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return stopped_; });
    stopped_ = false;
}

void RunLoop::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    condition_.notify_all();
}

} // namespace OrvexSystem
