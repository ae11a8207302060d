// The logging facility of the platform (libOrvexCppUtils): named contexts,
// each with a level and a writer, configured from a JSON document that an
// executable carries or names. Callers fetch a context's logger anew for
// every message; a context without a logger drops the message.
//
// Lines. Every message is one line, "2026-12-16 14:55:17.123 [pid] Context
// <level> text": line feeds at its end are dropped, and any other control
// character in it (C0, DEL, C1, U+2028, U+2029) is written as an escape such
// as "\n" or "\x1b", so that text a caller passes on from a client cannot
// end a line or forge one.
//
// Log files. A file writer opens its file relative to its directory, never
// through a symbolic link (links in the directory path are followed only
// when root or the process's own user owns them), and writes only a regular
// file of the process's own user that has no other name; anything else there
// is refused with a line on standard error, and its contexts get no logger.
// Directories it creates are 0755 whatever the umask; files are created
// 0644, tighter only when the umask says so.
//
// Sharing a file. Several processes of one user may name the same file (two
// agents of one user, one per login session); no line is lost or split:
//  - each line, or each run of whole lines, goes to the file in one write()
//    on an O_APPEND descriptor;
//  - every write and every rotation happens under an exclusive flock() of the
//    lock file ".<name>.lock" beside the log, mode 0600: only the file's
//    owner can open it, so no other user can hold that lock, and no log call
//    waits on a lock another user may hold;
//  - under that lock a writer first checks that its descriptor is still the
//    live file and reopens it when another process rotated meanwhile, so that
//    sizes and rotation are decided on the real file;
//  - rotation renames "x.log" to "x.1.log" and so on up to max_files in all,
//    renaming only regular files of the owner, and checks every name before
//    the first rename; a rotation that cannot be done leaves everything where
//    it is and the file grows past its limit (said once on standard error).
//    Nothing is ever truncated: with max_files 1 the full file is replaced
//    by a new one.
//
// Promptness. Levels 1 to 3 are written before the log call returns. Finer
// levels gather for at most 100 ms and are then written by a thread of the
// writer that sleeps without a timeout while nothing is pending: a line is
// on disk well within a second, and an idle process is never woken.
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
        __attribute__((format(printf, 6, 7)))
        = 0;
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
template <typename... Args> inline void Log(const char* context, int32_t level, const char* format, Args... args)
{
    Logger* logger = GetLogger(context);
    if (logger == nullptr || logger->GetLevel() < level)
        return;
    if constexpr (sizeof...(Args) == 0)
        logger->Log(level, 0, 0, 0, "%s", format); // no arguments: the text as it is, a '%' in it too
    else
        logger->Log(level, 0, 0, 0, format, args...);
}

} // namespace Orvex::Logger
