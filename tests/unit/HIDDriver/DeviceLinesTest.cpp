// The driver's lines about one owner's styluses are limited per owner, root's
// pens included: a mapping changed in a loop re-makes every device each time.
#include "DeviceLines.h"

#include <gtest/gtest.h>

using OrvexHID::DeviceLines;

TEST(TheDriversDeviceLines, AreLimitedPerOwnerRootIncludedAndComeBackAfterTheWindow)
{
    DeviceLines lines;
    const auto now = DeviceLines::Clock::now();
    for (const uid_t owner : { 0u, 1000u }) {
        for (unsigned i = 0; i < DeviceLines::LinesPerWindow; ++i)
            EXPECT_TRUE(lines.Take(owner, now)) << "owner " << owner << ", line " << i;
        for (int i = 0; i < 4000; ++i)
            EXPECT_FALSE(lines.Take(owner, now)) << "owner " << owner << ", line " << i << " past the limit";
        EXPECT_EQ(lines.Suppressed(owner), 4000u);
    }
    EXPECT_TRUE(lines.Take(1001, now)) << "another owner's lines do not wait for theirs";
    const auto later = now + DeviceLines::Window;
    EXPECT_TRUE(lines.Take(1000, later)) << "a new window";
    EXPECT_EQ(lines.Suppressed(1000), 0u) << "the window that ended was summed up";
}
