// A raw client of the pen service's socket speaking the wire format by hand,
// for the tests that need to misbehave as no library client would.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Frame.h"
#include "Protocol.h"

namespace OrvexTOV {

// A raw client of the socket speaking the wire format by hand.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& socket)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(fd_); }

    void Write(const std::string& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void Request(Wire::Op op, const std::string& fields, uint32_t id = 1)
    {
        Wire::Writer writer(Wire::Kind::Request, static_cast<uint16_t>(op), id);
        writer.Raw(fields);
        Write(writer.Finish());
    }
    void Hello(Wire::Role role)
    {
        Wire::Writer fields;
        fields.U8(static_cast<uint8_t>(role)).Text("raw");
        Request(Wire::Op::Hello, fields.TakeFields());
        ASSERT_TRUE(Next().has_value());
    }
    // The next frame, or nullopt when the service closed the connection.
    std::optional<Wire::Message> Next()
    {
        char buffer[4096];
        for (;;) {
            if (auto message = decoder_.Next())
                return message;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            decoder_.Feed(buffer, size_t(n));
        }
    }
    int fd() const { return fd_; }
    // Next() gives up after `timeout` without a frame, as if the connection had ended.
    void GiveUpAfter(std::chrono::milliseconds timeout)
    {
        timeval value { static_cast<time_t>(timeout.count() / 1000),
            static_cast<suseconds_t>(timeout.count() % 1000 * 1000) };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

private:
    int fd_ = -1;
    Wire::FrameDecoder decoder_;
};

} // namespace OrvexTOV
