// stylosim: creates and drives emulated pens, one command per invocation.
#include "PenEmulatorAPI.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Orvex::PenEmulatorAPI;

enum mode { create, forget, list, attach, detach, objects, get, put, fget, fput, notify };

struct entry {
    int32_t mode;
    int32_t argc; // words needed, the invocation name included
};

struct options {
    const char* serial = nullptr;
    const char* second = nullptr; // object id; for notify the file path
    const char* third = nullptr; // JSON text for put; file path for fget and fput
    unsigned short pid = 0;
    unsigned short vid = 0;
    _OrvexPenEmulatorPenConnectionType connection = PenConnectionTypes::Default.value;
};

void PrintLine(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintUsage()
{
    static const char* const lines[] = {
        "usage: stylosim create pen_serial pen_pid pen_vid",
        "       stylosim forget pen_serial",
        "       stylosim list",
        "       stylosim attach pen_serial USB|BT",
        "       stylosim detach pen_serial USB|BT",
        "       stylosim objects pen_serial",
        "       stylosim get pen_serial object_id",
        "       stylosim put pen_serial object_id json",
        "       stylosim fget pen_serial object_id path_to_file",
        "       stylosim fput pen_serial object_id path_to_file",
        "       stylosim notify pen_serial path_to_notification_data",
    };
    for (const char* line : lines)
        PrintLine(line);
}

// What atoi makes of `word` (leading white space, an optional sign, decimal
// digits up to the first other character, 0 without digits), cut to its low
// 16 bits. Computed in 16-bit arithmetic, so long digit runs cannot overflow.
unsigned short Low16OfDecimal(const char* word)
{
    const char* p = word;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (*p++ == '-');
    uint16_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
    return negative ? static_cast<uint16_t>(0u - value) : value;
}

bool parse(int argc, char** argv, mode& command, options& parsed)
{
    const std::map<std::string, entry> table = {
        { "create", { create, 5 } },
        { "forget", { forget, 3 } },
        { "list", { list, 2 } },
        { "attach", { attach, 4 } },
        { "detach", { detach, 4 } },
        { "objects", { objects, 3 } },
        { "get", { get, 4 } },
        { "put", { put, 5 } },
        { "fget", { fget, 5 } },
        { "fput", { fput, 5 } },
        { "notify", { notify, 4 } },
    };
    const auto found = table.find(argv[1]);
    if (found == table.end() || found->second.argc != argc)
        return false;
    command = static_cast<mode>(found->second.mode);

    switch (command) {
    case create:
        parsed.serial = argv[2];
        parsed.pid = Low16OfDecimal(argv[3]);
        parsed.vid = Low16OfDecimal(argv[4]);
        break;
    case forget:
    case objects:
        parsed.serial = argv[2];
        break;
    case attach:
    case detach:
        parsed.serial = argv[2];
        // Only the exact names select; any other word is the default, USB.
        parsed.connection = EnumItem<_OrvexPenEmulatorPenConnectionType>::Find(
            argv[3], PenConnectionTypes::All, PenConnectionTypes::Default)
                                .value;
        break;
    case get:
    case notify:
        parsed.serial = argv[2];
        parsed.second = argv[3];
        break;
    case put:
    case fget:
    case fput:
        parsed.serial = argv[2];
        parsed.second = argv[3];
        parsed.third = argv[4];
        break;
    case list:
        break;
    }
    return true;
}

// The whole file as raw bytes, read as `cat` would (a pipe included), but
// never more than one byte over what a notification may hold: a bigger file
// is refused before anything is sent. A file that cannot be opened, or whose
// read fails part way, gives no bytes at all.
std::vector<char> ReadNotificationData(const char* path)
{
    std::FILE* file = std::fopen(path, "rbe"); // e: close-on-exec
    if (file == nullptr)
        throw std::runtime_error("Unable to read file content");
    constexpr size_t Enough = size_t(OrvexPenEmulatorMaxDataSize) + 1;
    std::vector<char> bytes;
    char chunk[65536];
    size_t got = 0;
    while (
        bytes.size() < Enough && (got = std::fread(chunk, 1, std::min(sizeof chunk, Enough - bytes.size()), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        throw std::runtime_error("Unable to read file content");
    if (bytes.size() > size_t(OrvexPenEmulatorMaxDataSize))
        throw Exception(OrvexPenEmulatorStatusBadArgument,
            std::string("the notification data in ") + path + " is larger than "
                + std::to_string(OrvexPenEmulatorMaxDataSize) + " bytes");
    return bytes;
}

void Run(IEmulator& emulator, mode command, const options& parsed, std::vector<std::shared_ptr<IPen>>& pens)
{
    if (command == create) {
        // The pen stays with the library; our reference goes back at once.
        emulator.CreatePen(parsed.serial, parsed.pid, parsed.vid);
        PrintLine("pen created");
        return;
    }
    if (command == list) {
        pens = emulator.GetPens();
        for (const auto& pen : pens) {
            // Read whole before it is written: a pen that another client
            // forgot since the listing is no longer there to list. Any other
            // failure shows as before: what was read, and the error
            // continuing the line.
            std::optional<std::string> serial;
            std::optional<unsigned> pid;
            try {
                serial = pen->GetSerial();
                pid = pen->GetPID();
                const unsigned vid = pen->GetVID();
                std::fputs(serial->c_str(), stdout);
                std::printf(" (%u, %u", *pid, vid);
                PrintLine(")");
            } catch (const Exception& e) {
                if (e.status == OrvexPenEmulatorStatusInvalidHandle)
                    continue;
                if (serial) {
                    std::fputs(serial->c_str(), stdout);
                    std::fputs(" (", stdout);
                }
                if (pid) {
                    std::printf("%u", *pid);
                    std::fputs(", ", stdout);
                }
                throw;
            }
        }
        return;
    }

    pens.push_back(emulator.GetPen(parsed.serial));
    IPen& pen = *pens.back();
    switch (command) {
    case forget:
        pen.Forget();
        PrintLine("pen forgoten");
        break;
    case attach:
        pen.Attach(parsed.connection);
        PrintLine("pen attached");
        break;
    case detach:
        pen.Detach(parsed.connection);
        PrintLine("pen detached");
        break;
    case objects:
        for (const auto& info : pen.GetObjectsInfo()) {
            std::fputs(info.name.c_str(), stdout);
            std::printf(" (%zu bytes)\n", info.size);
            std::fflush(stdout);
        }
        break;
    case get: {
        // No line end: the text goes out as the object holds it.
        const std::string json = pen.GetJsonObject(parsed.second);
        std::fwrite(json.data(), 1, json.size(), stdout);
        break;
    }
    case put:
        pen.PutJsonObject(parsed.second, parsed.third);
        PrintLine("pen object updated");
        break;
    case fget:
        pen.GetObjectWithPath(parsed.second, parsed.third);
        PrintLine("pen object downloaded");
        break;
    case fput:
        pen.PutObjectWithPath(parsed.second, parsed.third);
        PrintLine("pen object uploaded");
        break;
    case notify:
        pen.SendNotification(ReadNotificationData(parsed.second));
        PrintLine("pen notified");
        break;
    case create:
    case list:
        break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);

    mode command = list;
    options parsed;
    bool understood = false;
    try {
        understood = argc >= 2 && parse(argc, argv, command, parsed);
    } catch (const std::exception& e) {
        PrintLine(e.what());
        return -1;
    }
    if (!understood) {
        PrintUsage();
        return -1;
    }

    // Declared inside the guarded block so that both are gone, pens first,
    // before a handler prints.
    try {
        const std::shared_ptr<IEmulator> emulator = IEmulator::Create("PenEmulatorControl");
        std::vector<std::shared_ptr<IPen>> pens;
        Run(*emulator, command, parsed, pens);
    } catch (const Exception& e) {
        PrintLine(e.what());
        return static_cast<int>(e.status);
    } catch (const std::exception& e) {
        PrintLine(e.what());
        return -1;
    }
    return 0;
}
