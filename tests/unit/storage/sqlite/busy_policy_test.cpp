/*
 * Checks how a lock wait turns into SQLite's busy timeout in milliseconds, first through the two
 * conversion functions and then on a connection that was really opened. Expected values that
 * depend on the default call default_busy_timeout_ms(), so they follow whatever default is in
 * force in this process.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/sqlite/busy_policy.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::storage::sqlite {
namespace {

TEST(BusyPolicyTest, DefaultFromEnvironmentText)
{
    struct Case
    {
        std::optional<std::string> text;
        int expected;
    };

    // Text that is not wholly a number gives 60000, so 12ms is rejected and not read as 12.
    // Numbers lose their fraction and are held between 30000 and the largest int: 1000 becomes
    // 30000, 45000.9 becomes 45000.
    const Case cases[] = {
        {std::nullopt, 60000},
        {"", 60000},
        {"   ", 60000},
        {"abc", 60000},
        {"12ms", 60000},
        {"1000", 30000},
        {"29999", 30000},
        {"30000", 30000},
        {"45000", 45000},
        {" 90000 ", 90000},
        {"45000.9", 45000},
        {"-5", 30000},
        {"0", 30000},
        {"1e6", 1000000},
        {"99999999999999", std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        EXPECT_EQ(busy_timeout_from_env_text(c.text), c.expected);
    }
}

TEST(BusyPolicyTest, CallerLockWaitInSeconds)
{
    const int fallback = default_busy_timeout_ms();

    struct Case
    {
        std::optional<double> seconds;
        int expected;
    };

    // Seconds are multiplied by 1000, cut to whole milliseconds and held between 1 and the largest
    // int. So 0.0019 gives 1.9 and then 1, while 0.0001 gives 0.1, which the lower bound lifts to
    // 1. No value and NaN both take the default.
    const Case cases[] = {
        {std::nullopt, fallback},
        {std::nan(""), fallback},
        {0.0001, 1},
        {0.0, 1},
        {-3.0, 1},
        {0.0019, 1},
        {0.5, 500},
        {5.0, 5000},
        {30.0009, 30000},
        {1e12, std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "<none>");
        EXPECT_EQ(busy_timeout_for(c.seconds), c.expected);
    }
}

TEST(BusyPolicyTest, SecondInstallChangesNothing)
{
    apply_sqlite_safety_patch();
    ASSERT_TRUE(sqlite_safety_patch_installed());
    const int installed = default_busy_timeout_ms();
    // The text must differ from the installed value, otherwise a second install that read the
    // environment again would go unnoticed.
    test::ScopedEnv env("QUIVERLY_SQLITE_BUSY_TIMEOUT_MS", installed == 45000 ? "50000" : "45000");
    apply_sqlite_safety_patch();
    EXPECT_EQ(default_busy_timeout_ms(), installed);
    EXPECT_TRUE(sqlite_safety_patch_installed());
}

TEST(BusyPolicyTest, OpenedConnectionCarriesThePragmas)
{
    test::TempDataRoot root;

    struct Case
    {
        const char* name;
        std::optional<double> lock_wait;
        int busy_ms;
    };

    const Case cases[] = {
        {"default", std::nullopt, default_busy_timeout_ms()},
        {"five seconds", 5.0, 5000},
        {"tiny wait", 0.0001, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenOptions options;
        options.lock_wait_seconds = c.lock_wait;
        auto db = open(root / "policy.db", options);
        ASSERT_TRUE(db.ok()) << db.error().message;
        EXPECT_EQ((*db)->execAndGet("PRAGMA busy_timeout").getInt(), c.busy_ms);
        // SQLite leaves recursive triggers off by default, so a 1 here comes from open.
        EXPECT_EQ((*db)->execAndGet("PRAGMA recursive_triggers").getInt(), 1);
    }
}

} // namespace
} // namespace qv::storage::sqlite
