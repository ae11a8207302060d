// The wire format's frames and fields: what the decoder accepts, and every
// way a peer's bytes can be wrong.
#include "Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace OrvexTOV::Wire;

namespace {

// Builds the length that opens a frame, lowest byte first: Prefix(8) gives 08 00 00 00, and
// 16842753 (0x01010001) gives 01 00 01 01. The casts cut n down to one byte each.
std::string Prefix(uint32_t n) { return { char(n), char(n >> 8), char(n >> 16), char(n >> 24) }; }

TEST(AFrameDecoder, ReassemblesFramesFedByteByByte)
{
    Writer first(Kind::Request, 7, 42);
    // The fields carry no names or types in this test's reading: the Reader below has to ask for
    // them in the order written here. The length 2 is passed to std::string because the literal
    // would otherwise end at its leading NUL.
    first.U8(1).U16(0xbeef).U32(0xdeadbeef).Bool(true).Text("serial").Bytes(std::string("\0\1", 2));
    Writer second(Kind::Event, 103, 0);
    const std::string stream = first.Finish() + second.Finish();

    FrameDecoder decoder;
    std::vector<Message> messages;
    for (char c : stream) {
        decoder.Feed(&c, 1);
        // Next() is asked after each single byte, so a partial frame has to give nothing without
        // counting as a failure.
        while (auto message = decoder.Next())
            messages.push_back(*message);
    }
    ASSERT_FALSE(decoder.Failed()) << decoder.Error();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, Kind::Request);
    EXPECT_EQ(messages[0].code, 7);
    EXPECT_EQ(messages[0].id, 42u);
    Reader in(messages[0].body);
    EXPECT_EQ(in.U8(), 1);
    EXPECT_EQ(in.U16(), 0xbeef);
    EXPECT_EQ(in.U32(), 0xdeadbeefu);
    EXPECT_TRUE(in.Bool());
    EXPECT_EQ(in.Text(), "serial");
    EXPECT_EQ(in.Bytes(), std::string("\0\1", 2));
    // Done() holds only when no read failed and no byte is left over, so it also shows that the
    // fields above were the whole body.
    EXPECT_TRUE(in.Done());
    EXPECT_EQ(messages[1].kind, Kind::Event);
    EXPECT_TRUE(messages[1].body.empty());
    EXPECT_EQ(decoder.Buffered(), 0u);
}

