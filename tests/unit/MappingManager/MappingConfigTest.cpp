#include "MappingConfig.h"

#include <gtest/gtest.h>

using OrvexMappingManager::ParseMappingConfig;

TEST(AMappingConfig, DefaultsToTheWholePageAndReadsEveryKey)
{
    // Both parses below append to this list, so it must still be empty after the second one.
    std::vector<std::string> problems;
    pen_library_mapping_t m = ParseMappingConfig("", problems);
    EXPECT_EQ(m.area_width, PEN_SAMPLE_PAGE_WIDTH);
    EXPECT_EQ(m.area_height, PEN_SAMPLE_PAGE_HEIGHT);
    EXPECT_EQ(m.pressure_curve[2], 100);
    EXPECT_TRUE(problems.empty());

    m = ParseMappingConfig("# mine\narea = 10 20.5 100 150\nrotation = 270\nleft-handed = true\nkeep-aspect = yes\n"
                           "aspect = 16:9\npressure-curve = 0 30 70 100\ntip-threshold = 120\n",
        problems);
    EXPECT_TRUE(problems.empty());
    // Area values are stored as hundredths of the written number: 10 becomes 1000 and 20.5 becomes
    // 2050, so the fraction survives.
    EXPECT_EQ(m.area_x, 1000);
    EXPECT_EQ(m.area_y, 2050);
    EXPECT_EQ(m.area_width, 10000);
    EXPECT_EQ(m.area_height, 15000);
    EXPECT_EQ(m.rotation, 270);
    EXPECT_EQ(m.left_handed, 1);
    EXPECT_EQ(m.keep_aspect, 1);
    EXPECT_EQ(m.aspect_width, 16u);
    EXPECT_EQ(m.aspect_height, 9u);
    EXPECT_EQ(m.pressure_curve[1], 30);
    EXPECT_EQ(m.tip_threshold, 120);
}

TEST(AMappingConfig, IgnoresBadValuesWithAReasonAndKeepsTheDefault)
{
    std::vector<std::string> problems;
    pen_library_mapping_t m = ParseMappingConfig(
        "area = 200 0 20 10\nrotation = 45\npressure-curve = 0 0 101 100\ncolour = red\ntip-threshold = x\n", problems);
    EXPECT_EQ(m.area_x, 0);
    EXPECT_EQ(m.area_width, PEN_SAMPLE_PAGE_WIDTH);
    EXPECT_EQ(m.rotation, 0);
    EXPECT_EQ(m.pressure_curve[2], 100);
    EXPECT_EQ(m.tip_threshold, 0);
    EXPECT_EQ(problems,
        (std::vector<std::string> { "line 1: '200 0 20 10' is not a valid area", "line 2: '45' is not a valid rotation",
            "line 3: '0 0 101 100' is not a valid pressure-curve", "line 4: unknown key 'colour'",
            "line 5: 'x' is not a valid tip-threshold" }));
}
