// The driver's lines about one owner's styluses (made, removed, refused),
// limited per owner: a user who changes the mapping in a loop, or starts and
// stops a pen's stream, makes and removes devices each time, and must not
// rotate the log away. Root's pens count too, for the user at the machine
// changes their mapping. A few lines per window, then one summary line
// saying how many were left out, written with the owner's next line after
// the window or when the driver stops. Under the driver's mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "Orvex/Logger.h"

namespace OrvexHID {

class DeviceLines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned LinesPerWindow = 20;
    static constexpr std::chrono::seconds Window { 60 };

    // Writes the printf-style line unless `owner` has used up its lines in
    // the current window; then only counts it.
    template <typename... Arguments> void Log(uid_t owner, int level, const char* format, Arguments... arguments)
    {
        if (Take(owner, Clock::now()))
            Orvex::Logger::Log(Context, level, format, arguments...);
    }

    // True when the line may go; a window that ended is summed up first.
    bool Take(uid_t owner, Clock::time_point now)
    {
        auto [it, added] = owners_.try_emplace(owner);
        Entry& entry = it->second;
        if (added || now - entry.start >= Window) {
            Summarize(owner, entry);
            entry = Entry { now, 0, 0 };
        }
        if (entry.lines >= LinesPerWindow) {
            ++entry.suppressed;
            return false;
        }
        ++entry.lines;
        return true;
    }

    // Sums up every window with lines left out, and forgets the owners.
    void Flush()
    {
        for (const auto& [owner, entry] : owners_)
            Summarize(owner, entry);
        owners_.clear();
    }

    size_t Suppressed(uid_t owner) const
    {
        const auto it = owners_.find(owner);
        return it == owners_.end() ? 0 : it->second.suppressed;
    }

    static constexpr const char* Context = "HID-Driver";

private:
    struct Entry {
        Clock::time_point start;
        unsigned lines = 0;
        size_t suppressed = 0;
    };
    static void Summarize(uid_t owner, const Entry& entry)
    {
        if (entry.suppressed > 0)
            Orvex::Logger::Log(Context, 2,
                "Suppressed %zu lines about the styluses of uid %u in the last %lld seconds.", entry.suppressed,
                static_cast<unsigned>(owner), static_cast<long long>(Window.count()));
    }

    std::unordered_map<uid_t, Entry> owners_;
};

} // namespace OrvexHID
