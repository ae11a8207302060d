// A connection's socket and its requests: connecting and greeting, sending a
// request and reading the socket for its reply. The event thread is in
// ConnectionEvents.cpp.
#include "ConnectionCore.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "OrvexSystem/Paths.h"

namespace OrvexTOV {

using namespace ConnectionLimits;

namespace {

constexpr auto DefaultReplyTimeout = std::chrono::seconds(30);
// The longest a blocking connect or recv waits in one go. The kernel times
// those waits with its timer wheel, which rounds a long wait up by as much
// as an eighth of it (2 s at 30 s); below about 60 jiffies it is exact to the
// jiffy. Longer waits are slices of this, or a poll, which is exact.
constexpr auto BlockingSlice = std::chrono::milliseconds(40);
// What a slice may overrun by: a jiffy, at 100 Hz.
constexpr auto SliceSlack = std::chrono::milliseconds(10);
constexpr double MaxReplyTimeoutSeconds = 24 * 60 * 60;

std::atomic<uint64_t> penChanges { 0 };

std::string ErrnoText(int error) { return std::generic_category().message(error); }

std::string SecondsText(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    while (text.back() == '0')
        text.pop_back();
    return text + " s";
}

// Sets SO_SNDTIMEO (which bounds a blocking connect) or SO_RCVTIMEO to
// `limit`, at least 1 ms.
void SetSocketTimeout(int fd, int option, std::chrono::milliseconds limit)
{
    const auto ms = std::max<long long>(limit.count(), 1);
    timeval value {};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// The connections a child process (fork) let go of. Never destroyed there:
// their thread objects stand for its parent's threads, which it does not
// have. Reachable from here, so that leak checkers do not count them.
std::mutex abandonedMutex;
std::vector<std::shared_ptr<void>>* abandoned = nullptr;

std::atomic<uint64_t> forks { 0 };

void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

} // namespace

uint64_t ForkGeneration()
{
    // Registered before the first connection exists, so no fork after it goes uncounted.
    [[maybe_unused]] static const bool counting = ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;
    return forks.load(std::memory_order_relaxed);
}

std::chrono::milliseconds ReplyTimeout()
{
    const char* text = std::getenv("ORVEX_TOV_REPLY_TIMEOUT");
    if (text == nullptr || *text == '\0')
        return DefaultReplyTimeout;
    // A plain decimal number: no sign, no exponent, no hexadecimal, no words.
    for (const char* p = text; *p != '\0'; ++p)
        if ((*p < '0' || *p > '9') && *p != '.')
            return DefaultReplyTimeout;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > MaxReplyTimeoutSeconds)
        return DefaultReplyTimeout;
    const auto ms = static_cast<long long>(std::ceil(seconds * 1000));
    return std::chrono::milliseconds(ms);
}

uint64_t PenChangesMade() { return penChanges.load(std::memory_order_acquire); }

void Connection::Core::Abandon()
{
    CloseDescriptors();
    std::lock_guard lock(abandonedMutex);
    if (abandoned == nullptr)
        abandoned = new std::vector<std::shared_ptr<void>>;
    abandoned->push_back(shared_from_this());
}

void Connection::Core::Fail(const std::string& why, bool timedOut, bool hangUp)
{
    {
        std::lock_guard lock(mutex);
        if (broken.empty()) {
            // Later calls tell a connection closed here, which is never
            // opened again, from one the service hung up by these words.
            broken = hangUp ? why : why + "; the connection was closed";
            hungUp = hangUp;
            if (timedOut)
                for (auto& [id, request] : pending)
                    request->timedOut = true;
        }
        isBroken = true;
    }
    replied.notify_all();
    ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard lock(eventMutex);
        // The handler hears of it once, after every event that came before.
        if (started && !lostQueued && established) {
            lostQueued = true;
            // hungUp is settled: the first Fail set it with broken.
            queue.push_back(
                Wire::Message { Wire::Kind::Event, Connection::LostEvent, 0, std::string(1, hungUp ? '\1' : '\0') });
        }
    }
    eventWake.notify_all();
    helperWake.notify_all();
    Kick();
}

