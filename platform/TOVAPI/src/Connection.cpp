#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// How long a request may go unanswered; the slowest legitimate request (an
// object transfer with UltraSlowIO, a password check) takes a few seconds.
constexpr auto ReplyTimeout = std::chrono::seconds(120);

std::string ErrnoText(int error) { return std::generic_category().message(error); }

} // namespace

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
    std::atomic<std::thread::id> id {}; // the thread's, once it runs

    static void Run(const std::shared_ptr<Events>& self)
    {
        self->id = std::this_thread::get_id();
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

Connection::Connection(int fd, std::string path)
    : fd_(fd)
    , path_(std::move(path))
    , readBuffer_(64 * 1024, '\0')
    , events_(std::make_shared<Events>())
{
}

std::shared_ptr<Connection> Connection::Open(
    Wire::Role role, const std::string& identity, std::string& error, Reply* refusal)
{
    const std::string path = OrvexSystem::TovSocketPath().string();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "cannot connect to " + path + ": the path is too long for a socket";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a socket: " + ErrnoText(errno);
        return nullptr;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = "cannot connect to " + path + ": " + ErrnoText(errno);
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<Connection> connection(new Connection(fd, path));
    if (!connection->Start(role, identity, error, refusal))
        return nullptr;
    return connection;
}

bool Connection::Start(Wire::Role role, const std::string& identity, std::string& error, Reply* refusal)
{
    if (role == Wire::Role::Manager)
        StartReader();
    Wire::Writer hello;
    hello.U8(static_cast<uint8_t>(role)).Text(identity);
    Reply reply;
    if (!Call(Wire::Op::Hello, hello.TakeFields(), reply, error))
        return false;
    if (reply.status != Wire::Status::Ok) {
        error = "the TOV service at " + path_ + " refused the connection: " + reply.details;
        if (refusal != nullptr)
            *refusal = { reply.status, error, {} };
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

// Events come unasked only to a manager, or to an emulator that subscribed;
// until then callers read their own replies and no thread waits on the socket.
void Connection::StartReader()
{
    std::lock_guard lock(readerMutex_);
    if (reader_.joinable())
        return;
    events_->thread = std::thread([events = events_] { Events::Run(events); });
    reader_ = std::thread([this] { ReadLoop(); });
}

void Connection::SetEventHandler(EventHandler handler)
{
    std::unique_lock lock(events_->mutex);
    events_->handler = std::move(handler);
    if (events_->id.load() != std::this_thread::get_id())
        events_->idle.wait(lock, [&] { return !events_->dispatching; });
}

void Connection::Fail(const std::string& why)
{
    {
        std::lock_guard lock(mutex_);
        if (broken_.empty())
            broken_ = why;
    }
    replied_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::Call(Wire::Op op, std::string fields, Reply& reply, std::string& error)
{
    if (op == Wire::Op::Subscribe)
        StartReader();
    Pending pending;
    uint32_t id;
    {
        std::lock_guard lock(mutex_);
        if (!broken_.empty()) {
            error = broken_;
            return false;
        }
        id = nextId_++;
        if (nextId_ == 0)
            nextId_ = 1;
        pending_[id] = &pending;
    }
    Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), id);
    writer.Raw(fields);
    const std::string frame = writer.Finish();
    {
        std::lock_guard lock(sendMutex_);
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Fail("the connection to the TOV service at " + path_
                    + " was lost: " + (n < 0 ? ErrnoText(errno) : std::string("closed")));
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    // The caller reads its reply itself, saving the hand-over from the reader
    // thread; while another caller reads, this one waits for that one to end.
    const auto deadline = std::chrono::steady_clock::now() + ReplyTimeout;
    bool timedOut = false;
    {
        std::unique_lock reading(readMutex_);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (pending.done || !broken_.empty())
                    break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                break;
            }
            pollfd ready { fd_, POLLIN, 0 };
            const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
            if (n < 0 && errno != EINTR) {
                Fail("the connection to the TOV service at " + path_ + " was lost: " + ErrnoText(errno));
                break;
            }
            if (n > 0)
                ReadAvailable();
        }
    }
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    if (pending.done) {
        reply = std::move(pending.reply);
        return true;
    }
    error = timedOut || broken_.empty() ? "the TOV service at " + path_ + " did not answer in time" : broken_;
    return false;
}

// Under readMutex_: takes what the socket holds without blocking, hands
// replies to their callers and queues events in order. False once the
// connection has failed.
bool Connection::ReadAvailable()
{
    std::string why;
    ssize_t n;
    do
        n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0) {
        Fail("the connection to the TOV service at " + path_
            + " was lost: " + (n < 0 ? ErrnoText(errno) : std::string("the service closed it")));
        return false;
    }
    decoder_.Feed(readBuffer_.data(), static_cast<size_t>(n));
    while (auto message = decoder_.Next()) {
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
    if (why.empty() && decoder_.Failed())
        why = "the TOV service at " + path_ + " sent a malformed frame: " + decoder_.Error();
    if (!why.empty()) {
        Fail(why);
        return false;
    }
    return true;
}

// Reads while no caller does: events that come between calls, and replies
// of callers that wait for another caller's read to end.
void Connection::ReadLoop()
{
    for (;;) {
        pollfd ready { fd_, POLLIN, 0 };
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("the connection to the TOV service at " + path_ + " was lost: " + ErrnoText(errno));
            return;
        }
        std::unique_lock reading(readMutex_);
        if (!ReadAvailable())
            return;
        {
            std::lock_guard lock(mutex_);
            if (!broken_.empty())
                return;
        }
    }
}

} // namespace OrvexTOV
