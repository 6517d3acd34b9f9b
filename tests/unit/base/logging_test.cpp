/*
 * Covers the layout of log lines, the optional log file, the writer thread behind it, logging
 * after a fork, and the masking of secrets. Most tests open a log file below a temporary root, log
 * through a named logger, and flush or close before they read the file back, since another thread
 * does the writing. The log file and the named loggers are shared by the whole process, so a test
 * that opens the file also closes it.
 */
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "support/temp_data_root.h"

/// An argument that counts how often a line holding it is formatted.
struct Counted
{
    // Not owned: the counter has to outlive the formatting of any line that refers to it.
    std::atomic<int>* formats;
};

// The specialisation stands outside namespace qv, as C++ requires, and before the first log call
// that needs it. Inheriting from the string_view formatter supplies parse().
template <> struct fmt::formatter<Counted> : fmt::formatter<std::string_view>
{
    // The method is const, and it can still count because it changes the number through Counted's
    // pointer.
    template <class Context> auto format(const Counted& counted, Context& ctx) const
    {
        counted.formats->fetch_add(1);
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

/// 2024-03-05 07:08:09 local time plus `extra`.
Clock::time_point local_time(Clock::duration extra)
{
    // std::tm counts years from 1900 and months from 0, so a tm_mon of 2 is March.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving applies; a fixed one could
    // move the time by an hour in some zones.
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

    // Trace lines appear as DEBUG. Milliseconds are cut and not rounded, so 999999us shows as ,999
    // and stays in the same second, while 1500ms carries over to second 10 and leaves ,500.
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
    // The exact stamp is unknown, so each millisecond of the span is tried. Rounding the start
    // down matters: a line written within the same millisecond as from carries the cut value,
    // which lies before from itself.
    for (auto t = std::chrono::floor<std::chrono::milliseconds>(from); t <= to; t += 1ms)
        if (line == log::format_file_line(t, name, level, text))
            return true;
    return false;
}

// Splits at newlines and drops them. Text after the last newline is reported as a failure and left
// out of the result; empty text gives no lines.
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

    // before and after bracket the two calls, which is all the test can know about the times in
    // the lines.
    const auto before = Clock::now();
    log::open_log_file(file);
    early->info("impostazioni caricate");
    log::get("bot.hk")->debug("pulizia");
    const auto after = Clock::now();
    // Closing comes before the read so that lines still waiting for the writer are in the file.
    // The error logged after it must not appear, hence two lines below.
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
    // Asking for a name again returns the same logger, so a sink added later also reaches those
    // who hold it already.
    EXPECT_EQ(log::get("quiverly.settings"), early);
}

TEST(Logging, DebugLinesAreFormattedOnlyWhileASinkWritesThem)
{
    test::TempDataRoot root;
    auto logger = log::get("quiverly.quiet");
    std::atomic<int> formats{0};
    // No sink takes DEBUG at this point, so the argument must not be formatted at all; the count
    // would otherwise be 2 after the next line.
    logger->debug("riga {}", Counted{&formats});
    logger->info("riga {}", Counted{&formats});
    EXPECT_EQ(formats.load(), 1) << "only the console's INFO line";

    log::open_log_file(root / "logs" / "startup.log");
    logger->debug("riga {}", Counted{&formats});
    log::close_log_file();
    // The line logged with the file open adds exactly one to the count.
    EXPECT_EQ(formats.load(), 2);
    logger->debug("riga {}", Counted{&formats});
    EXPECT_EQ(formats.load(), 2) << "closed again: no sink writes DEBUG";
    EXPECT_NE(read_file(root / "logs" / "startup.log").value().find("quiverly.quiet - DEBUG - riga counted"),
              std::string::npos);
}

/// Records on which thread each line is written.
class ThreadSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // base_sink holds its mutex around sink_it_, so the vector needs no lock of its own. The test
    // reads it on the thread that logged, after the call has returned.
    std::vector<std::thread::id> threads;

protected:
    void sink_it_(const spdlog::details::log_msg&) override { threads.push_back(std::this_thread::get_id()); }

    void flush_() override {}
};

