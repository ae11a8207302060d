// The example's Desktop Entry is what the daemon counts: installed where
// `make install` puts it, with its program beside it, under a scratch root,
// the daemon's count of client applications is one; without the program, or
// with a program it cannot run, it is none.
#include "Daemon.h"
#include "Sandbox.h"
#include "ScopedEnv.h"
#include "SystemDaemonHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(TheExampleDesktopEntry, MakesTheDaemonCountTheExampleWhileItsProgramIsInstalled)
{
    struct Case {
        const char* what;
        bool entry;
        bool program;
        fs::perms programMode;
        int32_t count;
    };
    const Case cases[] = {
        { "entry and program installed", true, true, fs::perms(0755), 1 },
        { "entry without its program", true, false, fs::perms(0755), 0 },
        { "a program that cannot be run", true, true, fs::perms(0644), 0 },
        { "program without the entry", false, true, fs::perms(0755), 0 },
    };
    const std::string entry = OrvexTest::Sandbox::ReadFile(ORVEX_SOURCE_DIR "/examples/orvex-pen-monitor.desktop");
    ASSERT_FALSE(entry.empty());
    for (const Case& c : cases) {
        OrvexTest::Sandbox root; // the daemon resolves every path under it
        OrvexTest::ScopedEnv dataDirs("XDG_DATA_DIRS", std::nullopt);
        OrvexTest::ScopedEnv path("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin");
        if (c.entry)
            root.WriteFile(root.Under("/usr/local/share/applications/orvex-pen-monitor.desktop"), entry);
        if (c.program) {
            const fs::path program = root.Under("/usr/local/bin/orvex-pen-monitor");
            root.WriteFile(program, "#!/bin/sh\n");
            fs::permissions(program, c.programMode);
        }
        SystemDaemonHost host;
        Daemon daemon(host);
        EXPECT_EQ(daemon.CountOfKelvoCoreClients(), c.count) << c.what;
    }
}

} // namespace
