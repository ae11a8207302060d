#include "PenSamples.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace OrvexTOV::Wire {

static_assert(sizeof(pen_sample_t) == SampleSize, "pen_sample_t is 40 bytes on every architecture");

// Where the record's fields sit: in the struct's order, no padding. On a
// little-endian machine a record is then the struct's own bytes, and a batch
// is copied whole instead of field by field.
constexpr bool RecordIsStruct = std::endian::native == std::endian::little && offsetof(pen_sample_t, T) == 0
    && offsetof(pen_sample_t, page) == 8 && offsetof(pen_sample_t, X) == 16 && offsetof(pen_sample_t, Y) == 20
    && offsetof(pen_sample_t, F) == 24 && offsetof(pen_sample_t, OTx) == 26 && offsetof(pen_sample_t, OTy) == 27
    && offsetof(pen_sample_t, S) == 28 && offsetof(pen_sample_t, B1) == 29 && offsetof(pen_sample_t, B2) == 30
    && offsetof(pen_sample_t, tool) == 31 && offsetof(pen_sample_t, proximity) == 32
    && offsetof(pen_sample_t, reserved) == 33;

namespace {

// Writes the lowest byte first and moves the cursor past the value: a uint16_t 0x1234 becomes 34
// 12. Going through the unsigned type keeps the bits of negatives, so an int8_t of -2 is written
// as FE.
template <typename T> void Put(char*& at, T value)
{
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        *at++ = static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
}

// Reverses Put. Each byte is widened to U before the shift, since shifting a plain int by up to 56
// bits for a 64-bit field would be undefined. FE FF FF FF read as int32_t gives -2.
template <typename T> T Get(const unsigned char*& at)
{
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<U>(static_cast<U>(*at++) << (8 * i));
    return static_cast<T>(bits);
}

bool Flag(uint8_t value) { return value <= 1; }

} // namespace

void AppendSamples(std::string& out, const pen_sample_t* samples, size_t count)
{
    const size_t start = out.size();
    out.resize(start + count * SampleSize);
    char* at = out.data() + start;
    if constexpr (RecordIsStruct) {
        if (count > 0)
            std::memcpy(at, samples, count * SampleSize);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const pen_sample_t& s = samples[i];
        Put(at, s.T);
        Put(at, s.page);
        Put(at, s.X);
        Put(at, s.Y);
        Put(at, s.F);
        Put(at, s.OTx);
        Put(at, s.OTy);
        Put(at, s.S);
        Put(at, s.B1);
        Put(at, s.B2);
        Put(at, s.tool);
        Put(at, s.proximity);
        std::memcpy(at, s.reserved, sizeof s.reserved);
        at += sizeof s.reserved;
    }
}

void ReadSamples(std::string_view bytes, pen_sample_t* samples, size_t count)
{
    if constexpr (RecordIsStruct) {
        if (count > 0)
            std::memcpy(samples, bytes.data(), count * SampleSize);
        return;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < count; ++i) {
        pen_sample_t& s = samples[i];
        s.T = Get<uint64_t>(at);
        s.page = Get<uint64_t>(at);
        s.X = Get<int32_t>(at);
        s.Y = Get<int32_t>(at);
        s.F = Get<uint16_t>(at);
        s.OTx = Get<int8_t>(at);
        s.OTy = Get<int8_t>(at);
        s.S = Get<uint8_t>(at);
        s.B1 = Get<uint8_t>(at);
        s.B2 = Get<uint8_t>(at);
        s.tool = Get<uint8_t>(at);
        s.proximity = Get<uint8_t>(at);
        std::memcpy(s.reserved, at, sizeof s.reserved);
        at += sizeof s.reserved;
    }
}

namespace {

// Whether a sample is within every range: the common case, told without
// making any text.
bool InRange(const pen_sample_t& s)
{
    uint8_t reserved = 0;
    for (uint8_t byte : s.reserved)
        reserved |= byte;
    return s.X >= 0 && s.X <= PEN_SAMPLE_PAGE_WIDTH && s.Y >= 0 && s.Y <= PEN_SAMPLE_PAGE_HEIGHT
        && s.F <= PEN_SAMPLE_PRESSURE_MAX && s.OTx >= -PEN_SAMPLE_TILT_MAX && s.OTx <= PEN_SAMPLE_TILT_MAX
        && s.OTy >= -PEN_SAMPLE_TILT_MAX && s.OTy <= PEN_SAMPLE_TILT_MAX && Flag(s.S) && Flag(s.B1) && Flag(s.B2)
        && s.tool <= PEN_SAMPLE_TOOL_ERASER && Flag(s.proximity) && reserved == 0;
}

} // namespace

