/*
 * Limits how many log lines each user other than root can cause within a window of time. A line
 * passes through LogV, which finds the user's entry, starts or renews its window, and then either
 * counts the line as suppressed or formats it and hands it to the logger. The entries are shared
 * between threads under one mutex. Flush, timed by NextFlush, reports and drops the windows that
 * have ended, so the summary comes even when the user falls silent.
 */
#include "PeerLog.h"

#include <cstdarg>
#include <cstdio>

#include "Orvex/Logger.h"

namespace OrvexTOV {

PeerLog::PeerLog(unsigned linesPerWindow, std::chrono::seconds window)
    : linesPerWindow_(linesPerWindow)
    , window_(window)
{
}

void PeerLog::Summarize(uid_t uid, const Entry& entry)
{
    Orvex::Logger::Log("IPC", 2, "Suppressed %zu lines caused by uid %u in the last %lld seconds.", entry.suppressed,
        static_cast<unsigned>(uid), static_cast<long long>(window_.count()));
}

void PeerLog::Log(uid_t uid, const char* context, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogV(uid, context, level, format, arguments);
    va_end(arguments);
}

void PeerLog::LogV(uid_t uid, const char* context, int level, const char* format, va_list arguments)
{
    if (uid != 0) {
        bool opened = false;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            auto [it, added] = entries_.try_emplace(uid);
            Entry& entry = it->second;
            // A window runs from its first line and does not slide. With 20 lines per 60 seconds,
            // 25 quick lines give 20 written and 5 counted; a line at second 60 reports the 5 and
            // starts afresh.
            if (added || now - entry.start >= window_) {
                if (!added && entry.suppressed > 0)
                    Summarize(uid, entry);
                entry = Entry { now, 0, 0 };
                opened = true;
            }
            if (entry.lines >= linesPerWindow_) {
                ++entry.suppressed;
                return;
            }
            ++entry.lines;
        }
        // Runs after the mutex is released: a callback that asked NextFlush while it was held
        // would deadlock.
        if (opened && windowOpened)
            windowOpened();
    }
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    // The text goes in as an argument, so a percent sign inside it is not read as a format again.
    Orvex::Logger::Log(context, level, "%s", text);
}

void PeerLog::Flush()
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.start < window_) {
            ++it;
            continue;
        }
        if (it->second.suppressed > 0)
            Summarize(it->first, it->second);
        it = entries_.erase(it); // a quiet user costs nothing
    }
}

std::optional<std::chrono::steady_clock::time_point> PeerLog::NextFlush()
{
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [uid, entry] : entries_)
        if (!next || entry.start + window_ < *next)
            next = entry.start + window_;
    return next;
}

bool PeerLog::Idle()
{
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

} // namespace OrvexTOV
