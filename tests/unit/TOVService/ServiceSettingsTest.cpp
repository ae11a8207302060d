// The pen service's settings from ORVEX_TOV_* variables: valid values are
// taken, invalid ones leave the default.
#include "ScopedEnv.h"
#include "TovService.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row sets one variable, applies the environment to fresh settings and compares the named
// setting as text. Rows are independent: what one sets is not carried into the next one's
// settings.
TEST(TheServiceSettings, TakeValidOverridesAndIgnoreInvalidOnes)
{
    struct Row {
        const char* variable;
        const char* value;
        // True when the setting must become `value`; false when it must keep its default.
        bool taken;
    };
    const Row rows[] = {
        { "ORVEX_TOV_ACCESS_GROUP", "pens", true },
        { "ORVEX_TOV_ACCESS_GROUP", "", false },
        { "ORVEX_TOV_ACCESS_GROUP", "a\nb", false },
        { "ORVEX_TOV_MAX_PENS_PER_USER", "8", true },
        { "ORVEX_TOV_MAX_PENS_PER_USER", "-1", false },
        { "ORVEX_TOV_MAX_PENS_PER_USER", "8x", false },
        { "ORVEX_TOV_MAX_PENS_PER_USER", " 8", false },
        { "ORVEX_TOV_MAX_PENS", "0", true },
        { "ORVEX_TOV_MAX_PENS", "99999999999999999999", false },
        { "ORVEX_TOV_MAX_OBJECT_BYTES_PER_USER", "1048576", true },
        { "ORVEX_TOV_MAX_OBJECT_BYTES", "1073741824", true },
        { "ORVEX_TOV_MAX_OBJECT_BYTES", "1e9", false },
        { "ORVEX_TOV_PASSWORD_CHECKS", "1", true },
        { "ORVEX_TOV_PASSWORD_CHECKS", "3", false },
        { "ORVEX_TOV_PASSWORD_CHECKS", "0", false },
    };
    // The setting a variable names, as text.
    const auto valueOf = [](const TovServiceSettings& settings, const std::string& name) -> std::string {
        if (name == "ORVEX_TOV_ACCESS_GROUP")
            return settings.accessGroup;
        if (name == "ORVEX_TOV_MAX_PENS_PER_USER")
            return std::to_string(settings.maxPensPerUser);
        if (name == "ORVEX_TOV_MAX_PENS")
            return std::to_string(settings.maxPens);
        if (name == "ORVEX_TOV_MAX_OBJECT_BYTES_PER_USER")
            return std::to_string(settings.maxObjectBytesPerUser);
        if (name == "ORVEX_TOV_MAX_OBJECT_BYTES")
            return std::to_string(settings.maxObjectBytes);
        // Any name not matched above ends here, so a row for a new variable needs its own branch
        // or it would be compared with the password checks.
        return std::to_string(settings.passwordChecksAtOnce);
    };
    for (const Row& row : rows) {
        OrvexTest::ScopedEnv env(row.variable, std::string(row.value));
        TovServiceSettings settings;
        settings.ApplyEnvironment();
        // A taken value is compared as written, so it must be in the form to_string gives: "8" is
        // read as 8 and printed as "8", while "08" would not match. A refused one, such as "8x",
        // is compared with what untouched settings hold, so the test need not know the defaults.
        const std::string expected = row.taken ? row.value : valueOf(TovServiceSettings {}, row.variable);
        EXPECT_EQ(valueOf(settings, row.variable), expected) << row.variable << "=" << row.value;
    }
}

} // namespace
