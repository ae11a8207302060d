/*
 * Speaks the D-Bus wire protocol over a Unix socket, as far as sending signals and calling methods
 * with string arguments needs it. Open connects, authenticates and sends Hello; Call sends what
 * Marshal built, then takes whole messages from ReadMessage until ParseMessage shows the reply to
 * its serial. Received bytes gather in in_, which ReadMessage and Drain cut into messages by
 * MessageLength. BodyReader steps through a message and checks bounds and padding. A Call that
 * ends without its reply closes the connection, and the next Call opens a new one.
 */
#include "BusConnection.h"

#include "BusAddress.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace OrvexSystem::Bus {

namespace {

constexpr const char* SystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";
constexpr int HandshakeTimeoutSeconds = 2; // a bus that does not answer must not hold anyone up
constexpr int MaxTypeDepth = 64; // as the bus allows: 32 arrays inside 32 structures
constexpr size_t MaxArrayBytes = 64u << 20;

enum Field : uint8_t { PathField = 1, InterfaceField = 2, MemberField = 3, ErrorNameField = 4, ReplySerialField = 5,
    DestinationField = 6, SignatureField = 8 };

// For numbers and 'h' this is also the encoded size, which SkipOne uses. Strings and arrays align
// to 4 for the length they start with, structures to 8 whatever they hold.
size_t AlignmentOf(char type)
{
    switch (type) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default: // y, g, v
        return 1;
    }
}

// strchr also finds the NUL that ends the list, so a NUL byte must be ruled out by itself.
bool IsBasic(char type) { return std::strchr("ybnqiuxtdsogh", type) != nullptr && type != '\0'; }

// The length of the single complete type that `signature` starts with, or 0
// when it does not start with one.
size_t CompleteTypeLength(std::string_view signature, int depth = 0)
{
    // "a{sv}u" gives 5: the entry "{sv}" counts 4, the 'a' adds 1, and "u" is left for the caller.
    if (signature.empty() || depth > MaxTypeDepth)
        return 0;
    const char type = signature[0];
    if (IsBasic(type) || type == 'v')
        return 1;
    if (type == 'a') {
        const size_t element = CompleteTypeLength(signature.substr(1), depth + 1);
        return element != 0 ? element + 1 : 0;
    }
    if (type == '(') {
        size_t at = 1;
        while (at < signature.size() && signature[at] != ')') {
            const size_t member = CompleteTypeLength(signature.substr(at), depth + 1);
            if (member == 0)
                return 0;
            at += member;
        }
        return at > 1 && at < signature.size() ? at + 1 : 0; // no empty structures
    }
    if (type == '{') {
        if (signature.size() < 4 || !IsBasic(signature[1]))
            return 0;
        const size_t value = CompleteTypeLength(signature.substr(2), depth + 1);
        if (value == 0 || 2 + value >= signature.size() || signature[2 + value] != '}')
            return 0;
        return value + 3;
    }
    return 0;
}

void Pad(std::string& data, size_t boundary)
{
    while (data.size() % boundary != 0)
        data += '\0';
}

// The lowest byte goes first, to match the 'l' with which Marshal starts a message.
void Put32(std::string& data, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        data += char((value >> shift) & 0xff);
}

void Set32(std::string& data, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[offset + size_t(i)] = char((value >> (8 * i)) & 0xff);
}

// A header field is a structure, hence the boundary of 8: its code, then a variant made of a
// one-letter signature (length 1, letter, NUL) and the value. A 'g' value has a single length
// byte; the others have an aligned 32-bit length.
void PutField(std::string& data, Field field, char type, const std::string& value)
{
    Pad(data, 8);
    data += char(field);
    data += '\1';
    data += type;
    data += '\0';
    if (type == 'g') {
        data += char(value.size());
    } else {
        Pad(data, 4);
        Put32(data, uint32_t(value.size()));
    }
    data += value;
    data += '\0';
}

// The caller makes sure that four bytes are there. The cast keeps a byte such as 0xff from being
// sign-extended over the others.
uint32_t Read32(std::string_view data, size_t offset, bool little)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = static_cast<unsigned char>(data[offset + size_t(i)]);
        value |= little ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return value;
}

// MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, which would by default end the
// process. On failure part of the data may be out already, so the stream must not be used further.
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

} // namespace

// Rounds up to the next multiple: for a boundary of 8, 13 becomes 16 and 16 stays. Offsets count
// from the start of the reader's data, which must itself be aligned in the message.
bool BodyReader::Align(size_t boundary)
{
    if (!ok_)
        return false;
    const size_t aligned = (offset_ + boundary - 1) / boundary * boundary;
    if (aligned > body_.size())
        return Fail();
    for (; offset_ < aligned; ++offset_)
        if (body_[offset_] != '\0')
            return Fail(); // padding must be zero
    return true;
}

