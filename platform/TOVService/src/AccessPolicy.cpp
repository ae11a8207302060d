#include "AccessPolicy.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Orvex/Logger.h"
#include "OrvexSystem/LocalSessions.h"
#include "PenStore.h"

namespace OrvexTOV {

namespace {

bool ManagerOnly(Wire::Op op)
{
    switch (op) {
    case Wire::Op::SetPosting:
    case Wire::Op::SetStreaming:
    case Wire::Op::SetPassword:
    case Wire::Op::ClearPassword:
    case Wire::Op::Unlock:
    case Wire::Op::ChangePassword:
        return true;
    default:
        return false;
    }
}

bool EmulatorOnly(Wire::Op op) { return static_cast<uint16_t>(op) >= static_cast<uint16_t>(Wire::Op::CreatePen); }

// The group's id from the system's group database (never from anything the
// peer says); nullopt when there is no such group.
std::optional<gid_t> GroupId(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        group entry {};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }
}

} // namespace

bool LogindHasActiveLocalSession(uid_t uid)
{
    std::string error;
    if (const auto answer = OrvexSystem::HasActiveLocalSession(uid, error))
        return *answer;
    Orvex::Logger::Log("TOV", 1, "Failed to ask logind for the sessions of user %u: %s.", unsigned(uid), error.c_str());
    return false;
}

AccessPolicy::AccessPolicy(AccessSettings settings)
    : settings_(std::move(settings))
{
    if (!settings_.hasActiveLocalSession)
        settings_.hasActiveLocalSession = LogindHasActiveLocalSession;
}

bool AccessPolicy::InGroup(const PeerCredentials& peer) const
{
    const auto gid = GroupId(settings_.group);
    if (!gid)
        return false;
    return peer.gid == *gid || std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end();
}

std::optional<std::string> AccessPolicy::RefusalAtHello(const PeerCredentials& peer, Wire::Role role) const
{
    if (IsRoot(peer) || InGroup(peer))
        return std::nullopt;
    const std::string user = "user " + std::to_string(peer.uid);
    if (role == Wire::Role::Emulator)
        return "access denied: " + user + " may not use the pen emulator (only root and members of group '"
            + settings_.group + "' may)";
    if (peer.uid != static_cast<uid_t>(-1) && settings_.hasActiveLocalSession(peer.uid))
        return std::nullopt;
    return "access denied: " + user + " has no active local session and is not a member of group '"
        + settings_.group + "'";
}

std::optional<std::string> AccessPolicy::RefusalOfRequest(Wire::Role role, Wire::Op op)
{
    const bool manager = role == Wire::Role::Manager;
    if (ManagerOnly(op) && !manager)
        return "only a pen manager can do that";
    if (EmulatorOnly(op) && manager)
        return "only a pen emulator can do that";
    return std::nullopt;
}

bool AccessPolicy::MayChange(const PeerCredentials& peer, const PenRecord& pen)
{
    return IsRoot(peer) || peer.uid == pen.owner;
}

} // namespace OrvexTOV
