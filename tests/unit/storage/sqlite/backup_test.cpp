/*
 * Runs the backup, quarantine and move-aside operations on real files, with a fresh temporary
 * folder for each test. The backup tests need a live SQLite source, while the quarantine and move
 * tests use short text files in place of databases, so there only names and bytes matter. After
 * each call the tests compare folder listings and file contents, because a failed operation must
 * leave the disk as it was and a successful one must leave nothing extra behind.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::storage::sqlite {
namespace {

namespace fs = std::filesystem;

// Lists the direct children of a folder, files and subfolders alike, without descending. The set
// makes comparisons independent of the order in which the directory is read. A missing folder
// makes directory_iterator throw, which fails the calling test.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(SqliteBackupTest, CopiesUncheckpointedWalRows)
{
    test::TempDataRoot root;
    OpenOptions options;
    options.wal = true;
    auto source = open(root / "database.db", options);
    ASSERT_TRUE(source.ok()) << source.error().message;
    Database& db = **source;
    // With automatic checkpoints off, commits stay in the -wal file and are not copied into
    // database.db. A backup that copied only the main file would then lose the rows. The
    // connection also has to stay open, since closing the last one normally checkpoints the WAL
    // and removes it.
    db.exec("PRAGMA wal_autocheckpoint=0");
    db.exec("CREATE TABLE t (v INTEGER)");
    db.exec("INSERT INTO t VALUES (1), (2), (3)");
    ASSERT_GT(fs::file_size(root / "database.db-wal"), 0u); // the rows live only in the WAL

    auto by_file = backup_file(root / "database.db", root / "copy.db");
    ASSERT_TRUE(by_file.ok()) << by_file.error().message;
    // Both ways in are tried on the same open source: backup_file gets a path, backup_to gets the
    // live connection.
    auto by_connection = backup_to(db, root / "copy2.db");
    ASSERT_TRUE(by_connection.ok()) << by_connection.error().message;

    for (const char* name : {"copy.db", "copy2.db"}) {
        SCOPED_TRACE(name);
        auto copy = open(root / name);
        ASSERT_TRUE(copy.ok()) << copy.error().message;
        // 1 + 2 + 3 = 6, so the sum shows that the table and its three rows arrived.
        EXPECT_EQ((*copy)->execAndGet("SELECT SUM(v) FROM t").getInt(), 6);
    }
    // Neither backup may leave a working file with .partial in its name next to the finished
    // copies.
    for (const auto& name : names_in(root.path()))
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

TEST(SqliteBackupTest, FailureLeavesTheTargetUntouched)
{
    test::TempDataRoot root;
    // The target holds plain text, so even a partial overwrite would show up when it is read back
    // at the end.
    test::write_text_file(root / "old.db", "previous backup");
    test::write_text_file(root / "old.db-wal", "live wal");
    auto missing = backup_file(root / "absent.db", root / "old.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);

    auto source = open(root / "src.db");
    ASSERT_TRUE(source.ok());
    // This source opens normally, so what stands in the way is the target, which already has a
    // -wal beside it. SQLite would pair that log with whatever database has the name old.db.
    auto refused = backup_to(**source, root / "old.db");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(test::read_text_file(root / "old.db"), "previous backup");
    EXPECT_EQ(test::read_text_file(root / "old.db-wal"), "live wal");
}

TEST(SqliteQuarantineTest, MovesTheFileWithItsCompanions)
{
    test::TempDataRoot root;
    const fs::path db = root / "database.db";
    test::write_text_file(db, "main bytes");
    test::write_text_file(root / "database.db-wal", "wal bytes");
    test::write_text_file(root / "database.db-shm", "shm bytes");
    // A neighbour that shares the folder but not the name; it must stay where it is.
    test::write_text_file(root / "other.db", "neighbour");
    // Neither backups nor malformed-db exists yet, so quarantine has to create both levels.
    const fs::path folder = root / "backups" / "malformed-db";
    // 2026-12-19 03:15:00 in local time, whatever the machine's zone.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 19;
    local.tm_hour = 3;
    local.tm_min = 15;
    // A negative tm_isdst lets mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));

    auto first = quarantine(db, folder, when);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, folder / "database.db.malformed-20261219-031500");
    // Each companion suffix comes after the stamp, not before it. The moved set therefore still
    // follows SQLite's naming, main name plus -wal or -shm, and can be opened as a database.
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"database.db.malformed-20261219-031500",
                                     "database.db.malformed-20261219-031500-wal",
                                     "database.db.malformed-20261219-031500-shm"}));
    EXPECT_EQ(test::read_text_file(*first), "main bytes");
    EXPECT_EQ(test::read_text_file(folder / "database.db.malformed-20261219-031500-wal"), "wal bytes");
    EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"backups", "other.db"}));

    // A second broken file in the same second gets a counter; nothing is overwritten.
    test::write_text_file(db, "second main");
    test::write_text_file(root / "database.db-journal", "journal bytes");
    // Passing the same time again makes the first name collide. The counter goes before the
    // companion suffix, giving 031500-1 for the main file and 031500-1-journal for its journal.
    auto second = quarantine(db, folder, when);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second, folder / "database.db.malformed-20261219-031500-1");
    EXPECT_EQ(test::read_text_file(*second), "second main");
    EXPECT_EQ(test::read_text_file(folder / "database.db.malformed-20261219-031500-1-journal"),
              "journal bytes");
    EXPECT_EQ(test::read_text_file(*first), "main bytes");
    // Three files from the first move plus the main file and journal of the second make five.
    EXPECT_EQ(names_in(folder).size(), 5u);
    EXPECT_FALSE(fs::exists(db));
}

TEST(SqliteQuarantineTest, StampHasTheDocumentedShape)
{
    test::TempDataRoot root;
    test::write_text_file(root / "media.db", "x");
    // No time is passed here, so the stamp can't be predicted and only its form is checked.
    auto moved = quarantine(root / "media.db", root / "q");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    const std::string name = moved->filename().string();
    const std::string prefix = "media.db.malformed-";
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string stamp = name.substr(prefix.size());
    // Eight date digits, a hyphen at index 8 and six time digits add up to 15 characters.
    ASSERT_EQ(stamp.size(), 15u) << stamp;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        if (i == 8) {
            EXPECT_EQ(stamp[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        }
    }
}

TEST(SqliteQuarantineTest, MissingFileIsAnError)
{
    test::TempDataRoot root;
    auto moved = quarantine(root / "absent.db", root / "q");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().code, ErrorCode::not_found);
    // The missing source must be noticed before the target folder is made.
    EXPECT_FALSE(fs::exists(root / "q"));
}

TEST(SqliteMoveAsideTest, TheSetAndItsExtrasMoveTogetherOrNotAtAll)
{
    test::TempDataRoot root;
    const fs::path db = root / "database.db";
    test::write_text_file(db, "main bytes");
    test::write_text_file(root / "database.db-wal", "wal bytes");
    test::write_text_file(root / "+39001.session", "session bytes");
    fs::create_directories(root / "elsewhere");
    const auto now = std::chrono::system_clock::now();

    // absent.session is listed but does not exist. A missing extra is skipped and does not fail
    // the move, as the listing below shows.
    auto moved = move_set_aside(
        db, {root / "+39001.session", root / "absent.session"}, root / "backups", "new-account", now);
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_EQ(moved->parent_path(), root / "backups");
    EXPECT_EQ(moved->filename().string().rfind("new-account-", 0), 0u);
    // Inside the new folder the files keep their own names; only the folder carries the label and
    // stamp.
    EXPECT_EQ(names_in(*moved), (std::set<std::string>{"database.db", "database.db-wal", "+39001.session"}));
    EXPECT_EQ(test::read_text_file(*moved / "database.db-wal"), "wal bytes");
    EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"backups", "elsewhere"}));

    // Two files of one name cannot share the folder: everything goes back, and the folder with it.
    test::write_text_file(db, "second main");
    test::write_text_file(root / "elsewhere" / "database.db", "same name");
    auto refused =
        move_set_aside(db, {root / "elsewhere" / "database.db"}, root / "backups", "new-account", now);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(test::read_text_file(db), "second main");
    EXPECT_EQ(test::read_text_file(root / "elsewhere" / "database.db"), "same name");
    // The refused call used the same label and time as the first, yet the folder from the first
    // move must survive the undo.
    EXPECT_EQ(names_in(root / "backups"), (std::set<std::string>{moved->filename().string()}));
}

} // namespace
} // namespace qv::storage::sqlite
