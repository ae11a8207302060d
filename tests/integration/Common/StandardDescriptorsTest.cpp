// Every executable of the system opens descriptors 0 to 2 on /dev/null when
// it is started with them closed, before any constructor of its libraries
// runs: a probe preloaded into it looks from a library constructor.
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> Executables { SYSTEM_EXECUTABLES };

TEST(EveryExecutable, StartsWithItsClosedStandardDescriptorsOnDevNull)
{
    ASSERT_EQ(Executables.size(), 10u);
    OrvexTest::Sandbox sandbox;
    const std::string report = (sandbox.Root() / "probe").string();
    struct Row {
        const char* redirections;
        std::string expected;
    };
    const Row rows[] = {
        { "<&-", "0:/dev/null\n1:" },
        { ">&-", "1:/dev/null\n" },
        { "2>&-", "2:/dev/null\n" },
        { "<&- >&- 2>&-", "0:/dev/null\n1:/dev/null\n2:/dev/null\n" },
    };
    for (const std::string& executable : Executables) {
        for (const Row& row : rows) {
            std::filesystem::remove(report);
            OrvexTest::ProcessOptions options;
            options.env["DESCRIPTOR_PROBE_OUT"] = report;
            // The sanitizer runtimes want to come first; the probe does not need them.
            options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
            // Preloaded into the executable only, not into the shell that closes the descriptors.
            const auto result
                = OrvexTest::Run({ "/bin/sh", "-c", std::string("LD_PRELOAD=\"$1\" exec \"$0\" ") + row.redirections,
                                     executable, DESCRIPTOR_PROBE },
                    options);
            const std::string what = executable + " " + row.redirections;
            EXPECT_EQ(result.exitStatus, 0) << what << "\n" << result.out << result.err;
            const std::string seen = std::filesystem::exists(report) ? OrvexTest::Sandbox::ReadFile(report) : "";
            EXPECT_NE(seen.find(row.expected), std::string::npos) << what << "\n" << seen;
            EXPECT_EQ(seen.find("closed"), std::string::npos) << what << "\n" << seen;
        }
    }
}

} // namespace
