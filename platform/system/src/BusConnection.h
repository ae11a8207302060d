// A client of the system bus that speaks the D-Bus wire protocol itself. The
// root daemon sends one kind of signal and asks logind two kinds of question;
// a page of marshalling does that, where a client library would keep itself
// and five compression and crypto libraries resident in a process that runs
// all day.
//
// Messages are sent little-endian; replies are read in either byte order.
// Only what the daemon's calls need is marshalled: bodies of strings, and
// readers for the basic types, arrays, structures and variants of replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexSystem::Bus {

// Reads a message body, checking every bound; once a read fails, every later
// read fails too and Ok() is false.
class BodyReader {
public:
    BodyReader(std::string_view body, bool littleEndian)
        : body_(body)
        , little_(littleEndian)
    {
    }

    bool Ok() const { return ok_; }
    size_t Offset() const { return offset_; }
    bool AtEnd() const { return ok_ && offset_ == body_.size(); }

    bool Align(size_t boundary);
    bool Byte(uint8_t& value);
    bool Uint32(uint32_t& value);
    bool Boolean(bool& value); // 'b': a 32-bit 0 or 1, anything else fails
    bool String(std::string& value); // 's' and 'o'
    bool Signature(std::string& value); // 'g', and the type of a variant
    // 'a': the array's length in bytes, then the padding to its elements'
    // alignment; `end` is the offset where the array stops.
    bool Array(size_t elementAlignment, size_t& end);
    // Reads or skips one complete value of single complete type `type` (basic
    // types, strings, arrays, structures, variants, dictionary entries).
    bool Skip(std::string_view type);

private:
    bool Fail() { return ok_ = false; }
    bool SkipOne(std::string_view& type, int depth);

    std::string_view body_;
    size_t offset_ = 0;
    bool little_ = true;
    bool ok_ = true;
};

struct Reply {
    bool error = false;
    std::string errorName; // of an error reply
    std::string signature; // of the body
    std::string body;
    bool littleEndian = true;
    BodyReader Reader() const { return BodyReader(body, littleEndian); }
};

// One connection to the bus DBUS_SYSTEM_BUS_ADDRESS names, else the system
// bus. Not thread-safe: its owner serialises the calls.
class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, authenticates (SASL EXTERNAL) and says Hello; true when open.
    bool Open(std::string& error);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Drops what the bus sent that nobody waits for; false (and closed) once
    // the bus has hung up.
    bool Drain();

    // A broadcast signal whose body is `arguments`, every one a string.
    bool Signal(const std::string& path, const std::string& interface, const std::string& member,
        const std::vector<std::string>& arguments);

    // A method call whose body is `arguments`, every one a string; waits up to
    // `timeout` for its reply, dropping anything else the bus sends meanwhile.
    // nullopt with `error` set when the bus cannot be reached or does not
    // answer in time (the connection is then closed).
    std::optional<Reply> Call(const std::string& destination, const std::string& path, const std::string& interface,
        const std::string& member, const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
        std::string& error);

    // The largest message read; a bigger one closes the connection.
    static constexpr size_t MaxMessageBytes = 16u << 20;

private:
    uint32_t NextSerial() { return ++serial_ != 0 ? serial_ : ++serial_; }
    bool Authenticate(std::string& error);
    bool Send(const std::string& data);
    // The next whole message in `in_`, reading more as needed until `deadline`.
    bool ReadMessage(std::chrono::steady_clock::time_point deadline, std::string& message, std::string& error);

    int fd_ = -1;
    uint32_t serial_ = 0;
    std::string in_; // bytes read and not yet parsed into a message
};

// Parses one whole message (header and body) as ReadMessage returns it.
// Exposed for tests.
struct ParsedMessage {
    uint8_t type = 0; // 1 call, 2 return, 3 error, 4 signal
    uint32_t replySerial = 0;
    Reply reply;
};
std::optional<ParsedMessage> ParseMessage(std::string_view message);

// The byte length of the message that `data` starts with once its fixed
// header is there (16 bytes), or nullopt while fewer bytes are there; 0 for a
// header no bus sends (which closes the connection).
std::optional<size_t> MessageLength(std::string_view data);

// Marshals a message as Connection sends it. Exposed for tests.
std::string Marshal(uint8_t type, uint32_t serial, const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& member, const std::vector<std::string>& arguments);

} // namespace OrvexSystem::Bus
