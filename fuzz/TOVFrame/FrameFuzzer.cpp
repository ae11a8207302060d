// Feeds arbitrary bytes to the TOV frame decoder in arbitrary pieces, and
// reads every decoded message's fields in the shapes the service and the
// library read them; nothing may crash, hang or read out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks how the stream is cut into reads, the second the field shapes.
    const size_t chunk = 1 + data[0] % 64;
    const uint8_t shape = data[1];
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    size -= 2;

    // A small limit lets the fuzzer reach the oversize path with short inputs.
    FrameDecoder decoder(4096);
    for (size_t offset = 0; offset < size; offset += chunk) {
        decoder.Feed(bytes + offset, std::min(chunk, size - offset));
        while (auto message = decoder.Next()) {
            ReadFields(message->body, shape);
            // Re-encoding a decoded message must decode to the same message.
            Writer writer(message->kind, message->code, message->id);
            writer.Raw(message->body);
            const std::string frame = writer.Finish();
            FrameDecoder again;
            again.Feed(frame.data(), frame.size());
            auto copy = again.Next();
            if (!copy || copy->body != message->body || copy->code != message->code || copy->id != message->id)
                __builtin_trap();
        }
        if (decoder.Failed())
            break;
    }
    return 0;
}
