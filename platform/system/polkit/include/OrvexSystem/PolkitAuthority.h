// The authority over polkit. The right is polkit's authorization for one
// action of ours (default auth_admin_keep), checked over the system bus with
// user interaction allowed; polkit keeps it for this process, so the pkexec
// launch that follows finds it and asks nothing more. pkexec only starts our
// helper, which runs one of the maintenance scripts: what runs as root is fixed.
#pragma once

#include "OrvexSystem/Authority.h"

namespace OrvexSystem {

class PolkitAuthority final : public Authority {
public:
    struct Settings {
        std::string actionId; // the action in our .policy file
        std::string helperPath; // the program its org.freedesktop.policykit.exec.path names
        std::string pkexecPath = "/usr/bin/pkexec";
    };

    explicit PolkitAuthority(Settings settings);

    std::int32_t Create(AuthorizationRef* reference) override;
    std::int32_t CopyRights(AuthorizationRef reference) override;
    std::int32_t Free(AuthorizationRef reference) override;
    // Only "/bin/sh" with the arguments "-c" and one command line is allowed:
    // it becomes `pkexec <helper> <command line>`, the helper running the shell.
    std::int32_t ExecuteWithPrivileges(AuthorizationRef reference, const std::string& tool,
        const std::vector<std::string>& arguments, pid_t* child) override;

private:
    Settings settings_;
};

} // namespace OrvexSystem
