// tov_streaming: switches streaming on or off for the connected pen with the
// given serial.
#include "PenLibraryAPI.h"

#include <cstdio>
#include <cstring>
#include <string>

// Checks the two arguments, then walks the pens the manager reports until one serial matches,
// switches that pen and prints the outcome. A library exception ends the run with its own error
// code as the exit status.
int main(int argc, char** argv)
{
    // Line buffering lets each finished line out at once, even into a pipe.
    setlinebuf(stdout);
    setlinebuf(stderr);

    if (argc != 3 || (std::strcmp(argv[1], "enable") != 0 && std::strcmp(argv[1], "disable") != 0)) {
        std::printf("usage: tov_streaming enable|disable pen_serial\n");
        return -1;
    }
    const bool enable = std::strcmp(argv[1], "enable") == 0;
    const std::string serial = argv[2];

    // Declared outside the try, because the outcome is printed after the manager is gone.
    bool found = false;
    try {
        PenLibraryAPI::PenManager manager("TOVStreamingTool");
        for (const PenLibraryAPI::Pen& pen : manager.GetPens()) {
            if (pen.GetStringValue(PenLibraryGetSerial) == serial) {
                pen.StreamingSetEnabled(enable);
                found = true;
                break;
            }
        }
    } catch (const PenLibraryAPI::Exception& e) {
        std::printf("%s\n", e.what());
        return e.error;
    }

    if (!found) {
        std::printf("pen %s is not connected\n", serial.c_str());
    } else {
        std::printf("streaming was %s for pen %s\n", enable ? "enabled" : "disabled", serial.c_str());
    }
    return 0;
}