void Connection::Core::HangUp(const std::string& why) { Fail(why, false, true); }

void Connection::Core::Kick() const
{
    if (const int wake = wakeFd; wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    }
}

void Connection::Core::Arm(bool watch) const
{
    epoll_event event {};
    event.events = EPOLLET | (watch ? EPOLLIN : 0u);
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
}

bool Connection::Core::TakeReading(bool caller)
{
    if (reading)
        return false;
    reading = true;
    if (caller && epoll >= 0)
        Arm(false);
    return true;
}

void Connection::Core::GiveUpReading(bool rearm)
{
    reading = false;
    if (rearm && epoll >= 0)
        Arm(true);
    replied.notify_all();
}

Connection::Core::Read Connection::Core::ReadAvailable(bool wait)
{
    ssize_t n;
    do
        n = ::recv(fd, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    while (n < 0 && errno == EINTR && !wait);
    // Interrupted, or the wait's time is up: the caller decides what is left.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Read::Nothing;
    if (n <= 0) {
        const int cause = n < 0 ? errno : 0;
        const std::string why = "the connection to the TOV service at " + path
            + " was lost: " + (n < 0 ? ErrnoText(cause) : std::string("the service closed it"));
        if (n == 0 || cause == ECONNRESET)
            HangUp(why);
        else
            Fail(why);
        return Read::Failed;
    }
    decoder.Feed(buffer.data(), static_cast<size_t>(n));
    std::string why;
    while (auto message = decoder.Next()) {
        if (message->kind == Wire::Kind::Reply) {
            Wire::Reader in(message->body);
            Reply reply;
            reply.status = static_cast<Wire::Status>(in.U32());
            reply.details = in.Bytes();
            if (!in.Ok()) {
                why = "the TOV service at " + path + " sent a malformed reply";
                break;
            }
            reply.fields.assign(in.Rest());
            if (message->id == HelloId)
                greeted = true;
            {
                std::lock_guard lock(mutex);
                const auto it = pending.find(message->id);
                if (it != pending.end()) {
                    it->second->reply = std::move(reply);
                    it->second->done = true;
                }
            }
            replied.notify_all();
        } else if (message->kind == Wire::Kind::Event) {
            const Verdict verdict = filter ? filter(*message, !greeted) : Verdict::Deliver;
            if (verdict == Verdict::Malformed) {
                why = "the TOV service at " + path + " sent a malformed event " + std::to_string(message->code);
                break;
            }
            if (verdict == Verdict::Keep || !greeted)
                continue;
            if (!Queue(std::move(*message))) {
                why = "too many events from the TOV service are waiting for the application";
                break;
            }
        }
    }
    if (why.empty() && decoder.Failed())
        why = "the TOV service at " + path + " sent a malformed frame: " + decoder.Error();
    if (!why.empty()) {
        Fail(why);
        return Read::Failed;
    }
    return static_cast<size_t>(n) == buffer.size() ? Read::Full : Read::Frames;
}

Connection::Connection(std::shared_ptr<Core> core)
    : core_(std::move(core))
{
}

std::shared_ptr<Connection> Connection::Open(Wire::Role role, const std::string& identity, uint8_t flags,
    EventFilter filter, CallError& error, Reply* refusal, EventHandler handler)
{
    error = {};
    const std::string path = OrvexSystem::TovSocketPath().string();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error.text = "cannot connect to " + path + ": the path is too long for a socket";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error.text = "cannot create a socket: " + ErrnoText(errno);
        return nullptr;
    }
    // The reply timeout bounds the connect (a service whose backlog is full)
    // as a deadline: the wait goes in slices, each no longer than what is
    // left, and a signal that interrupts one leaves only what is left too (a
    // socket timeout would start again in full).
    const auto timeout = ReplyTimeout();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A caller's first wait for its reply, one system call when the reply
    // comes within it (later waits poll).
    SetSocketTimeout(fd, SO_RCVTIMEO, BlockingSlice);
    int rc;
    for (;;) {
        const auto left = Left(deadline);
        SetSocketTimeout(fd, SO_SNDTIMEO, std::min<std::chrono::milliseconds>(left, BlockingSlice));
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (rc == 0 || (errno != EINTR && errno != EAGAIN))
            break;
        if (Left(deadline).count() <= 0) {
            errno = EAGAIN;
            break;
        }
    }
    if (rc != 0) {
        const int cause = errno;
        if (cause == EAGAIN) {
            error.timedOut = true;
            error.text = "the TOV service at " + path + " did not take the connection within " + SecondsText(timeout);
        } else {
            error.text = "cannot connect to " + path + ": " + ErrnoText(cause);
        }
        ::close(fd);
        return nullptr;
    }
    auto core = std::make_shared<Core>(fd, path, timeout, std::move(filter));
    core->weakSelf = core;
    if (handler)
        core->handler
            = std::make_shared<const EventHandler>(std::move(handler)); // before the threads start: no event is missed
    std::shared_ptr<Connection> connection(new Connection(std::move(core)));
    if (!connection->Start(role, identity, flags, error, refusal))
        return nullptr;
    return connection;
}

