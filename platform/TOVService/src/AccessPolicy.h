// Who may use the pen service and change what: every access rule of the
// service, judged from the peer's credentials as the kernel reports them.
//   - root may do everything;
//   - members of the access group (primary or supplementary) may use both
//     halves, the pen manager and the pen emulator;
//   - a user with an active local session may use the pen-manager half;
//   - an emulated pen, its objects, options and notifications are changed
//     only by its owner (the user whose emulator created it) and root;
//   - the limits per user bind everyone but root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "Protocol.h"
#include "Session.h"

namespace OrvexTOV {

struct PenRecord;

struct AccessSettings {
    std::string group = "orvex";
    // Whether the user has an active, local (not remote) login session. Empty:
    // ask logind on the system bus.
    std::function<bool(uid_t)> hasActiveLocalSession;
};

class AccessPolicy {
public:
    explicit AccessPolicy(AccessSettings settings);

    // At the greeting: nullopt when the peer may use the half it asks for,
    // else why not.
    std::optional<std::string> RefusalAtHello(const PeerCredentials& peer, Wire::Role role) const;

    // Whether the session's half offers the request; else why not.
    static std::optional<std::string> RefusalOfRequest(Wire::Role role, Wire::Op op);

    // Whether the peer may change the pen and what it holds.
    static bool MayChange(const PeerCredentials& peer, const PenRecord& pen);

    static bool IsRoot(const PeerCredentials& peer) { return peer.uid == 0; }

    // Whether the limits per user bind the user; root is bound by the totals only.
    static bool HasUserLimits(uid_t uid) { return uid != 0; }

    const std::string& Group() const { return settings_.group; }

private:
    bool InGroup(const PeerCredentials& peer) const;

    AccessSettings settings_;
};

// Asks logind over the system bus whether the user has a session that is
// active and not remote. False when logind cannot be asked (logged).
bool LogindHasActiveLocalSession(uid_t uid);

} // namespace OrvexTOV
