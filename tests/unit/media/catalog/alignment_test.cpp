// A library's catalogue aligned with the index between scans, the quick check, the deletion by id, the
// multi-part repair, and the guard against an index that suddenly reads empty.

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/catalog/alignment.h"
#include "storage/index/index_db.h"
#include "storage/media/items.h"
#include "storage/media/libraries.h"
#include "storage/media/tasks.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::media::catalog {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace sm = storage::media;

class LibraryAlignment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
        ASSERT_TRUE(m_media.init_media_db().ok());
        folder("serie", "Serie", "0000000000");
        folder("show", "Show (2010)", "serie");
        folder("s1", "Stagione 1", "show");
        folder("film", "Film", "0000000000");
        folder("a", "A", "film");
        folder("b", "B", "film");
        m_series = library("Serie", "series", "serie");
        m_movies = library("Film", "movie", "film");
    }

    std::int64_t library(const std::string& name, const std::string& type, const std::string& root)
    {
        sm::LibraryFields fields;
        fields.name = name;
        fields.type = type;
        fields.root_folder_id = root;
        return *sm::add_library(m_media, fields);
    }

    void index_sql(const std::string& sql)
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    void folder(const std::string& id, const std::string& name, const std::string& parent)
    {
        index_sql("INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('" + id + "', '" + name +
                  "', '', '" + parent + "', 'active')");
    }

    void file(const std::string& message, const std::string& parent, const std::string& name, int size = 10)
    {
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status) VALUES ('" +
                  message + "', '-1001', " + std::to_string(size) + ", '" + name + "', '" + parent +
                  "', 'file', 'active')");
    }

    void trash(const std::string& message)
    {
        index_sql("UPDATE files SET status = 'deleted' WHERE message_id = '" + message + "'");
    }

    ordered_json align(std::int64_t library, AlignOptions options = {})
    {
        auto out = align_library_with_filesystem(m_media, m_index, library, options);
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.ok() ? *out : ordered_json();
    }

    ordered_json preview(std::int64_t library)
    {
        auto out = preview_library_filesystem_changes(m_media, m_index, library);
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.ok() ? *out : ordered_json();
    }

    std::string one(const std::string& sql) { return sm::test::scalar(m_media.file(), sql); }
    std::vector<std::string> all(const std::string& sql) { return sm::test::strings(m_media.file(), sql); }

    void three_episodes()
    {
        file("1", "s1", "Show.S01E01.mkv");
        file("2", "s1", "Show.S01E02.mkv");
        file("3", "s1", "Show.S01E03.mkv");
    }

    qv::test::TempDataRoot m_root;
    std::filesystem::path m_index = m_root / "database.db";
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
    std::int64_t m_series = 0;
    std::int64_t m_movies = 0;
};

TEST_F(LibraryAlignment, NewEpisodesGetTheirSeriesAndSeasonAndASecondRunChangesNothing)
{
    three_episodes();
    file("4", "s1", "cover.jpg");  // images are not catalogued
    file("5", "s1", "notes.txt");  // nor other kinds
    const auto first = align(m_series);
    EXPECT_EQ(first["filesystem_files"], 5);
    EXPECT_EQ(first["logical_filesystem_files"], 3);
    EXPECT_EQ(first["added_items"], 3);
    EXPECT_EQ(first["added_series"], 1);
    EXPECT_EQ(first["added_seasons"], 1);
    EXPECT_EQ(first["updated_items"], 3); // each episode's parent set to its season
    EXPECT_EQ(first["queued_scrape"], 3);
    EXPECT_EQ(first["missing_metadata"], 3);
    EXPECT_EQ(first["checked_items"], 0);
    EXPECT_EQ(all("SELECT type || ':' || COALESCE(series_key, '') || ':' || COALESCE(season_number, '') FROM "
                  "media_items ORDER BY id"),
              (std::vector<std::string>{"episode:show|2010:1", "series:show|2010:", "season:show|2010:1",
                                        "episode:show|2010:1", "episode:show|2010:1"}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items e JOIN media_items s ON s.id = e.parent_id WHERE "
                  "e.type = 'episode' AND s.type = 'season'"),
              "3");
    EXPECT_EQ(one("SELECT payload_json || ' ' || priority FROM media_pending_tasks ORDER BY id LIMIT 1"),
              R"({"file_name": "Show.S01E01.mkv", "query": "Show", "reason": "nuovo file da allineamento )"
              R"(filesystem", "year": 2010} 30)");
    EXPECT_EQ(preview(m_series)["has_changes"], false);

    const auto second = align(m_series);
    for (const char* key : {"added_items", "updated_items", "moved_items", "renamed_items", "removed_items",
                            "removed_orphan_seasons", "removed_orphan_series", "added_series", "added_seasons"})
        EXPECT_EQ(second[key], 0) << key;
    EXPECT_EQ(second["checked_items"], 5);
    EXPECT_EQ(second["queued_scrape"], 3); // still without metadata: checked again at priority 40

    // Once the look-ups are done, a third run queues nothing anew, though it still counts its attempts.
    sm::test::exec(m_media.file(), "UPDATE media_pending_tasks SET status = 'completed'");
    EXPECT_EQ(align(m_series)["queued_scrape"], 3);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE status <> 'completed'"), "0");
}

