// The test helper's environment: every variable it is given reaches the test, not only the first.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TestEnvironment, EveryVariableOfTheListReachesTheTest)
{
    const std::pair<const char*, const char*> wanted[] = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QUIVERLY_TELEGRAM_BACKEND", "sim"},
        {"QV_TEST_PROBE_A", "1"},
        {"QV_TEST_PROBE_B", "two words"},
    };
    for (const auto& [name, value] : wanted) {
        const char* got = std::getenv(name);
        EXPECT_EQ(got ? std::string(got) : std::string("(unset)"), value) << name;
    }
    EXPECT_NE(std::getenv("QV_TEST_DATA_DIR"), nullptr);
}

} // namespace
