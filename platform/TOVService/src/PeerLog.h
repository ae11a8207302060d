// Log lines that one peer causes, limited per user so that no user can
// rotate the log away: a few lines per window, then one summary line saying
// how many were left out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace OrvexTOV {

class PeerLog {
public:
    explicit PeerLog(unsigned linesPerWindow = 20, std::chrono::seconds window = std::chrono::seconds(60));

    // Writes the printf-style line under `context` unless `uid` has used up
    // its lines in the current window; then only counts it. Root's lines are
    // never held back: root is trusted, and nobody else can cause them. Any thread.
    void Log(uid_t uid, const char* context, int level, const char* format, ...) __attribute__((format(printf, 5, 6)));
    void LogV(uid_t uid, const char* context, int level, const char* format, va_list arguments)
        __attribute__((format(printf, 5, 0)));

    // Writes the summary of every window that has ended with lines left out;
    // call it every so often (the service does so from its timer).
    void Flush();

    // True when no user has a window open, so nothing is left to flush.
    bool Idle();
    // When the first open window ends, for the next Flush; none when Idle.
    std::optional<std::chrono::steady_clock::time_point> NextFlush();

    // Called, from the thread that logs and outside the log's lock, when a
    // user's window opens: a Flush is due when it ends. Set before any Log.
    std::function<void()> windowOpened;

private:
    struct Entry {
        std::chrono::steady_clock::time_point start;
        unsigned lines = 0;
        size_t suppressed = 0;
    };
    void Summarize(uid_t uid, const Entry& entry);

    const unsigned linesPerWindow_;
    const std::chrono::seconds window_;
    std::mutex mutex_;
    std::unordered_map<uid_t, Entry> entries_;
};

} // namespace OrvexTOV
