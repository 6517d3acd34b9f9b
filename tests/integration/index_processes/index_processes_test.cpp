// The index and the bot scheduler under real processes: qvctl children killed with SIGKILL at every commit
// point of an operation (CountersAfterKill), held by the store's hook before a write transaction while a
// second qvctl changes the same rows (ConcurrentWriters), the log of this process's open connections
// against another process's last close (SharedFile), and bot leases held, outlived and orphaned by their
// processes (LeaseLife). The children are synchronised by the store's hook (QUIVERLY_SQLITE_HOOK),
// never by sleeps.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_manager/index_access.h"
#include "shell/ports.h"
#include "shell/startup_maintenance.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kChildLimit = 120s; // a child past this is killed by its pid and the test fails
// The parent id given to the top-level folders of the fixtures.
const std::string kRoot = "0000000000";

// ---- children -----------------------------------------------------------------------------------

struct Finished
{
    // Death by any other signal leaves this false and the code at -1, so a crash is not mistaken
    // for the planned kill and fails the checks for code 0.
    bool killed = false; // by SIGKILL
    int code = -1;       // exit code otherwise
    std::string out;
    std::string err;
};

std::string read_text(const fs::path& file)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A qvctl process with the test's data root and `extra` environment; its output goes to files.
class Child
{
public:
    Child(const fs::path& work,
          std::vector<std::string> args,
          const std::map<std::string, std::string>& extra)
        : m_out(work / ("child-" + std::to_string(s_count) + ".out"))
        , m_err(work / ("child-" + std::to_string(s_count) + ".err"))
    {
        // Counted up after both file names are built, so the two outputs of one child share a
        // number: child-0.out and child-0.err, then child-1. The counter is static, so children in
        // one folder never write to each other's files.
        ++s_count;
        args.insert(args.begin(), QV_QVCTL_EXE);
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("QUIVERLY_DATA_DIR", (work / "data").c_str(), 1);
            ::unsetenv("QUIVERLY_ROOT");
            ::unsetenv("QUIVERLY_SQLITE_HOOK");
            // Applied after the variables above are removed, so a hook reaches a child only when
            // the test passes one, whatever the environment of the test run holds.
            for (const auto& [name, value] : extra)
                ::setenv(name.c_str(), value.c_str(), 1);
            const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            // execv needs the closing null and returns only on failure. The child then leaves with
            // 127 through _exit, which runs none of the exit handlers it copied from the test
            // process.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    ~Child()
    {
        // A test that returns early from a failed assertion still ends and reaps its child here. A
        // child already reaped is skipped, because its pid may by then belong to another process.
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Two copies would both try to kill and reap the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    /// True while the process runs (not yet reaped).
    [[nodiscard]] bool running()
    {
        if (m_done)
            return false;
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child runs. Once it gives the pid, the status has
        // been consumed and cannot be fetched again, so it is stored right away and later calls
        // answer from m_done.
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return true;
        reaped(status);
        return false;
    }

    Finished wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Past the limit the child is killed and reaped here. Its result then also reads as killed
        // by SIGKILL, so the added failure is what sets a hanging child apart from one that its
        // hook killed.
        if (!m_done) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            reaped(status);
            ADD_FAILURE() << "a child ran past " << kChildLimit.count() << " s";
        }
        // Read after the child has ended, so the texts are complete. Calling wait() again is
        // allowed and returns the same result.
        m_finished.out = read_text(m_out);
        m_finished.err = read_text(m_err);
        return m_finished;
    }

private:
    void reaped(int status)
    {
        m_done = true;
        m_finished.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        m_finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static inline int s_count = 0;
    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    bool m_done = false;
    Finished m_finished;
};

Finished run_qvctl(const fs::path& work,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {})
{
    Child child(work, args, extra);
    return child.wait();
}

/// The two FIFOs of a pause-at-begin hook, and the handshake with the child held in it.
class Pause
{
public:
    explicit Pause(const fs::path& dir)
        : m_dir(dir)
    {
        fs::create_directories(dir);
        // mkfifo fails on a name that exists, so each Pause needs a folder of its own. It must
        // also be built before the child whose hook names that folder.
        EXPECT_EQ(::mkfifo((dir / "reached").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
    }

    [[nodiscard]] std::string hook(int begin) const
    {
        // For example, hook(1) on the folder /tmp/h gives "pause-at-begin:1:/tmp/h".
        return "pause-at-begin:" + std::to_string(begin) + ":" + m_dir.string();
    }

    /// Waits until `child` stands before the write transaction (false when it ended first).
    bool reached(Child& child)
    {
        // A non-blocking open of a FIFO for reading succeeds at once without a writer. A blocking
        // one would hang for good if the child ended before it opened its end.
        const int fd = ::open((m_dir / "reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
        // The newline marks the complete message, which may arrive over several reads, so the
        // pieces are collected in `got`.
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
                char buffer[32];
                const auto n = ::read(fd, buffer, sizeof buffer);
                // A read of nothing is ignored. When no data is waiting, the branch below asks
                // whether the child still runs and gives up once it has ended, instead of sitting
                // out the whole limit.
                if (n > 0)
                    got.append(buffer, static_cast<std::size_t>(n));
            } else if (!child.running()) {
                break;
            }
        }
        ::close(fd);
        return got.find('\n') != std::string::npos;
    }

    /// Lets the held child go on.
    void release(Child& child)
    {
        const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
        int fd = -1;
        while (fd < 0 && child.running() && std::chrono::steady_clock::now() < deadline) {
            // Nothing is written: opening the write end and closing it again is the whole signal.
            // The non-blocking open fails as long as nobody reads, which lets the loop also notice
            // a child that has ended.
            fd = ::open((m_dir / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(5ms); // ENXIO: the child has not opened its end yet
        }
        if (fd >= 0)
            ::close(fd);
    }

private:
    fs::path m_dir;
};

// ---- the index ----------------------------------------------------------------------------------

class Index
{
public:
    explicit Index(fs::path path)
        : m_path(std::move(path))
    {}

    [[nodiscard]] const fs::path& path() const { return m_path; }

    SQLite::Database& db()
    {
        if (!m_db) {
            // Opened on first use, so an Index can be built for a path before its connection is
            // needed, and db() opens a new one after close(). Without the create flag a missing
            // file throws and no empty database appears.
            m_db = std::make_unique<SQLite::Database>(m_path.string(), SQLite::OPEN_READWRITE);
            // This setting belongs to the connection and not to the file, so it is repeated on
            // every opening.
            m_db->exec("PRAGMA recursive_triggers = ON");
        }
        return *m_db;
    }

    void close() { m_db.reset(); }

    void folder(const std::string& id,
                const std::string& parent,
                const std::string& name,
                const std::string& status = "active")
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', ?)");
        // The numbers follow the column list, not the order of the arguments: the name is 2 and
        // the parent 3.
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    void file(const std::string& message,
              const std::string& parent,
              const std::string& name,
              const std::string& status = "active")
    {
        SQLite::Statement insert(
            db(),
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption,"
            " parent_id, type, ext, status) VALUES (?, '-1001', ?, ?, '2024', ?, ?, 'file',"
            " ?, ?)");
        insert.bind(1, message);
        // The size depends only on the length of the message id: "l0" gives 102 and "m519" gives
        // 104.
        insert.bind(2, static_cast<std::int64_t>(100 + message.size()));
        insert.bind(3, name);
        insert.bind(4, "FileName: " + name);
        insert.bind(5, parent);
        const auto dot = name.rfind('.');
        // The extension keeps its dot: "Show - S03E01.mkv" gives ".mkv", and a name without a dot
        // gives an empty one.
        insert.bind(6, dot == std::string::npos ? std::string() : name.substr(dot));
        insert.bind(7, status);
        insert.exec();
    }

    std::string text(const std::string& sql)
    {
        // Gives the first column of the first row. No row and a NULL both give an empty string, so
        // compare the result with a text that is not empty.
        SQLite::Statement query(db(), sql);
        return query.executeStep() && !query.getColumn(0).isNull() ? query.getColumn(0).getString() : "";
    }

    // Meant for queries that yield a row, as COUNT(*) does even on an empty table; execAndGet
    // throws when there is none.
    std::int64_t count(const std::string& sql) { return db().execAndGet(sql).getInt64(); }

    /// Every stored counter equals a whole recount.
    void expect_counters_exact()
    {
        // Adds one failure per differing counter and goes on, so a single run shows all of them.
        for (const auto& m : storage::index::counter_mismatches(db()))
            ADD_FAILURE() << m.folder_id << " " << m.column << " stored " << m.stored << " recount "
                          << m.recount;
    }

    void expect_sound()
    {
        EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
        expect_counters_exact();
        // No active row below a trashed folder: no listing would show it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM folders c JOIN folders p ON p.id = c.parent_folders"
                        " WHERE c.status = 'active' AND p.status <> 'active'"),
                  0);
        // The inner join leaves out files whose parent id has no row in folders, so this finds
        // only active files under a folder that exists and is not active.
        EXPECT_EQ(count("SELECT COUNT(*) FROM files f JOIN folders p ON p.id = f.parent_id"
                        " WHERE f.status = 'active' AND p.status <> 'active'"),
                  0);
    }

    /// (channel:message) of every file row.
    std::set<std::string> file_keys(const std::string& where = "1")
    {
        std::set<std::string> out;
        // `where` is pasted into the statement as SQL, and the default "1" is true for every row.
        // A key looks like "-1001:a0"; it has no name or folder in it, so a renamed or moved file
        // keeps its key.
        SQLite::Statement query(db(), "SELECT channel_id || ':' || message_id FROM files WHERE " + where);
        while (query.executeStep())
            out.insert(query.getColumn(0).getString());
        return out;
    }

private:
    fs::path m_path;
    std::unique_ptr<SQLite::Database> m_db;
};

/// A fresh index as the application makes it, its counters brought to a recount after `fill`.
void make_index(const fs::path& path, const std::function<void(Index&)>& fill)
{
    ASSERT_TRUE(storage::index::create_tables(path).ok());
    file_manager::ensure_search_indexes(path);
    Index index(path);
    {
        // All rows of `fill` go in with one commit. If `fill` throws, the transaction's destructor
        // rolls back and the index stays empty.
        SQLite::Transaction tx(index.db());
        fill(index);
        tx.commit();
    }
    // The filling connection is closed first, since the repair is given the path and not this
    // connection.
    index.close();
    ASSERT_TRUE(storage::index::repair_folder_counters(path));
    // Everything in the main file: the index is copied as one file, and the file manager keeps a
    // connection of this thread open (so no close checkpoints the log).
    Index(path).db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

class ProcessTest : public ::testing::Test
{
protected:
    // Child passes this folder to qvctl as its data directory, so it has to exist before the first
    // child starts.
    void SetUp() override { fs::create_directories(work() / "data"); }

    [[nodiscard]] fs::path work() const { return m_root.path(); }

    [[nodiscard]] std::vector<std::string> fm(const fs::path& db, std::vector<std::string> args) const
    {
        // Wraps a file-manager command: {"trash", "empty"} becomes fm trash empty --db <path>.
        args.insert(args.begin(), {"fm"});
        args.insert(args.end(), {"--db", db.string()});
        return args;
    }

    // GoogleTest builds a new fixture object for every test, so no test sees the files of another.
    TempDataRoot m_root;
};

// ---- CountersAfterKill ----------------------------------------------------------------------------

struct NoTransfers final : shell::TransfersPort
{
    // Tells the maintenance that no download is unfinished, so the restart below is judged on the
    // index alone.
    Result<bool> has_unfinished_download() override { return false; }

    Result<void> ensure_upload_schema(const fs::path&) override { return ok_result(); }
};

struct Indexes final : shell::ListingIndexesPort
{
    Result<void> ensure_search_indexes(const fs::path& db_path) override
    {
        // The same function that make_index calls, so the restart works on the search indexes the
        // fixture was made with.
        file_manager::ensure_search_indexes(db_path);
        return ok_result();
    }
};

// Folders: Lib > {Show, Show (2010), A > A1, B, T (trashed, its files too)}; Mix holds files whose names the
// renames rewrite, enough of them for several batches of each job.
constexpr int kBatchFiles = 520;

void kill_fixture(Index& x)
{
    x.folder("l000000001", kRoot, "Lib");
    x.folder("s000000001", "l000000001", "Show");
    x.folder("s000000002", "l000000001", "Show (2010)");
    x.folder("a000000001", kRoot, "A");
    x.folder("a000000002", "a000000001", "A1");
    x.folder("b000000001", kRoot, "B");
    // The folder and its files are all marked deleted, which keeps the rule that no active row
    // lies below a trashed folder.
    x.folder("t000000001", kRoot, "T", "deleted");
    x.folder("m000000001", kRoot, "Mix");
    x.file("l0", "l000000001", "Show - S03E01.mkv"); // the layout moves it into a season folder
    for (int i = 0; i < 3; ++i) {
        // The two shows use different seasons, S01 here and S02 in "Show (2010)", so merging them
        // brings no equal file names together.
        x.file("s" + std::to_string(i), "s000000001", "Show - S01E0" + std::to_string(i + 1) + ".mkv");
        x.file("y" + std::to_string(i), "s000000002", "Show (2010) - S02E0" + std::to_string(i + 1) + ".mkv");
    }
    for (int i = 0; i < 6; ++i) {
        x.file("a" + std::to_string(i), "a000000001", "a" + std::to_string(i) + ".bin");
        x.file("b" + std::to_string(i), "a000000002", "b" + std::to_string(i) + ".bin");
    }
    for (int i = 0; i < kBatchFiles; ++i) {
        // Starting at 1000 keeps the numbers at four digits, from "Film 1000" to "Film 1519", so
        // sorting by text and by number gives the same order.
        x.file("m" + std::to_string(i), "m000000001", "Film " + std::to_string(1000 + i) + " (2001).mkv");
        x.file("t" + std::to_string(i), "t000000001", "old " + std::to_string(i) + ".bin", "deleted");
    }
}

class CountersAfterKill : public ProcessTest
{
};

TEST_F(CountersAfterKill, EveryCommitPointOfEveryOperationLeavesExactCountersAndEveryRow)
{
    const fs::path fixture = work() / "fixture.db";
    // Built once and copied for every kill, so each run starts from identical bytes and commit n
    // is the same step of the operation each time.
    make_index(fixture, kill_fixture);
    Index original(fixture);
    const auto active_before = original.file_keys("status = 'active'");
    const auto all_before = original.file_keys();
    original.close();

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        // True where trashed rows may disappear. For the other operations every row has to
        // survive, the trashed ones included.
        bool removes_trashed_rows = false;
    };

    const std::string rename_settings =
        R"({"operation": "number", "number_mode": "prefix", "number_digits": 6, "apply_to": "stem"})";
    const std::vector<Case> cases{
        {"move", {"mv", "--folder", "a000000001", "--to", "b000000001"}},
        {"merge", {"merge", "--from", "s000000001", "--into", "s000000002"}},
        {"rm", {"rm", "--folder", "a000000001"}},
        {"media rename",
         {"media-rename", "apply", "--folder", "m000000001", "--settings", R"({"create_folders": true})"}},
        {"bulk rename", {"bulk-rename", "apply", "--folder", "m000000001", "--settings", rename_settings}},
        {"layout apply", {"layout", "apply", "--folder", "l000000001", "--type", "show", "--preset", "deep"}},
        {"trash empty", {"trash", "empty"}, true},
        {"trash mark", {"trash", "mark", "-1001:a0", "-1001:b1"}},
        {"sort by extension", {"sort-ext", "--folder", "a000000001"}},
        {"counter rebuild", {"counters", "rebuild"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int commits = 0;
        // Each round kills the operation one commit later, until it gets through. With three
        // commits, rounds 1 to 3 are killed, round 4 ends normally and `commits` becomes 3. An
        // operation with 60 or more commits never gets through, leaves `commits` at 0 and fails
        // the check after the loop.
        for (int n = 1; n <= 60; ++n) {
            SCOPED_TRACE("killed at commit " + std::to_string(n));
            // The case's number is its distance from the start of the vector, which works because
            // `c` is a reference into it and not a copy.
            const fs::path dir =
                work() / ("kill-" + std::to_string(&c - cases.data()) + "-" + std::to_string(n));
            fs::create_directories(dir);
            const fs::path db = dir / "database.db";
            fs::copy_file(fixture, db);
            // With batches of 500, the 520 trashed files need a second batch of 20, so a kill can
            // also fall between two batches.
            const auto done = run_qvctl(work(),
                                        fm(db, c.args),
                                        {{"QUIVERLY_SQLITE_HOOK", "kill-at-commit:" + std::to_string(n)},
                                         {"QUIVERLY_SQLITE_TRASH_DELETE_BATCH_SIZE", "500"},
                                         {"QUIVERLY_SQLITE_COUNTER_REPAIR_BATCH_SIZE", "500"}});
            if (!done.killed) {
                // Reached by a run that was not killed by SIGKILL. A crash or an error has another
                // code than 0 and stops the test here, so it is not counted as the end of the
                // operation.
                ASSERT_EQ(done.code, 0) << done.err;
                commits = n - 1;
                break;
            }
            // The restart: start-up maintenance, then the counters and the rows.
            const auto started = shell::run_startup_maintenance(
                shell::MaintenanceServices{db, std::make_shared<NoTransfers>(), std::make_shared<Indexes>()},
                [](int, const std::string&) {});
            // The maintenance works on the folder as the killed process left it, companion files
            // included. The checks below open their own connection afterwards and so see the state
            // a user would find after the restart.
            ASSERT_TRUE(started.ok) << started.message;
            Index after(db);
            EXPECT_EQ(after.text("PRAGMA integrity_check"), "ok");
            after.expect_counters_exact();
            const auto rows = after.file_keys();
            if (c.removes_trashed_rows) {
                // A kill in the middle of emptying may leave some trashed rows and not others, so
                // the check asks only for the rows that were active before.
                for (const auto& key : active_before)
                    EXPECT_TRUE(rows.contains(key)) << key << " lost";
            } else {
                // Equal sets mean that nothing was lost and nothing added. Moves and renames do
                // not show here, because the keys hold neither.
                EXPECT_EQ(rows, all_before);
            }
            fs::remove_all(dir);
        }
        EXPECT_GE(commits, 1) << "the operation ran to its end once every commit could pass";
        std::cerr << c.what << ": " << commits << " commit points\n";
    }
}

// ---- ConcurrentWriters ----------------------------------------------------------------------------

class ConcurrentWriters : public ProcessTest
{
};

TEST_F(ConcurrentWriters, NoOperationUndoesAnotherProcesssChange)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> held;  // the first process, held before its first write transaction
        std::vector<std::string> other; // the second, run to its end meanwhile
        // Gets a new connection to the index after both processes have ended, and the result of
        // the held one, whose output may report what it skipped.
        std::function<void(Index&, const Finished&)> check;
    };

    const std::vector<Case> cases{
        {"rm of a folder vs mkdir below it",
         {"rm", "--folder", "a000000001"},
         {"mkdir", "--parent", "a000000002", "Late"},
         [](Index& x, const Finished&) {
             // The new folder appears below A1 while the removal of A is held. The removal has to
             // take it along, or an active folder would remain below a trashed one.
             EXPECT_EQ(x.text("SELECT status FROM folders WHERE name = 'Late'"), "deleted");
         }},
        {"layout apply vs mv",
         {"layout", "apply", "--folder", "l000000001", "--type", "show", "--preset", "deep"},
         {"mv", "--message", "l0", "--channel", "-1001", "--to", "b000000001"},
         [](Index& x, const Finished& held) {
             // The layout alone would move this file into a season folder. The move to B came
             // first, so it stays, and the layout reports the file as skipped.
             EXPECT_EQ(x.text("SELECT parent_id FROM files WHERE message_id = 'l0'"), "b000000001");
             EXPECT_NE(held.out.find("skipped, changed meanwhile"), std::string::npos) << held.out;
         }},
        {"media rename vs rename-file",
         {"media-rename", "apply", "--folder", "m000000001", "--settings", R"({"create_folders": true})"},
         {"rename-file", "--message", "m1", "--channel", "-1001", "Mine.mkv"},
         [](Index& x, const Finished& held) {
             EXPECT_EQ(x.text("SELECT file_name FROM files WHERE message_id = 'm1'"), "Mine.mkv");
             // The file renamed by hand also stays in its folder, although this rename was told to
             // create folders.
             EXPECT_EQ(x.text("SELECT parent_id FROM files WHERE message_id = 'm1'"), "m000000001");
             EXPECT_NE(held.out.find("changed meanwhile 1"), std::string::npos) << held.out;
         }},
        {"bulk rename vs rename-file",
         {"bulk-rename",
          "apply",
          "--folder",
          "m000000001",
          "--settings",
          R"({"operation": "number", "number_mode": "prefix", "apply_to": "stem"})"},
         {"rename-file", "--message", "m1", "--channel", "-1001", "Mine.mkv"},
         [](Index& x, const Finished& held) {
             EXPECT_EQ(x.text("SELECT file_name FROM files WHERE message_id = 'm1'"), "Mine.mkv");
             // The numbers follow the plan made before the pause: Film 1000 is 01, Film 1001 (m1)
             // is 02 and Film 1002 is 03. Skipping m1 does not move the later files up.
             EXPECT_EQ(x.text("SELECT file_name FROM files WHERE message_id = 'm2'"),
                       "03 - Film 1002 (2001).mkv"); // numbered as planned
             EXPECT_NE(held.out.find("changed meanwhile 1"), std::string::npos) << held.out;
         }},
        {"counter rebuild vs mv",
         {"counters", "rebuild"},
         {"mv", "--folder", "a000000001", "--to", "b000000001"},
         [](Index& x, const Finished&) {
             // The move changes which folders count A's files, so the stored counters are also
             // compared with a recount by expect_sound() after this check.
             EXPECT_EQ(x.text("SELECT parent_folders FROM folders WHERE id = 'a000000001'"), "b000000001");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = work() / ("race-" + std::to_string(&c - cases.data()));
        const fs::path db = dir / "database.db";
        fs::create_directories(dir);
        // Each case gets an index of its own, since both processes change it.
        make_index(db, kill_fixture);
        Pause pause(dir / "hook");
        Child held(work(), fm(db, c.held), {{"QUIVERLY_SQLITE_HOOK", pause.hook(1)}});
        // The message is evaluated only on failure; it then waits for the held child to end and
        // shows what it wrote to its error output.
        ASSERT_TRUE(pause.reached(held)) << held.wait().err;
        // Started without a hook, so it runs through. It can write because the held process stands
        // before its write transaction and not inside it.
        const auto other = run_qvctl(work(), fm(db, c.other));
        EXPECT_EQ(other.code, 0) << other.err;
        // Must come before the wait: nothing else lets the held child go on, and wait() would kill
        // it at the limit.
        pause.release(held);
        const auto finished = held.wait();
        EXPECT_EQ(finished.code, 0) << finished.err;
        Index after(db);
        c.check(after, finished);
        after.expect_sound();
    }
}

// ---- SharedFile -----------------------------------------------------------------------------------

class SharedFile : public ProcessTest
{
};

// A process keeps every connection's locks whatever its file-manager connections do: otherwise the last
// close of another process folds in and deletes the log this process still writes to, and what it
// commits afterwards is lost to every other process.
TEST_F(SharedFile, AFileManagerConnectionClosedHereKeepsTheLogOfTheOthersForOtherProcesses)
{
    const fs::path db = work() / "database.db";
    make_index(db, [](Index& x) { x.folder("f000000001", kRoot, "F"); });
    Index holder(db);
    // Opens the holder's connection and commits through it. That connection stays open to the end
    // of the test and is the one whose log must survive.
    holder.file("before", "f000000001", "before.bin");
    {
        auto connection = file_manager::get_db_connection(db, 30);
        ASSERT_TRUE(connection.ok()) << connection.error().message;
        EXPECT_EQ((*connection)->execAndGet("SELECT COUNT(*) FROM files").getInt64(), 1);
    }
    // POSIX record locks belong to the process, and closing any descriptor of a file drops all the
    // locks the process has on it. This close therefore could take the holder's locks along, and
    // the reader started next would believe itself the last user of the database.
    file_manager::release_thread_connection(); // this thread's kept connection closes now

    const auto reader = run_qvctl(work(), fm(db, {"ls", "--folder", "f000000001"}));
    ASSERT_EQ(reader.code, 0) << reader.err;
    EXPECT_NE(reader.out.find("before.bin"), std::string::npos) << reader.out;
    EXPECT_TRUE(fs::exists(db.string() + "-wal")) << "the log of an open connection was deleted";

    // Written through the connection that was open all along. If its log had been deleted, this
    // commit would go to a file that no other process can open by name.
    holder.file("after", "f000000001", "after.bin");
    const auto later = run_qvctl(work(), fm(db, {"ls", "--folder", "f000000001"}));
    ASSERT_EQ(later.code, 0) << later.err;
    EXPECT_NE(later.out.find("after.bin"), std::string::npos) << "a committed row is lost: " << later.out;
}

// A copy of the live file and its companions (the set kept before a recovery, the raw copy of a backup
// that SQLite could not make) leaves this process's locks as they were, for the same reason.
TEST_F(SharedFile, CopiesOfTheLiveFileKeepTheLogOfTheOthersForOtherProcesses)
{
    // Each function gives an empty string on success and the error's message otherwise, so the
    // comparison with "" prints the reason when a copy fails.
    const std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> copies{
        {"the set kept before a recovery",
         [&](const fs::path& db) {
             const auto kept = storage::sqlite::copy_set_before_recovery(
                 db, db.parent_path() / "backups", std::chrono::system_clock::now());
             return kept.ok() ? std::string() : kept.error().message;
         }},
        {"one file copied",
         [&](const fs::path& db) {
             const auto copied = storage::sqlite::copy_database_file(db, db.parent_path() / "copy.db", true);
             return copied.ok() ? std::string() : copied.error().message;
         }},
    };
    for (const auto& [name, copy] : copies) {
        SCOPED_TRACE(name);
        // The name of the case doubles as its folder, so the names have to differ for each copy to
        // work on its own index.
        const fs::path db = work() / name / "database.db";
        fs::create_directories(db.parent_path());
        make_index(db, [](Index& x) { x.folder("f000000001", kRoot, "F"); });
        Index holder(db);
        holder.file("before", "f000000001", "before.bin");
        // Copied while the holder's connection is open: reading the file and closing it again in
        // this process is what could drop the locks.
        ASSERT_EQ(copy(db), "");

        const auto reader = run_qvctl(work(), fm(db, {"ls", "--folder", "f000000001"}));
        ASSERT_EQ(reader.code, 0) << reader.err;
        EXPECT_TRUE(fs::exists(db.string() + "-wal")) << "the log of an open connection was deleted";
        holder.file("after", "f000000001", "after.bin");
        const auto later = run_qvctl(work(), fm(db, {"ls", "--folder", "f000000001"}));
        ASSERT_EQ(later.code, 0) << later.err;
        EXPECT_NE(later.out.find("after.bin"), std::string::npos) << "a committed row is lost: " << later.out;
    }
}

// ---- LeaseLife ------------------------------------------------------------------------------------

class LeaseLife : public ProcessTest
{
protected:
    std::vector<std::string> acquire(const std::string& plugin, int ttl, int hold_ms) const
    {
        // Every lease asks for the same bot signature, so different plug-ins compete for one bot.
        // The time to live is compared below in seconds, while the hold time is in milliseconds.
        return {"lease",
                "acquire",
                "--bot-sig",
                "sig-one",
                "--plugin",
                plugin,
                "--operation",
                "send_file",
                "--ttl",
                std::to_string(ttl),
                "--hold-ms",
                std::to_string(hold_ms)};
    }

    /// The store's view of the active lease of plug-in `plugin`: (acquired_at, expires_at), if any.
    std::optional<std::pair<std::int64_t, std::int64_t>> active_lease(const std::string& plugin)
    {
        const fs::path file = work() / "data" / "bot_access.db";
        if (!fs::exists(file))
            return std::nullopt;
        try {
            // Opened read-only, so watching never creates or changes the store. The file can exist
            // before its table does; the query then throws, and the answer is "no lease" until the
            // next look.
            SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
            SQLite::Statement q(
                db,
                "SELECT acquired_at, expires_at FROM bot_operation_leases WHERE status = 'active'"
                " AND plugin = ?");
            q.bind(1, plugin);
            if (q.executeStep())
                return std::pair{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
        } catch (const std::exception&) {
            // not created yet
        }
        return std::nullopt;
    }

    /// Waits until the child's lease is in the store.
    std::pair<std::int64_t, std::int64_t> wait_for_lease(Child& holder, const std::string& plugin)
    {
        for (;;) {
            // Ends when the lease is seen or the holder has ended. In the second case the pair of
            // zeros lets a caller detect the failure by checking that the first value is above 0.
            if (auto lease = active_lease(plugin))
                return *lease;
            if (!holder.running()) {
                ADD_FAILURE() << "the holder ended before its lease was seen";
                return {0, 0};
            }
            std::this_thread::sleep_for(20ms);
        }
    }
};

std::int64_t unix_now()
{
    // Whole seconds of the system clock, the unit in which the lease times are compared below.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(LeaseLife, AHeldLeaseOutlivesItsTimeToLiveAndAKilledHoldersBotIsFree)
{
    // Held for longer than its six seconds: the heartbeat keeps it, and no second holder gets the bot.
    {
        Child holder(work(), acquire("upload", 6, 11000), {});
        const auto [acquired, expires] = wait_for_lease(holder, "upload");
        ASSERT_GT(acquired, 0);
        // The lease runs for 6 seconds and is held for 11. This loop ends about 8 seconds in, two
        // past the first expiry, which leaves about 3 seconds to see the renewed lease and try the
        // second holder.
        while (unix_now() <= expires + 1 && holder.running())
            std::this_thread::sleep_for(100ms);
        const auto renewed = active_lease("upload");
        ASSERT_TRUE(renewed.has_value()) << "the lease is still held past its first expiry";
        EXPECT_GT(renewed->second, expires);
        // Another plug-in, but the same bot signature, so it has to be refused while the holder
        // lives.
        const auto second = run_qvctl(work(), acquire("download", 60, 0));
        EXPECT_EQ(second.code, 3) << second.out << second.err;
        EXPECT_NE(second.err.find("limite bot"), std::string::npos) << second.err;
        const auto done = holder.wait();
        EXPECT_EQ(done.code, 0) << done.err;
    }
    // A holder killed with SIGKILL never releases: the next acquisition, for any plug-in, finds its bot free.
    {
        // An hour to live and ten minutes of holding: neither an expiry nor the holder's own end
        // can free the bot during the test, so its death must be the reason.
        Child holder(work(), acquire("upload", 3600, 600000), {});
        wait_for_lease(holder, "upload");
        ::kill(holder.pid(), SIGKILL);
        // wait() also reaps the child. Until then the dead process would remain as a zombie whose
        // pid still exists, and could pass for a living owner.
        EXPECT_TRUE(holder.wait().killed);
        const auto next = run_qvctl(work(), acquire("download", 60, 0));
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_FALSE(active_lease("upload").has_value());
    }
    // `lease recover` without a scope frees every dead owner's lease.
    {
        Child holder(work(), acquire("channel_backup", 3600, 600000), {});
        wait_for_lease(holder, "channel_backup");
        ::kill(holder.pid(), SIGKILL);
        EXPECT_TRUE(holder.wait().killed);
        const auto recovered = run_qvctl(work(), {"--json", "lease", "recover"});
        EXPECT_EQ(recovered.code, 0) << recovered.err;
        // The count is 1 because the blocks above leave no active lease behind, so only the one
        // for channel_backup remains to be recovered. A new block placed before this one has to
        // keep to that.
        EXPECT_NE(recovered.out.find("\"recovered_leases\":1"), std::string::npos) << recovered.out;
    }
}

} // namespace
} // namespace qv::test
