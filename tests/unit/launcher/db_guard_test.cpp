/*
 * Runs the startup database guard against real SQLite files in a temporary data root and checks
 * what it does to the files and which user messages it returns. The fixture starts the boot log,
 * builds the paths and supplies options with a fixed clock, so each test only creates a file
 * state, calls the guard and looks at the outcome. The tests separate two results: a malformed
 * file is moved into the quarantine folder and replaced, while a locked or unreadable one is
 * reported as an access error and left where it is. Databases opened inside a test hold real
 * locks, so the moment they are rolled back or destroyed matters.
 */
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/boot_log.h"
#include "launcher/data_root_prep.h"
#include "launcher/db_guard.h"
#include "support/process_faults.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the direct children only. A directory that cannot be opened gives 0 instead of an
// exception, because the error code overloads are used, and an error in the middle of the walk
// ends the loop with the count so far.
int count_entries(const fs::path& dir)
{
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The connection is local, so it is closed when the function returns and leaves no lock behind for
// the guard to run into.
void make_healthy_db(const fs::path& file)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE files (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO files(name) VALUES ('a');");
}

// The text after the last newline is added as well, even when it is empty: "a\nb" gives two
// entries, "a\n" gives "a" and an empty one. A message with a trailing newline would therefore
// show up as one line too many.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

// Opens read-only, so a missing file throws rather than being created by the check itself.
int user_version(const fs::path& file)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA user_version").getInt();
}

class DbGuard : public ::testing::Test
{
protected:
    void SetUp() override { start_boot_log(root()); }

    [[nodiscard]] const fs::path& root() const { return m_temp.path(); }

    [[nodiscard]] fs::path db() const { return root() / "database.db"; }

    [[nodiscard]] fs::path quarantine() const { return root() / kQuarantineDirRel; }

    // The base options for every guard run here. Tests that need Windows behaviour or another
    // check change the returned copy.
    DbGuardOptions linux_options()
    {
        DbGuardOptions options;
        options.platform = Platform::linux_like;
        // A locked database is waited for on each run, so this short wait keeps the lock tests
        // quick.
        options.lock_wait = 50ms;
        // The clock stands still, so two quarantines made with it ask for the same time-stamped
        // name.
        options.now = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        };
        return options;
    }

    // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
    qv::test::TempDataRoot m_temp;
};

TEST_F(DbGuard, UsableFilesPassUntouched)
{
    // A missing file counts as usable. The guard run that follows must agree with the probe and
    // also must not create the file.
    EXPECT_TRUE(probe_database(db(), DbCheck::metadata).usable) << "missing passes";
    auto outcome = run_database_guard(root(), linux_options());
    EXPECT_FALSE(fs::exists(db())) << "a missing database is not created by the guard";
    EXPECT_TRUE(outcome.messages.quarantined.empty());

    make_healthy_db(db());
    for (DbCheck check : {DbCheck::metadata, DbCheck::quick_check, DbCheck::integrity_check}) {
        SCOPED_TRACE(static_cast<int>(check));
        EXPECT_TRUE(probe_database(db(), check).usable);
    }
    auto options = linux_options();
    options.check = DbCheck::integrity_check;
    outcome = run_database_guard(root(), options);
    EXPECT_TRUE(outcome.messages.access_error.empty());
    EXPECT_TRUE(outcome.messages.quarantined.empty());
    // The searched text stops at the opening bracket, so the test does not depend on what the log
    // puts after it.
    EXPECT_NE(test::read_text_file(boot_log_file()).find("db guard: database.db ok via integrity_check ("),
              std::string::npos);
}

