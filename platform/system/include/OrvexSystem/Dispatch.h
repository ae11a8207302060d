// The process's global concurrent queue: jobs handed to it run on a shared
// pool of worker threads, in no guaranteed order.
#pragma once

#include <functional>

namespace OrvexSystem::Dispatch {

// Runs `job` on a worker of the global pool and returns at once. The pool
// lives until the process exits; at exit it waits for running jobs to end.
void Async(std::function<void()> job);

} // namespace OrvexSystem::Dispatch
