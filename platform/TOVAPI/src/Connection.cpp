#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

#include "OrvexSystem/Paths.h"

namespace OrvexTOV {

namespace {

// Events a callback has not taken yet; beyond these the application is too
// slow and the connection is dropped rather than growing without end.
constexpr size_t MaxQueuedEvents = 65536;
constexpr size_t MaxQueuedEventBytes = 256u * 1024u * 1024u;

constexpr auto DefaultReplyTimeout = std::chrono::seconds(30);
constexpr double MaxReplyTimeoutSeconds = 24 * 60 * 60;

// The first request of every connection.
constexpr uint32_t HelloId = 1;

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

} // namespace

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

struct Connection::Events {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Wire::Message> queue;
    size_t bytes = 0;
    bool stop = false;
    bool dispatching = false;
    EventHandler handler;
    std::thread thread;

    static void Run(const std::shared_ptr<Events>& self)
    {
        for (;;) {
            Wire::Message message;
            EventHandler handler;
            {
                std::unique_lock lock(self->mutex);
                self->wake.wait(lock, [&] { return self->stop || !self->queue.empty(); });
                if (self->stop)
                    return;
                message = std::move(self->queue.front());
                self->queue.pop_front();
                self->bytes -= message.body.size();
                handler = self->handler;
                self->dispatching = true;
            }
            if (handler)
                handler(message);
            {
                std::lock_guard lock(self->mutex);
                self->dispatching = false;
            }
            self->idle.notify_all();
        }
    }
};

Connection::Connection(int fd, std::string path, std::chrono::milliseconds timeout, EventFilter filter)
    : fd_(fd)
    , path_(std::move(path))
    , timeout_(timeout)
    , filter_(std::move(filter))
    , events_(std::make_shared<Events>())
{
}

std::shared_ptr<Connection> Connection::Open(
    Wire::Role role, const std::string& identity, uint8_t flags, EventFilter filter, CallError& error, Reply* refusal)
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
    // and every send (a service that stopped reading) too.
    const auto timeout = ReplyTimeout();
    timeval limit {};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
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
    std::shared_ptr<Connection> connection(new Connection(fd, path, timeout, std::move(filter)));
    if (!connection->Start(role, identity, flags, error, refusal))
        return nullptr;
    return connection;
}

bool Connection::Start(
    Wire::Role role, const std::string& identity, uint8_t flags, CallError& error, Reply* refusal)
{
    reader_ = std::thread([this] { ReadLoop(); });
    events_->thread = std::thread([events = events_] { Events::Run(events); });
    Wire::Writer hello;
    hello.U8(static_cast<uint8_t>(role)).Text(identity);
    if (flags != 0)
        hello.U8(flags);
    Reply reply;
    if (!Call(Wire::Op::Hello, hello.TakeFields(), reply, error))
        return false;
    if (reply.status != Wire::Status::Ok) {
        error.text = "the TOV service at " + path_ + " refused the connection: " + reply.details;
        if (refusal != nullptr)
            *refusal = { reply.status, error.text, {} };
        return false;
    }
    return true;
}

Connection::~Connection()
{
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
    {
        std::lock_guard lock(events_->mutex);
        events_->stop = true;
        events_->handler = nullptr;
    }
    events_->wake.notify_all();
    if (events_->thread.joinable()) {
        // Destroyed from one of its own callbacks: the thread ends by itself after it.
        if (events_->thread.get_id() == std::this_thread::get_id())
            events_->thread.detach();
        else
            events_->thread.join();
    }
}

void Connection::SetEventHandler(EventHandler handler)
{
    std::unique_lock lock(events_->mutex);
    events_->handler = std::move(handler);
    if (events_->thread.get_id() != std::this_thread::get_id())
        events_->idle.wait(lock, [&] { return !events_->dispatching; });
}

