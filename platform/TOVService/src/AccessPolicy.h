// Who may use the pen service and touch what: every access rule of the
// service, judged from the peer's credentials as the kernel reports them.
//   - root may do everything;
//   - members of the access group (primary or supplementary) may use both
//     halves, the pen manager and the pen emulator;
//   - a user with an active local session may use the pen-manager half;
//   - a pen belongs to the user whose emulator created it; root's pens are
//     the machine's and belong also to the user of the active local session.
//     A pen's data and controls are for its owners and root (MayUsePen);
//     listing pens and reading their attributes is open to every manager;
//   - a pen moves the pointer of the person at the machine (a stylus of the
//     HID driver) only when it is the machine's (root's) or belongs to the
//     user of the active local session: another user's pen must not steer
//     the seated user's cursor (MayDriveStylus);
//   - the limits per user bind everyone but root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Protocol.h"
#include "PenClient.h"

namespace OrvexTOV {

struct PenRecord;
class PeerLog;

// Whether users have an active local session, as logind last said: asked
// without waiting, each user's answer kept for a moment, and one question
// at a time per user however many requests want it. Thread-safe.
class SessionAnswers {
public:
    // An answer, or nullopt and why logind could not be asked.
    using Reply = std::function<void(std::optional<bool> active, const std::string& error)>;
    // Asks whether `uid` has an active local session; calls the reply once,
    // from any thread (also from within the call).
    using Ask = std::function<void(uid_t uid, Reply reply)>;

    SessionAnswers(Ask ask, PeerLog* log, std::chrono::milliseconds keep = std::chrono::seconds(1));

    // Calls `done` once the answer for `uid` is fresh or asking has failed:
    // at once (on this thread) when it is fresh already, else from whichever
    // thread the answer comes on.
    void Refresh(uid_t uid, std::function<void()> done);
    // Whether the answer for `uid` is younger than the time answers are kept.
    bool Fresh(uid_t uid);
    // The last answer, without waiting; false when there is none, asking
    // failed, or it is too old to trust. A stale answer is asked anew.
    bool Active(uid_t uid);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        bool active = false;
        bool known = false; // an answer came (a failure leaves it false)
        Clock::time_point at {}; // of the last answer or failure
        bool asking = false;
        std::vector<std::function<void()>> waiting;
    };
    void Answered(uid_t uid, std::optional<bool> active, const std::string& error);
    void Prune(Clock::time_point now); // under mutex_

    Ask ask_;
    PeerLog* log_;
    const std::chrono::milliseconds keep_;
    std::mutex mutex_;
    std::unordered_map<uid_t, Entry> entries_;
};

struct AccessSettings {
    std::string group = "orvex";
    // Asks whether a user has an active, local (not remote) login session
    // (the service asks logind on the system bus). Empty: nobody has one.
    SessionAnswers::Ask askActiveLocalSession;
};

class AccessPolicy {
public:
    // `log` (may be null) takes the lines the peers cause.
    explicit AccessPolicy(AccessSettings settings, PeerLog* log = nullptr);

    // At the greeting: nullopt when the peer may use the half it asks for,
    // else why not. For a manager outside the group it reads the session
    // answer: refresh it first (NeedsSessionAnswer).
    std::optional<std::string> RefusalAtHello(const PeerCredentials& peer, Wire::Role role);

    // Whether the session's half offers the request; else why not.
    static std::optional<std::string> RefusalOfRequest(Wire::Role role, Wire::Op op);

    // The one ownership rule: whether `caller` may use the pen's data and
    // controls (root, the creator, and for root's pens the active local session's user).
    bool MayUsePen(const PeerCredentials& caller, const PenRecord& pen);
    // The same rule for a pen of `owner` (the streams know no more of their pens).
    bool MayUsePenOf(const PeerCredentials& caller, uid_t owner);

    // Whether a streaming pen of `owner` may have a stylus on the desktop:
    // root's pens, and those of the user of the active local session. Never
    // waits: without a fresh answer it asks logind anew and goes by the last
    // answer (none: no stylus yet).
    bool MayDriveStylus(uid_t owner);

    // Whether the peer may set the stylus mapping: it is the mapping of the
    // person at the machine, so root and the active local session's user
    // only (the group does not suffice). Reads the session answer: refresh
    // it first (ReadsSessionAnswer).
    bool MaySetMapping(const PeerCredentials& peer);

    // Whether the request is one that MayUsePen decides (it names a pen's
    // data or controls); listing and attributes are not. From the table of
    // requests (RequestTable.h), as the halves' rules and ReadsSessionAnswer.
    static bool IsOwnersOnly(Wire::Op op);

    // Whether deciding on `op` for `peer` reads a session answer about a pen
    // of `penOwner` (nullopt: the request names no pen) or at the greeting.
    bool ReadsSessionAnswer(
        const PeerCredentials& peer, Wire::Op op, Wire::Role role, std::optional<uid_t> penOwner) const;

    SessionAnswers& Sessions() { return sessions_; }

    static bool IsRoot(const PeerCredentials& peer) { return peer.uid == 0; }
    // Whether the peer is a member of the access group: let in without asking anyone.
    bool IsMember(const PeerCredentials& peer) const { return InGroup(peer); }

    // Whether the limits per user bind the user; root is bound by the totals only.
    static bool HasUserLimits(uid_t uid) { return uid != 0; }

    const std::string& Group() const { return settings_.group; }

private:
    bool InGroup(const PeerCredentials& peer) const;

    AccessSettings settings_;
    SessionAnswers sessions_;
    mutable std::mutex groupMutex_;
    mutable std::optional<gid_t> groupId_; // the access group's, once found
    mutable std::chrono::steady_clock::time_point groupLookedUp_ {};
};

} // namespace OrvexTOV
