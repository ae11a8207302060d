// The installed-to-be executable, run as a user would: refused rights at a
// keyword start end the run at once with the message, no window, and an exit
// status that says nothing ran and why.
#include "PolkitMock.h"

#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

namespace {

const std::string Tool = ORVEX_BIN_DIR "/Orvex Maintenance Tool";

OrvexTest::ProcessOptions QtOptions(const OrvexTest::Sandbox& scratch)
{
    OrvexTest::ProcessOptions options;
    options.env["QT_QPA_PLATFORM"] = "offscreen";
    options.env["XDG_RUNTIME_DIR"] = scratch.Root().string();
    options.timeout = std::chrono::seconds(20);
    return options;
}

TEST(MaintenanceTool, RefusedRightsAtAKeywordStartQuitWithTheMessageAndStatus2)
{
    PolkitMock polkit; // allows nothing
    OrvexTest::Sandbox scratch(false);
    for (const char* keyword : { "uninstall", "repair" }) {
        auto result = OrvexTest::Run({ Tool, keyword }, QtOptions(scratch));
        EXPECT_EQ(result.out, "AuthorizationCopyRights() failed: -1\n") << keyword;
        EXPECT_EQ(result.exitStatus, 2) << result.err;
    }
    // Nothing was ever run.
    EXPECT_EQ(polkit.Log().find("Revoke"), std::string::npos);
}

TEST(MaintenanceTool, WithoutAnAuthenticationAgentSaysSoAndExitsWith5)
{
    PolkitMock polkit;
    polkit.AddMethod("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", "ret = (False, True, {})");
    OrvexTest::Sandbox scratch(false);
    auto result = OrvexTest::Run({ Tool, "uninstall" }, QtOptions(scratch));
    EXPECT_EQ(result.out, "AuthorizationCopyRights() failed: -5\n");
    EXPECT_EQ(result.exitStatus, 5) << result.err;
}

TEST(MaintenanceTool, WithoutASystemBusItCannotCreateTheReferenceAndExitsWith4)
{
    OrvexTest::Sandbox scratch(false);
    auto options = QtOptions(scratch);
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch.Root() / "no-bus").string();
    auto result = OrvexTest::Run({ Tool, "uninstall" }, options);
    EXPECT_EQ(result.out, "AuthorizationCreate() failed: -3\n");
    EXPECT_EQ(result.exitStatus, 4) << result.err;
}

TEST(MaintenanceTool, CarriesItsVersionRecord)
{
    std::string binary = OrvexTest::Sandbox::ReadFile(Tool);
    EXPECT_NE(binary.find("@(#)PROGRAM:Orvex Maintenance Tool  PROJECT:KelvoCore-6258"), std::string::npos);
}

} // namespace
