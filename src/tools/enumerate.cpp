// tov_enumerate: prints a report of every connected pen: identifiers, model,
// firmware, link and charge state, name and radio address.
#include <OrvexTOVAPI.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <initializer_list>

namespace {

const char* const Identity = "TOVProtectionTool";

// Shown for a text the library did not hand out, and for a pen or link type
// it could not tell.
const char* const UnknownText = "(none)";

const char* Shown(const char* text) { return text != nullptr ? text : UnknownText; }

// A terminal sees every line as it is printed. A file or a pipe gets the
// report in large writes instead of one per line, with the same bytes: the
// report is flushed before the process ends, and before the only message
// that may reach stderr (that of an uncaught exception), so that the two
// keep their order where they share a file.
char outBuffer[64 * 1024];
std::terminate_handler defaultTerminate = nullptr;

void BufferOutput()
{
    if (::isatty(STDOUT_FILENO) != 0) {
        setlinebuf(stdout);
    } else {
        std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    }
    setlinebuf(stderr);
    defaultTerminate = std::set_terminate([] {
        std::fflush(stdout);
        defaultTerminate();
    });
}

// The manager and the pen array, given back to the library on every way out.
struct Session {
    unsigned int manager = 0;
    unsigned int* pens = nullptr;
    unsigned int count = 0;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (pens != nullptr) {
            PenLibraryFreeArray(pens);
        }
        if (manager != 0) {
            PenLibraryDestroyPenManager(manager);
        }
    }
};

// Writes the block of pen number `number`; returns the result of its address query.
pen_library_err_t ReportPen(int number, unsigned int pen)
{
    char* id = nullptr;
    char* serial = nullptr;
    char* firmware = nullptr;
    char* name = nullptr;
    char* address = nullptr;
    unsigned int vid = 0;
    unsigned int pid = 0;
    unsigned int charging = 0;
    unsigned int penType = 0;
    unsigned int connectionType = 0;

    (void)PenLibraryGetID(pen, &id);
    (void)PenLibraryGetSerial(pen, &serial);
    (void)PenLibraryGetVid(pen, &vid);
    (void)PenLibraryGetPid(pen, &pid);
    const bool penTypeKnown = PenLibraryGetPenType(pen, &penType) == PEN_LIBRARY_OK;
    const bool connectionTypeKnown = PenLibraryGetConnectionType(pen, &connectionType) == PEN_LIBRARY_OK;

    pen_library_err_t error;
    if ((error = PenLibraryIsPenCharging(pen, &charging)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryIsPenCharging failed: %d\n", error);
    }
    if ((error = PenLibraryGetFirmwareVersion(pen, &firmware)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryGetFirmwareVersion failed: %d\n", error);
    }
    if ((error = PenLibraryGetName(pen, &name)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryGetName failed: %d\n", error);
    }
    const pen_library_err_t addressResult = PenLibraryBluetoothGetAddressString(pen, &address);
    if (addressResult != PEN_LIBRARY_OK) {
        std::printf("PenLibraryBluetoothGetAddressString failed: %d\n", addressResult);
    }

    const char* penTypeText = penTypeKnown ? Shown(PenLibraryPenTypeToString(penType)) : UnknownText;
    const char* connectionText
        = connectionTypeKnown ? Shown(PenLibraryPenConnectionTypeToString(connectionType)) : UnknownText;

    std::printf("Pen #%d:\n", number);
    std::printf("\tID:      %s\n", Shown(id));
    std::printf("\tSerial:  %s\n", Shown(serial));
    std::printf("\tVID:     %d\n", static_cast<int>(vid));
    std::printf("\tPID:     %d\n", static_cast<int>(pid));
    std::printf("\tType:    %s\n", penTypeText);
    std::printf("\tFW:      %s\n", Shown(firmware));
    std::printf("\tLink:    %s (%s)\n", connectionText, charging != 0 ? "charging" : "discharging");
    std::printf("\tName:    %s\n", Shown(name));
    std::printf("\tAddress: %s\n", Shown(address));
    std::printf("\n");

    for (char* text : { id, serial, firmware, name, address }) {
        if (text != nullptr) {
            PenLibraryFreeString(text);
        }
    }
    return addressResult;
}

} // namespace

int main(int /*argc*/, char** /*argv*/)
{
    BufferOutput();

    Session session;
    pen_library_err_t error = PenLibraryCreatePenManager(&session.manager);
    if (error != PEN_LIBRARY_OK) {
        std::printf("PenLibraryCreatePenManager failed: %d\n", error);
        session.manager = 0;
        return error;
    }
    if ((error = PenLibrarySetApplicationIdentity(session.manager, Identity)) != PEN_LIBRARY_OK) {
        std::printf("PenLibrarySetApplicationIdentity failed: %d\n", error);
        return error;
    }
    if ((error = PenLibraryInitPenManager(session.manager)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryInitPenManager failed: %d\n", error);
        return error;
    }
    if ((error = PenLibraryEnumeratePens(session.manager, &session.pens, &session.count)) != PEN_LIBRARY_OK) {
        std::printf("PenLibraryEnumeratePens failed: %d\n", error);
        session.pens = nullptr;
        return error;
    }
    if (session.pens == nullptr || session.count == 0) {
        std::printf("no pens connected\n");
        return 0;
    }

    pen_library_err_t status = PEN_LIBRARY_OK;
    for (unsigned int n = 0; n < session.count; ++n) {
        status = ReportPen(static_cast<int>(n), session.pens[n]);
    }
    return status;
}
