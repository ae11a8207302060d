// For a test that needs root: as root it goes on; as anyone else it is run
// again, alone, as root through `sudo -n` when sudo needs no password (its
// outcome becomes this test's), and otherwise skipped with the reason.
#pragma once

#include <string>
#include <unistd.h>

namespace OrvexTest {

// Runs the current test again as root through `sudo -n`, or skips it saying
// that it needs root for `why`. Call only when not root.
void RunThisTestAsRoot(const std::string& why);

} // namespace OrvexTest

// At the start of a test's body: `ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");`
#define ORVEX_TEST_NEEDS_ROOT(why)                                                                                     \
    do {                                                                                                               \
        if (::geteuid() != 0) {                                                                                        \
            ::OrvexTest::RunThisTestAsRoot(why);                                                                       \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