bool Connection::Start(Wire::Role role, const std::string& identity, uint8_t flags, CallError& error, Reply* refusal)
{
    // Events come unasked only to a manager, or to an emulator once it
    // subscribes; until then its callers read their own replies and no
    // thread waits on the socket.
    if (role == Wire::Role::Manager && !core_->StartThreads(error))
        return false;
    Wire::Writer hello;
    hello.U8(static_cast<uint8_t>(role)).Text(identity);
    if (flags != 0)
        hello.U8(flags);
    Reply reply;
    if (!Call(Wire::Op::Hello, hello.TakeFields(), reply, error))
        return false;
    if (reply.status != Wire::Status::Ok) {
        error.text = "the TOV service at " + core_->path + " refused the connection: " + reply.details;
        if (refusal != nullptr)
            *refusal = { reply.status, error.text, {} };
        return false;
    }
    core_->established = true;
    return true;
}

Connection::~Connection()
{
    if (core_->Inherited())
        core_->Abandon();
    else
        core_->Close();
}

bool Connection::HungUp() const { return core_->hungUp.load(); }

bool Connection::Inherited() const { return core_->Inherited(); }

void Connection::SetEventHandler(EventHandler handler)
{
    Core& core = *core_;
    if (core.Inherited())
        return; // no event ever reaches a child
    std::unique_lock lock(core.eventMutex);
    core.handler = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    if (core.eventThreadId != std::this_thread::get_id())
        core.idle.wait(lock, [&] { return !core.dispatching; });
}

