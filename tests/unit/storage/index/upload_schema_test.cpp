/*
 * Exercises the preparation of the SQLite upload tables and the saving, listing and deleting of
 * upload_path rows, against real database files in a temporary directory. The schema tests mostly
 * plant an older or partial layout with raw SQL, run the preparation, then read the result both
 * through the record functions and through separate connections. The old upload_path layouts share
 * one parameterized body, so they are held to the same outcome. The last test covers how a folder
 * path and a channel name turn into the logical prefixes used to match indexed folders.
 */
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/index_db.h"
#include "storage/index/upload_schema.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new object for each test, so each one starts with its own root and no rows
// from another. The helpers open a connection per call and close it again, so no test holds one
// open while the code under test works on the file.
class UploadSchema : public ::testing::Test
{
protected:
    fs::path db_path() const { return m_root / "database.db"; }

    /// A database holding only what `sql` makes (the index tables come later from the schema).
    void fixture(const std::string& sql)
    {
        // OPEN_CREATE lets a test plant its layout before any other code has made the file. The
        // connection closes when the function returns, so the SQL is complete on disk before the
        // preparation starts.
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(sql);
    }

    std::unique_ptr<SQLite::Database> open()
    {
        // Without OPEN_CREATE a missing file throws, so a check cannot pass against an empty
        // database it has just created itself.
        return std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE);
    }

    // The temporary connection lives until the end of the full expression, long enough for the
    // value to be copied out. A query that yields no row throws, which fails the test.
    std::string text(const std::string& sql) { return open()->execAndGet(sql).getString(); }

    std::int64_t number(const std::string& sql) { return open()->execAndGet(sql).getInt64(); }

    bool has_column(const std::string& table, const std::string& column)
    {
        return number("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") > 0;
    }

    qv::test::TempDataRoot m_root;
};

TEST_F(UploadSchema, AFreshDatabaseGetsEveryTableAndAnEmptyList)
{
    // Nothing has prepared the database at this point, so the listing call itself has to create
    // the tables checked below.
    const auto listed = list_upload_path_records(db_path());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_TRUE(listed->empty());
    for (const char* table : {"folders", "files", "upload", "upload_path"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + table +
                         "'"),
                  1)
            << table;
    for (const char* index : {"idx_upload_path_updated_at",
                              "idx_upload_folders_path_status",
                              "idx_upload_files_parent_original",
                              "idx_files_parent_name_mid",
                              "idx_files_parent_date_mid"})
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + index + "'"), 1) << index;
    // The index's own creation made folders and files: its root row is there.
    EXPECT_GE(number("SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(UploadSchema, ACurrentFamilyLayoutGainsItsColumnsAndUpdatedAtFromTheNewestIndexedFile)
{
    // The folders and files tables must exist before the fixture fills them. The fixture makes
    // upload_path itself, which works only because this call leaves that table out.
    ASSERT_TRUE(create_tables(db_path()).ok());
    // Each file that must be ignored has a later date than a.mkv, so a missing filter shows up as
    // a different result: 2027-09 if the file status is ignored, 2028 if the folder status is
    // ignored, 2029 if Films/Seriesx is taken to lie below Films/Series.
    fixture("CREATE TABLE upload_path (id INTEGER PRIMARY KEY AUTOINCREMENT, channel_name TEXT NOT NULL, "
            "channel_id INTEGER NOT NULL, folder_path TEXT NOT NULL, streamable INTEGER NOT NULL, "
            "insert_path INTEGER NOT NULL, skip_extensions TEXT, include_extensions TEXT, "
            "exclude_mode INTEGER NOT NULL, forward_ids TEXT DEFAULT '', created_at TEXT, "
            "UNIQUE(channel_id, folder_path));"
            "INSERT INTO upload_path (channel_name, channel_id, folder_path, streamable, insert_path, "
            "exclude_mode, forward_ids, created_at) VALUES "
            "('Films', -1001, '/mnt/local-storage/disk1/Series', 1, 1, 1, '-1002', '2026-01-01 00:00:00'),"
            "('Other', -1003, '/nowhere/Other', 1, 1, 1, '', '2026-02-01 00:00:00');"
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES "
            "('s1', 'S1', 'Films/Series/S1', 'root', 'folder', 'active'),"
            "('gone', 'Gone', 'Films/Series/Gone', 'root', 'folder', 'deleted'),"
            "('near', 'Near', 'Films/Seriesx', 'root', 'folder', 'active');"
            "INSERT INTO files (message_id, channel_id, file_name, date, parent_id, status) VALUES "
            "('1', '-1001', 'a.mkv', '2027-03-01 10:00:00', 's1', 'active'),"
            "('2', '-1001', 'b.mkv', '2027-09-01 10:00:00', 's1', 'deleted'),"
            "('3', '-1001', 'c.mkv', '2028-01-01 10:00:00', 'gone', 'active'),"
            "('4', '-1001', 'd.mkv', '2029-01-01 10:00:00', 'near', 'active');");
    ASSERT_TRUE(ensure_upload_schema(db_path()).ok());
    EXPECT_TRUE(has_column("upload_path", "bot_parallel_limit"));
    EXPECT_TRUE(has_column("upload_path", "updated_at"));
    // Only the active file of an active folder below the prefix Films/Series counts.
    EXPECT_EQ(text("SELECT updated_at FROM upload_path WHERE channel_id = -1001"), "2027-03-01 10:00:00");
    // No indexed file lies below this folder, so updated_at falls back to the row's created_at.
    EXPECT_EQ(text("SELECT updated_at FROM upload_path WHERE channel_id = -1003"), "2026-02-01 00:00:00");
    const auto listed = list_upload_path_records(db_path());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].channel_name, "Films"); // most recently used first
    EXPECT_EQ((*listed)[0].forward_ids, "-1002");
    // The planted table had neither this column nor fast_scan, so both values are the defaults
    // given to rows that existed before.
    EXPECT_EQ((*listed)[0].bot_parallel_limit, 3);
    EXPECT_EQ((*listed)[0].fast_scan, 1);
}

