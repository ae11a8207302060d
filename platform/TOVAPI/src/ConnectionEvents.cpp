// The event half of a connection: the queue of events for the handler, the
// event thread that reads the socket and runs the handler for what it reads,
// and the helper that reads while a callback runs long.
#include "ConnectionCore.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace OrvexTOV {

using namespace ConnectionLimits;

// Returns false without moving from the message when the queue is at its count limit or the body
// would take `bytes` over its own limit, so a refused message stays with the caller.
bool Connection::Core::Queue(Wire::Message&& message)
{
    std::lock_guard lock(eventMutex);
    if (queue.size() >= MaxQueuedEvents || bytes + message.body.size() > MaxQueuedEventBytes)
        return false;
    // Counted before the move, which may empty the body. RunEvents subtracts the same size when it
    // takes the message out.
    bytes += message.body.size();
    queue.push_back(std::move(message));
    // The event thread runs it when its callback or its read ends;
    // otherwise it is told.
    if (!dispatching && std::this_thread::get_id() != eventThreadId) {
        // While `polling` is set the event thread may be blocked in epoll_wait, which a condition
        // variable cannot end.
        if (polling)
            Kick();
        else
            eventWake.notify_one();
    }
    return true;
}

void Connection::Core::ReadOnce()
{
    {
        std::lock_guard lock(mutex);
        if (!broken.empty() || !TakeReading(false))
            return;
    }
    // The read runs without the mutex. Read::Full is handed on because the socket is watched
    // edge-triggered: bytes left in it raise no new event by themselves.
    const bool more = ReadAvailable() == Read::Full;
    std::lock_guard lock(mutex);
    GiveUpReading(more);
}

void Connection::Core::WaitAndRead()
{
    // Two slots are enough, as Watch registers just the wake descriptor and the socket.
    epoll_event ready[2];
    int n;
    do
        n = ::epoll_wait(epoll, ready, 2, -1);
    while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == wakeFd) {
            // Reading an eventfd resets its count; without that the level-triggered watch would
            // report it again at once. It is non-blocking, so finding it already drained does no
            // harm.
            uint64_t count;
            [[maybe_unused]] const auto got = ::read(wakeFd, &count, sizeof count);
        } else {
            ReadOnce();
        }
    }
}

bool Connection::Core::StartThreads(CallError& error)
{
    try {
        StartThreadsOnce();
        return true;
    } catch (const std::system_error& e) {
        error = { false, std::string("cannot start the connection's threads: ") + e.what() };
        return false;
    }
}

void Connection::Core::StartThreadsOnce()
{
    // Held throughout, so two callers cannot both start the thread, and RunEvents, which locks it
    // first, cannot go on before `started` is set. If something throws, `started` stays false and
    // a later call tries again.
    std::lock_guard lock(eventMutex);
    if (started)
        return;
    if (epoll < 0)
        Watch();
    // The captured shared_ptr keeps the core alive until the thread's function ends.
    eventThread = std::thread([self = shared_from_this()] { self->RunEvents(); });
    eventThreadId = eventThread.get_id();
    started = true;
}

void Connection::Core::Watch()
{
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = wake;
    if (watch < 0 || wake < 0 || ::epoll_ctl(watch, EPOLL_CTL_ADD, wake, &event) != 0) {
        // Saved first, since the close calls may overwrite errno.
        const int cause = errno;
        if (watch >= 0)
            ::close(watch);
        if (wake >= 0)
            ::close(wake);
        throw std::system_error(cause, std::generic_category(), "cannot watch the connection");
    }
    wakeFd = wake;
    {
        // `reading` is tested and `epoll` published in one hold of the mutex, so neither can
        // change between the two for code that takes it.
        std::lock_guard readLock(mutex);
        // Out of the watch while a caller reads; GiveUpReading puts it back.
        event.events = EPOLLET | (reading ? 0u : EPOLLIN);
        event.data.fd = fd;
        ::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event);
        epoll = watch;
    }
}

void Connection::Core::RunEvents()
{
    ::pthread_setname_np(::pthread_self(), "tov-events");
    std::unique_lock lock(eventMutex);
    for (;;) {
        if (stop)
            return;
        if (!queue.empty()) {
            Wire::Message message = std::move(queue.front());
            queue.pop_front();
            bytes -= message.body.size();
            std::shared_ptr<const EventHandler> current = handler;
            if (current) {
                dispatching = true;
                ++callbacks;
                if (helperAsleep)
                    helperWake.notify_one();
                else if (!helper.joinable())
                    StartHelper();
                lock.unlock();
                (*current)(message);
                current = nullptr;
                lock.lock();
                dispatching = false;
                idle.notify_all();
            }
            continue;
        }
        if (helperWatching || isBroken) {
            // The helper gives the watch back when it sees this thread free.
            if (helperWatching)
                Kick();
            eventWake.wait(lock);
            continue;
        }
        polling = true;
        lock.unlock();
        WaitAndRead();
        lock.lock();
        polling = false;
    }
}

void Connection::Core::StartHelper()
{
    // Without a helper, events still run. It stays unjoinable after a failure, so the next
    // callback tries to start it again.
    try {
        helper = std::thread([self = shared_from_this()] { self->RunHelper(); });
    } catch (const std::system_error&) {
    }
}

void Connection::Core::RunHelper()
{
    ::pthread_setname_np(::pthread_self(), "tov-watch");
    std::unique_lock lock(eventMutex);
    uint64_t looked = callbacks; // the callbacks begun when the helper last looked
    for (;;) {
        if (stop)
            return;
        if (isBroken || (!dispatching && callbacks == looked)) {
            // None ran since the last look: asleep until the next one begins.
            helperAsleep = true;
            helperWake.wait(lock);
            helperAsleep = false;
            continue;
        }
        // Callbacks come and go, or one runs: look again a while later rather
        // than be woken for each of them (on one CPU the helper would run
        // only after each callback, see it over and fall asleep again). A
        // callback that runs long is seen between one and two looks after it
        // began.
        const uint64_t seen = callbacks;
        const bool running = dispatching;
        looked = seen;
        helperWake.wait_for(lock, SlowCallback);
        if (!running)
            continue;
        if (stop || !dispatching || callbacks != seen || isBroken)
            continue;
        helperWatching = true;
        while (!stop && !isBroken && (dispatching || !queue.empty())) {
            lock.unlock();
            WaitAndRead();
            lock.lock();
        }
        helperWatching = false;
        eventWake.notify_all();
    }
}

void Connection::Core::Close()
{
    {
        std::lock_guard lock(eventMutex);
        stop = true;
        handler = nullptr;
    }
    eventWake.notify_all();
    helperWake.notify_all();
    Kick();
    ::shutdown(fd, SHUT_RDWR);
    // No new helper can appear by now: RunEvents starts one only in the same hold of eventMutex in
    // which it found `stop` unset.
    if (helper.joinable())
        helper.join();
    if (eventThread.joinable()) {
        // Destroyed from one of its own callbacks: the thread ends by itself after it.
        if (eventThread.get_id() == std::this_thread::get_id())
            eventThread.detach();
        else
            eventThread.join();
    }
}

} // namespace OrvexTOV
