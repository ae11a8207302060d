// Administrator rights for one run of an application: a reference that is
// granted the right once, with the user's consent, and then starts programs as
// root without asking again. Implemented over polkit; tests put a fake behind it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h> // pid_t
#include <vector>

namespace OrvexSystem {

// An authorization reference. Opaque to callers: made by Authority::Create,
// given back to the same authority's Free.
class AuthorizationReference {
public:
    virtual ~AuthorizationReference() = default;
};
using AuthorizationRef = AuthorizationReference*;

// Results of the authority's calls: 0 for success, a distinct negative value
// for each way of failing.
namespace AuthorizationStatus {
inline constexpr std::int32_t Success = 0;
inline constexpr std::int32_t Denied = -1; // the right was refused
inline constexpr std::int32_t Canceled = -2; // the user dismissed the authentication dialog
inline constexpr std::int32_t Failed = -3; // the authority could not be asked, or a call failed
inline constexpr std::int32_t InvalidArguments = -4; // no reference, or a launch the authority does not allow
inline constexpr std::int32_t NoAuthenticationAgent = -5; // the user could have proved the right, but nothing
                                                          // in the session can ask them (no agent)
} // namespace AuthorizationStatus

class Authority {
public:
    virtual ~Authority() = default;

    // Makes a reference holding no right; never interacts with the user. On
    // success *reference owns it until Free.
    virtual std::int32_t Create(AuthorizationRef* reference) = 0;

    // Asks for the administrator right, letting the system show its
    // authentication dialog. 0 only when the user proved the right; the
    // reference then holds it for later launches.
    virtual std::int32_t CopyRights(AuthorizationRef reference) = 0;

    // Destroys the reference and the rights it holds. The reference is gone
    // whatever the status.
    virtual std::int32_t Free(AuthorizationRef reference) = 0;

    // Starts `tool` with `arguments` as root, as a child of this process, with
    // the right the reference holds (no further dialog). Returns at once; on
    // success *child is the child's process number, for the caller to wait for.
    virtual std::int32_t ExecuteWithPrivileges(
        AuthorizationRef reference, const std::string& tool, const std::vector<std::string>& arguments, pid_t* child)
        = 0;
};

} // namespace OrvexSystem