void Connection::Fail(const std::string& why)
{
    {
        std::lock_guard lock(mutex_);
        if (broken_.empty())
            broken_ = why;
        isBroken_ = true;
    }
    replied_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::Alive(CallError& error, bool probe)
{
    if (probe && !isBroken_) {
        pollfd check { fd_, POLLRDHUP, 0 };
        if (::poll(&check, 1, 0) == 1 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            Fail("the connection to the TOV service at " + path_ + " was lost: the service closed it");
    }
    if (!isBroken_)
        return true;
    std::lock_guard lock(mutex_);
    error = { false, broken_ };
    return false;
}

bool Connection::Call(Wire::Op op, std::string fields, Reply& reply, CallError& error)
{
    struct CountChange {
        bool counts;
        ~CountChange()
        {
            if (counts)
                penChanges.fetch_add(1, std::memory_order_acq_rel);
        }
    } countChange { Wire::ChangesPenAttributes(op) };

    Pending pending;
    uint32_t id;
    {
        std::lock_guard lock(mutex_);
        if (!broken_.empty()) {
            error = { false, broken_ };
            return false;
        }
        id = nextId_++;
        if (nextId_ == 0)
            nextId_ = HelloId + 1;
        pending_[id] = &pending;
    }
    Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), id);
    writer.Raw(fields);
    const std::string frame = writer.Finish();
    const std::string silent = "the TOV service at " + path_ + " did not answer within " + SecondsText(timeout_);
    bool sendTimedOut = false;
    {
        std::lock_guard lock(sendMutex_);
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Half a frame may be out: the connection cannot be used again.
                sendTimedOut = true;
                Fail(silent + "; the connection was closed");
                break;
            }
            if (n <= 0) {
                Fail("the connection to the TOV service at " + path_
                    + " was lost: " + (n < 0 ? ErrnoText(errno) : std::string("closed")));
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    std::unique_lock lock(mutex_);
    const bool answered
        = !sendTimedOut && replied_.wait_for(lock, timeout_, [&] { return pending.done || !broken_.empty(); });
    pending_.erase(id);
    if (pending.done) {
        reply = std::move(pending.reply);
        return true;
    }
    if (answered) {
        error = { false, broken_ };
        return false;
    }
    lock.unlock();
    // A reply that comes late must not be taken for a later request's.
    if (!sendTimedOut)
        Fail(silent + "; the connection was closed");
    error = { true, silent };
    return false;
}

void Connection::ReadLoop()
{
    Wire::FrameDecoder decoder;
    std::string buffer(64 * 1024, '\0');
    std::string why;
    bool greeted = false;
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = "the connection to the TOV service at " + path_
                + " was lost: " + (n < 0 ? ErrnoText(errno) : std::string("the service closed it"));
            break;
        }
        decoder.Feed(buffer.data(), static_cast<size_t>(n));
        while (auto message = decoder.Next()) {
            if (message->kind == Wire::Kind::Reply) {
                Wire::Reader in(message->body);
                Reply reply;
                reply.status = static_cast<Wire::Status>(in.U32());
                reply.details = in.Bytes();
                if (!in.Ok()) {
                    why = "the TOV service at " + path_ + " sent a malformed reply";
                    break;
                }
                reply.fields.assign(in.Rest());
                if (message->id == HelloId)
                    greeted = true;
                {
                    std::lock_guard lock(mutex_);
                    const auto it = pending_.find(message->id);
                    if (it != pending_.end()) {
                        it->second->reply = std::move(reply);
                        it->second->done = true;
                    }
                }
                replied_.notify_all();
            } else if (message->kind == Wire::Kind::Event) {
                const Verdict verdict = filter_ ? filter_(*message, !greeted) : Verdict::Deliver;
                if (verdict == Verdict::Malformed) {
                    why = "the TOV service at " + path_ + " sent a malformed event " + std::to_string(message->code);
                    break;
                }
                if (verdict == Verdict::Keep || !greeted)
                    continue;
                std::lock_guard lock(events_->mutex);
                if (events_->queue.size() >= MaxQueuedEvents
                    || events_->bytes + message->body.size() > MaxQueuedEventBytes) {
                    why = "too many events from the TOV service are waiting for the application";
                    break;
                }
                events_->bytes += message->body.size();
                events_->queue.push_back(std::move(*message));
                events_->wake.notify_one();
            }
        }
        if (!why.empty())
            break;
        if (decoder.Failed()) {
            why = "the TOV service at " + path_ + " sent a malformed frame: " + decoder.Error();
            break;
        }
    }
    Fail(why);
}

} // namespace OrvexTOV
