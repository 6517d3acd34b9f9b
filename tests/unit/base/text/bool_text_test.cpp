#include <gtest/gtest.h>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

TEST(BoolText, ExplicitSets)
{
    struct Case
    {
        const char* text;
        std::optional<bool> expected;
    };

    const Case cases[] = {
        {"1", true},
        {"true", true},
        {"TRUE", true},
        {" yes ", true},
        {"On", true},
        {"si", true},
        {"s\xc3\xac", true},
        {"S\xc3\x8c", true},
        {"0", false},
        {"false", false},
        {"False", false},
        {"no", false},
        {"off", false},
        {"", false},
        {"  ", false},
        {"2", std::nullopt},
        {"enabled", std::nullopt},
        {"nope", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::parse_bool(c.text), c.expected);
    }
    EXPECT_TRUE(text::parse_bool_or("maybe", true));
    EXPECT_FALSE(text::parse_bool_or("false", true));
}

TEST(EnvValues, ClampedNumbers)
{
    struct Case
    {
        const char* text;
        std::int64_t expected;
    };

    const Case cases[] = {
        {"45000", 45000},
        {"1000", 30000},
        {"999999", 100000},
        {"", 60000},
        {"abc", 60000},
        {" 40000 ", 40000},
        {"40000.0", 40000},
        {"4e4", 40000},
        {"40000.5", 60000},
        {"-1", 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int_clamped(c.text, 60000, 30000, 100000), c.expected);
    }
    EXPECT_DOUBLE_EQ(parse_double_clamped("3.5", 1.0, 0.5, 3.0), 3.0);
    EXPECT_DOUBLE_EQ(parse_double_clamped("nan", 1.0, 0.5, 3.0), 1.0);
    EXPECT_DOUBLE_EQ(parse_double_clamped("0x10", 1.0, 0.5, 30.0), 1.0);

    test::ScopedEnv unset("QV_TEST_ENV_VALUE", nullptr);
    EXPECT_EQ(env_int("QV_TEST_ENV_VALUE", 7, 0, 10), 7);
    EXPECT_TRUE(env_bool("QV_TEST_ENV_VALUE", true));
    test::ScopedEnv set("QV_TEST_ENV_VALUE", "false");
    EXPECT_FALSE(env_bool("QV_TEST_ENV_VALUE", true));
    EXPECT_EQ(env_int("QV_TEST_ENV_VALUE", 7, 0, 10), 7);
}

} // namespace
} // namespace qv