bool BodyReader::Byte(uint8_t& value)
{
    if (!ok_ || offset_ >= body_.size())
        return Fail();
    value = static_cast<uint8_t>(body_[offset_++]);
    return true;
}

bool BodyReader::Uint32(uint32_t& value)
{
    if (!Align(4) || body_.size() - offset_ < 4)
        return Fail();
    value = Read32(body_, offset_, little_);
    offset_ += 4;
    return true;
}

bool BodyReader::Boolean(bool& value)
{
    uint32_t raw = 0;
    if (!Uint32(raw) || raw > 1)
        return Fail();
    value = raw == 1;
    return true;
}

bool BodyReader::String(std::string& value)
{
    uint32_t length = 0;
    // `<=` asks for one byte beyond the text, the closing NUL: a length of 3 needs 4 bytes left.
    // Comparing with what is left avoids a sum that a huge length could overflow.
    if (!Uint32(length) || body_.size() - offset_ <= length || body_[offset_ + length] != '\0')
        return Fail();
    value.assign(body_.substr(offset_, length));
    if (value.find('\0') != std::string::npos)
        return Fail();
    offset_ += size_t(length) + 1;
    return true;
}

bool BodyReader::Signature(std::string& value)
{
    if (!ok_ || body_.size() - offset_ < 1)
        return Fail();
    const size_t length = static_cast<unsigned char>(body_[offset_]);
    if (body_.size() - offset_ - 1 <= length || body_[offset_ + 1 + length] != '\0')
        return Fail();
    value.assign(body_.substr(offset_ + 1, length));
    offset_ += length + 2;
    return true;
}

// The length leaves out the padding before the first element, so `end` is taken after it. With the
// length at offset 8 and elements aligned to 8, reading stops at 12, the elements start at 16 and
// `end` is 16 + length.
bool BodyReader::Array(size_t elementAlignment, size_t& end)
{
    uint32_t length = 0;
    if (!Uint32(length) || length > MaxArrayBytes || !Align(elementAlignment) || body_.size() - offset_ < length)
        return Fail();
    end = offset_ + length;
    return true;
}

bool BodyReader::Skip(std::string_view type)
{
    // An empty type passes this test as 0 == 0; SkipOne then refuses it.
    if (CompleteTypeLength(type) != type.size())
        return Fail();
    return SkipOne(type, 0);
}

// Takes one type off the front of `type` and moves past its value, so a structure's members are
// skipped by calling again with the rest. The depth is counted here as well, because a variant
// brings its own signature with the data and can nest further.
bool BodyReader::SkipOne(std::string_view& type, int depth)
{
    if (!ok_ || type.empty() || depth > MaxTypeDepth)
        return Fail();
    const char code = type[0];
    type.remove_prefix(1);
    std::string text;
    switch (code) {
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'h':
    case 'x':
    case 't':
    case 'd': {
        const size_t size = code == 'y' ? 1 : AlignmentOf(code);
        if (!Align(size) || body_.size() - offset_ < size)
            return Fail();
        offset_ += size;
        return true;
    }
    case 'b': {
        bool ignored;
        return Boolean(ignored);
    }
    case 's':
    case 'o':
        return String(text);
    case 'g':
        return Signature(text);
    case 'v': {
        if (!Signature(text) || CompleteTypeLength(text) != text.size())
            return Fail();
        std::string_view inner = text;
        return SkipOne(inner, depth + 1);
    }
    case 'a': {
        const size_t elementLength = CompleteTypeLength(type);
        if (elementLength == 0)
            return Fail();
        const std::string_view element = type.substr(0, elementLength);
        type.remove_prefix(elementLength);
        size_t end = 0;
        if (!Array(AlignmentOf(element[0]), end))
            return false;
        // SkipOne uses up the view it is given, so each element starts with a fresh copy of the
        // type. An element that runs past `end` is caught by the comparison after the loop.
        while (offset_ < end) {
            std::string_view each = element;
            if (!SkipOne(each, depth + 1))
                return false;
        }
        return offset_ == end || Fail();
    }
    case '(':
    case '{': {
        const char close = code == '(' ? ')' : '}';
        if (!Align(8))
            return false;
        while (!type.empty() && type[0] != close)
            if (!SkipOne(type, depth + 1))
                return false;
        if (type.empty())
            return Fail();
        type.remove_prefix(1);
        return true;
    }
    default:
        return Fail();
    }
}

