// The media database's access layer: the memo and the two paths of init_media_db, the busy policy,
// connections, the shared helpers, and the legacy table stream_bot_channel_cache with its upsert.

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/media/media_call.h"
#include "storage/media/media_db.h"
#include "storage/media/stream_bot_channel_cache.h"
#include "storage/sqlite/reader_cache.h"
#include "support/temp_data_root.h"

namespace qv::storage::media {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> columns_of(const fs::path& file)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db,
                            "SELECT name FROM pragma_table_info('stream_bot_channel_cache') ORDER BY cid");
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(query.getColumn(0).getString());
    return out;
}

const std::vector<std::string> kColumns = {"channel_id",
                                           "bot_sig",
                                           "bot_label",
                                           "bot_key",
                                           "bot_username",
                                           "can_read",
                                           "can_send",
                                           "can_edit",
                                           "can_delete",
                                           "is_admin",
                                           "is_member",
                                           "is_primary",
                                           "checked_at",
                                           "expires_at",
                                           "last_error",
                                           "permissions_json",
                                           "source"};

long long settings_rows(const fs::path& file, const std::string& key)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT COUNT(*) FROM media_settings WHERE key = ?");
    query.bind(1, key);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

// Operations share this thread's kept connection: what one leaves open must not reach the next, and an
// operation inside another's body must not run inside the outer one's transaction.
TEST(MediaDb, AnOperationLeavesNothingOpenForTheNextOnTheKeptConnection)
{
    qv::test::TempDataRoot root;
    const MediaDb media(root / kMediaDbFileName);
    ASSERT_TRUE(media.init_media_db().ok());

    ASSERT_TRUE(on_media_db(media, [](sqlite::Database& db) {
                    db.exec("BEGIN IMMEDIATE");
                    db.exec("INSERT INTO media_settings (key, value) VALUES ('left_open', '1')");
                }).ok());
    EXPECT_EQ(settings_rows(media.file(), "left_open"), 0);
    {
        // The write lock went with the rolled-back transaction: another program writes at once.
        SQLite::Database other(media.file().string(), SQLite::OPEN_READWRITE);
        other.exec("INSERT INTO media_settings (key, value) VALUES ('other', '1')");
    }

    const auto seen_inside = on_media_db(media, [&](sqlite::Database& db) {
        db.exec("BEGIN IMMEDIATE");
        db.exec("INSERT INTO media_settings (key, value) VALUES ('outer', '1')");
        const auto inner = on_media_db(media, [](sqlite::Database& own) {
            SQLite::Statement q(own, "SELECT COUNT(*) FROM media_settings WHERE key IN ('outer', 'other')");
            q.executeStep();
            return q.getColumn(0).getInt64();
        });
        db.exec("COMMIT");
        return inner.ok() ? inner.value() : -1;
    });
    ASSERT_TRUE(seen_inside.ok());
    EXPECT_EQ(seen_inside.value(), 1); // the committed row only, not the outer one's pending write
    EXPECT_EQ(settings_rows(media.file(), "outer"), 1);

    // A body that throws closes the kept connection; the next operation opens a sound one.
    EXPECT_FALSE(
        on_media_db(media, [](sqlite::Database& db) { db.exec("SELECT * FROM no_such_table"); }).ok());
    const auto after = on_media_db(media, [](sqlite::Database& db) {
        return db.execAndGet("SELECT COUNT(*) FROM media_settings WHERE key = 'outer'").getInt64();
    });
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), 1);
}

