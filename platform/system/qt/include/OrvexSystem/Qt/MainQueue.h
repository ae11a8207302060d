// The main queue of a Qt process: work handed to the main thread, run by the
// application's event loop in the order it was handed over.
#pragma once

#include <functional>

namespace OrvexSystem::MainQueue {

// True on the thread of the application object (the main thread).
bool IsMainThread();

// Queues `job` for the main thread and returns at once. Dropped when the
// process has no application object.
void Async(std::function<void()> job);

// Runs `job` on the main thread and waits for it to end: at once when called
// there, otherwise through the event loop, which must be running (or start
// later) for the call to return. Dropped without an application object.
void Sync(const std::function<void()>& job);

} // namespace OrvexSystem::MainQueue
