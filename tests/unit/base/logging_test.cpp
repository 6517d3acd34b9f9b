#include <ctime>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "support/temp_data_root.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

/// 2024-03-05 07:08:09 local time plus `extra`.
Clock::time_point local_time(Clock::duration extra)
{
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm)) + extra;
}

TEST(Logging, LineFormats)
{
    struct Case
    {
        spdlog::level::level_enum level;
        Clock::duration extra;
        const char* console;
    };

    const Case cases[] = {
        {spdlog::level::debug, 0ms, "2024-03-05 07:08:09,000 - DEBUG - m"},
        {spdlog::level::trace, 7ms, "2024-03-05 07:08:09,007 - DEBUG - m"},
        {spdlog::level::info, 45ms, "2024-03-05 07:08:09,045 - INFO - m"},
        {spdlog::level::warn, 999999us, "2024-03-05 07:08:09,999 - WARNING - m"},
        {spdlog::level::err, 1500ms, "2024-03-05 07:08:10,500 - ERROR - m"},
        {spdlog::level::critical, 51min, "2024-03-05 07:59:09,000 - CRITICAL - m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        EXPECT_EQ(log::format_console_line(local_time(c.extra), c.level, "m"), c.console);
    }
    EXPECT_EQ(
        log::format_file_line(local_time(123ms), "bot.sendq", spdlog::level::warn, "\xe2\x9c\x85 coda ok"),
        "2024-03-05 07:08:09,123 - bot.sendq - WARNING - \xe2\x9c\x85 coda ok");
}

/// True when `line` is format_file_line for some millisecond in [from, to].
bool is_file_line_between(const std::string& line,
                          Clock::time_point from,
                          Clock::time_point to,
                          std::string_view name,
                          spdlog::level::level_enum level,
                          std::string_view text)
{
    for (auto t = std::chrono::floor<std::chrono::milliseconds>(from); t <= to; t += 1ms)
        if (line == log::format_file_line(t, name, level, text))
            return true;
    return false;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "last line lacks its newline";
    return lines;
}

TEST(Logging, RotatingFileSinkGetsTheFileFormat)
{
    test::TempDataRoot root;
    const auto file = root / "logs" / "startup.log";
    auto early = log::get("quiverly.settings"); // created before the file exists: must still reach it

    const auto before = Clock::now();
    log::open_log_file(file);
    early->info("impostazioni caricate");
    log::get("bot.hk")->debug("pulizia");
    const auto after = Clock::now();
    log::close_log_file();
    early->error("dopo la chiusura");

    auto content = read_file(file);
    ASSERT_TRUE(content);
    const auto lines = lines_of(*content);
    ASSERT_EQ(lines.size(), 2u) << *content;
    EXPECT_TRUE(is_file_line_between(
        lines[0], before, after, "quiverly.settings", spdlog::level::info, "impostazioni caricate"))
        << lines[0];
    EXPECT_TRUE(is_file_line_between(lines[1], before, after, "bot.hk", spdlog::level::debug, "pulizia"))
        << lines[1];
    EXPECT_EQ(log::get("quiverly.settings"), early);
}

TEST(Logging, UnopenableLogFileIsNotFatal)
{
    test::TempDataRoot root;
    ASSERT_TRUE(write_file_atomic(root / "blocker", "x"));
    log::open_log_file(root / "blocker" / "startup.log");
    log::get("quiverly.test")->info("still logging");
    log::close_log_file();
    EXPECT_EQ(read_file(root / "blocker").value(), "x");
}

TEST(Logging, MaskSecretNeverRevealsTheSecret)
{
    struct Case
    {
        std::string secret;
        const char* expected;
    };

    const Case cases[] = {
        {"", ""},
        {"a", "***"},
        {"hunter2", "***"},
        {"123456789012345", "***"},
        {"1234567890123456", "1234\xe2\x80\xa6(16)"},
        {"123456789:AAHfj3kdlsoeiJDKSLwoeiru34sldkfj", "1234\xe2\x80\xa6(42)"},
        {"\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8",
         "\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xe2\x80\xa6(16)"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
         "***"}, // 4 characters = all of it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        const std::string masked = log::mask_secret(c.secret);
        EXPECT_EQ(masked, c.expected);
        if (!c.secret.empty()) {
            EXPECT_EQ(masked.find(c.secret), std::string::npos);
        }
    }
}

} // namespace
} // namespace qv
