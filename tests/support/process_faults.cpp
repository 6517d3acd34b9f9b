#include "support/process_faults.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

namespace {

constexpr uid_t kNobody = 65534;

sqlite3_vfs g_killing_vfs;
sqlite3_vfs* g_real_vfs = nullptr;

int delete_or_die(sqlite3_vfs*, const char* name, int sync_dir)
{
    const std::size_t n = std::strlen(name);
    constexpr std::string_view kJournal = "-journal";
    if (n > kJournal.size() && std::string_view(name + n - kJournal.size()) == kJournal)
        ::raise(SIGKILL);
    return g_real_vfs->xDelete(g_real_vfs, name, sync_dir);
}

struct HookState
{
    std::mutex mutex;
    std::function<void()> action;
    bool armed = false;
    bool ran = false;
};

HookState& hook_state()
{
    static HookState state;
    return state;
}

int on_statement(unsigned, void*, void* statement, void*)
{
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql == nullptr || std::strncmp(sql, "BEGIN IMMEDIATE", 15) != 0)
        return 0;
    std::function<void()> action;
    {
        auto& state = hook_state();
        std::lock_guard lock(state.mutex);
        if (!state.armed)
            return 0;
        state.armed = false;
        state.ran = true;
        action = std::move(state.action);
    }
    action();
    return 0;
}

int install_trace(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
}

using AutoExtension = void (*)();

AutoExtension trace_extension()
{
    return reinterpret_cast<AutoExtension>(&install_trace); // SQLite's own signature for auto extensions
}

} // namespace

bool run_killed_at_journal_delete(const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        g_real_vfs = sqlite3_vfs_find(nullptr);
        g_killing_vfs = *g_real_vfs;
        g_killing_vfs.zName = "qv-kill-at-journal-delete";
        g_killing_vfs.xDelete = &delete_or_die;
        sqlite3_vfs_register(&g_killing_vfs, 1);
        body();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

BeforeNextWriteTransaction::BeforeNextWriteTransaction(std::function<void()> action)
{
    auto& state = hook_state();
    {
        std::lock_guard lock(state.mutex);
        state.action = std::move(action);
        state.armed = true;
        state.ran = false;
    }
    sqlite3_auto_extension(trace_extension());
}

BeforeNextWriteTransaction::~BeforeNextWriteTransaction()
{
    sqlite3_cancel_auto_extension(trace_extension());
    auto& state = hook_state();
    std::lock_guard lock(state.mutex);
    state.armed = false;
    state.action = nullptr;
}

bool BeforeNextWriteTransaction::ran() const
{
    auto& state = hook_state();
    std::lock_guard lock(state.mutex);
    return state.ran;
}

int run_unprivileged(const std::function<int()>& body)
{
    if (::geteuid() != 0)
        return body();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(255);
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code & 0x7f);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

LockedElsewhere::LockedElsewhere(const std::filesystem::path& file)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    const std::string name = file.string();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent may have had other threads.
        ::close(ready[0]);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000; // SQLite's lock bytes: pending, reserved and the shared range
        lock.l_len = 512;
        const char taken = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
        (void)!::write(ready[1], &taken, 1);
        for (;;)
            ::pause(); // until the parent ends it
    }
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        return;
    }
    pid = child;
    char taken = '0';
    const bool answered = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);
    if (!answered || taken != '1')
        end();
}

LockedElsewhere::~LockedElsewhere()
{
    end();
}

void LockedElsewhere::end()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        (void)::waitpid(pid, &status, 0);
    }
    pid = -1;
}

} // namespace qv::test
