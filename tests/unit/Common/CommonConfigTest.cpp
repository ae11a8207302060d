/*
 * Checks that the HID driver counts as disabled when something exists at the marker path, whatever
 * its kind, with symbolic links followed to their target. Each test starts with a fresh sandbox
 * and puts its own objects at the marker.
 */
#include "CommonConfig.h"
#include "Paths.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

class ACommonConfig : public ::testing::Test {
protected:
    OrvexTest::Sandbox sandbox;
    // Declared after the sandbox, which its initialiser calls.
    fs::path marker = sandbox.Under(Paths::HIDDriverDisabledMarker);
};

TEST_F(ACommonConfig, SeesNoMarkerInAnEmptyRoot) { EXPECT_FALSE(CommonConfig::IsHIDDriverDisabled()); }

TEST_F(ACommonConfig, CountsAnyKindOfObjectAtTheMarkerPath)
{
    sandbox.WriteFile(marker, "");
    EXPECT_TRUE(CommonConfig::IsHIDDriverDisabled()) << "empty file";
    fs::remove(marker);
    fs::create_directory(marker);
    EXPECT_TRUE(CommonConfig::IsHIDDriverDisabled()) << "directory";
}

TEST_F(ACommonConfig, CountsASymbolicLinkOnlyWhileItsTargetExists)
{
    fs::path target = sandbox.Root() / "target";
    fs::create_directories(marker.parent_path());
    fs::create_symlink(target, marker);
    EXPECT_FALSE(CommonConfig::IsHIDDriverDisabled()) << "dangling link";
    sandbox.WriteFile(target, "x");
    EXPECT_TRUE(CommonConfig::IsHIDDriverDisabled()) << "link to an existing file";
}