// Operations initialise the file once per kept connection: one that finds another file under the path
// (replaced behind the kept connection's back) initialises it before it runs, and the old one is let go.
TEST(MediaDb, AnOperationOnAFileReplacedUnderItsKeptConnectionFindsItInitialised)
{
    qv::test::TempDataRoot root;
    const MediaDb media(root / kMediaDbFileName);
    const auto profiles = [&] {
        return on_media_db(media, [](sqlite::Database& db) {
            return db.execAndGet("SELECT COUNT(*) FROM scraper_profiles").getInt64();
        });
    };
    const auto before = profiles();
    ASSERT_TRUE(before.ok()) << before.error().message;
    ASSERT_GT(before.value(), 0);
    ASSERT_TRUE(on_media_db(media, [](sqlite::Database& db) {
                    db.exec("INSERT INTO media_settings (key, value) VALUES ('old_file', '1')");
                }).ok());

    const fs::path empty = root / "empty.db";
    {
        SQLite::Database made(empty.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        made.exec("CREATE TABLE unrelated (x)");
    }
    // Replaced as a restore replaces it: the kept connections let go first, the log's companions go along.
    ASSERT_TRUE(sqlite::with_kept_connections_released(media.file(), [&]() -> Result<void> {
                    for (const char* companion : {"-wal", "-shm"})
                        fs::remove(media.file().string() + companion);
                    fs::rename(empty, media.file());
                    return ok_result();
                }).ok());
    const auto after = profiles();
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(after.value(), before.value());
    EXPECT_EQ(settings_rows(media.file(), "old_file"), 0);
}

TEST(MediaDb, InitCreatesTheCacheTableOwnerOnlyAndAgainWhenTheFileChanged)
{
    qv::test::TempDataRoot root;
    const MediaDb media(root / kMediaDbFileName);
    ASSERT_TRUE(media.init_media_db().ok());
    EXPECT_EQ(columns_of(media.file()), kColumns);
    EXPECT_EQ(fs::status(media.file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The file went away behind the memo's back: the next call sees the change and builds it again.
    fs::remove(media.file());
    ASSERT_TRUE(media.init_media_db().ok());
    EXPECT_EQ(columns_of(media.file()), kColumns);
}

TEST(MediaDb, OlderTablesGainTheirColumnsAndTheUpsertKeepsWhatItDoesNotWrite)
{
    qv::test::TempDataRoot root;
    const MediaDb media(root / kMediaDbFileName);
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE stream_bot_channel_cache (channel_id TEXT NOT NULL, bot_sig TEXT NOT NULL, "
                "bot_label TEXT, can_read INTEGER NOT NULL DEFAULT 0, checked_at INTEGER NOT NULL DEFAULT 0, "
                "expires_at INTEGER NOT NULL DEFAULT 0, last_error TEXT, source TEXT, "
                "PRIMARY KEY (channel_id, bot_sig))");
        db.exec("INSERT INTO stream_bot_channel_cache (channel_id, bot_sig, bot_label, can_read) "
                "VALUES ('-1001', 'aaaaaaaaaaaa', '@old', 1)");
    }
    StreamBotChannelCacheRow row;
    row.channel_id = "-1001";
    row.bot_sig = "aaaaaaaaaaaa";
    row.bot_label = "@film_bot";
    row.bot_key = std::string(40, 'b');
    row.checked_at = 1700000000;
    row.expires_at = 1700001800;
    row.last_error = "ChannelPrivateError: CHANNEL_PRIVATE";
    row.source = "stream_failure";
    ASSERT_TRUE(upsert_stream_bot_channel_cache(media, row).ok()); // initialises the old file first
    EXPECT_EQ(columns_of(media.file()).size(), kColumns.size());
    {
        SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE stream_bot_channel_cache SET bot_username = '@film_bot', is_primary = 1");
    }
    row.can_read = row.is_member = true;
    row.expires_at = 0;
    row.last_error.clear();
    row.source = "stream_probe";
    ASSERT_TRUE(upsert_stream_bot_channel_cache(media, row).ok());

    const auto rows = list_stream_bot_channel_cache(media, std::string("-1001"));
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(rows->front().can_read);
    EXPECT_EQ(rows->front().source, "stream_probe");
    EXPECT_EQ(rows->front().expires_at, 0);
    SQLite::Database db(media.file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(
        db.execAndGet("SELECT bot_username || ':' || is_primary FROM stream_bot_channel_cache").getString(),
        "@film_bot:1");
    EXPECT_TRUE(list_stream_bot_channel_cache(media, std::string("-1002"))->empty());
}

} // namespace
} // namespace qv::storage::media
