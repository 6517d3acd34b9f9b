/*
 * Puts prepared bytes into a temporary data root as a database and its companion, runs the
 * database guard there, and then looks for the same bytes anywhere below that root. The inputs are
 * seeded noise, a small real database and a real rollback journal taken from a killed run. They
 * are built in a second temporary root, so their originals never count as survivors. The second
 * scenario chains two guard runs on one root, with a kill in the first and a restored backup in
 * between, and ends with a writing open that must keep the backup's rows.
 */
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "launcher/boot_log.h"
#include "launcher/db_guard.h"
#include "storage/index/index_db.h"
#include "support/process_faults.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

std::string noise(std::size_t size, unsigned seed)
{
    // The same seed gives the same bytes in every run. Callers use different seeds for the
    // database and its companion, because the survivors are told apart by content alone.
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

/// A database with three rows, as a backup the user keeps.
std::string valid_database(const fs::path& scratch)
{
    {
        // The inner scope closes the connection before the file is read back, so the returned
        // bytes are those of a finished database.
        SQLite::Database db(scratch.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (name TEXT); INSERT INTO files VALUES ('a'), ('b'), ('c');");
    }
    return test::read_text_file(scratch);
}

/// The rollback journal a start killed while it made a new, empty database leaves behind.
std::string journal_of_a_killed_creation(const fs::path& scratch)
{
    EXPECT_TRUE(test::run_killed_at_journal_delete([&] {
        SQLite::Database db(scratch.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // In DELETE mode a commit ends by removing the journal, so a process stopped at that point
        // leaves the journal on disk. The user_version write supplies the transaction, even though
        // it sets the value to 0.
        db.exec("PRAGMA journal_mode=DELETE;");
        db.exec("PRAGMA user_version = 0;");
    }));
    return test::read_text_file(scratch.string() + "-journal");
}

/// Every regular file below `root`, by content.
std::multimap<std::string, fs::path> contents_below(const fs::path& root)
{
    // Keyed by content, so one content stored under two paths gives two entries, which the count
    // of journal copies below relies on.
    std::multimap<std::string, fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            out.emplace(test::read_text_file(entry.path()), entry.path());
    }
    return out;
}

int rows_in(const fs::path& db)
{
    // Opened read-only without the create flag, so a missing database throws here and is not
    // replaced by an empty one.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    return conn.execAndGet("SELECT COUNT(*) FROM files").getInt();
}

DbGuardOptions linux_options()
{
    DbGuardOptions options;
    options.platform = Platform::linux_like;
    options.lock_wait = std::chrono::milliseconds(50);
    return options;
}

TEST(GuardCompanions, EveryByteOfTheSetSurvivesTheGuard)
{
    struct Case
    {
        const char* what;
        bool valid_database;
        const char* companion; // "-wal" or "-journal"
        bool backups_unwritable;
    };

    const Case cases[] = {
        {"garbage database with a garbage -wal", false, "-wal", false},
        {"garbage database with a foreign hot -journal", false, "-journal", false},
        {"valid database with a foreign hot -journal", true, "-journal", false},
        {"garbage database with a -wal, backups/ unwritable", false, "-wal", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDataRoot root;
        test::TempDataRoot scratch;
        start_boot_log(root.path());
        const fs::path db = root / "database.db";
        const std::string main = c.valid_database ? valid_database(scratch / "backup.db") : noise(8192, 1);
        const std::string companion = std::string(c.companion) == "-journal"
                                          ? journal_of_a_killed_creation(scratch / "killed.db")
                                          : noise(4120, 2);
        ASSERT_FALSE(companion.empty());
        test::write_text_file(db, main);
        test::write_text_file(db.string() + c.companion, companion);
        // A regular file under this name stops the folder from being made even when the tests run
        // as root, whom permission bits would not stop.
        if (c.backups_unwritable)
            test::write_text_file(root / "backups", "a file where the folder should be");

        const auto outcome = run_database_guard(root.path(), linux_options());

        const auto kept = contents_below(root.path());
        EXPECT_TRUE(kept.contains(main)) << "the database's bytes are somewhere below the data root";
        EXPECT_TRUE(kept.contains(companion)) << "and so are the companion's";
        if (c.valid_database) {
            EXPECT_TRUE(outcome.messages.quarantined.empty()) << outcome.messages.quarantined;
            EXPECT_EQ(test::read_text_file(db), main) << "a valid database is never shrunk or rewritten";
            EXPECT_EQ(kept.count(companion), 2u) << "the journal was copied aside before any recovery";
        } else if (c.backups_unwritable) {
            EXPECT_FALSE(outcome.messages.access_error.empty());
            EXPECT_EQ(test::read_text_file(db), main) << "nothing moved, nothing replaced";
        } else {
            EXPECT_TRUE(outcome.replaced);
        }
    }
}

TEST(GuardCompanions, AKillWhileTheReplacementIsMadeCannotWipeARestoredBackup)
{
    test::TempDataRoot root;
    test::TempDataRoot scratch;
    start_boot_log(root.path());
    const fs::path db = root / "database.db";
    test::write_text_file(db, noise(8192, 3));
    // The guard quarantines the garbage and is killed in the middle of making the empty replacement.
    ASSERT_TRUE(
        test::run_killed_at_journal_delete([&] { (void)run_database_guard(root.path(), linux_options()); }));

    // The user copies a backup back, and starts again.
    const std::string backup = valid_database(scratch / "backup.db");
    // Only the main file is swapped. A journal the killed run left beside it stays, and SQLite
    // could take it for the new file's own and roll the backup back to an empty database.
    fs::remove(db);
    test::write_text_file(db, backup);
    const auto outcome = run_database_guard(root.path(), linux_options());
    EXPECT_TRUE(outcome.messages.access_error.empty()) << outcome.messages.access_error;
    EXPECT_TRUE(outcome.messages.quarantined.empty()) << outcome.messages.quarantined;
    // SQLite rolls back a hot journal when a connection next opens the database, so the rows are
    // counted after this open and not right after the guard.
    const auto schema = storage::index::create_tables(db); // the application's first writing open
    ASSERT_TRUE(schema.ok()) << schema.error().message;
    EXPECT_EQ(rows_in(db), 3) << "the backup's rows are kept";
}

} // namespace
} // namespace qv::launcher
