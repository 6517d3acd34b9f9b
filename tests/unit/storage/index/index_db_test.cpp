#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/index/performance_migration.h"
#include "storage/index/retired_indexes.h"
#include "storage/index/schema_upgrade_backup.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_of(SQLite::Database& db, const std::string& type)
{
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = ?");
    q.bind(1, type);
    std::set<std::string> out;
    while (q.executeStep()) {
        out.insert(q.getColumn(0).getString());
    }
    return out;
}

std::vector<fs::path> entries(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return out;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<SQLite::Database> raw_open(const fs::path& path)
{
    return std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

// The schema of an old release: no counters, no ext/additional_info, version 0, with data.
void write_legacy_fixture(const fs::path& path)
{
    auto db = raw_open(path);
    db->exec(
        "CREATE TABLE files (message_id TEXT, channel_id TEXT, peso REAL, file_id TEXT, file_name TEXT,"
        " original_filename TEXT, date TEXT, caption TEXT, parent_id TEXT, type TEXT,"
        " status TEXT DEFAULT 'active', PRIMARY KEY (channel_id, message_id));"
        "CREATE TABLE folders (id TEXT PRIMARY KEY, name TEXT, path TEXT, parent_folders TEXT, type TEXT,"
        " status TEXT DEFAULT 'active', FOREIGN KEY (parent_folders) REFERENCES folders(id) ON DELETE "
        "CASCADE);"
        "INSERT INTO folders VALUES ('0000000000', 'root', '/', NULL, 'folder', 'active');"
        "INSERT INTO folders VALUES ('a', 'Film', '/Film', '0000000000', 'folder', 'active');"
        "INSERT INTO folders VALUES ('b', 'Old', '/Old', 'a', 'folder', 'deleted');"
        "INSERT INTO files VALUES ('1', '-1001', 100, 'x', 'one.mkv', 'one.mkv', '2020', '', 'a', 'file', "
        "'active');"
        "INSERT INTO files VALUES ('2', '-1001', 50.0, 'y', 'two.mkv', 'two.mkv', '2020', '', 'a', 'file', "
        "NULL);"
        "INSERT INTO files VALUES ('3', '-1001', 7, 'z', 'three.mkv', 'three.mkv', '2020', '', 'b', 'file', "
        "'deleted');");
}

TEST(IndexDb, CreatesCurrentSchemaFromNothing)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    const auto created = create_tables(path);
    ASSERT_TRUE(created.ok()) << created.error().message;

    auto db = raw_open(path);
    EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), target_user_version());
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    const auto tables = names_of(*db, "table");
    for (const auto* t : {"files",
                          "folders",
                          "telegram_sessions",
                          "sessions",
                          "app_state",
                          "telegram_caption_dirty_files",
                          "telegram_caption_dirty_folders",
                          "telegram_caption_sync_state"}) {
        EXPECT_TRUE(tables.contains(t)) << t;
    }
    const auto indexes = names_of(*db, "index");
    for (const auto* i : {"idx_folders_parent_status",
                          "idx_folders_parent_status_name",
                          "idx_files_parent_messageid",
                          "idx_files_trash",
                          "idx_folders_status_parent",
                          "idx_folders_status_id",
                          "idx_files_parent_peso_mid_chid",
                          "idx_folders_parent_status_subtree_bytes_id"}) {
        EXPECT_TRUE(indexes.contains(i)) << i;
    }
    const auto triggers = names_of(*db, "trigger");
    for (const auto* t : {"trg_files_ai_counts",
                          "trg_files_ad_counts",
                          "trg_files_au_counts",
                          "trg_folders_ai_counts",
                          "trg_folders_ad_counts",
                          "trg_folders_au_counts",
                          "trg_caption_dirty_files_name_parent",
                          "trg_caption_dirty_folders_path"}) {
        EXPECT_TRUE(triggers.contains(t)) << t;
    }
    EXPECT_EQ(db->execAndGet("SELECT value FROM app_state WHERE key = 'counters_sig_v2'").getString(),
              "parent_folders|parent_id|status|peso|status|direct_only");
    EXPECT_EQ(db->execAndGet("SELECT name || path || COALESCE(parent_folders, 'null') || status FROM folders"
                             " WHERE id = '0000000000'")
                  .getString(),
              "root/nullactive");
    EXPECT_TRUE(entries(root / "backups" / "schema-upgrade").empty()) << "a new file needs no copy";

    // A second run on the current file changes nothing and still takes no copy.
    ASSERT_TRUE(create_tables(path).ok());
    EXPECT_TRUE(entries(root / "backups" / "schema-upgrade").empty());
}

