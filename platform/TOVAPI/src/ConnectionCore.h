// The inside of a Connection, shared by its two halves: Connection.cpp (the
// socket, requests and their replies) and ConnectionEvents.cpp (the event
// thread, its helper and the queue of events for the handler).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Connection.h"

namespace OrvexTOV {

namespace ConnectionLimits {

// Events a callback has not taken yet; beyond these the application is too
// slow and the connection is dropped rather than growing without end.
constexpr size_t MaxQueuedEvents = 65536;
constexpr size_t MaxQueuedEventBytes = 256u * 1024u * 1024u;

// The first request of every connection.
constexpr uint32_t HelloId = 1;

// A callback that runs longer than this (up to twice this: the helper looks
// this often while callbacks run) on the event thread, which also reads the
// socket, has a helper thread read for it meanwhile, so that the service
// never waits on a client whose callback is merely slow.
constexpr auto SlowCallback = std::chrono::milliseconds(10);

} // namespace ConnectionLimits

// How many times this process was made by fork() from the one that loaded
// the library (counted by a pthread_atfork child handler): a connection made
// under another count belongs to an ancestor. Read on every call, so no
// system call, unlike getpid().
uint64_t ForkGeneration();

struct Connection::Core {
    struct Pending {
        bool done = false;
        bool timedOut = false; // in flight when a request of the connection timed out
        Reply reply;
    };
    enum class Read { Nothing, Frames, Full, Failed }; // Full: the buffer was filled

    Core(int socket, std::string socketPath, std::chrono::milliseconds replyTimeout, EventFilter eventFilter)
        : fd(socket)
        , owner(::getpid())
        , generation(ForkGeneration())
        , path(std::move(socketPath))
        , timeout(replyTimeout)
        , filter(std::move(eventFilter))
        , buffer(64 * 1024, '\0')
    {
    }

    ~Core() { CloseDescriptors(); }

    void CloseDescriptors()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (epoll >= 0)
            ::close(epoll);
        epoll = -1;
        if (wakeFd >= 0)
            ::close(wakeFd);
        wakeFd = -1;
    }

    // A child process (fork) shares the socket with its parent: it must never
    // read, write or shut it down, since what it took would be lost to the
    // parent and what it sent could be answered to the parent. In the child
    // every use fails at once, before any lock (one the parent's threads held
    // at the fork stays held), and closing only closes the child's copies.
    bool Inherited() const { return ForkGeneration() != generation; }
    CallError InheritedError() const
    {
        return { false,
            "the connection to the TOV service at " + path + " belongs to process " + std::to_string(owner)
                + ": a process made by fork cannot use its parent's; it opens its own" };
    }
    // In a child: closes its copies of the descriptors, touches nothing else.
    void Abandon();

    int fd; // -1 once a child closed its copy
    const pid_t owner; // the process that opened it
    const uint64_t generation; // ForkGeneration() in it
    const std::string path;
    const std::chrono::milliseconds timeout;
    const EventFilter filter;

    // Requests. eventMutex may be taken before mutex, never after.
    std::mutex mutex;
    std::condition_variable replied; // a reply came, the connection failed, or the reading role came free
    std::map<uint32_t, Pending*> pending;
    uint32_t nextId = ConnectionLimits::HelloId;
    std::string broken; // why the connection is gone; empty while it works
    std::atomic<bool> isBroken { false }; // !broken.empty(), read without the lock
    std::atomic<bool> hungUp { false }; // broken because the service closed its end
    std::mutex sendMutex;
    // Whoever reads the socket holds the reading role: a caller waiting for
    // its reply, or else one of the connection's threads. While a caller
    // holds it the socket is out of the threads' watch, so that a reply
    // wakes only the caller.
    bool reading = false;

    // The reading role's own, touched only by its holder.
    std::string buffer;
    Wire::FrameDecoder decoder;
    bool greeted = false;

    // Events and the threads. The event thread watches the socket (epoll,
    // edge-triggered) and runs the handler for what it reads, itself: no
    // hand-over in between. While a callback runs past SlowCallback the
    // helper watches instead, and the event thread, once free, takes the
    // watch back. The helper is woken by the first callback after a quiet
    // look, never by each one.
    std::mutex eventMutex;
    std::condition_variable eventWake; // the event thread, waiting while the helper watches
    std::condition_variable helperWake;
    std::condition_variable idle; // a callback ended
    std::deque<Wire::Message> queue;
    size_t bytes = 0;
    std::shared_ptr<const EventHandler> handler; // shared: taken for each event without a copy of the function
    bool stop = false;
    bool started = false;
    bool lostQueued = false; // the LostEvent is queued (or was handled)
    std::atomic<bool> established { false }; // greeted and accepted: only then is a loss an event
    bool dispatching = false; // the event thread runs the handler
    uint64_t callbacks = 0; // calls of the handler begun
    bool polling = false; // the event thread waits in epoll
    bool helperWatching = false;
    bool helperAsleep = false;
    std::thread::id eventThreadId;
    std::thread eventThread;
    std::thread helper;
    std::atomic<int> epoll { -1 }; // set once, with the threads
    std::atomic<int> wakeFd { -1 }; // eventfd: wakes whichever thread waits in epoll

    // Closes the connection for good, `why` being what later calls report.
    // With `timedOut` (a request went unanswered), every request in flight
    // on it then fails as timed out too; only later ones as lost.
    void Fail(const std::string& why, bool timedOut = false, bool hangUp = false);
    // The service closed its end (or reset it): Fail, and remember why.
    void HangUp(const std::string& why);

    void Kick() const;

    // Edge-triggered: a thread that read the socket empty is woken again by
    // the next data only. Arming anew reports data already there.
    void Arm(bool watch) const;

    // Under mutex. A caller takes the socket out of the threads' watch, so
    // that its reply wakes no one else.
    bool TakeReading(bool caller);

    // Under mutex. `rearm`: a caller's, or a read that may have left data.
    void GiveUpReading(bool rearm = true);

    // Reading role: takes what the socket holds without blocking, hands
    // replies to their callers, and queues events in stream order after the
    // filter saw them.
    // With `wait`, blocks until something comes, for at most a short slice
    // (SO_RCVTIMEO); the slice's end or a signal ends the wait (Nothing), so
    // that the caller waits on only for what is left of its time.
    Read ReadAvailable(bool wait = false);

    bool Queue(Wire::Message&& message);

    // One read of the socket by a thread that epoll woke for it, unless a
    // caller reads already (the caller puts it back in the watch). A read
    // shorter than the buffer took all there was: the next data is a new edge.
    void ReadOnce();

    // Waits in epoll for the socket or a kick, and reads what came.
    void WaitAndRead();

    // Starts the threads and the watch of the socket, once; false with
    // `error` set when the system has no room for them.
    bool StartThreads(CallError& error);

    void StartThreadsOnce();

    // Under eventMutex: the epoll set of the socket and the wake-up.
    void Watch();

    // The event thread: runs the handler for what is queued, else watches
    // the socket, unless the helper does.
    void RunEvents();

    // Under eventMutex, before the first callback. Without it (no room for
    // a thread) a slow callback delays the reading, as a stuck one always does.
    void StartHelper();

    // The helper: watches the socket while a callback runs long.
    void RunHelper();

    void Close();

    std::shared_ptr<Core> shared_from_this() { return weakSelf.lock(); }
    std::weak_ptr<Core> weakSelf;
};

} // namespace OrvexTOV
