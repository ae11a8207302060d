#include "OrvexSystem/Dispatch.h"

#include "OrvexSystem/WorkerPool.h"

namespace OrvexSystem::Dispatch {

namespace {

// Workers are started as jobs need them, never ahead: a process that hands
// over one long job (a daemon's Run) keeps one thread, not one per core.
// Every queued job finds a worker at once, since jobs may wait on each other.
// At exit queued jobs are dropped and running ones end first.
WorkerPool& GlobalPool()
{
    static WorkerPool pool(0, "dispatch");
    return pool;
}

} // namespace

void Async(std::function<void()> job) { GlobalPool().Post(std::move(job)); }

} // namespace OrvexSystem::Dispatch
