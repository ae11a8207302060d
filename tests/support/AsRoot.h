// For a test that needs root: as root it goes on; as anyone else it is run
// again, alone, as root through `sudo -n` when sudo needs no password (its
// outcome becomes this test's), and otherwise skipped with the reason. And
// the other way round, for a test of what an ordinary user sees: as root it
// is run again, alone, as the user nobody.
#pragma once

#include <string>
#include <unistd.h>

namespace OrvexTest {

// Runs the current test again as root through `sudo -n`, or skips it saying
// that it needs root for `why`. Call only when not root.
void RunThisTestAsRoot(const std::string& why);

// Runs the current test again as the user nobody (its own group only), for
// a test that root's powers would make pointless. Call only as root.
void RunThisTestAsAnOrdinaryUser(const std::string& why);

} // namespace OrvexTest

// At the start of a test's body: `ORVEX_TEST_NEEDS_ROOT("the daemon runs only as root");`
#define ORVEX_TEST_NEEDS_ROOT(why)                                                                                     \
    do {                                                                                                               \
        if (::geteuid() != 0) {                                                                                        \
            ::OrvexTest::RunThisTestAsRoot(why);                                                                       \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)

// At the start of a test's body:
// `ORVEX_TEST_NEEDS_ORDINARY_USER("root's pens always reach the sink");`
#define ORVEX_TEST_NEEDS_ORDINARY_USER(why)                                                                            \
    do {                                                                                                               \
        if (::geteuid() == 0) {                                                                                        \
            ::OrvexTest::RunThisTestAsAnOrdinaryUser(why);                                                             \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
