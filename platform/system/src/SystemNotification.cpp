// The poster speaks the D-Bus wire protocol itself: all it ever sends is one
// broadcast signal with one string, which takes a page of code, where a client
// library would keep itself and five compression and crypto libraries
// resident in a root daemon that runs all day.
#include "OrvexSystem/SystemNotification.h"

#include "BusAddress.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace OrvexSystem {

namespace {

constexpr const char* SystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";
constexpr int HandshakeTimeoutSeconds = 2; // a bus that does not answer must not hold up the poster

// One D-Bus message, little-endian, marshalled in the D-Bus wire format.
class Message {
public:
    enum Type : uint8_t { MethodCall = 1, Signal = 4 };
    enum Field : uint8_t { Path = 1, Interface = 2, Member = 3, Destination = 6, Signature = 8 };

    Message(Type type, uint32_t serial)
    {
        data_ = { 'l', char(type), 0, 1 }; // endianness, type, no flags, protocol version 1
        Put32(0); // body length, set by Finish
        Put32(serial);
        Put32(0); // length of the header fields, set by Finish
    }

    void AddField(Field field, char type, const std::string& value)
    {
        Align(8);
        data_ += char(field);
        data_ += '\1';
        data_ += type;
        data_ += '\0';
        if (type == 'g') {
            data_ += char(value.size());
        } else {
            Align(4);
            Put32(uint32_t(value.size()));
        }
        data_ += value;
        data_ += '\0';
    }

    // The finished message, with `body` a single string (or none when empty).
    std::string Finish(const std::string& body)
    {
        const uint32_t fieldsLength = uint32_t(data_.size() - 16);
        Set32(12, fieldsLength);
        Align(8);
        if (!body.empty()) {
            const size_t start = data_.size();
            Put32(uint32_t(body.size()));
            data_ += body;
            data_ += '\0';
            Set32(4, uint32_t(data_.size() - start));
        }
        return data_;
    }

private:
    void Align(size_t boundary)
    {
        while (data_.size() % boundary != 0)
            data_ += '\0';
    }
    void Put32(uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
            data_ += char((value >> shift) & 0xff);
    }
    void Set32(size_t offset, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            data_[offset + size_t(i)] = char((value >> (8 * i)) & 0xff);
    }

    std::string data_;
};

bool SendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        const ssize_t written = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += size_t(written);
    }
    return true;
}

// One connection kept for the process's life: a post every few seconds should
// not cost a new connection and its handshake each time.
class Connection {
public:
    ~Connection() { Close(); }

    bool Post(const std::string& name)
    {
        if (fd_ >= 0 && !Drain())
            Close(); // the bus went away since the last post
        if (fd_ < 0 && !Open())
            return false;
        Message signal(Message::Signal, NextSerial());
        signal.AddField(Message::Path, 'o', NotificationObjectPath);
        signal.AddField(Message::Interface, 's', NotificationInterface);
        signal.AddField(Message::Member, 's', NotificationMember);
        signal.AddField(Message::Signature, 'g', "s");
        if (!SendAll(fd_, signal.Finish(name))) {
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    uint32_t NextSerial() { return ++serial_ != 0 ? serial_ : ++serial_; }

    bool Open()
    {
        const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        for (const BusAddress& address : ParseBusAddresses(configured ? configured : SystemBusDefault)) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0)
                return false;
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address.socket), address.length) == 0
                && Authenticate())
                return true;
            Close();
        }
        return false;
    }

    // SASL EXTERNAL: the bus knows us by the credentials of the socket.
    bool Authenticate()
    {
        timeval timeout { HandshakeTimeoutSeconds, 0 };
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

        static constexpr char Hex[] = "0123456789abcdef";
        std::string uid;
        for (char digit : std::to_string(::geteuid())) {
            uid += Hex[(digit >> 4) & 0xf];
            uid += Hex[digit & 0xf];
        }
        if (!SendAll(fd_, std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n"))
            return false;
        std::string reply;
        char buffer[256];
        while (reply.find("\r\n") == std::string::npos) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || reply.size() > 4096)
                return false;
            reply.append(buffer, size_t(got));
        }
        if (reply.rfind("OK ", 0) != 0)
            return false;

        // Hello must come first; its reply is read, like everything else the
        // bus sends, only to be dropped.
        Message hello(Message::MethodCall, NextSerial());
        hello.AddField(Message::Path, 'o', "/org/freedesktop/DBus");
        hello.AddField(Message::Interface, 's', "org.freedesktop.DBus");
        hello.AddField(Message::Member, 's', "Hello");
        hello.AddField(Message::Destination, 's', "org.freedesktop.DBus");
        return SendAll(fd_, "BEGIN\r\n" + hello.Finish(""));
    }

    // Reads and drops what the bus sent (the reply to Hello, NameAcquired), so
    // that unread messages never pile up; false once the bus has hung up.
    bool Drain()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    int fd_ = -1;
    uint32_t serial_ = 0;
};

std::mutex connectionMutex;
Connection connection;

// A name the bus will carry: the bus drops any client that sends a string
// that is not valid UTF-8, so only printable ASCII is sent.
bool IsPostable(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (char c : name)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

} // namespace

bool PostSystemNotification(std::string_view name)
{
    if (!IsPostable(name))
        return false;
    const std::string text(name);
    std::lock_guard lock(connectionMutex);
    if (connection.Post(text))
        return true;
    // The bus may have restarted since the last post: try once on a new connection.
    connection.Close();
    return connection.Post(text);
}

} // namespace OrvexSystem