bool Connection::Alive(CallError& error, bool probe)
{
    Core& core = *core_;
    if (core.Inherited()) {
        error = core.InheritedError();
        return false;
    }
    if (probe && !core.isBroken) {
        pollfd check { core.fd, POLLRDHUP, 0 };
        if (::poll(&check, 1, 0) == 1 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            core.HangUp("the connection to the TOV service at " + core.path + " was lost: the service closed it");
    }
    if (!core.isBroken)
        return true;
    std::lock_guard lock(core.mutex);
    error = { false, core.broken };
    return false;
}

bool Connection::Call(Wire::Op op, std::string_view fields, Reply& reply, CallError& error)
{
    struct CountChange {
        bool counts;
        ~CountChange()
        {
            if (counts)
                penChanges.fetch_add(1, std::memory_order_acq_rel);
        }
    } countChange { Wire::ChangesPenAttributes(op) };

    Core& core = *core_;
    if (core.Inherited()) {
        error = core.InheritedError();
        return false;
    }
    // One deadline for sending the request and waiting for its reply,
    // whatever signals interrupt the waits.
    const auto deadline = std::chrono::steady_clock::now() + core.timeout;
    if (op == Wire::Op::Subscribe && !core.StartThreads(error))
        return false;
    Core::Pending pending;
    uint32_t id;
    bool reading;
    {
        std::lock_guard lock(core.mutex);
        if (!core.broken.empty()) {
            error = { false, core.broken, true };
            return false;
        }
        id = core.nextId++;
        if (core.nextId == 0)
            core.nextId = HelloId + 1;
        core.pending[id] = &pending;
        // Before the request leaves, so that its reply wakes no other thread.
        reading = core.TakeReading(true);
    }
    Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), id);
    writer.Raw(fields);
    const std::string frame = writer.Finish();
    const auto silent
        = [&core] { return "the TOV service at " + core.path + " did not answer within " + SecondsText(core.timeout); };
    bool sendTimedOut = false;
    bool sendWaited = false; // the socket was full: the time left is less than a whole timeout
    bool unsent = false; // the service hung up before the first byte
    {
        std::lock_guard lock(core.sendMutex);
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(core.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                sendWaited = true;
                const auto left = Left(deadline).count();
                if (left > 0) {
                    pollfd writable { core.fd, POLLOUT, 0 };
                    const int ready = ::poll(&writable, 1, static_cast<int>(std::min<long long>(left, 60000)));
                    if (ready >= 0 || errno == EINTR)
                        continue; // writable, or the time left is computed again
                }
                // Half a frame may be out: the connection cannot be used again.
                sendTimedOut = true;
                core.Fail(silent(), true);
                break;
            }
            if (n <= 0) {
                const int cause = n < 0 ? errno : 0;
                const std::string why = "the connection to the TOV service at " + core.path
                    + " was lost: " + (n < 0 ? ErrnoText(cause) : std::string("closed"));
                if (cause == EPIPE || cause == ECONNRESET) {
                    core.HangUp(why);
                    unsent = sent == 0;
                } else {
                    core.Fail(why);
                }
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    // The caller reads the socket itself until its reply is in, unless
    // another reader has the socket; then it waits for that one to hand the
    // reply over or to give the socket up.
    bool timedOut = false;
    // Reading since before the request left, which went at once: the first
    // read may block for one slice (SO_RCVTIMEO), when the deadline is
    // further than that; a signal or the slice's end leaves the rest to the
    // loop, which polls until the deadline.
    bool first = reading && !sendWaited && Left(deadline) > BlockingSlice + SliceSlack;
    std::unique_lock lock(core.mutex);
    while (!pending.done && core.broken.empty() && !sendTimedOut) {
        if (!reading)
            reading = core.TakeReading(true);
        if (!reading) {
            if (core.replied.wait_until(lock, deadline) == std::cv_status::timeout && !pending.done) {
                timedOut = true;
                break;
            }
            continue;
        }
        lock.unlock();
        if (std::exchange(first, false)) {
            core.ReadAvailable(true);
            lock.lock();
            continue;
        }
        const auto left = Left(deadline).count();
        if (left <= 0) {
            lock.lock();
            timedOut = !pending.done;
            break;
        }
        pollfd ready { core.fd, POLLIN, 0 };
        const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n < 0 && errno != EINTR)
            core.Fail("the connection to the TOV service at " + core.path + " was lost: " + ErrnoText(errno));
        else if (n > 0)
            core.ReadAvailable();
        lock.lock();
    }
    if (reading)
        core.GiveUpReading();
    core.pending.erase(id);
    if (pending.done) {
        reply = std::move(pending.reply);
        return true;
    }
    if (!timedOut && !sendTimedOut && !pending.timedOut) {
        error = { false, core.broken, unsent };
        return false;
    }
    lock.unlock();
    // A reply that comes late must not be taken for a later request's; the
    // requests still in flight time out with this one.
    if (timedOut)
        core.Fail(silent(), true);
    error = { true, silent() };
    return false;
}

} // namespace OrvexTOV