TEST(IndexDb, TheIndexNameComesFromTheSettingsFileInUseNow)
{
    // Another data folder (or account) in the same process: its own index at once, not the last one's
    // for as long as the name stays cached.
    qv::test::TempDataRoot first;
    qv::test::TempDataRoot second;
    const auto name_in = [](const qv::test::TempDataRoot& root, const std::string& name) {
        settings::SettingsPaths paths;
        paths.project_root = root.path();
        paths.config_file = root / "config.json";
        paths.legacy_file = root / "legacy-settings";
        settings::testing::reset_settings_store(paths);
        EXPECT_TRUE(settings::save_config({{"DB_NAME", name}}).ok());
        return get_db_name();
    };
    EXPECT_EQ(name_in(first, "first.db"), first / "first.db");
    EXPECT_EQ(name_in(second, "second.db"), second / "second.db");
    EXPECT_EQ(name_in(first, "first.db"), first / "first.db");
    settings::testing::reset_settings_store(settings::settings_paths_from_environment(data_root()));
}

TEST(IndexDb, MigratesLegacyFileAfterTakingCopyWithManifest)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    write_legacy_fixture(path);

    const auto created = create_tables(path);
    ASSERT_TRUE(created.ok()) << created.error().message;

    const auto copies = entries(root / "backups" / "schema-upgrade");
    ASSERT_EQ(copies.size(), 1u);
    const auto folder_name = copies[0].filename().string();
    EXPECT_TRUE(folder_name.ends_with("-create_tables")) << folder_name;
    EXPECT_EQ(folder_name.size(), std::string("YYYYmmdd-HHMMSS-create_tables").size());

    std::ifstream manifest_in(copies[0] / "manifest.json");
    const auto manifest = nlohmann::json::parse(manifest_in);
    EXPECT_EQ(manifest["method"], "sqlite-backup");
    EXPECT_EQ(manifest["reason"], "create_tables");
    EXPECT_EQ(manifest["user_version_target"], target_user_version());
    EXPECT_TRUE(manifest["errors"].empty());
    EXPECT_EQ(fs::path(manifest["source"].get<std::string>()), fs::absolute(path));

    // The copy is the file as it was before the change: version 0, no counter columns, the three files.
    auto copy = raw_open(fs::path(manifest["backup"].get<std::string>()));
    EXPECT_EQ(copy->execAndGet("PRAGMA user_version").getInt(), 0);
    EXPECT_EQ(copy->execAndGet("SELECT COUNT(*) FROM pragma_table_info('folders')"
                               " WHERE name = 'files_active_count'")
                  .getInt(),
              0);
    EXPECT_EQ(copy->execAndGet("SELECT COUNT(*) FROM files").getInt(), 3);

    auto db = raw_open(path);
    EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), target_user_version());
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name IN"
                             " ('ext', 'additional_info', 'size_bytes', 'saved_blob')")
                  .getInt(),
              4);
    EXPECT_EQ(db->execAndGet("SELECT size_bytes FROM files WHERE message_id = '2'").getInt(), 50);
    // The recount after the migration: 'a' holds two active files (a null status counts as active); the
    // active file count of the trashed child 'b' is 0 (its one file is trashed).
    EXPECT_EQ(db->execAndGet("SELECT files_active_count || '/' || files_active_bytes || '/' ||"
                             " child_folders_active_count FROM folders WHERE id = 'a'")
                  .getString(),
              "2/150/0");
    EXPECT_EQ(
        db->execAndGet("SELECT subtree_files_active_count FROM folders WHERE id = '0000000000'").getInt(), 2);
}

TEST(IndexDb, UpgradeRetiresTheIndexesThatRepeatOthersAfterACopy)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    ASSERT_TRUE(create_tables(path).ok());
    const auto named = [&](SQLite::Database& db) {
        std::set<std::string> out;
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files'");
        while (q.executeStep())
            out.insert(q.getColumn(0).getString());
        return out;
    };
    std::set<std::string> current;
    {
        // As a build of version 201 left the file.
        auto db = raw_open(path);
        current = named(*db);
        for (const auto& retired : retired_indexes())
            EXPECT_FALSE(current.contains(std::string(retired.name)))
                << "a new index never makes " << retired.name;
        create_retired_indexes(*db);
        db->exec("PRAGMA user_version = 201");
    }
    ASSERT_TRUE(create_tables(path).ok());
    auto db = raw_open(path);
    auto after = named(*db);
    for (const auto& retired : retired_indexes()) {
        EXPECT_FALSE(after.contains(std::string(retired.name))) << retired.name;
        // What serves in its place is there, made by the upgrade when the file lacked it.
        EXPECT_TRUE(retired.repeats.empty() || after.contains(std::string(retired.repeats)))
            << retired.repeats;
    }
    for (const auto& retired : retired_indexes())
        if (!current.contains(std::string(retired.repeats)))
            after.erase(std::string(retired.repeats)); // what the file manager would make later
    EXPECT_EQ(after, current);
    EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), target_user_version());
    ASSERT_EQ(entries(root / "backups" / "schema-upgrade").size(), 1u) << "the copy before the change";
}