TEST_F(DbGuard, EmptyDatabaseWithWalIsQuarantinedWholeAndReplaced)
{
    test::write_text_file(db(), "");
    test::write_text_file(root() / "database.db-wal", "old wal bytes");
    const auto outcome = run_database_guard(root(), linux_options());

    EXPECT_TRUE(outcome.messages.access_error.empty()) << outcome.messages.access_error;
    EXPECT_FALSE(outcome.messages.quarantined.empty());
    EXPECT_EQ(outcome.messages.quarantined.rfind(
                  "Database non valido rilevato all'avvio.\nMotivo: empty database file\n"
                  "I file sono stati messi da parte, senza cancellarli:\n",
                  0),
              0u)
        << outcome.messages.quarantined;
    // One name for the set, the companion's suffix after it, so SQLite pairs them again.
    const auto lines = lines_of(outcome.messages.quarantined);
    // Three heading lines and two moved paths make five. The count also proves that the message
    // has no newline at its end, and it must hold before lines[3] and lines[4] are read.
    ASSERT_EQ(lines.size(), 5u);
    const fs::path moved = lines[3];
    EXPECT_EQ(lines[4], moved.string() + "-wal");
    EXPECT_EQ(moved.parent_path(), quarantine());
    EXPECT_EQ(moved.filename().string().rfind("database.db.malformed-", 0), 0u) << moved;
    EXPECT_EQ(test::read_text_file(moved.string() + "-wal"), "old wal bytes");
    EXPECT_TRUE(fs::exists(quarantine() / kQuarantineMarkerName));
    // The database, its -wal file and the marker, with nothing else left in the folder.
    EXPECT_EQ(count_entries(quarantine()), 3);

    ASSERT_TRUE(fs::exists(db()));
    EXPECT_FALSE(fs::exists(root() / "database.db-wal"));
    // Opening the replacement and reading from it shows that SQLite accepts it; 0 is the version
    // of a database on which none has been set.
    EXPECT_EQ(user_version(db()), 0);
    EXPECT_TRUE(outcome.replaced);
    const std::string marker = test::read_text_file(quarantine() / kQuarantineMarkerName);
    EXPECT_NE(marker.find(" | " + db().string() + " | empty database file\n"), std::string::npos) << marker;
}

TEST_F(DbGuard, SecondQuarantineInTheSameSecondGetsAFreeName)
{
    const auto now = linux_options().now();
    std::string first;
    // Each round has to write the file again, since the previous round moved it away. With the
    // same time in all three, round 0 gets the plain name, round 1 the name with "-1" and round 2
    // the name with "-2".
    for (int round = 0; round < 3; ++round) {
        test::write_text_file(db(), "not a database at all, just text long enough to fill a header.......");
        const auto result = quarantine_database(root(), "file is not a database", now, {});
        ASSERT_TRUE(result.all_moved);
        ASSERT_EQ(result.lines.size(), 1u);
        const std::string name = fs::path(result.lines[0]).filename().string();
        if (round == 0)
            first = name;
        SCOPED_TRACE(name);
        EXPECT_EQ(name, round == 0 ? first : first + "-" + std::to_string(round));
        EXPECT_EQ(test::read_text_file(result.lines[0]).substr(0, 7), "not a d")
            << "the moved file keeps its bytes";
    }
    EXPECT_EQ(first.substr(0, 22), "database.db.malformed-");
    // The prefix has 22 characters and the time stamp 15, so the plain name has 37 and the "-1"
    // variant 39.
    EXPECT_EQ(first.size(), 22u + 15u);
}

TEST_F(DbGuard, LockedDatabaseIsAnAccessProblemAndIsLeftAlone)
{
    make_healthy_db(db());
    SQLite::Database holder(db().string(), SQLite::OPEN_READWRITE);
    // The transaction stays open while the guard runs, so the exclusive lock is held throughout
    // and the inserted row is never committed.
    holder.exec("BEGIN EXCLUSIVE; INSERT INTO files(name) VALUES ('held');");

    const auto outcome = run_database_guard(root(), linux_options());
    EXPECT_TRUE(outcome.messages.quarantined.empty());
    EXPECT_EQ(outcome.messages.access_error.rfind(
                  "Quiverly non riesce ad aprire il database, ma non sembra corrotto.\n"
                  "Percorso: " +
                      db().string() + "\nMotivo: database is locked",
                  0),
              0u)
        << outcome.messages.access_error;
    EXPECT_FALSE(fs::exists(quarantine()));
    // The lock has to go first, or the integrity probe below would meet the same locked database.
    holder.exec("ROLLBACK");
    EXPECT_TRUE(probe_database(db(), DbCheck::integrity_check).usable) << "the file was not touched";
}

