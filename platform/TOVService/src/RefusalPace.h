// The pace at which one user's refused greetings are answered: a few at
// once, then one every few milliseconds, so that a user without access who
// greets in a loop costs the service's one event loop a bounded share of its
// time and waits for the answers instead of spinning. Loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <unordered_map>

namespace OrvexTOV {

class RefusalPace {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t Burst = 20; // refusals answered at once after a quiet spell
    static constexpr std::chrono::milliseconds Spacing { 10 }; // then one each

    // When the next refusal of `uid` may be answered (`now` or later); books
    // that moment for it.
    Clock::time_point Book(uid_t uid, Clock::time_point now)
    {
        const Clock::time_point quiet = now - Spacing * (Burst - 1); // a booking before it holds back nothing
        if (next_.size() > MaxUsers)
            std::erase_if(next_, [quiet](const auto& entry) { return entry.second <= quiet; });
        Clock::time_point& next = next_[uid];
        if (next < quiet)
            next = quiet;
        const Clock::time_point at = next > now ? next : now;
        next += Spacing;
        return at;
    }

    size_t Remembered() const { return next_.size(); } // users whose bookings are kept

    static constexpr size_t MaxUsers = 1024; // before users long quiet are forgotten

private:
    std::unordered_map<uid_t, Clock::time_point> next_;
};

} // namespace OrvexTOV