// As the service reads: a frame's payload straight into its message once its
// head is known (Room, Received), anything else through Feed, cut anywhere.
TEST(AFrameDecoder, ReassemblesFramesReadPartlyIntoTheirPayloadAtAnyBoundary)
{
    // Empty, tiny and large payloads take turns, so a frame's end and the next one's head fall at
    // different places within the reads. The ids run from 1, and the code follows from the size:
    // 204803 gives 803.
    std::vector<Message> sent;
    std::string stream;
    for (size_t size : { size_t(0), size_t(1), size_t(200 * 1024 + 3), size_t(5), size_t(70 * 1024) }) {
        Message message { Kind::Request, uint16_t(size % 1000), uint32_t(sent.size() + 1), std::string(size, '\0') };
        // Neighbouring bytes differ by 7 and the start depends on the size, so a shifted, lost or
        // swapped piece shows up as a different body.
        for (size_t i = 0; i < size; ++i)
            message.body[i] = char(i * 7 + size);
        Writer writer(message.kind, message.code, message.id);
        stream += writer.Raw(message.body).Finish();
        sent.push_back(std::move(message));
    }

    for (size_t chunk : { size_t(1), size_t(3), size_t(11), size_t(4099), size_t(64 * 1024 + 13) }) {
        FrameDecoder decoder;
        std::vector<Message> received;
        size_t offset = 0;
        while (offset < stream.size()) {
            const size_t n = std::min(chunk, stream.size() - offset);
            // The decoder offers at most the bytes its current payload still lacks, which may be
            // fewer than n. The loop therefore advances by room.size(), and the remainder of the
            // chunk is offered again in the next round.
            const auto room = decoder.Room(n);
            if (room.empty()) {
                decoder.Feed(stream.data() + offset, n);
                offset += n;
            } else {
                std::copy_n(stream.data() + offset, room.size(), room.data());
                decoder.Received(room.size());
                offset += room.size();
            }
            // Buffered() is checked before Next() runs, so it must count whole frames still
            // waiting as well as partial ones: everything handed in, less the wire size of the
            // messages already taken out.
            size_t taken = 0;
            for (const auto& message : received)
                taken += LengthPrefixSize + HeaderSize + message.body.size();
            ASSERT_EQ(decoder.Buffered(), offset - taken) << "chunk " << chunk << " at " << offset;
            while (auto message = decoder.Next())
                received.push_back(std::move(*message));
        }
        ASSERT_FALSE(decoder.Failed()) << decoder.Error();
        EXPECT_EQ(decoder.Buffered(), 0u) << "chunk " << chunk;
        ASSERT_EQ(received.size(), sent.size()) << "chunk " << chunk;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(received[i].code, sent[i].code) << "chunk " << chunk << ", frame " << i;
            EXPECT_EQ(received[i].id, sent[i].id) << "chunk " << chunk << ", frame " << i;
            // Compared inside EXPECT_TRUE so that a mismatch names the chunk and frame without
            // printing bodies of up to 204803 bytes.
            EXPECT_TRUE(received[i].body == sent[i].body) << "chunk " << chunk << ", frame " << i;
        }
    }

    // A read that got nothing leaves the frame as it was.
    constexpr size_t Head = LengthPrefixSize + HeaderSize;
    FrameDecoder decoder;
    decoder.Feed(stream.data(), Head); // the empty frame: whole with its head
    EXPECT_TRUE(decoder.Room(1024).empty()) << "a message waits for Next()";
    decoder.Received(0);
    ASSERT_TRUE(decoder.Next().has_value());
    EXPECT_TRUE(decoder.Room(1024).empty()) << "no head yet";
    decoder.Received(0);
    // The second frame starts right after the first, which is only a head. Its payload is a single
    // byte, so a request for 4 bytes gets room for 1, and Received(0) must leave that room on
    // offer.
    decoder.Feed(stream.data() + Head, Head);
    ASSERT_EQ(decoder.Room(4).size(), 1u);
    decoder.Received(0);
    EXPECT_EQ(decoder.Buffered(), Head);
    EXPECT_FALSE(decoder.Next().has_value());
    const auto room = decoder.Room(4);
    ASSERT_EQ(room.size(), 1u);
    // The payload byte lies behind two heads: the empty frame's and this frame's own.
    room[0] = stream[2 * Head];
    decoder.Received(1);
    auto one = decoder.Next();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->id, 2u);
    EXPECT_EQ(one->body, sent[1].body);
    EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(AFrameDecoder, RefusesFramesThatAreTooLongTooShortOrForeign)
{
    // A head that is accepted: the version comes first, then the kind, as the rows below show by
    // altering one of the two.
    const std::string header = std::string { char(ProtocolVersion), 0, 1, 0, 0, 0, 0, 0 };
    struct Row {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // The first row holds nothing but the length, so the refusal has to come from the prefix
    // alone, before any payload is waited for or stored.
    const Row rows[] = {
        { "over the limit", Prefix(MaxPayloadSize + 1), "frame of 16842753 bytes exceeds the limit of 16842752" },
        { "shorter than a header", Prefix(3) + "abc", "frame of 3 bytes is shorter than its header" },
        { "another version", Prefix(8) + std::string { 2, 0, 1, 0, 0, 0, 0, 0 },
            "frame of protocol version 2, expected 1" },
        { "unknown kind", Prefix(8) + std::string { 1, 3, 1, 0, 0, 0, 0, 0 }, "frame of unknown kind 3" },
    };
    for (const auto& row : rows) {
        FrameDecoder decoder;
        decoder.Feed(row.bytes.data(), row.bytes.size());
        EXPECT_FALSE(decoder.Next().has_value()) << row.what;
        EXPECT_TRUE(decoder.Failed()) << row.what;
        EXPECT_EQ(decoder.Error(), row.error) << row.what;
        // Nothing more comes out of a failed stream.
        const std::string good = Prefix(8) + header;
        // These bytes would be a whole frame on a fresh decoder. After a failure the frame
        // boundaries are lost, so the decoder stays failed for the rest of the stream.
        decoder.Feed(good.data(), good.size());
        EXPECT_FALSE(decoder.Next().has_value()) << row.what;
    }

    // Exactly at the limit is a frame; it only waits for its bytes.
    FrameDecoder decoder;
    const std::string largest = Prefix(MaxPayloadSize) + header;
    decoder.Feed(largest.data(), largest.size());
    EXPECT_FALSE(decoder.Next().has_value());
    EXPECT_FALSE(decoder.Failed());
}

TEST(AReader, FailsOnEveryValueItCannotTrust)
{
    // TakeFields() gives the bare fields without a frame head, which is what a Reader takes as its
    // body.
    auto fields = [](auto build) {
        Writer writer;
        build(writer);
        return writer.TakeFields();
    };
    struct Row {
        const char* what;
        std::string body;
        std::function<void(Reader&)> read;
    };
    const Row rows[] = {
        { "truncated number", "\x01\x02", [](Reader& r) { r.U32(); } },
        { "bool that is not 0 or 1", "\x02", [](Reader& r) { r.Bool(); } },
        { "text longer than its bytes", fields([](Writer& w) { w.U32(10).Raw("abc"); }), [](Reader& r) { r.Text(); } },
        { "text with a NUL", fields([](Writer& w) { w.Bytes(std::string("a\0b", 3)); }), [](Reader& r) { r.Text(); } },
        { "text over its limit", fields([](Writer& w) { w.Text(std::string(MaxTextSize + 1, 't')); }),
            [](Reader& r) { r.Text(); } },
        { "bytes over their limit", fields([](Writer& w) { w.U32(MaxContentSize + 1); }),
            [](Reader& r) { r.Bytes(); } },
    };
    for (const auto& row : rows) {
        Reader in(row.body);
        // The value read is dropped: a failure is kept in the reader and asked for through Ok(),
        // so callers may read several fields and check once.
        row.read(in);
        EXPECT_FALSE(in.Ok()) << row.what;
        // A failed reader stays failed and yields neutral values.
        EXPECT_EQ(in.U8(), 0) << row.what;
        EXPECT_FALSE(in.Done()) << row.what;
    }

    const std::string twoBytes("\x01\x02", 2);
    Reader leftover(twoBytes);
    // Ok() and Done() differ here: one of two bytes is read without error, yet the body is not
    // used up.
    EXPECT_EQ(leftover.U8(), 1);
    EXPECT_TRUE(leftover.Ok());
    EXPECT_FALSE(leftover.Done()) << "a byte left over is not a complete request";
}

} // namespace
