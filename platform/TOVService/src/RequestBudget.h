// The bytes of requests the service holds for its clients (received in part
// or whole, not answered yet), shared fairly: each user but root may hold a
// share of its own, and when all of them together pass the total, the user
// holding the most gives way, so that a user within its share is never
// refused for the bytes of others. Root's requests count towards neither:
// root is trusted, and no other user can make it hold back. Loop thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace OrvexTOV {

class RequestBudget {
public:
    RequestBudget(size_t total, size_t perUser)
        : total_(total)
        , perUser_(perUser)
    {
    }

    // One of `uid`'s connections now holds `after` bytes instead of `before`.
    void Move(uid_t uid, size_t before, size_t after);

    size_t Total() const { return held_; }
    size_t Of(uid_t uid) const;
    // Whether `uid` holds more than one user may.
    bool OverShare(uid_t uid) const { return uid != 0 && Of(uid) > perUser_; }
    // While the users together hold more than the total: the user who holds
    // the most; who gives way among users holding alike is `preferred`, when
    // it is one of them.
    std::optional<uid_t> GivesWay(uid_t preferred) const;

    size_t TotalLimit() const { return total_; }
    size_t UserLimit() const { return perUser_; }

private:
    const size_t total_;
    const size_t perUser_;
    size_t held_ = 0;
    std::unordered_map<uid_t, size_t> users_; // only users holding bytes
};

} // namespace OrvexTOV
