// The pen service hosts of the tests treat the test's own user as the tests
// expect root to be treated, so that they pass as root and as anyone else.
// Root may use both halves anyway; for anyone else the access group becomes
// the user's own primary group, as an administrator would name a group of
// theirs. The limits per user do not bind root; for anyone else each limit
// per user becomes the matching total. A setting the test chose itself stays.
#pragma once

#include <grp.h>
#include <unistd.h>

#include "TovService.h"

namespace OrvexTest {

inline void GrantTheTestUser(TovServiceSettings& settings)
{
    if (::geteuid() == 0)
        return;
    const TovServiceSettings defaults;
    if (settings.accessGroup == defaults.accessGroup) {
        if (const group* own = ::getgrgid(::getegid()))
            settings.accessGroup = own->gr_name;
    }
    if (settings.maxPensPerUser == defaults.maxPensPerUser)
        settings.maxPensPerUser = settings.maxPens;
    if (settings.maxObjectBytesPerUser == defaults.maxObjectBytesPerUser)
        settings.maxObjectBytesPerUser = settings.maxObjectBytes;
    if (settings.maxConnectionsPerUser == defaults.maxConnectionsPerUser)
        settings.maxConnectionsPerUser = settings.maxConnections;
}

} // namespace OrvexTest
