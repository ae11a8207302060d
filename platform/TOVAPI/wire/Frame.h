// The wire format between libOrvexTOVAPI and the TOV service: length-prefixed
// frames, each one message with a small versioned header and typed fields.
// Everything here checks its input: a peer may send anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace OrvexTOV::Wire {

inline constexpr uint8_t ProtocolVersion = 1;

// Objects and notifications carry at most this many bytes.
inline constexpr uint32_t MaxContentSize = 16u * 1024u * 1024u;
// Texts (serials, object names, passwords, hints, identities).
inline constexpr uint32_t MaxTextSize = 4096;
// A frame's payload: the largest content plus room for the header and fields.
inline constexpr uint32_t MaxPayloadSize = MaxContentSize + 64u * 1024u;

enum class Kind : uint8_t { Request = 0, Reply = 1, Event = 2 };

// Every frame: a 4-byte little-endian payload length, then the payload:
// version (1 byte), kind (1), code (2: the operation or event), request id (4),
// then the fields. Replies carry the request's operation and id.
inline constexpr size_t LengthPrefixSize = 4;
inline constexpr size_t HeaderSize = 8;

struct Message {
    Kind kind = Kind::Request;
    uint16_t code = 0;
    uint32_t id = 0;
    std::string body; // the encoded fields
};

// Encodes fields in order; Finish() yields the whole frame, prefix included.
class Writer {
public:
    Writer(Kind kind, uint16_t code, uint32_t id);
    // Fields only, no frame: to build a part that Raw() appends elsewhere.
    Writer() = default;
    Writer& U8(uint8_t value);
    Writer& U16(uint16_t value);
    Writer& U32(uint32_t value);
    Writer& Bool(bool value);
    Writer& Text(std::string_view text);
    Writer& Bytes(std::string_view bytes);
    Writer& Bytes(const char* data, size_t size);
    Writer& Raw(std::string_view encoded);
    std::string Finish();
    // The fields of a Writer() built without a frame.
    std::string TakeFields() { return std::move(buffer_); }
    // What was written so far, prefix included for a frame.
    std::string_view Written() const { return buffer_; }

private:
    std::string buffer_;
};

// Decodes fields in order. A read past the end or a value out of range sets
// the reader failed; every later read then fails too, so a handler may read
// all its fields and check Ok() once at the end.
class Reader {
public:
    explicit Reader(std::string_view body)
        : rest_(body)
    {
    }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    bool Bool();
    // Text: no NUL inside, at most MaxTextSize bytes.
    std::string Text();
    // Bytes: at most MaxContentSize.
    std::string Bytes();
    // The same without a copy: valid as long as the text read is.
    std::string_view BytesView();
    // Marks the reader failed, for a value only the caller can judge out of range.
    void Reject() { ok_ = false; }
    // What has not been read yet.
    std::string_view Rest() const { return rest_; }
    bool Ok() const { return ok_; }
    // Ok() and nothing left over.
    bool Done() const { return ok_ && rest_.empty(); }

private:
    bool Take(size_t size, std::string_view& out);
    std::string_view rest_;
    bool ok_ = true;
};

// Reassembles frames from a byte stream. Feed whatever the socket gave, then
// take messages until Next() yields none. A frame that is too long, too short
// or of another version is an error: the connection must be closed.
//
// Once a frame's length is known its payload is received into the message's
// own body, sized to the frame at once: Next() hands that body over without
// a copy. A reader that knows a frame is under way may receive its next
// bytes straight into that body (Room, then Received) instead of Feed.
class FrameDecoder {
public:
    explicit FrameDecoder(uint32_t maxPayload = MaxPayloadSize)
        : maxPayload_(maxPayload)
        , reserveUpTo_(maxPayload)
    {
    }

    void Feed(const char* data, size_t size);
    // The next complete message, if one is buffered; nullopt otherwise or on error.
    std::optional<Message> Next();
    bool Failed() const { return !error_.empty(); }
    const std::string& Error() const { return error_; }
    // Bytes received and not yet taken by Next(): whole frames and the one under way.
    size_t Buffered() const { return readyBytes_ + headBytes_ + body_.size(); }

    // Where up to `limit` more bytes of the payload under way may be received
    // directly; empty while the decoder waits for a length and header (those
    // go through Feed), after a failure, or while messages wait for Next().
    // Received() must follow with how many of them were written (0 or more)
    // before the decoder is used otherwise.
    std::span<char> Room(size_t limit);
    void Received(size_t size);
    // A frame whose payload is larger gets its room as its bytes arrive
    // rather than when its length does (for peers that may not send it).
    void ReserveUpTo(size_t bytes) { reserveUpTo_ = bytes; }

private:
    static constexpr size_t HeadSize = LengthPrefixSize + HeaderSize;
    size_t BodySize() const { return length_ - HeaderSize; }
    void TakeHead(const char*& data, size_t& size);
    void Complete(); // the frame under way is whole

    uint32_t maxPayload_;
    size_t reserveUpTo_;
    char head_[HeadSize] {}; // the frame under way: length prefix and header
    size_t headBytes_ = 0;
    uint32_t length_ = 0; // its payload's, once headBytes_ >= LengthPrefixSize
    std::string body_; // its fields as far as received
    size_t roomAt_ = 0; // where the last Room() began in body_
    std::deque<Message> ready_;
    size_t readyBytes_ = 0; // of the frames in ready_, prefix included
    std::string failure_; // what broke the stream, reported once ready_ is taken
    std::string error_;
};

// Parses one payload (without the length prefix). Nullopt with `error` set when malformed.
std::optional<Message> ParsePayload(std::string_view payload, std::string& error);

} // namespace OrvexTOV::Wire
