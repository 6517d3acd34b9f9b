/*
 * Gives crash and race tests a way to stop a process at a chosen write transaction. One
 * environment variable is parsed into g_hook, and an SQLite automatic extension then attaches
 * either a commit hook or a statement trace to each connection opened later. The callbacks count
 * in process-wide atomics, so N is counted over all connections together.
 */
#include "storage/sqlite/test_hooks.h"

#include <mutex>

#ifdef QV_STORE_TEST_HOOKS
#include <atomic>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/env.h"
#endif

namespace qv::storage::sqlite {

#ifdef QV_STORE_TEST_HOOKS
namespace {

struct Hook
{
    enum class Kind
    {
        kill_at_commit,
        pause_at_begin,
    };
    Kind kind = Kind::kill_at_commit;
    long at = 0;
    std::string dir;
};

Hook g_hook;
std::atomic<long> g_commits{0};
std::atomic<long> g_begins{0};

// Splits the text by prefix: "pause-at-begin:3:/tmp/x" leaves "3:/tmp/x", giving at 3 and dir
// "/tmp/x". An unknown prefix, a missing second colon or a count of 0 gives nullopt, and no hook
// is installed.
std::optional<Hook> parse_hook(const std::string& text)
{
    // Empty or non-digit text becomes 0, which the check on hook.at below turns into a refusal.
    const auto number = [](const std::string& digits) -> long {
        return digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                   ? 0
                   : std::stol(digits);
    };
    constexpr std::string_view kKill = "kill-at-commit:";
    constexpr std::string_view kPause = "pause-at-begin:";
    Hook hook;
    if (text.rfind(kKill, 0) == 0) {
        hook.kind = Hook::Kind::kill_at_commit;
        hook.at = number(text.substr(kKill.size()));
    } else if (text.rfind(kPause, 0) == 0) {
        const auto rest = text.substr(kPause.size());
        const auto colon = rest.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        hook.kind = Hook::Kind::pause_at_begin;
        hook.at = number(rest.substr(0, colon));
        hook.dir = rest.substr(colon + 1);
    } else {
        return std::nullopt;
    }
    if (hook.at <= 0)
        return std::nullopt;
    return hook;
}

int on_commit(void*)
{
    // fetch_add returns the count before this commit, so adding 1 gives its ordinal, starting from
    // 1.
    if (g_commits.fetch_add(1) + 1 == g_hook.at)
        ::raise(SIGKILL);
    return 0; // let the commit go on
}

void write_all(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void wait_for_go(long number)
{
    // Opening a FIFO for writing blocks until the test opens the other end, so the test knows the
    // process has arrived.
    if (const int reached = ::open((g_hook.dir + "/reached").c_str(), O_WRONLY | O_CLOEXEC); reached >= 0) {
        write_all(reached, std::to_string(number) + "\n");
        ::close(reached);
    }
    if (const int go = ::open((g_hook.dir + "/go").c_str(), O_RDONLY | O_CLOEXEC); go >= 0) {
        char buffer[64];
        // Content is discarded; read returns 0 once the last writer has closed, and that ends the
        // wait.
        while (::read(go, buffer, sizeof buffer) > 0) {
        }
        ::close(go);
    }
}

int on_statement(unsigned, void*, void* statement, void*)
{
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // 15 is the length of "BEGIN IMMEDIATE", so longer statements starting with it count too,
    // while a plain BEGIN does not.
    if (sql == nullptr || std::strncmp(sql, "BEGIN IMMEDIATE", 15) != 0)
        return 0;
    const long number = g_begins.fetch_add(1) + 1;
    if (number == g_hook.at)
        wait_for_go(number);
    return 0;
}

int install(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    if (g_hook.kind == Hook::Kind::kill_at_commit)
        sqlite3_commit_hook(db, &on_commit, nullptr);
    else
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
}

using AutoExtension = void (*)();

} // namespace
#endif

void install_test_hooks_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef QV_STORE_TEST_HOOKS
        const auto text = env_text("QUIVERLY_SQLITE_HOOK");
        if (!text)
            return;
        const auto hook = parse_hook(*text);
        if (!hook)
            return;
        // Set before the extension is registered, since install() and both callbacks read it
        // without a lock.
        g_hook = *hook;
        // SQLite's own signature for automatic extensions.
        sqlite3_auto_extension(reinterpret_cast<AutoExtension>(&install));
#endif
    });
}

} // namespace qv::storage::sqlite
