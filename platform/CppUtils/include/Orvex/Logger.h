// The logging facility of the platform (libOrvexCppUtils): named contexts,
// each with a level and a writer, configured from a JSON document that an
// executable carries or names. Callers fetch a context's logger anew for
// every message; a context without a logger drops the message.
#pragma once

#include <cstdint>
#include <filesystem>

namespace Orvex::Logger {

class Logger {
public:
    virtual ~Logger() = default;

    // The level configured for the context: messages of this level or lower are written.
    virtual int32_t GetLevel() const = 0;

    // printf-style message at `level`. The three integers are reserved and always 0.
    virtual void Log(int32_t level, int reserved1, int reserved2, int reserved3, const char* format, ...)
        __attribute__((format(printf, 6, 7))) = 0;
};

// The logger of `context`, not owned by the caller, or null when the process's
// configuration does not name the context. Cheap and callable from any thread.
Logger* GetLogger(const char* context);

// Names the JSON configuration file of a process that carries no embedded
// configuration (the agent, tools). Call it early, before or after the first
// GetLogger: it takes effect unless the process's own embedded configuration
// or an earlier configuration file is already in force. The path is used as
// given; the log files the document names are resolved under $ORVEX_ROOT when
// that is set. True when the file's configuration is in force afterwards,
// including when the same file was named before (calling it again changes
// nothing). False when the file is missing or broken (a broken one is
// explained on standard error) or another configuration is in force; a
// process with no configuration in force has no loggers. Loggers handed out
// stay valid for the life of the process.
bool ConfigureFromFile(const std::filesystem::path& path);

// The call convention of the daemon and the agent: fetch, drop when there is
// no logger, write only when the context's level is at least `level`.
template <typename... Args>
inline void Log(const char* context, int32_t level, const char* format, Args... args)
{
    Logger* logger = GetLogger(context);
    if (logger != nullptr && logger->GetLevel() >= level)
        logger->Log(level, 0, 0, 0, format, args...);
}

} // namespace Orvex::Logger
