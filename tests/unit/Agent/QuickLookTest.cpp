#include "QuickLook.h"

#include "LogCapture.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string Id = "com.orvex.kelvocore.quicklook.ink";

// A stand-in for the QuickLook manager: records each argument, prints the
// listing file for "-m" and exits with the status file's number.
class FakeTool {
public:
    FakeTool()
    {
        sandbox.WriteFile(Tool(),
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "echo \"$1\" >> \"$dir/calls\"\n"
            "if [ \"$1\" = -m ]; then cat \"$dir/listing\"; exit $(cat \"$dir/status\"); fi\n"
            "exit 0\n");
        fs::permissions(Tool(), fs::perms::owner_all);
    }

    fs::path Tool() const { return sandbox.Root() / "qlmanage"; }
    void Answer(const std::string& listing, int status)
    {
        sandbox.WriteFile(sandbox.Root() / "listing", listing);
        sandbox.WriteFile(sandbox.Root() / "status", std::to_string(status) + "\n");
    }
    std::string Calls() const
    {
        return fs::exists(sandbox.Root() / "calls") ? OrvexTest::Sandbox::ReadFile(sandbox.Root() / "calls") : "";
    }

private:
    OrvexTest::Sandbox sandbox { false };
};

const std::string Registered = "QuickLook PlugIn '" + Id + "' was registred.";

TEST(TheQuickLookStep, ResetsTheGeneratorsOnlyWhenAUsableListingLacksOurs)
{
    const std::string big(5 * 1024 * 1024, 'x');
    struct Case {
        const char* what;
        std::string listing;
        int status;
        bool resets;
    };
    const Case cases[] = {
        { "identifier listed", "Generators:\n  " + Id + " -> /x.qlgenerator\n", 0, false },
        { "identifier missing", "Generators:\n  com.example.other -> /y.qlgenerator\n", 0, true },
        { "identifier in other case only", "  COM.ORVEX.KELVOCORE.QUICKLOOK.INK\n", 0, true },
        { "listing failed", "Generators:\n", 1, false },
        { "empty listing", "", 0, false },
        { "invalid UTF-8", "Generators:\n \xff\xfe\n", 0, false },
        { "UTF-8 cut off at the end", "Generators: caf\xc3", 0, false },
        { "valid UTF-8 beyond ASCII", "Générateurs: ✓\n", 0, true },
        { "5 MB listing without it", big + "\n", 0, true },
        { "5 MB listing with it at the end", big + Id + "\n", 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTool fake;
        fake.Answer(c.listing, c.status);
        AgentTest::LogCapture log;
        QuickLook::EnsureGeneratorRegistered(fake.Tool().string(), Id);
        EXPECT_EQ(fake.Calls(), c.resets ? "-m\n-r\n" : "-m\n");
        if (c.resets)
            EXPECT_EQ(log.Entries(), (std::vector<AgentTest::Entry> { { 3, Registered } }));
        else
            EXPECT_TRUE(log.Entries().empty());
    }
}

TEST(TheQuickLookStep, EndsQuietlyWhereTheToolDoesNotExist)
{
    OrvexTest::Sandbox sandbox(false);
    AgentTest::LogCapture log;
    QuickLook::EnsureGeneratorRegistered((sandbox.Root() / "no-such-tool").string(), Id);
    EXPECT_TRUE(log.Entries().empty());
}

} // namespace
