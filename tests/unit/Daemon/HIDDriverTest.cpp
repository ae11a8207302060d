/*
 * Takes one driver through an early Stop, a Start, a repeated Start and a final Stop, checking
 * that its device node exists only while it runs.
 */
#include "OrvexHID/Driver.h"

#include "AsRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

TEST(AHIDDriver, ExistsOnlyWithVirtualInputAndOwnsItsPenTabletBetweenStartAndStop)
{
    auto driver = OrvexHID::Driver::Create();
    if (::access("/dev/uinput", W_OK) != 0) {
        EXPECT_EQ(driver, nullptr) << "no writable /dev/uinput: the daemon runs without a HID driver";
        // A node that exists but refuses writing is a matter of privilege; a missing one is not.
        if (::access("/dev/uinput", F_OK) == 0)
            ORVEX_TEST_NEEDS_ROOT("/dev/uinput is writable by root");
        GTEST_SKIP() << "no writable /dev/uinput on this host";
    }
    ASSERT_NE(driver, nullptr);
    driver->Stop(); // never started: harmless
    EXPECT_EQ(driver->DeviceNode(), nullptr);

    ASSERT_TRUE(driver->Start());
    ASSERT_NE(driver->DeviceNode(), nullptr);
    // Kept as a copy, because the path is still needed after Stop.
    std::filesystem::path node = driver->DeviceNode();
    EXPECT_TRUE(std::filesystem::exists(node));
    EXPECT_TRUE(driver->Start()) << "already running";

    driver->Stop();
    EXPECT_EQ(driver->DeviceNode(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(node));
}
