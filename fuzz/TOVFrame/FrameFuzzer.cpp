// Feeds arbitrary bytes to the TOV frame decoder in arbitrary pieces, and
// reads every decoded message's fields in the shapes the service and the
// library read them; nothing may crash, hang or read out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Frame.h"
#include "PenAttributes.h"

using namespace OrvexTOV::Wire;

namespace {

// Reads one field sequence chosen by `shape` until the reader fails or is done.
void ReadFields(const std::string& body, uint8_t shape)
{
    Reader in(body);
    for (int step = 0; step < 64 && in.Ok() && !in.Done(); ++step) {
        switch ((shape + step) % 7) {
        case 0:
            in.U8();
            break;
        case 1:
            in.U16();
            break;
        case 2:
            in.U32();
            break;
        case 3:
            in.Bool();
            break;
        case 4:
            in.Text();
            break;
        case 5:
            in.Bytes();
            break;
        default: {
            // The pen events' attributes: what a manager's replica takes in.
            const PenAttributes attributes = ReadAttributes(in);
            if (in.Ok()) {
                Writer again;
                WriteAttributes(again, attributes);
                const std::string encoded = again.TakeFields();
                Reader back(encoded);
                if (!(ReadAttributes(back) == attributes) || !back.Done())
                    __builtin_trap();
            }
            break;
        }
        }
    }
}

// The messages a decoder gave, and whether it failed, to compare two ways of
// feeding it the same stream.
struct Decoded {
    std::vector<Message> messages;
    bool failed = false;
};

bool Same(const Message& a, const Message& b)
{
    return a.kind == b.kind && a.code == b.code && a.id == b.id && a.body == b.body;
}

void Check(const Message& message, uint8_t shape)
{
    ReadFields(message.body, shape);
    // Re-encoding a decoded message must decode to the same message.
    Writer writer(message.kind, message.code, message.id);
    writer.Raw(message.body);
    const std::string frame = writer.Finish();
    FrameDecoder again;
    again.Feed(frame.data(), frame.size());
    auto copy = again.Next();
    if (!copy || !Same(*copy, message))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks how the stream is cut into reads (low 6 bits) and
    // how much room a payload gets before its bytes arrive (bit 7); the
    // second byte picks the field shapes.
    const size_t chunk = 1 + data[0] % 64;
    const bool reserveLittle = (data[0] & 0x80) != 0;
    const uint8_t shape = data[1];
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    size -= 2;

    // Two decoders take the same stream: one through Feed alone, one as the
    // service reads, lengths and headers fed and payloads received straight
    // into their room. Both must give the same messages and fail alike. A
    // small limit lets the fuzzer reach the oversize path with short inputs.
    FrameDecoder fed(4096), direct(4096);
    if (reserveLittle)
        direct.ReserveUpTo(16);
    Decoded byFeed, byRoom;
    for (size_t offset = 0; offset < size && !fed.Failed(); offset += chunk) {
        fed.Feed(bytes + offset, std::min(chunk, size - offset));
        while (auto message = fed.Next()) {
            Check(*message, shape);
            byFeed.messages.push_back(std::move(*message));
        }
    }
    byFeed.failed = fed.Failed();
    for (size_t offset = 0; offset < size && !direct.Failed();) {
        const size_t left = std::min(chunk, size - offset);
        const std::span<char> room = direct.Room(left);
        if (room.empty()) {
            direct.Feed(bytes + offset, 1); // a length or header byte, one at a time
            offset += 1;
        } else {
            const size_t n = std::min(room.size(), left);
            std::copy_n(bytes + offset, n, room.data());
            direct.Received(n);
            offset += n;
        }
        while (auto message = direct.Next())
            byRoom.messages.push_back(std::move(*message));
    }
    byRoom.failed = direct.Failed();
    if (byFeed.failed != byRoom.failed || byFeed.messages.size() != byRoom.messages.size())
        __builtin_trap();
    for (size_t i = 0; i < byFeed.messages.size(); ++i)
        if (!Same(byFeed.messages[i], byRoom.messages[i]))
            __builtin_trap();
    return 0;
}
