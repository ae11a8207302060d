#include "AccessPolicy.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Orvex/Logger.h"
#include "PeerLog.h"
#include "PenStore.h"
#include "RequestTable.h"

namespace OrvexTOV {

namespace {

// The group's id from the system's group database (never from anything the
// peer says); nullopt when there is no such group.
std::optional<gid_t> GroupId(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    // sysconf gives -1 when the system names no limit; 16384 bytes is then the first try.
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        group entry {};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry, with its member list, did not fit. The buffer doubles, from
        // 16384 in six steps to 1 MiB, and then the lookup gives up.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A missing group is no error to getgrnam_r: it returns 0 and leaves `found` null.
        if (rc != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }
}

// Until the group exists, how often its name is looked up again.
constexpr auto GroupLookupEvery = std::chrono::seconds(10);
// How long an answer may serve, past the time it is kept, while a new one is
// asked; after that a user counts as not at the machine until logind answers.
constexpr auto StaleAnswerServes = std::chrono::seconds(5);
// Users whose answer is older than this are forgotten.
constexpr auto ForgetAnswersAfter = std::chrono::seconds(60);

// Without a way to ask, nobody counts as at the machine.
void AskNobody(uid_t, const SessionAnswers::Reply& reply) { reply(std::nullopt, "there is no way to ask logind"); }

} // namespace

SessionAnswers::SessionAnswers(Ask ask, PeerLog* log, std::chrono::milliseconds keep)
    : ask_(std::move(ask))
    , log_(log)
    , keep_(keep)
{
}

// The caller holds mutex_. Entries with a question under way stay, because they hold the callbacks
// waiting for it.
void SessionAnswers::Prune(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.asking && now - it->second.at > ForgetAnswersAfter)
            it = entries_.erase(it);
        else
            ++it;
    }
}

// A default time point marks an entry that has had no answer yet. A failed question also counts as
// fresh, since Answered stamps it too.
bool SessionAnswers::Fresh(uid_t uid)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(uid);
    return it != entries_.end() && it->second.at != Clock::time_point {} && Clock::now() - it->second.at < keep_;
}

// Runs `done` at once when the answer is fresh, otherwise after the next one arrives, perhaps on
// another thread. Callers for the same user share one question.
void SessionAnswers::Refresh(uid_t uid, std::function<void()> done)
{
    bool askNow = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (entries_.size() > 64)
            Prune(now);
        Entry& entry = entries_[uid];
        if (!entry.asking && entry.at != Clock::time_point {} && now - entry.at < keep_) {
            // Fresh: nothing to wait for.
        } else {
            if (done)
                entry.waiting.push_back(std::move(done));
            askNow = !entry.asking;
            entry.asking = true;
            // A moved-from function has an unspecified state; clearing it lets the test below take
            // a non-null `done` to mean the answer was fresh.
            done = nullptr;
        }
    }
    if (done) {
        done();
        return;
    }
    if (!askNow)
        return; // coalesced with the question under way
    // Asked without the lock, since the reply may come inside this call, as with AskNobody, and
    // Answered takes mutex_.
    try {
        ask_(uid, [this, uid](std::optional<bool> active, const std::string& error) { Answered(uid, active, error); });
    } catch (const std::exception& e) {
        // A throw counts as an unknown answer, so the waiting callbacks still run and `asking`
        // does not stay set.
        Answered(uid, std::nullopt, e.what());
    }
}

void SessionAnswers::Answered(uid_t uid, std::optional<bool> active, const std::string& error)
{
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[uid];
        entry.asking = false;
        entry.at = Clock::now();
        entry.known = active.has_value();
        entry.active = active.value_or(false);
        // Taken out under the lock but run after it, so a callback may itself call Active or
        // Refresh.
        waiting.swap(entry.waiting);
    }
    if (!active) {
        if (log_ != nullptr)
            log_->Log(
                uid, "TOV", 1, "Failed to ask logind for the sessions of user %u: %s.", unsigned(uid), error.c_str());
        else
            Orvex::Logger::Log(
                "TOV", 1, "Failed to ask logind for the sessions of user %u: %s.", unsigned(uid), error.c_str());
    }
    for (auto& done : waiting)
        done();
}

