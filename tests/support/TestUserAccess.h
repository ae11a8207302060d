// The pen service hosts of the tests let the test's own user use both halves
// of the pen library. Root may anyway; for anyone else the access group
// becomes the user's own primary group, as an administrator would name a
// group of theirs, unless the test chose a group itself.
#pragma once

#include <grp.h>
#include <unistd.h>

#include "TovService.h"

namespace OrvexTest {

inline void GrantTheTestUser(TovServiceSettings& settings)
{
    if (::geteuid() == 0 || settings.accessGroup != TovServiceSettings {}.accessGroup)
        return;
    if (const group* own = ::getgrgid(::getegid()))
        settings.accessGroup = own->gr_name;
}

} // namespace OrvexTest