TEST_F(LibraryAlignment, TheLastEpisodeGoneTakesItsSeasonAndSeriesWithIt)
{
    folder("other", "Other (2001)", "serie");
    folder("o1", "Stagione 1", "other");
    three_episodes();
    file("9", "o1", "Other.S01E01.mkv");
    align(m_series);
    trash("9");
    const auto out = align(m_series);
    EXPECT_EQ(out["removed_items"], 1);
    EXPECT_EQ(out["removed_orphan_seasons"], 1);
    EXPECT_EQ(out["removed_orphan_series"], 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE series_key = 'other|2001'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "5");
}

TEST_F(LibraryAlignment, AMovedFileIsUpdatedAndARenamedOneLookedUpAgain)
{
    file("1", "a", "Heat (1995).mkv");
    align(m_movies);
    const auto id = one("SELECT id FROM media_items");
    sm::test::exec(m_media.file(),
                   "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (" + id +
                       ", 'tmdb', 'x', 'x'); DELETE FROM media_pending_tasks");

    index_sql("UPDATE files SET parent_id = 'b' WHERE message_id = '1'");
    const auto check = preview(m_movies);
    EXPECT_EQ(check["updated_items"], 1);
    EXPECT_EQ(check["has_changes"], true);
    const auto moved = align(m_movies);
    EXPECT_EQ(moved["updated_items"], 1);
    EXPECT_EQ(moved["moved_items"], 1);
    EXPECT_EQ(moved["renamed_items"], 0);
    EXPECT_EQ(moved["queued_scrape"], 0); // it has metadata
    EXPECT_EQ(one("SELECT folder_id || ' | ' || path FROM media_items"), "b | Cartella Radice / Film / B");

    index_sql("UPDATE files SET file_name = 'Heat (1995) Director.mkv' WHERE message_id = '1'");
    const auto renamed = align(m_movies);
    EXPECT_EQ(renamed["renamed_items"], 1);
    EXPECT_EQ(renamed["moved_items"], 0);
    EXPECT_EQ(renamed["queued_scrape"], 1);
    EXPECT_EQ(one("SELECT priority || ' ' || json_extract(payload_json, '$.reason') FROM media_pending_tasks"),
              "40 verifica metadata dopo allineamento filesystem");
    // The folder gave the title at first; a stored title stays whatever the new reading says.
    EXPECT_EQ(one("SELECT title FROM media_items"), "A");
}

TEST_F(LibraryAlignment, ANewEpisodeInANewSeasonAndASpecial)
{
    three_episodes();
    align(m_series);
    folder("s2", "Stagione 2", "show");
    file("7", "s2", "Show.S02E01.mkv");
    file("8", "show", "Show.S00E01.mkv");
    const auto out = align(m_series);
    EXPECT_EQ(out["added_items"], 2);
    EXPECT_EQ(out["added_series"], 0);
    EXPECT_EQ(out["added_seasons"], 1); // none for season 0
    EXPECT_EQ(out["updated_items"], 1); // the new episode's parent
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE type = 'season'"), "2");
    EXPECT_EQ(one("SELECT COALESCE(parent_id, 'none') FROM media_items WHERE file_message_id = '8'"), "none");
    EXPECT_EQ(one("SELECT s.folder_id FROM media_items e JOIN media_items s ON s.id = e.parent_id WHERE "
                  "e.file_message_id = '7'"),
              "s2");
}

