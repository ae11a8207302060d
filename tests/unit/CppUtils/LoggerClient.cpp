// A small program that logs through the facility, for tests that need a
// process of their own: built once plain and once carrying the daemon's
// embedded configuration.
//
//   LoggerClient [--config FILE] [CONTEXT LEVEL TEXT]...
//
// Prints "configured: 0|1" after --config, then for each message
// "CONTEXT: logger" or "CONTEXT: null".
#include "Orvex/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--config") == 0) {
        std::printf("configured: %d\n", Orvex::Logger::ConfigureFromFile(argv[i + 1]) ? 1 : 0);
        i += 2;
    }
    for (; i + 2 < argc; i += 3) {
        const char* context = argv[i];
        const int level = std::atoi(argv[i + 1]);
        std::printf("%s: %s\n", context, Orvex::Logger::GetLogger(context) != nullptr ? "logger" : "null");
        Orvex::Logger::Log(context, level, "%s", argv[i + 2]);
    }
    return 0;
}