TEST(Logging, TheFileIsWrittenByTheWriterFlushedAtWarningsAndOnItsTimer)
{
    test::TempDataRoot root;
    const auto file = root / "logs" / "startup.log";
    log::open_log_file(file);
    auto logger = log::get("quiverly.writer");
    // A file that cannot be read yet counts as not containing the text, so polling can simply go
    // on.
    const auto has = [&](const std::string& text) {
        const auto content = read_file(file);
        return content && content->find(text) != std::string::npos;
    };
    // Polls every 10 ms and returns as soon as the text is there, so the long bound costs time
    // only on failure. The last look comes after the deadline, which catches a line that arrived
    // during the final sleep.
    const auto within = [&](std::chrono::milliseconds bound, const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!has(text) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return has(text);
    };
    // Bounds for a loaded machine, not expectations: the writer flushes a warning at once and any other
    // line at most kFlushEvery after it.
    logger->warn("avviso subito");
    EXPECT_TRUE(within(10s, "quiverly.writer - WARNING - avviso subito"));
    logger->info("informazione col timer");
    EXPECT_TRUE(within(10s, "quiverly.writer - INFO - informazione col timer"));
    // A capture added to one logger gets its lines on the calling thread; the file gets them too.
    auto own = std::make_shared<ThreadSink>();
    log::add_sink("quiverly.writer", own);
    logger->debug("dopo la cattura");
    // Checked straight after the call without any wait, so the line can only have been delivered
    // within the call itself.
    ASSERT_EQ(own->threads.size(), 1u);
    EXPECT_EQ(own->threads[0], std::this_thread::get_id());
    // A DEBUG line would otherwise wait for the timer; flush_pending() makes the read on the next
    // line valid at once.
    EXPECT_TRUE(log::flush_pending());
    EXPECT_TRUE(has("quiverly.writer - DEBUG - dopo la cattura"));
    log::close_log_file();
}

TEST(Logging, ThreadsLoggingPastTheQueuesBoundLoseNoLineAndKeepTheirOrder)
{
    test::TempDataRoot root;
    const auto file = root / "logs" / "startup.log";
    log::open_log_file(file);
    auto logger = log::get("quiverly.burst");
    // Several times what the queue holds, so callers wait for room while the writer drains it.
    constexpr int kThreads = 4;
    // Each of the four threads sends one and a half times the queue's bound, six times the bound
    // in total.
    constexpr int kLines = static_cast<int>(log::kQueuedLines) * 3 / 2;
    std::vector<std::thread> threads;
    // Each thread gets its number t by value, because the loop variable moves on while the thread
    // is running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i)
                logger->debug("riga {} {}", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    // The result is checked because running out of the 20 seconds would leave lines unwritten and
    // look like a loss.
    EXPECT_TRUE(log::flush_pending(std::chrono::milliseconds(20000)));
    log::close_log_file();
    const std::string content = read_file(file).value();
    // next[t] is the number expected next from thread t. Lines of different threads may mix
    // freely, but within one thread each must follow the last: a lost line shows as a jump and a
    // doubled one as a step back.
    std::vector<int> next(kThreads, 0);
    int other = 0;
    for (const auto& line : lines_of(content)) {
        const auto at = line.find("quiverly.burst - DEBUG - riga ");
        if (at == std::string::npos) {
            ++other;
            continue;
        }
        int t = -1, i = -1;
        // Scanning starts at the logger's name, past the time stamp. t is checked before it is
        // used as an index.
        ASSERT_EQ(std::sscanf(line.c_str() + at, "quiverly.burst - DEBUG - riga %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order: " << line;
        ++next[static_cast<std::size_t>(t)];
    }
    // The order check cannot see lines missing at the end of a thread's run, so the totals are
    // compared too.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines) << "thread " << t;
    // Nothing else may be in the file; a torn or merged line that lost its prefix would be counted
    // here.
    EXPECT_EQ(other, 0);
}

TEST(Logging, AForkedChildWritesItsOwnLinesAndNoneOfTheParents)
{
    test::TempDataRoot root;
    const auto file = root / "logs" / "startup.log";
    log::open_log_file(file);
    auto logger = log::get("quiverly.fork");
    logger->info("prima del fork"); // may still wait in the writer's buffer when the child starts
    // Only the calling thread lives on in a forked child, while the memory, unwritten lines
    // included, is copied.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No writer thread here: the line is written at once, and the parent's unflushed bytes are not.
        log::get("quiverly.fork")->info("dal figlio");
        ::_exit(0);
    }
    int status = 0;
    // Waiting first makes sure the child's line is in the file, or never will be, before the
    // parent closes and reads it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    log::close_log_file();
    const std::string content = read_file(file).value();
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
            ++n;
        return n;
    };
    // If the child also wrote out its copy of the parent's buffer, this line would appear twice.
    EXPECT_EQ(count("prima del fork"), 1u) << content;
    EXPECT_EQ(count("dal figlio"), 1u) << content;
}

TEST(Logging, UnopenableLogFileIsNotFatal)
{
    test::TempDataRoot root;
    // A regular file stands where a folder would be needed, so opening a path below it fails for
    // any user, root included, which a permission bit would not ensure.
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

    // From 16 bytes on, the first four characters and the length in bytes are shown; shorter
    // secrets become stars. Eight two-byte characters make 16 bytes and show four of them. Four
    // 4-byte characters also make 16, but the first four would be the whole secret, so they are
    // masked in full.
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
        // An empty string is found at position 0 of any text, so this check would fail for the
        // empty secret.
        if (!c.secret.empty()) {
            EXPECT_EQ(masked.find(c.secret), std::string::npos);
        }
    }
}

} // namespace
} // namespace qv
