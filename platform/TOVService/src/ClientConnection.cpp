#include "ClientConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Frame.h"
#include "Orvex/Logger.h"
#include "PenRegistry.h"

namespace OrvexTOV {

namespace {
constexpr const char* LogContext = "IPC";
}

ClientConnection::ClientConnection(int fd, PenRegistry& registry, size_t maxFrames, size_t maxBytes)
    : fd_(fd)
    , registry_(registry)
    , maxFrames_(maxFrames)
    , maxBytes_(maxBytes)
    , peer_(Peer())
{
    peer = ReadPeerCredentials(fd);
}

ClientConnection::~ClientConnection()
{
    Close();
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
    ::close(fd_);
}

std::string ClientConnection::Peer() const
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return "client";
    return "client pid " + std::to_string(credentials.pid) + " uid " + std::to_string(credentials.uid);
}

void ClientConnection::Start()
{
    registry_.AddSession(this);
    writer_ = std::thread([this] { WriteLoop(); });
    reader_ = std::thread([this] { ReadLoop(); });
}

void ClientConnection::Close()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // Wakes the reader blocked in recv and the writer blocked in send.
    ::shutdown(fd_, SHUT_RDWR);
}

void ClientConnection::Send(std::string frame)
{
    std::unique_lock lock(mutex_);
    if (closing_)
        return;
    // Nothing waiting and nobody writing: try to hand the frame to the socket
    // right away, without waking the writer. Never blocks.
    if (queue_.empty() && !writing_) {
        writing_ = true;
        lock.unlock();
        ssize_t n;
        do
            n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        const int error = errno;
        lock.lock();
        writing_ = false;
        if (n == static_cast<ssize_t>(frame.size())) {
            lock.unlock();
            wake_.notify_all();
            return;
        }
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
            lock.unlock();
            Close();
            return;
        }
        // The rest goes first: frames queued meanwhile come after it.
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        queuedBytes_ += frame.size() - sent;
        queue_.push_front(frame.substr(sent));
        lock.unlock();
        wake_.notify_all();
        return;
    }
    if (queue_.size() >= maxFrames_ || queuedBytes_ + frame.size() > maxBytes_) {
        Orvex::Logger::Log(LogContext, 1,
            "Disconnecting %s (%s): it does not read, and %zu frames of %zu bytes are waiting.", peer_.c_str(),
            identity.c_str(), queue_.size(), queuedBytes_);
        closing_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        ::shutdown(fd_, SHUT_RDWR);
    } else {
        queuedBytes_ += frame.size();
        queue_.push_back(std::move(frame));
    }
    lock.unlock();
    wake_.notify_all();
}

void ClientConnection::WriteLoop()
{
    for (;;) {
        std::string frame;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || (!queue_.empty() && !writing_); });
            if (closing_)
                return;
            frame = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= frame.size();
            writing_ = true;
        }
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Close();
                return;
            }
            sent += static_cast<size_t>(n);
        }
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
        }
        wake_.notify_all();
    }
}

void ClientConnection::ReadLoop()
{
    Wire::FrameDecoder decoder;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        decoder.Feed(buffer, static_cast<size_t>(n));
        bool stop = false;
        while (auto message = decoder.Next()) {
            std::string why;
            auto reply = registry_.Handle(*this, *message, why);
            if (!reply) {
                Orvex::Logger::Log(LogContext, 1, "Closing the connection of %s: %s.", peer_.c_str(), why.c_str());
                stop = true;
                break;
            }
            Send(std::move(*reply));
        }
        if (decoder.Failed()) {
            Orvex::Logger::Log(
                LogContext, 1, "Closing the connection of %s: %s.", peer_.c_str(), decoder.Error().c_str());
            stop = true;
        }
        if (stop)
            break;
    }
    registry_.RemoveSession(this);
    // Let queued replies go out before the writer ends, unless the peer is gone.
    {
        std::unique_lock lock(mutex_);
        if (!closing_)
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return queue_.empty() && !writing_; });
    }
    Close();
    if (writer_.joinable())
        writer_.join();
    finished_ = true;
}

} // namespace OrvexTOV
