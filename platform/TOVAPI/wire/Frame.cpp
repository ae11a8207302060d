/*
 * Encodes and decodes length-prefixed frames with little-endian integers. A Writer puts down the
 * length, version, kind, code and id, then the body, and Finish fills in the length. On the
 * receiving side, FrameDecoder collects bytes through Feed and Next cuts out one message at a
 * time, whose body a Reader then takes apart. Errors in the decoder and the Reader stick: after
 * the first one, nothing more is read.
 */
#include "Frame.h"

#include <cstring>

namespace OrvexTOV::Wire {

namespace {

void PutU16(std::string& out, uint16_t value)
{
    // Low byte first: 0x1234 goes out as 34 12.
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void PutU32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

uint32_t GetU32(const char* p)
{
    // Through unsigned char, because a plain char may be signed: a byte of 0xF0 would turn
    // negative and set all the higher bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

} // namespace

Writer::Writer(Kind kind, uint16_t code, uint32_t id)
{
    buffer_.reserve(64);
    PutU32(buffer_, 0); // length, patched by Finish
    buffer_.push_back(static_cast<char>(ProtocolVersion));
    buffer_.push_back(static_cast<char>(kind));
    PutU16(buffer_, code);
    PutU32(buffer_, id);
}

Writer& Writer::U8(uint8_t value)
{
    buffer_.push_back(static_cast<char>(value));
    return *this;
}

Writer& Writer::U16(uint16_t value)
{
    PutU16(buffer_, value);
    return *this;
}

Writer& Writer::U32(uint32_t value)
{
    PutU32(buffer_, value);
    return *this;
}

Writer& Writer::Bool(bool value) { return U8(value ? 1 : 0); }

Writer& Writer::Text(std::string_view text) { return Bytes(text.data(), text.size()); }

Writer& Writer::Bytes(std::string_view bytes) { return Bytes(bytes.data(), bytes.size()); }

Writer& Writer::Bytes(const char* data, size_t size)
{
    PutU32(buffer_, static_cast<uint32_t>(size));
    if (size > 0)
        buffer_.append(data, size);
    return *this;
}

Writer& Writer::Raw(std::string_view encoded)
{
    // Adds no length, unlike Bytes: the text must already be in wire form.
    buffer_.append(encoded);
    return *this;
}

// The length leaves out its own four bytes: with a 5-byte body the buffer holds 4 + 8 + 5 = 17
// bytes and the prefix says 13. The buffer is moved out, so a Writer finishes once.
std::string Writer::Finish()
{
    const auto payload = static_cast<uint32_t>(buffer_.size() - LengthPrefixSize);
    for (int i = 0; i < 4; ++i)
        buffer_[i] = static_cast<char>((payload >> (8 * i)) & 0xff);
    return std::move(buffer_);
}

bool Reader::Take(size_t size, std::string_view& out)
{
    // A failed read also fails all later ones, even those that would fit, so callers can read
    // every field and check once at the end.
    if (!ok_ || rest_.size() < size) {
        ok_ = false;
        return false;
    }
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
}

uint8_t Reader::U8()
{
    std::string_view v;
    return Take(1, v) ? static_cast<uint8_t>(v[0]) : 0;
}

uint16_t Reader::U16()
{
    std::string_view v;
    if (!Take(2, v))
        return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(v.data());
    return static_cast<uint16_t>(u[0] | u[1] << 8);
}

uint32_t Reader::U32()
{
    std::string_view v;
    return Take(4, v) ? GetU32(v.data()) : 0;
}

bool Reader::Bool()
{
    const uint8_t value = U8();
    // Only 0 and 1 are valid; any other byte fails the whole read.
    if (value > 1)
        ok_ = false;
    return ok_ && value == 1;
}

std::string Reader::Text()
{
    const uint32_t size = U32();
    if (size > MaxTextSize) {
        ok_ = false;
        return {};
    }
    std::string_view v;
    if (!Take(size, v))
        return {};
    // An embedded null would cut the text short once it is passed on as a C string.
    if (v.find('\0') != std::string_view::npos) {
        ok_ = false;
        return {};
    }
    return std::string(v);
}

// Like Text, but with its own size limit, and null bytes are allowed.
std::string Reader::Bytes()
{
    const uint32_t size = U32();
    if (size > MaxContentSize) {
        ok_ = false;
        return {};
    }
    std::string_view v;
    if (!Take(size, v))
        return {};
    return std::string(v);
}

std::optional<Message> ParsePayload(std::string_view payload, std::string& error)
{
    if (payload.size() < HeaderSize) {
        error = "frame of " + std::to_string(payload.size()) + " bytes is shorter than its header";
        return std::nullopt;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(payload.data());
    if (u[0] != ProtocolVersion) {
        error = "frame of protocol version " + std::to_string(u[0]) + ", expected " + std::to_string(ProtocolVersion);
        return std::nullopt;
    }
    if (u[1] > static_cast<uint8_t>(Kind::Event)) {
        error = "frame of unknown kind " + std::to_string(u[1]);
        return std::nullopt;
    }
    Message message;
    message.kind = static_cast<Kind>(u[1]);
    message.code = static_cast<uint16_t>(u[2] | u[3] << 8);
    message.id = GetU32(payload.data() + 4);
    message.body.assign(payload.substr(HeaderSize));
    return message;
}

void FrameDecoder::Feed(const char* data, size_t size)
{
    // Once a frame is bad, its length cannot be relied on to find the next one, so further input
    // is ignored.
    if (Failed() || size == 0)
        return;
    // Drop what was consumed before growing, so the buffer holds at most one frame plus a read.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 64 * 1024) {
        // Erasing moves the unread tail to the front, so it waits until more than 65536 bytes are
        // consumed.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(data, size);
}

// An empty result means either that more bytes are needed or that the stream failed; Failed tells
// which. One Feed may complete several frames, so call this until it returns nothing.
std::optional<Message> FrameDecoder::Next()
{
    if (Failed())
        return std::nullopt;
    const size_t available = buffer_.size() - consumed_;
    if (available < LengthPrefixSize)
        return std::nullopt;
    const uint32_t length = GetU32(buffer_.data() + consumed_);
    // Checked as soon as the prefix is there, so an oversized frame is refused before its payload
    // is collected.
    if (length > maxPayload_) {
        error_ = "frame of " + std::to_string(length) + " bytes exceeds the limit of " + std::to_string(maxPayload_);
        return std::nullopt;
    }
    if (length < HeaderSize) {
        error_ = "frame of " + std::to_string(length) + " bytes is shorter than its header";
        return std::nullopt;
    }
    if (available - LengthPrefixSize < length)
        return std::nullopt;
    std::string_view payload(buffer_.data() + consumed_ + LengthPrefixSize, length);
    std::string error;
    auto message = ParsePayload(payload, error);
    if (!message) {
        error_ = error;
        return std::nullopt;
    }
    // The message holds its own copy of the body, so the buffer may change from here on.
    consumed_ += LengthPrefixSize + length;
    return message;
}

} // namespace OrvexTOV::Wire