bool SessionAnswers::Active(uid_t uid)
{
    bool stale;
    bool active;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(uid);
        if (it == entries_.end()) {
            stale = true; // never asked (a member let in without asking): ask now for the next time
            active = false;
        } else {
            const auto age = Clock::now() - it->second.at;
            active = it->second.known && it->second.active && age < keep_ + StaleAnswerServes;
            stale = !it->second.asking && age >= keep_;
        }
    }
    if (stale)
        Refresh(uid, nullptr);
    return active;
}

AccessPolicy::AccessPolicy(AccessSettings settings, PeerLog* log)
    : settings_(std::move(settings))
    , sessions_(settings_.askActiveLocalSession ? settings_.askActiveLocalSession : SessionAnswers::Ask(AskNobody), log)
{
}

bool AccessPolicy::InGroup(const PeerCredentials& peer) const
{
    std::optional<gid_t> gid;
    {
        std::lock_guard lock(groupMutex_);
        const auto now = std::chrono::steady_clock::now();
        // Once found, the id is not looked up again here; while the group is missing, the lookup
        // repeats at most every 10 seconds.
        if (!groupId_
            && (groupLookedUp_ == std::chrono::steady_clock::time_point {}
                || now - groupLookedUp_ >= GroupLookupEvery)) {
            groupLookedUp_ = now;
            groupId_ = GroupId(settings_.group);
        }
        gid = groupId_;
    }
    if (!gid)
        return false;
    return peer.gid == *gid || std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end();
}

std::optional<std::string> AccessPolicy::RefusalAtHello(const PeerCredentials& peer, Wire::Role role)
{
    if (IsRoot(peer) || InGroup(peer))
        return std::nullopt;
    const std::string user = "user " + std::to_string(peer.uid);
    if (role == Wire::Role::Emulator)
        return "access denied: " + user + " may not use the pen emulator (only root and members of group '"
            + settings_.group + "' may)";
    // (uid_t)-1 is not a valid user id, so it must not reach the session lookup.
    if (peer.uid != static_cast<uid_t>(-1) && sessions_.Active(peer.uid))
        return std::nullopt;
    return "access denied: " + user + " has no active local session and is not a member of group '" + settings_.group
        + "'";
}

std::optional<std::string> AccessPolicy::RefusalOfRequest(Wire::Role role, Wire::Op op)
{
    const bool manager = role == Wire::Role::Manager;
    if (Requests::ManagerOnly(op) && !manager)
        return "only a pen manager can do that";
    if (Requests::EmulatorOnly(op) && manager)
        return "only a pen emulator can do that";
    return std::nullopt;
}

bool AccessPolicy::MayUsePen(const PeerCredentials& caller, const PenRecord& pen)
{
    return MayUsePenOf(caller, pen.owner);
}

bool AccessPolicy::MayUsePenOf(const PeerCredentials& caller, uid_t owner)
{
    if (IsRoot(caller) || caller.uid == owner)
        return true;
    return owner == 0 && caller.uid != static_cast<uid_t>(-1) && sessions_.Active(caller.uid);
}

bool AccessPolicy::MayDriveStylus(uid_t owner)
{
    if (owner == 0)
        return true;
    if (owner == static_cast<uid_t>(-1))
        return false;
    // Unlike the other checks, this one starts the question itself. If the reply comes later, this
    // call still returns false for an unknown owner and a later call sees the answer.
    if (!sessions_.Fresh(owner))
        sessions_.Refresh(owner, nullptr);
    return sessions_.Active(owner);
}

bool AccessPolicy::MaySetMapping(const PeerCredentials& peer)
{
    return IsRoot(peer) || (peer.uid != static_cast<uid_t>(-1) && sessions_.Active(peer.uid));
}

bool AccessPolicy::IsOwnersOnly(Wire::Op op) { return Requests::IsOwnersOnly(op); }

bool AccessPolicy::ReadsSessionAnswer(
    const PeerCredentials& peer, Wire::Op op, Wire::Role role, std::optional<uid_t> penOwner) const
{
    if (IsRoot(peer) || peer.uid == static_cast<uid_t>(-1))
        return false;
    const Requests::Row* row = Requests::Find(op);
    switch (row != nullptr ? row->session : Requests::SessionAnswer::None) {
    case Requests::SessionAnswer::None:
        return false;
    case Requests::SessionAnswer::AtGreeting:
        return role == Wire::Role::Manager && !InGroup(peer);
    case Requests::SessionAnswer::Always:
        return true;
    case Requests::SessionAnswer::ForTheMachinesPens:
        return penOwner && *penOwner == 0;
    }
    return false;
}

} // namespace OrvexTOV