TEST(IndexDb, CurrentVersionMissingBaseColumnGetsOneCopyAndTheColumn)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    ASSERT_TRUE(create_tables(path).ok());
    {
        auto db = raw_open(path);
        db->exec("ALTER TABLE files DROP COLUMN additional_info");
    }
    ASSERT_TRUE(create_tables(path).ok());
    const auto copies = entries(root / "backups" / "schema-upgrade");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].filename().string().ends_with("-base-schema-columns"));
    auto db = raw_open(path);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM pragma_table_info('files') WHERE name = 'additional_info'")
                  .getInt(),
              1);
    EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), target_user_version());
}

TEST(IndexDb, BrokenFilesAreQuarantinedNeverDeleted)
{
    struct Case
    {
        const char* name;
        std::string bytes;
    };

    const Case cases[] = {
        {"empty file", ""},
        {"not a database", std::string(4096, 'x')},
        {"damaged header", std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::TempDataRoot root;
        const auto path = root / "database.db";
        {
            std::ofstream out(path, std::ios::binary);
            out << c.bytes;
        }
        std::ofstream(root / "database.db-wal", std::ios::binary) << "wal bytes";

        const auto created = create_tables(path);
        ASSERT_TRUE(created.ok()) << created.error().message;

        const auto moved = entries(root / "backups" / "malformed-db");
        ASSERT_GE(moved.size(), 1u);
        bool found_main = false;
        for (const auto& p : moved) {
            const auto name = p.filename().string();
            // The read-only probe may have made a -shm beside the -wal; the set moves together.
            if (name.starts_with("database.db.malformed-") && !name.ends_with("-wal") &&
                !name.ends_with("-shm")) {
                found_main = true;
                EXPECT_EQ(fs::file_size(p), c.bytes.size()) << "moved unchanged";
            }
        }
        EXPECT_TRUE(found_main);
        EXPECT_TRUE(std::any_of(moved.begin(), moved.end(), [](const fs::path& p) {
            return p.filename().string().ends_with("-wal") && qv::test::read_text_file(p) == "wal bytes";
        })) << "the -wal moved with it, unchanged";
        auto db = raw_open(path);
        EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt(), target_user_version()) << "a new database took its place";
    }
}

// A broken file that cannot be moved aside is an error, and nothing is built over it.
TEST(IndexDb, AQuarantineThatFailsIsAnErrorAndLeavesTheFile)
{
    for (const std::string& bytes : {std::string(), std::string(4096, 'x')}) {
        SCOPED_TRACE(bytes.size());
        qv::test::TempDataRoot root;
        const auto path = root / "database.db";
        std::ofstream(path, std::ios::binary) << bytes;
        fs::create_directories(root / "backups");
        std::ofstream(root / "backups" / "malformed-db") << "a file where the folder must go";

        const auto created = create_tables(path);
        ASSERT_FALSE(created.ok());
        EXPECT_NE(created.error().message.find("quarantena"), std::string::npos) << created.error().message;
        EXPECT_EQ(qv::test::read_text_file(path), bytes) << "left as it was";
    }
}

TEST(IndexDb, LockedDatabaseIsAnAccessErrorAndStaysInPlace)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    {
        auto db = raw_open(path);
        db->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    }
    auto holder = raw_open(path);
    holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);");

    ValidationOptions options;
    options.lock_wait_seconds = 0.05;
    const auto created = create_tables(path, options);
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().message.starts_with("Database non accessibile: ")) << created.error().message;
    EXPECT_TRUE(entries(root / "backups" / "malformed-db").empty());
    EXPECT_TRUE(fs::exists(path));
}