struct OldLayout
{
    const char* name;
    // Makes the old table and its single row. Apart from forward_ids, the row must hold the same
    // values in each layout, because the test body compares them with fixed literals.
    const char* create;
    const char* forward_ids; // what the rebuilt row keeps
};

class UploadSchemaOldLayouts : public UploadSchema, public ::testing::WithParamInterface<OldLayout>
{};

TEST_P(UploadSchemaOldLayouts, AreRebuiltKeepingTheirRowsAndTheUsersForwardTargets)
{
    ASSERT_TRUE(create_tables(db_path()).ok());
    // Shows that create_tables made no backup, so the directory found later must come from the
    // preparation.
    ASSERT_FALSE(fs::exists(m_root / "backups" / "schema-upgrade"));
    fixture(GetParam().create);
    ASSERT_TRUE(ensure_upload_schema(db_path()).ok());
    EXPECT_FALSE(has_column("upload_path", "fast_upload"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'upload_path_old'"), 0);
    const auto listed = list_upload_path_records(db_path());
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    const auto& r = listed->front();
    EXPECT_EQ(r.channel_name, "Films");
    EXPECT_EQ(r.channel_id, -1001);
    EXPECT_EQ(r.folder_path, "/data/films");
    EXPECT_EQ(r.streamable, 0);
    EXPECT_EQ(r.insert_path, 1);
    EXPECT_EQ(r.skip_extensions, "nfo");
    EXPECT_EQ(r.exclude_mode, 1);
    EXPECT_EQ(r.forward_ids, GetParam().forward_ids);
    // Neither old layout has tmdb_radar or bot_parallel_limit, so 0 and 3 are filled in by the
    // rebuild.
    EXPECT_EQ(r.tmdb_radar, 0);
    EXPECT_EQ(r.bot_parallel_limit, 3);
    EXPECT_EQ(text("SELECT created_at FROM upload_path"), "2025-05-05 05:05:05");
    // With no files indexed, updated_at takes the value of created_at.
    EXPECT_EQ(text("SELECT updated_at FROM upload_path"), "2025-05-05 05:05:05");
    // The rebuild was preceded by a copy of the database.
    EXPECT_TRUE(fs::exists(m_root / "backups" / "schema-upgrade"));

    // A second preparation of the current layout changes nothing.
    ASSERT_TRUE(ensure_upload_schema(db_path(), true).ok());
    const auto again = list_upload_path_records(db_path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *listed);
}

// The INSERT statements name no columns, so values must follow the CREATE order: ten in the first
// layout, twelve in the second. The layout name becomes part of the test name, so it must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Layouts,
    UploadSchemaOldLayouts,
    ::testing::Values(
        OldLayout{"WithoutForwardIds",
                  "CREATE TABLE upload_path (id INTEGER PRIMARY KEY, channel_name TEXT, channel_id INTEGER, "
                  "folder_path TEXT, streamable INTEGER, insert_path INTEGER, skip_extensions TEXT, "
                  "include_extensions TEXT, exclude_mode INTEGER, created_at TEXT);"
                  "INSERT INTO upload_path VALUES (7, 'Films', -1001, '/data/films', 0, 1, 'nfo', '', 1, "
                  "'2025-05-05 05:05:05');",
                  ""},
        OldLayout{"WithFastUploadAndForwardIds",
                  "CREATE TABLE upload_path (id INTEGER PRIMARY KEY, channel_name TEXT, channel_id INTEGER, "
                  "folder_path TEXT, streamable INTEGER, insert_path INTEGER, skip_extensions TEXT, "
                  "include_extensions TEXT, exclude_mode INTEGER, forward_ids TEXT, fast_upload INTEGER, "
                  "created_at TEXT);"
                  "INSERT INTO upload_path VALUES (7, 'Films', -1001, '/data/films', 0, 1, 'nfo', '', 1, "
                  "'-1002,-1003', 1, '2025-05-05 05:05:05');",
                  "-1002,-1003"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UploadSchema, AnUploadTableWithoutIdIsSetAsideAndReplaced)
{
    fixture("CREATE TABLE upload (original_path TEXT, status TEXT);"
            "INSERT INTO upload VALUES ('/a.mkv', 'done');");
    ASSERT_TRUE(ensure_upload_schema(db_path()).ok());
    EXPECT_TRUE(has_column("upload", "id"));
    EXPECT_TRUE(has_column("upload", "retry_count"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM upload"), 0);
    // Only the start of the set-aside table's name is known, hence the LIKE. The name found is
    // then quoted as an identifier, and its one row shows the old data was kept, not copied into
    // the new table.
    const auto aside = text("SELECT name FROM sqlite_master WHERE name LIKE 'upload_legacy_%'");
    EXPECT_EQ(number("SELECT COUNT(*) FROM \"" + aside + "\""), 1);
}

TEST_F(UploadSchema, AnUploadTableMissingColumnsGainsThem)
{
    fixture("CREATE TABLE upload (id INTEGER PRIMARY KEY AUTOINCREMENT, original_path TEXT UNIQUE);"
            "INSERT INTO upload (original_path) VALUES ('/a.mkv');");
    ASSERT_TRUE(ensure_upload_schema(db_path()).ok());
    for (const char* column : {"parent_folder", "file_size", "channel_name", "error_message", "retry_count"})
        EXPECT_TRUE(has_column("upload", column)) << column;
    // The query has no WHERE because the planted row is the only one; had it been lost, reading
    // the value would throw.
    EXPECT_EQ(number("SELECT retry_count FROM upload"), 0);
}

TEST_F(UploadSchema, SavingOneFolderAndChannelTwiceKeepsOneRowWithTheSecondOptions)
{
    ASSERT_TRUE(ensure_upload_schema(db_path()).ok());
    UploadPathRecord first;
    first.channel_name = "Films";
    first.channel_id = -1001;
    first.folder_path = "/data/films";
    const auto id = insert_upload_path_record(db_path(), first);
    ASSERT_TRUE(id.ok()) << id.error().message;
    // Timestamps have a resolution of one second, and both saves can fall in the same one. Moving
    // the first far back makes the refresh by the second save visible.
    open()->exec("UPDATE upload_path SET updated_at = '2000-01-01 00:00:00'");

    // The copy keeps channel_id and folder_path, the pair that identifies a row, while the other
    // fields change.
    UploadPathRecord second = first;
    second.channel_name = "Renamed";
    second.streamable = 0;
    second.forward_ids = "-1005";
    second.bot_parallel_limit = 7;
    const auto again = insert_upload_path_record(db_path(), second);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
    const auto listed = list_upload_path_records(db_path());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    // The second save updates the options but leaves the stored channel name as it was.
    EXPECT_EQ(listed->front().channel_name, "Films");
    EXPECT_EQ(listed->front().streamable, 0);
    EXPECT_EQ(listed->front().forward_ids, "-1005");
    EXPECT_EQ(listed->front().bot_parallel_limit, 7);
    // Comparing as text works because year-first, zero-padded timestamps sort in time order.
    EXPECT_GT(text("SELECT updated_at FROM upload_path"), "2000-01-01 00:00:00");

    const auto removed = delete_upload_path_record(db_path(), *id);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    // Deleting an id that is already gone is expected to succeed with the value false, not to
    // return an error.
    EXPECT_FALSE(*delete_upload_path_record(db_path(), *id));
    EXPECT_TRUE(list_upload_path_records(db_path())->empty());
}

TEST_F(UploadSchema, TwoThreadsPreparingAtOnceRunTheStepsOnce)
{
    // The counter may already have been raised by earlier tests in the same process, so only the
    // difference is checked.
    const int before = upload_schema_preparations();
    // Both slots exist before the threads start, so each thread writes its own element and the
    // vector never resizes.
    std::vector<Result<void>> outcomes(2, ok_result());
    std::thread a([&] { outcomes[0] = ensure_upload_schema(db_path()); });
    // The extra "." spells the same file differently, so the single preparation also depends on
    // both paths being recognised as one database.
    std::thread b([&] { outcomes[1] = ensure_upload_schema(m_root.path() / "." / "database.db"); });
    // Both joins must come before the outcomes are read, and a std::thread destroyed while still
    // joinable would end the process.
    a.join();
    b.join();
    EXPECT_TRUE(outcomes[0].ok());
    EXPECT_TRUE(outcomes[1].ok());
    EXPECT_EQ(upload_schema_preparations(), before + 1);
}

TEST(UploadPathPrefixes, StorageMountsAndExistingFolders)
{
    qv::test::TempDataRoot root;
    // This folder must really exist, since the expected prefixes differ between existing and
    // absent folders of the same name.
    fs::create_directories(root / "Series");
    // The mount part /mnt/local-storage/disk1 is dropped and the rest, Movies/A, is placed under
    // the channel name.
    EXPECT_EQ(upload_path_logical_prefixes("/mnt/local-storage/disk1/Movies/A", "Films"),
              std::vector<std::string>{"Films/Movies/A"});
    // An existing folder named like its channel gives the name once, not Series/Series; the absent
    // one below gives no prefix at all.
    EXPECT_EQ(upload_path_logical_prefixes((root / "Series").string(), "Series"), std::vector<std::string>{"Series"});
    EXPECT_EQ(upload_path_logical_prefixes("/absent/Series", "Series"), std::vector<std::string>{});
    // Spaces and slashes around the channel name are trimmed, and only the last path component,
    // Anime, follows it.
    EXPECT_EQ(upload_path_logical_prefixes("/absent/Anime", " /Films/ "), std::vector<std::string>{"Films/Anime"});
    // With an empty channel name the relative path stands alone, without its trailing slash.
    EXPECT_EQ(upload_path_logical_prefixes("media/Anime/", ""), std::vector<std::string>{"media/Anime"});
}

} // namespace
} // namespace qv::storage::index