// Gives nullopt while the 16 fixed bytes are incomplete, 0 when the data cannot be a message this
// client reads, and the full size otherwise. Fields are padded to 8, the body is not: 61 bytes of
// fields and 10 of body make 77, padded to 80, and 90 in all.
std::optional<size_t> MessageLength(std::string_view data)
{
    if (data.size() < 16)
        return std::nullopt;
    const char endian = data[0];
    if ((endian != 'l' && endian != 'B') || data[3] != '\1')
        return 0;
    const bool little = endian == 'l';
    // Held in 64 bits, so that the sum of two large 32-bit lengths cannot wrap round to a small
    // total.
    const uint64_t body = Read32(data, 4, little);
    const uint64_t fields = Read32(data, 12, little);
    const uint64_t total = (16 + fields + 7) / 8 * 8 + body;
    if (fields > MaxArrayBytes || total > Connection::MaxMessageBytes)
        return 0;
    return size_t(total);
}

std::optional<ParsedMessage> ParseMessage(std::string_view message)
{
    const auto length = MessageLength(message);
    if (!length || *length == 0 || *length != message.size())
        return std::nullopt;
    ParsedMessage parsed;
    parsed.type = static_cast<uint8_t>(message[1]);
    parsed.reply.littleEndian = message[0] == 'l';
    parsed.reply.error = parsed.type == 3;

    // The reader gets the whole message, since alignment counts from its first byte.
    BodyReader reader(message, parsed.reply.littleEndian);
    uint32_t bodyLength = 0, serial = 0;
    size_t fieldsEnd = 0;
    // The fixed part (its first four bytes were checked above), then the fields.
    uint8_t fixed[4];
    for (uint8_t& byte : fixed)
        if (!reader.Byte(byte))
            return std::nullopt;
    if (!reader.Uint32(bodyLength) || !reader.Uint32(serial) || !reader.Array(8, fieldsEnd))
        return std::nullopt;
    while (reader.Offset() < fieldsEnd) {
        uint8_t code = 0;
        std::string type;
        if (!reader.Align(8) || !reader.Byte(code) || !reader.Signature(type))
            return std::nullopt;
        bool read = true;
        // A known code with another type than expected is skipped like an unknown field, not
        // misread.
        if (code == ReplySerialField && type == "u")
            read = reader.Uint32(parsed.replySerial);
        else if (code == ErrorNameField && type == "s")
            read = reader.String(parsed.reply.errorName);
        else if (code == SignatureField && type == "g")
            read = reader.Signature(parsed.reply.signature);
        else
            read = reader.Skip(type); // fields this client does not use
        if (!read)
            return std::nullopt;
    }
    if (reader.Offset() != fieldsEnd || !reader.Align(8) || message.size() - reader.Offset() != bodyLength)
        return std::nullopt;
    parsed.reply.body.assign(message.substr(reader.Offset()));
    return parsed;
}

// Builds a little-endian message whose arguments are all strings, so three of them get the
// signature "sss". The two lengths are known only afterwards and are filled in at offsets 12 and
// 4.
std::string Marshal(uint8_t type, uint32_t serial, const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& member, const std::vector<std::string>& arguments)
{
    std::string data = { 'l', char(type), 0, 1 }; // endianness, type, no flags, protocol version 1
    Put32(data, 0); // body length, set below
    Put32(data, serial);
    Put32(data, 0); // length of the header fields, set below
    PutField(data, PathField, 'o', path);
    PutField(data, InterfaceField, 's', interface);
    PutField(data, MemberField, 's', member);
    if (!destination.empty())
        PutField(data, DestinationField, 's', destination);
    if (!arguments.empty())
        PutField(data, SignatureField, 'g', std::string(arguments.size(), 's'));
    // Set before the padding, which the length of the fields does not include.
    Set32(data, 12, uint32_t(data.size() - 16));
    Pad(data, 8);
    const size_t bodyStart = data.size();
    for (const std::string& argument : arguments) {
        Pad(data, 4);
        Put32(data, uint32_t(argument.size()));
        data += argument;
        data += '\0';
    }
    Set32(data, 4, uint32_t(data.size() - bodyStart));
    return data;
}

bool Connection::Open(std::string& error)
{
    Close();
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const auto addresses = ParseBusAddresses(configured != nullptr ? configured : SystemBusDefault);
    error = "no Unix socket in the bus address";
    // Addresses are tried in order until one authenticates; when none does, the error is that of
    // the last one tried.
    for (const BusAddress& address : addresses) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address.socket), address.length) != 0)
            error = std::string("cannot connect to the system bus: ") + std::strerror(errno);
        else if (Authenticate(error))
            return true;
        Close();
    }
    return false;
}

