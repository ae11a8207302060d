#include "Connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

Connection::Connection(int fd, std::string path)
    : fd_(fd)
    , path_(std::move(path))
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
    reader_ = std::thread([this] { ReadLoop(); });
    events_->thread = std::thread([events = events_] { Events::Run(events); });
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
    }
    replied_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::Call(Wire::Op op, std::string fields, Reply& reply, std::string& error)
{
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
    std::unique_lock lock(mutex_);
    const bool answered = replied_.wait_for(lock, ReplyTimeout, [&] { return pending.done || !broken_.empty(); });
    pending_.erase(id);
    if (pending.done) {
        reply = std::move(pending.reply);
        return true;
    }
    error = answered ? broken_ : "the TOV service at " + path_ + " did not answer in time";
    return false;
}

void Connection::ReadLoop()
{
    Wire::FrameDecoder decoder;
    std::string buffer(64 * 1024, '\0');
    std::string why;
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
                std::lock_guard lock(mutex_);
                const auto it = pending_.find(message->id);
                if (it != pending_.end()) {
                    it->second->reply = std::move(reply);
                    it->second->done = true;
                }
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
            if (message->kind == Wire::Kind::Reply)
                replied_.notify_all();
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