TEST(IndexDb, BackupReasonInFolderName)
{
    struct Case
    {
        const char* reason;
        const char* expected;
    };

    const Case cases[] = {
        {"create_tables", "create_tables"},
        {"a/b.c d", "a-b-c-d"},
        {"--/x y/--", "x-y"},
        {"_-_", "schema-upgrade"},
        {"./ ..", "schema-upgrade"},
        {"", "schema-upgrade"},
        {"caffè", "caff"}, // one dash per character, then trimmed
        {"a è b", "a---b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(sanitize_backup_reason(c.reason), c.expected);
    }
    EXPECT_EQ(sanitize_backup_reason(std::string(200, 'r')).size(), 80u);
}

TEST(IndexDb, BackupFolderNamesNeverCollide)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    ASSERT_TRUE(create_tables(path).ok());
    std::set<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        const auto copy = backup_database_before_schema_upgrade(path, "same");
        ASSERT_TRUE(copy.ok()) << copy.error().message;
        ASSERT_TRUE(copy.value().has_value());
        made.insert(copy.value()->parent_path());
    }
    EXPECT_EQ(made.size(), 3u);
    const auto missing = backup_database_before_schema_upgrade(root / "nothing.db");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing.value().has_value());
}

TEST(IndexDb, FailedMigrationLeavesVersionBehindUntilItSucceeds)
{
    qv::test::TempDataRoot root;
    const auto path = root / "database.db";
    write_legacy_fixture(path);
    {
        // A table that holds the name of a listing index makes the counter migration fail.
        auto db = raw_open(path);
        db->exec("CREATE TABLE idx_files_parent_name_mid_chid (x)");
    }
    ASSERT_TRUE(create_tables(path).ok());
    {
        auto db = raw_open(path);
        EXPECT_LT(db->execAndGet("PRAGMA user_version").getInt(), target_user_version());
        auto conn = open_index_connection(path);
        ASSERT_TRUE(conn.ok());
        EXPECT_TRUE(schema_upgrade_needed(**conn));
        db->exec("DROP TABLE idx_files_parent_name_mid_chid");
    }
    ASSERT_TRUE(create_tables(path).ok());
    auto conn = open_index_connection(path);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(get_user_version(**conn), target_user_version());
    EXPECT_FALSE(schema_upgrade_needed(**conn));

    // A file at the target version whose signature row went missing counts as behind, and the next run
    // restores it.
    (*conn)->exec("DELETE FROM app_state");
    EXPECT_TRUE(schema_upgrade_needed(**conn));
    ASSERT_TRUE(create_tables(path).ok());
    EXPECT_FALSE(schema_upgrade_needed(**conn));
}

using IndexDbRows = index_test::IndexDbFixture;

TEST_F(IndexDbRows, DeletingAFolderCascadesToSubfoldersButNotFiles)
{
    folder("a", "0000000000");
    folder("b", "a");
    folder("c", "b", "deleted");
    file("1", "b", 10);
    db().exec("DELETE FROM folders WHERE id = 'a'");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE id IN ('a', 'b', 'c')"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE message_id = '1'"), 1);
}

TEST_F(IndexDbRows, CaptionSyncQueuesRenamesAndMovesOfActiveRows)
{
    folder("a", "0000000000");
    folder("b", "0000000000");
    file("1", "a", 10);
    file("2", "a", 10, "deleted");
    db().exec("INSERT INTO telegram_caption_dirty_files (channel_id, message_id, reason, created_at, updated_at)"
              " VALUES ('-1001', '9', 'manual', 1, 1)");
    file("9", "a", 10);

    db().exec("UPDATE files SET caption = 'x' WHERE message_id = '1'"); // not a rename
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id = '1'"), 0);
    db().exec("UPDATE files SET file_name = file_name WHERE message_id = '1'"); // no real change
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id = '1'"), 0);
    db().exec("UPDATE files SET parent_id = 'b' WHERE message_id IN ('1', '2', '9')");
    db().exec("UPDATE files SET file_name = 'new.mkv' WHERE message_id IN ('1', '9')");
    EXPECT_EQ(
        db().execAndGet("SELECT reason FROM telegram_caption_dirty_files WHERE message_id = '1'").getString(),
        "file_changed");
    EXPECT_EQ(
        db().execAndGet("SELECT reason FROM telegram_caption_dirty_files WHERE message_id = '9'").getString(),
        "manual,file_changed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id = '2'"), 0)
        << "trashed";
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '1'");
    db().exec("UPDATE folders SET status = 'deleted' WHERE id = 'a'");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM telegram_caption_dirty_folders"), 0) << "trashing queues nothing";
    db().exec("UPDATE folders SET name = 'Renamed' WHERE id = 'b'");
    EXPECT_EQ(db().execAndGet("SELECT reason FROM telegram_caption_dirty_folders WHERE folder_id = 'b'")
                  .getString(),
              "folder_changed");
}

} // namespace
} // namespace qv::storage::index
