/*
 * Scans the arguments for an option that is answered with printed text alone, so the caller can
 * leave early.
 */
#include "ProgramOptions.h"

#include <cstdio>
#include <cstring>

namespace ProgramOptions {

bool AnswerHelpOrVersion(int argc, const char* const argv[], const char* program, const char* version, const char* help)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        // For "prog -- --help" the scan ends at i = 1 and prints nothing.
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(help, stdout);
            std::fflush(stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s (Kelvo Core) %s\n", program, version);
            std::fflush(stdout);
            return true;
        }
    }
    return false;
}

} // namespace ProgramOptions
