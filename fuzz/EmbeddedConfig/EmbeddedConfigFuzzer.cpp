// Feeds arbitrary bytes, as an executable file, to the reader of the embedded
// logging configuration: it must answer true or false and never crash, hang
// or leak. The corpus starts from small ELF objects carrying both sections.
#include "Orvex/LoggerPlatform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A file in memory, read through its path as logger_dump would.
    static const int fd = ::memfd_create("executable", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;

    std::string id;
    Json::Value config;
    if (Orvex::Logger::Platform::GetApplicationIDAndEmbeddedConfig(path, id, config)) {
        // What the reader promises on success.
        if (id.empty() || !config.isObject())
            __builtin_trap();
    }
    return 0;
}
