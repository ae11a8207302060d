// A small program that logs through the facility, for tests that need a
// process of their own: built once plain and once carrying the daemon's
// embedded configuration.
//
//   LoggerClient [--config FILE | --repeat COUNT CONTEXT TEXT | --hold | CONTEXT LEVEL TEXT]...
//   LoggerClient --register COUNT PREFIX
//
// Prints "configured: 0|1" for each --config, and for each message
// "CONTEXT: logger" or "CONTEXT: null". --repeat logs "TEXT 0" ... "TEXT
// <COUNT-1>", at level 3 and 4 in turn. --hold prints "holding" and waits
// for a signal. --register adds PREFIX0 ... PREFIX<COUNT-1> to the registry,
// one call each, and prints how many failed.
#include "Orvex/Logger.h"
#include "Orvex/LoggerPlatform.h"
#include "Orvex/LoggerRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--register") == 0) {
        auto registry = Orvex::Logger::Factory::CreateRegistry(Orvex::Logger::Platform::GetRegistryPath());
        const int count = std::atoi(argv[2]);
        int failed = registry ? 0 : count;
        for (int n = 0; registry && n < count; ++n) {
            if (!registry->Register(std::string(argv[3]) + std::to_string(n)))
                ++failed;
        }
        std::printf("failed: %d\n", failed);
        return 0;
    }
    for (int i = 1; i < argc;) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            std::printf("configured: %d\n", Orvex::Logger::ConfigureFromFile(argv[i + 1]) ? 1 : 0);
            i += 2;
            continue;
        }
        if (std::strcmp(argv[i], "--hold") == 0) {
            std::printf("holding\n");
            std::fflush(stdout);
            ::pause();
            return 0;
        }
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 3 < argc) {
            const int count = std::atoi(argv[i + 1]);
            for (int n = 0; n < count; ++n)
                Orvex::Logger::Log(argv[i + 2], n % 2 == 0 ? 3 : 4, "%s %d", argv[i + 3], n);
            i += 4;
            continue;
        }
        if (i + 2 >= argc)
            break;
        const char* context = argv[i];
        const int level = std::atoi(argv[i + 1]);
        std::printf("%s: %s\n", context, Orvex::Logger::GetLogger(context) != nullptr ? "logger" : "null");
        Orvex::Logger::Log(context, level, "%s", argv[i + 2]);
        i += 3;
    }
    return 0;
}