std::optional<std::string> SampleFault(const pen_sample_t& s, std::optional<uint64_t> earliest)
{
    const auto range = [](const char* field, long long value, long long low, long long high, const char* what) {
        return std::string(field) + " " + std::to_string(value) + " " + what + " (" + std::to_string(low) + " to "
            + std::to_string(high) + ")";
    };
    if (s.X < 0 || s.X > PEN_SAMPLE_PAGE_WIDTH)
        return range("X", s.X, 0, PEN_SAMPLE_PAGE_WIDTH, "is off the page");
    if (s.Y < 0 || s.Y > PEN_SAMPLE_PAGE_HEIGHT)
        return range("Y", s.Y, 0, PEN_SAMPLE_PAGE_HEIGHT, "is off the page");
    // F is unsigned, so only the upper limit needs a test.
    if (s.F > PEN_SAMPLE_PRESSURE_MAX)
        return range("F", s.F, 0, PEN_SAMPLE_PRESSURE_MAX, "is out of range");
    if (s.OTx < -PEN_SAMPLE_TILT_MAX || s.OTx > PEN_SAMPLE_TILT_MAX)
        return range("OTx", s.OTx, -PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX, "is out of range");
    if (s.OTy < -PEN_SAMPLE_TILT_MAX || s.OTy > PEN_SAMPLE_TILT_MAX)
        return range("OTy", s.OTy, -PEN_SAMPLE_TILT_MAX, PEN_SAMPLE_TILT_MAX, "is out of range");
    if (!Flag(s.S))
        return range("S", s.S, 0, 1, "is out of range");
    if (!Flag(s.B1))
        return range("B1", s.B1, 0, 1, "is out of range");
    if (!Flag(s.B2))
        return range("B2", s.B2, 0, 1, "is out of range");
    if (s.tool > PEN_SAMPLE_TOOL_ERASER)
        return range("tool", s.tool, 0, PEN_SAMPLE_TOOL_ERASER, "is unknown");
    if (!Flag(s.proximity))
        return range("proximity", s.proximity, 0, 1, "is out of range");
    for (uint8_t byte : s.reserved)
        if (byte != 0)
            return std::string("the reserved bytes are not zero");
    // Equal times pass: after a sample at 100, another at 100 is accepted and 99 is refused.
    // Without `earliest`, as for a stream's first sample, the time is not checked.
    if (earliest && s.T < *earliest)
        return "T " + std::to_string(s.T) + " goes back in time (the sample before is at " + std::to_string(*earliest)
            + ")";
    return std::nullopt;
}

std::optional<std::string> BatchFault(const pen_sample_t* samples, size_t count, std::optional<uint64_t> earliest)
{
    // One pass over the batch; only a batch with a fault is walked again,
    // sample by sample, for the text that names it.
    bool clean = true;
    uint64_t floor = earliest.value_or(0);
    for (size_t i = 0; i < count && clean; ++i) {
        clean = InRange(samples[i]) && samples[i].T >= floor;
        floor = samples[i].T;
    }
    if (clean)
        return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
        if (auto fault = SampleFault(samples[i], i == 0 ? earliest : std::optional<uint64_t>(samples[i - 1].T)))
            return "sample " + std::to_string(i) + ": " + *fault;
    }
    return std::nullopt;
}

// Position, pressure, tilt and time are left out, so a sample that merely moves the pen is no
// transition.
bool IsTransition(const pen_sample_t& previous, const pen_sample_t& next)
{
    return previous.proximity != next.proximity || previous.S != next.S || previous.B1 != next.B1
        || previous.B2 != next.B2 || previous.tool != next.tool || previous.page != next.page;
}

} // namespace OrvexTOV::Wire
