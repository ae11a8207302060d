/*
 * Checks that the fixed paths of both path headers stay absolute while ORVEX_ROOT is unset and
 * move below the sandbox's root while a Sandbox lives.
 */
#include "OrvexSystem/Paths.h"
#include "Paths.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(AFixedPath, StaysAsItIsWithoutAScratchRoot)
{
    ::unsetenv("ORVEX_ROOT");
    EXPECT_EQ(Paths::FixedPath(Paths::DaemonLogFile), "/Library/Logs/Orvex/orvexkelvod.log");
    EXPECT_EQ(OrvexSystem::TovSocketPath(), "/var/run/orvex/tov.sock");
}

TEST(AFixedPath, MovesUnderTheScratchRoot)
{
    OrvexTest::Sandbox sandbox;
    EXPECT_EQ(Paths::FixedPath(Paths::DaemonLogFile), sandbox.Root() / "Library/Logs/Orvex/orvexkelvod.log");
    EXPECT_EQ(OrvexSystem::PenStorePath(), sandbox.Root() / "var/lib/orvex/pens.sqlite");
}