void Connection::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Bytes left from the old stream would spoil the framing of the next one.
    in_.clear();
}

bool Connection::Send(const std::string& data)
{
    if (SendAll(fd_, data))
        return true;
    Close();
    return false;
}

// SASL EXTERNAL: the bus knows us by the credentials of the socket.
bool Connection::Authenticate(std::string& error)
{
    timeval timeout { HandshakeTimeoutSeconds, 0 };
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    static constexpr char Hex[] = "0123456789abcdef";
    std::string uid;
    // The user ID is sent as the hex codes of its decimal digits: 1000 becomes "31303030".
    for (char digit : std::to_string(::geteuid())) {
        uid += Hex[(digit >> 4) & 0xf];
        uid += Hex[digit & 0xf];
    }
    error = "the system bus refused or did not answer the authentication";
    // The protocol wants a single NUL byte ahead of the first command.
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
    // Hello must come first; its reply is dropped like everything unasked.
    return SendAll(fd_,
        "BEGIN\r\n"
            + Marshal(1, NextSerial(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "Hello", {}));
}

// Reads and drops what the bus has sent, without waiting, so that unread messages do not pile up
// in the socket. True means that the connection is still open; at an error, the end of the stream
// or a message without a usable length it is closed.
bool Connection::Drain()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            in_.append(buffer, size_t(got));
            // Whole messages go; a partial one stays so that framing holds.
            while (const auto length = MessageLength(in_)) {
                if (*length == 0) {
                    Close();
                    return false;
                }
                if (in_.size() < *length)
                    break;
                in_.erase(0, *length);
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        Close();
        return false;
    }
}

bool Connection::Signal(const std::string& path, const std::string& interface, const std::string& member,
    const std::vector<std::string>& arguments)
{
    // Unlike Call, this opens nothing: on a closed connection it returns false. Type 4 is a
    // signal, and without a destination it is a broadcast.
    return IsOpen() && Send(Marshal(4, NextSerial(), {}, path, interface, member, arguments));
}

bool Connection::ReadMessage(std::chrono::steady_clock::time_point deadline, std::string& message, std::string& error)
{
    for (;;) {
        // The buffer is looked at before the socket, since one read may have brought several
        // messages.
        if (const auto length = MessageLength(in_)) {
            if (*length == 0) {
                error = "the system bus sent a message this client cannot read";
                return false;
            }
            if (in_.size() >= *length) {
                message.assign(in_, 0, *length);
                in_.erase(0, *length);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "timed out waiting for the reply";
            return false;
        }
        pollfd readable { fd_, POLLIN, 0 };
        // The time left was rounded down, so one millisecond is added to keep poll from waking
        // just short of the deadline. The cap of a minute keeps the value within int; the loop
        // waits again if time remains.
        const int ready = ::poll(&readable, 1, int(std::min<int64_t>(left.count() + 1, 60'000)));
        if (ready < 0 && errno != EINTR) {
            error = std::string("cannot wait for the system bus: ") + std::strerror(errno);
            return false;
        }
        if (ready <= 0)
            continue;
        char buffer[16384];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            in_.append(buffer, size_t(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            error = "the system bus closed the connection";
            return false;
        }
    }
}

std::optional<Reply> Connection::Call(const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& member, const std::vector<std::string>& arguments,
    std::chrono::milliseconds timeout, std::string& error)
{
    if (!IsOpen() && !Open(error))
        return std::nullopt;
    const uint32_t serial = NextSerial();
    // A connection that the bus dropped in the meantime may fail here. The call is not repeated,
    // but Send has closed the socket, so the next one connects anew.
    if (!Send(Marshal(1, serial, destination, path, interface, member, arguments))) {
        error = "cannot send to the system bus";
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    // Whatever else arrives first, such as the reply to Hello, is dropped. An error reply (type 3)
    // with the right serial counts as an answer and is returned with its error flag set.
    while (ReadMessage(deadline, message, error)) {
        auto parsed = ParseMessage(message);
        if (!parsed) {
            error = "the system bus sent a malformed message";
            break;
        }
        if ((parsed->type == 2 || parsed->type == 3) && parsed->replySerial == serial)
            return std::move(parsed->reply);
    }
    Close(); // a reply that comes later must not be taken for another call's
    return std::nullopt;
}

} // namespace OrvexSystem::Bus