TEST_F(DbGuard, UnreadableDatabaseIsAnAccessProblem)
{
    make_healthy_db(db());
    fs::permissions(db(), fs::perms::none);
    // Root reads every file: the guard runs without root's rights so the permission holds.
    const int verdict = test::run_unprivileged([&] {
        const auto outcome = run_database_guard(root(), linux_options());
        // The missing report is tested first, so 2 means the access error was given and the file
        // was quarantined all the same.
        if (outcome.messages.access_error.empty())
            return 1;
        return outcome.messages.quarantined.empty() ? 0 : 2;
    });
    // The rights come back before the probe at the end, which has to read the file.
    fs::permissions(db(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(verdict, 0) << "1: not reported, 2: quarantined, -1: could not drop root's rights";
    EXPECT_TRUE(fs::exists(db()));
    EXPECT_FALSE(fs::exists(quarantine()));
    EXPECT_TRUE(probe_database(db(), DbCheck::integrity_check).usable) << "the file was not touched";
}

TEST_F(DbGuard, WindowsClosesOldInstancesThenReportsWithoutQuarantine)
{
    make_healthy_db(db());
    // Held by pointer so that the callback below can destroy the connection in the middle of the
    // guard run.
    auto holder = std::make_unique<SQLite::Database>(db().string(), SQLite::OPEN_READWRITE);
    holder->exec("BEGIN EXCLUSIVE; INSERT INTO files(name) VALUES ('held');");

    auto options = linux_options();
    options.platform = Platform::windows;
    options.close_old_instances = [&holder] {
        holder.reset(); // the old instance is gone: its lock with it
        return std::vector<std::string>{"4242:quiverly.exe"};
    };
    auto outcome = run_database_guard(root(), options);
    EXPECT_EQ(outcome.messages.unlocked,
              "Quiverly ha chiuso una vecchia istanza che teneva il database occupato:\n4242:quiverly.exe");
    EXPECT_TRUE(outcome.messages.access_error.empty());

    // This second lock lasts to the end of the test, so the three runs that follow all find the
    // database busy.
    SQLite::Database still(db().string(), SQLite::OPEN_READWRITE);
    still.exec("BEGIN EXCLUSIVE; INSERT INTO files(name) VALUES ('held');");
    // Closing nothing leaves the lock in place, which brings the guard to its next step, the
    // elevated start.
    options.close_old_instances = [] {
        return std::vector<std::string>{};
    };
    int elevations = 0;
    options.start_elevated = [&elevations](std::string_view) {
        // The comma operator counts the call and then returns false, meaning that no elevated copy
        // was started.
        return ++elevations, false;
    };
    outcome = run_database_guard(root(), options);
    EXPECT_EQ(elevations, 1);
    EXPECT_NE(outcome.messages.access_error.find("riavvia Windows"), std::string::npos);
    EXPECT_FALSE(outcome.exit_code.has_value());

    options.start_elevated = [](std::string_view) {
        return true;
    };
    outcome = run_database_guard(root(), options);
    EXPECT_EQ(outcome.exit_code, 0) << "an elevated copy took over";
    // The start hook would still return true here, so an empty exit code shows that the guard did
    // not take that way again.
    options.elevated_retry = true;
    outcome = run_database_guard(root(), options);
    EXPECT_FALSE(outcome.exit_code.has_value()) << "never a second elevated relaunch";
    EXPECT_FALSE(fs::exists(quarantine()));
}

TEST_F(DbGuard, NothingIsReplacedWhenTheFilesCannotBeMovedAside)
{
    test::write_text_file(db(), "");
    test::write_text_file(root() / "database.db-wal", "wal");
    // A plain file occupies the path of the quarantine folder, so the folder cannot be created and
    // the move has to fail.
    test::write_text_file(root() / "backups" / "malformed-db", "a file where the folder should be");

    const auto outcome = run_database_guard(root(), linux_options());
    EXPECT_TRUE(outcome.messages.quarantined.empty());
    EXPECT_NE(outcome.messages.access_error.find("non li ha toccati"), std::string::npos);
    EXPECT_EQ(fs::file_size(db()), 0u) << "the original stays in place";
    EXPECT_EQ(test::read_text_file(root() / "database.db-wal"), "wal") << "a -wal file is never removed";

    // Called directly while both old files are still there: it must refuse and must leave the -wal
    // file alone.
    const auto refused = create_empty_database(db());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(test::read_text_file(root() / "database.db-wal"), "wal");
}

TEST_F(DbGuard, TruthySwitches)
{
    // Surrounding blanks and letter case are ignored, but only certain words count: "enable" and
    // "2" are not among them.
    for (const char* yes : {"1", " ON ", "yes", "True"})
        EXPECT_TRUE(is_truthy_switch(yes)) << yes;
    for (const char* no : {"", "0", "si", "enable", "2"})
        EXPECT_FALSE(is_truthy_switch(no)) << no;
}

} // namespace
} // namespace qv::launcher