TEST_F(LibraryAlignment, MultiPartGroupsAreOneItemAndGoWhenAPartGoes)
{
    file("1", "a", "Big (2000).mkv.001", 100);
    file("2", "a", "Big (2000).mkv.002", 100);
    file("3", "a", "Big (2000).mkv.003", 50);
    file("4", "a", "backup.zip.001");
    file("5", "a", "backup.zip.002");
    EXPECT_EQ(preview(m_movies)["new_files"], 1); // the split archive is not media
    const auto first = align(m_movies);
    EXPECT_EQ(first["logical_filesystem_files"], 1);
    EXPECT_EQ(first["added_items"], 1);
    EXPECT_EQ(one("SELECT file_channel_id || ' ' || file_name || ' ' || size FROM media_items"),
              "qvmulti Big (2000).mkv 250");
    EXPECT_EQ(all("SELECT part_index || ':' || message_id FROM media_item_parts ORDER BY part_index"),
              (std::vector<std::string>{"1:1", "2:2", "3:3"}));
    EXPECT_EQ(align(m_movies)["updated_items"], 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_item_parts"), "3"); // rewritten, unchanged

    trash("2");
    const auto check = preview(m_movies);
    EXPECT_EQ(check["removed_items"], 1);
    EXPECT_EQ(check["multipart_changed"], 1);
    const auto out = align(m_movies);
    EXPECT_EQ(out["removed_items"], 1);
    EXPECT_EQ(out["removed_multipart_items"], 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE file_channel_id = 'qvmulti'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_item_parts"), "0");
}

TEST_F(LibraryAlignment, AnIndexThatReadsEmptyRemovesNothing)
{
    three_episodes();
    align(m_series);
    const auto episode = one("SELECT id FROM media_items WHERE type = 'episode' LIMIT 1");
    sm::test::exec(m_media.file(),
                   "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (" + episode +
                       ", 'manual', 'x', 'x')");
    const std::string before = one("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM media_pending_tasks) FROM "
                                   "media_items");

    struct Case
    {
        const char* name;
        std::function<void()> make;
    };
    const std::filesystem::path saved = m_root / "saved.db";
    std::filesystem::copy_file(m_index, saved);
    const Case cases[] = {
        {"an empty index",
         [&] {
             std::filesystem::remove(m_index);
             ASSERT_TRUE(storage::index::create_tables(m_index).ok());
         }},
        {"a missing root folder", [&] { index_sql("DELETE FROM folders"); }},
    };
    for (const auto& c : cases) {
        c.make();
        const auto out = align(m_series);
        EXPECT_EQ(out["index_empty"], 1) << c.name;
        EXPECT_EQ(out["message"], "Indice senza file per la libreria Serie: nessun elemento rimosso.") << c.name;
        EXPECT_EQ(out["removed_items"], 0) << c.name;
        const auto check = preview(m_series);
        EXPECT_EQ(check["index_empty"], 1) << c.name;
        EXPECT_EQ(one("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM media_pending_tasks) FROM media_items"),
                  before)
            << c.name;
        EXPECT_EQ(one("SELECT COUNT(*) FROM media_metadata"), "1") << c.name;
        std::filesystem::remove(m_index);
        std::filesystem::copy_file(saved, m_index);
    }

    // Only a caller that asks for it empties the catalogue.
    std::filesystem::remove(m_index);
    ASSERT_TRUE(storage::index::create_tables(m_index).ok());
    AlignOptions allow;
    allow.allow_empty_index = true;
    const auto out = align(m_series, allow);
    EXPECT_FALSE(out.contains("index_empty"));
    EXPECT_EQ(out["removed_items"], 3);
    EXPECT_EQ(out["removed_orphan_seasons"], 1);
    EXPECT_EQ(out["removed_orphan_series"], 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "0");
    // A library with nothing file-backed aligns an empty index as usual.
    EXPECT_FALSE(align(m_series).contains("index_empty"));
}

TEST_F(LibraryAlignment, AnIndexThatCannotBeReadIsAnError)
{
    three_episodes();
    align(m_series);
    std::filesystem::remove(m_index);
    {
        std::ofstream garbage(m_index, std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    const auto broken = align_library_with_filesystem(m_media, m_index, m_series);
    ASSERT_FALSE(broken.ok());
    EXPECT_FALSE(preview_library_filesystem_changes(m_media, m_index, m_series).ok());
    EXPECT_FALSE(align_library_with_filesystem(m_media, m_root / "none.db", m_series).ok());
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "5");
}

TEST_F(LibraryAlignment, UnknownLibraryAndDeletionById)
{
    const auto missing = align(4242);
    EXPECT_EQ(missing["missing_library"], 1);
    EXPECT_EQ(preview(4242)["missing_library"], 1);

    three_episodes();
    align(m_series);
    EXPECT_EQ(*delete_media_items_by_ids(m_media, {}), 0);
    EXPECT_EQ(*delete_media_items_by_ids(m_media, {0, 0}), 0);
    const auto ids = all("SELECT id FROM media_items WHERE type = 'episode' ORDER BY id");
    const auto first = std::stoll(ids[0]);
    EXPECT_EQ(*delete_media_items_by_ids(m_media, {first, first, 0, 99999}), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE item_id = " + ids[0]), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "4");
}

TEST_F(LibraryAlignment, RepairRebuildsGroupsFromPerPartItems)
{
    file("1", "a", "Big (2000).mkv.001", 100);
    file("2", "a", "Big (2000).mkv.002", 100);
    for (const char* message : {"1", "2"})
        ASSERT_TRUE(sm::upsert_media_item(m_media,
                                          m_movies,
                                          {{"type", "video"},
                                           {"title", "part"},
                                           {"file_channel_id", "-1001"},
                                           {"file_message_id", message}})
                        .ok());
    const auto out = repair_multipart_items(m_media, m_index, m_movies);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->dump(), R"({"libraries":1,"groups":1,"parts":2,"removed_physical_items":2})");
    EXPECT_EQ(one("SELECT type || ' ' || title || ' ' || year || ' ' || size FROM media_items"), "movie Big 2000 200");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_item_parts"), "2");
    EXPECT_EQ(repair_multipart_items(m_media, m_index)->at("libraries"), 1); // the series library has no group
}

} // namespace
} // namespace qv::media::catalog
