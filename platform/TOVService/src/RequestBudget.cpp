#include "RequestBudget.h"

namespace OrvexTOV {

void RequestBudget::Move(uid_t uid, size_t before, size_t after)
{
    if (uid == 0 || before == after)
        return;
    held_ = held_ - before + after;
    size_t& user = users_[uid];
    user = user - before + after;
    if (user == 0)
        users_.erase(uid);
}

size_t RequestBudget::Of(uid_t uid) const
{
    const auto it = users_.find(uid);
    return it == users_.end() ? 0 : it->second;
}

std::optional<uid_t> RequestBudget::GivesWay(uid_t preferred) const
{
    if (held_ <= total_)
        return std::nullopt;
    std::optional<uid_t> most;
    size_t mostBytes = 0;
    for (const auto& [uid, bytes] : users_) {
        if (!most || bytes > mostBytes || (bytes == mostBytes && uid == preferred)) {
            most = uid;
            mostBytes = bytes;
        }
    }
    return most;
}

} // namespace OrvexTOV
