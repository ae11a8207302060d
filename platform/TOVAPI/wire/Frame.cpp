#include "Frame.h"

#include <algorithm>
#include <cstring>

namespace OrvexTOV::Wire {

namespace {

// Little-endian, appended at once (one size check, not one per byte).
void PutU16(std::string& out, uint16_t value)
{
    const char bytes[2] = { static_cast<char>(value & 0xff), static_cast<char>(value >> 8) };
    out.append(bytes, sizeof bytes);
}

void PutU32(std::string& out, uint32_t value)
{
    const char bytes[4] = { static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
        static_cast<char>((value >> 16) & 0xff), static_cast<char>(value >> 24) };
    out.append(bytes, sizeof bytes);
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
    // The length (patched by Finish), the version, the kind, the code and the id.
    const char head[LengthPrefixSize + HeaderSize]
        = { 0, 0, 0, 0, static_cast<char>(ProtocolVersion), static_cast<char>(kind), static_cast<char>(code & 0xff),
              static_cast<char>(code >> 8), static_cast<char>(id & 0xff), static_cast<char>((id >> 8) & 0xff),
              static_cast<char>((id >> 16) & 0xff), static_cast<char>(id >> 24) };
    buffer_.reserve(64);
    buffer_.append(head, sizeof head);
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

std::string Reader::Bytes() { return std::string(BytesView()); }

std::string_view Reader::BytesView()
{
    const uint32_t size = U32();
    if (size > MaxContentSize) {
        ok_ = false;
        return {};
    }
    std::string_view v;
    if (!Take(size, v))
        return {};
    return v;
}

namespace {

// Checks a payload's header and fills the message's fields but its body.
bool ParseHeader(const char* header, Message& message, std::string& error)
{
    const auto* u = reinterpret_cast<const unsigned char*>(header);
    if (u[0] != ProtocolVersion) {
        error = "frame of protocol version " + std::to_string(u[0]) + ", expected " + std::to_string(ProtocolVersion);
        return false;
    }
    if (u[1] > static_cast<uint8_t>(Kind::Event)) {
        error = "frame of unknown kind " + std::to_string(u[1]);
        return false;
    }
    message.kind = static_cast<Kind>(u[1]);
    message.code = static_cast<uint16_t>(u[2] | u[3] << 8);
    message.id = GetU32(header + 4);
    return true;
}

} // namespace

std::optional<Message> ParsePayload(std::string_view payload, std::string& error)
{
    if (payload.size() < HeaderSize) {
        error = "frame of " + std::to_string(payload.size()) + " bytes is shorter than its header";
        return std::nullopt;
    }
    Message message;
    if (!ParseHeader(payload.data(), message, error))
        return std::nullopt;
    message.body.assign(payload.substr(HeaderSize));
    return message;
}

void FrameDecoder::TakeHead(const char*& data, size_t& size)
{
    // Copies what is there of the head up to `end` bytes of it.
    const auto fillTo = [&](size_t end) {
        const size_t n = std::min(end - headBytes_, size);
        std::memcpy(head_ + headBytes_, data, n);
        headBytes_ += n;
        data += n;
        size -= n;
        return headBytes_ == end;
    };
    if (headBytes_ < LengthPrefixSize) {
        if (!fillTo(LengthPrefixSize))
            return;
        length_ = GetU32(head_);
        if (length_ > maxPayload_) {
            failure_
                = "frame of " + std::to_string(length_) + " bytes exceeds the limit of " + std::to_string(maxPayload_);
            return;
        }
        if (length_ < HeaderSize) {
            failure_ = "frame of " + std::to_string(length_) + " bytes is shorter than its header";
            return;
        }
    }
    if (!fillTo(HeadSize))
        return;
    // The whole payload's room at once: no growing, no copy on the way.
    if (BodySize() <= reserveUpTo_)
        body_.reserve(BodySize());
    if (BodySize() == 0)
        Complete();
}

void FrameDecoder::Complete()
{
    Message message;
    std::string error;
    if (!ParseHeader(head_ + LengthPrefixSize, message, error)) {
        failure_ = error;
        return;
    }
    message.body = std::move(body_);
    body_ = std::string();
    readyBytes_ += LengthPrefixSize + length_;
    ready_.push_back(std::move(message));
    headBytes_ = 0;
    length_ = 0;
}

void FrameDecoder::Feed(const char* data, size_t size)
{
    while (size > 0 && failure_.empty()) {
        if (headBytes_ < HeadSize) {
            TakeHead(data, size);
            continue;
        }
        const size_t n = std::min(BodySize() - body_.size(), size);
        body_.append(data, n);
        data += n;
        size -= n;
        if (body_.size() == BodySize())
            Complete();
    }
}

std::span<char> FrameDecoder::Room(size_t limit)
{
    roomAt_ = body_.size();
    if (!failure_.empty() || !ready_.empty() || headBytes_ < HeadSize || limit == 0)
        return {};
    if (body_.capacity() < BodySize() && BodySize() <= reserveUpTo_)
        body_.reserve(BodySize());
    const size_t n = std::min(BodySize() - body_.size(), limit);
    body_.resize(roomAt_ + n);
    return { body_.data() + roomAt_, n };
}

void FrameDecoder::Received(size_t size)
{
    if (roomAt_ + size > body_.size())
        size = body_.size() - roomAt_;
    body_.resize(roomAt_ + size);
    if (headBytes_ == HeadSize && body_.size() == BodySize() && size > 0)
        Complete();
}

std::optional<Message> FrameDecoder::Next()
{
    if (Failed())
        return std::nullopt;
    if (!ready_.empty()) {
        Message message = std::move(ready_.front());
        ready_.pop_front();
        readyBytes_ -= LengthPrefixSize + HeaderSize + message.body.size();
        return message;
    }
    if (!failure_.empty())
        error_ = failure_;
    return std::nullopt;
}

} // namespace OrvexTOV::Wire
