// The read side of the media items: the inspector's rows, filters and counts, the plain listings, the
// delivery package and the best skip-intro result.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/item_lists.h"
#include "storage/media/libraries.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::ordered_json;

// Checks the reading functions against a library of ten items whose gaps in metadata and artwork
// are known. SetUp writes the items, images and tasks directly with SQL, and the expected id lists
// and counts are worked out from those rows, so changing one item or image there shifts
// expectations in several tests. ids() runs an inspection query and reduces it to sorted ids,
// which leaves row order to the tests that look at it explicitly. Tests that need more data add it
// to their own database through sql().
class ItemInspection : public ::testing::Test
{
protected:
    // The library comes first because item() writes its id into the rows, and parents come before
    // their children: season 4 before its episodes, album 6 before its track.
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        m_library = library("Film");
        // id: type, what it has
        item(1, "movie", "M1");         // metadata, poster, backdrop
        item(2, "movie", "M2");         // nothing; a manual task
        item(3, "series", "S");         // metadata, poster kept in the file manager
        item(4, "season", "Se", 3);     // nothing
        item(5, "episode", "E1", 4);    // backdrop only
        item(6, "album", "Al");         // a backdrop, no poster
        item(7, "track", "T", 6);       // its own poster
        item(8, "video", "V");          // metadata, an unselected poster
        item(9, "artist", "Ar");        // nothing
        item(10, "episode", "E2", 4);   // nothing
        // An image source may be a local path, an address or a drive message: the series poster
        // has just message 77 and the movie's backdrop just an address, and both count. The tasks
        // name library 1 literally, so the fixture's library must be the first in the database. Of
        // the two manual tasks the queued one counts and the completed one does not; the failed
        // image task is the single scraping error in the statistics.
        sql("INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES "
            "(1, 'tmdb', 'x', 'x'), (3, 'nfo', 'x', 'x'), (8, 'tmdb', 'x', 'x');"
            "INSERT INTO media_images (item_id, type, local_path, url_original, filemanager_message_id, selected, "
            "created_at) VALUES "
            "(1, 'poster', '/p1.jpg', NULL, NULL, 1, 'x'), (1, 'backdrop', NULL, 'https://b1', NULL, 1, 'x'),"
            "(3, 'poster', NULL, NULL, '77', 1, 'x'), (5, 'backdrop', '/e1.jpg', NULL, NULL, 1, 'x'),"
            "(6, 'backdrop', '/al.jpg', NULL, NULL, 1, 'x'), (7, 'poster', '/t.jpg', NULL, NULL, 1, 'x'),"
            "(8, 'poster', '/v.jpg', NULL, NULL, 0, 'x');"
            "INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, created_at, "
            "updated_at) VALUES (1, 2, 'manual_identify', 'queued', '{}', 'x', 'x'),"
            "(1, 1, 'manual_identify', 'completed', '{}', 'x', 'x'),"
            "(1, 1, 'sync_image', 'failed', '{}', 'x', 'x')");
    }

    // EXPECT is used because an ASSERT cannot return from a function that yields a value. The
    // streamed message is evaluated only on failure, so error() is not touched when the call
    // succeeded.
    std::int64_t library(const std::string& name)
    {
        LibraryFields fields;
        fields.name = name;
        fields.type = "movie";
        fields.root_folder_id = "r";
        auto id = add_library(m_media, fields);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // The id also serves as the message number and as the day of updated_at: item 5 gets
    // '2026-01-05' and item 10 '2026-01-10'. The padding zero keeps text order equal to id order,
    // on which the newest-first listing relies. Parent 0 is written as NULL.
    void item(int id, const std::string& type, const std::string& title, int parent = 0)
    {
        sql("INSERT INTO media_items (id, library_id, type, title, parent_id, file_channel_id, file_message_id, "
            "created_at, updated_at) VALUES (" +
            std::to_string(id) + ", " + std::to_string(m_library) + ", '" + type + "', '" + title + "', " +
            (parent == 0 ? std::string("NULL") : std::to_string(parent)) + ", '-100', '" + std::to_string(id) +
            "', 'x', '2026-01-" + (id < 10 ? "0" : "") + std::to_string(id) + "')");
    }

    void sql(const std::string& statements) { test::exec(m_media.file(), statements); }

    // Sorting makes the comparison one of sets, so the filter table does not depend on the query's
    // order.
    std::vector<std::int64_t> ids(const std::string& status, const std::string& media_filter = "all")
    {
        InspectionQuery query;
        query.library_id = m_library;
        query.status_filter = status;
        query.media_filter = media_filter;
        const auto rows = list_items_for_inspection(m_media, query);
        EXPECT_TRUE(rows.ok()) << rows.error().message;
        std::vector<std::int64_t> out;
        // On a failed query the loop runs over an empty list. The conditional yields a temporary,
        // which the range-for keeps alive until the loop ends.
        for (const auto& row : rows.ok() ? *rows : Rows{})
            out.push_back(row.at("id").get<std::int64_t>());
        std::sort(out.begin(), out.end());
        return out;
    }

    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
};

using Ids = std::vector<std::int64_t>;

TEST_F(ItemInspection, RowsCarryTheComputedColumnsAfterTheItemsOwn)
{
    // No library is set on this query, and it returns the ten items of the database.
    InspectionQuery query;
    const auto rows = list_items_for_inspection(m_media, query);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 10u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows->front().items())
        keys.push_back(key);
    const auto item_columns = test::columns_of(m_media.file(), "media_items");
    // Positions matter here: the table's own columns come first in table order, then the eight
    // computed ones. A column added to the table is picked up by itself, while a new computed one
    // changes the 8 here and in the slice below.
    ASSERT_EQ(keys.size(), item_columns.size() + 8);
    EXPECT_TRUE(std::equal(item_columns.begin(), item_columns.end(), keys.begin()));
    EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
              (std::vector<std::string>{"has_metadata", "has_poster", "has_backdrop", "manual_task",
                                        "inspect_sort", "poster_local_path", "poster_source",
                                        "backdrop_source"}));
    // Unscraped first, the one complete item last.
    EXPECT_EQ(rows->front().at("has_metadata"), 0);
    // Item 1 has metadata, a selected poster and a backdrop, which makes it the one with nothing
    // missing.
    EXPECT_EQ(rows->back().at("id"), 1);
    EXPECT_EQ(rows->back().at("poster_source"), "/p1.jpg");
    EXPECT_EQ(rows->back().at("backdrop_source"), "https://b1");

    // Returns a copy of the row. The search result is dereferenced directly, so the id has to be
    // among the rows.
    const auto row_of = [&](std::int64_t id) {
        return *std::find_if(rows->begin(), rows->end(), [id](const auto& r) { return r.at("id") == id; });
    };
    // A track whose album has images but no poster has none, whatever its own.
    EXPECT_EQ(row_of(7).at("has_poster"), 0);
    // The path column reports the track's own poster even though the flag, decided by the album,
    // says there is none.
    EXPECT_EQ(row_of(7).at("poster_local_path"), "/t.jpg");
    // The track has no backdrop of its own; this one comes from album 6.
    EXPECT_EQ(row_of(7).at("has_backdrop"), 1);
    // An unselected poster is no poster, but its path is listed.
    EXPECT_EQ(row_of(8).at("has_poster"), 0);
    EXPECT_EQ(row_of(8).at("poster_local_path"), "/v.jpg");
    // Item 2 has a queued manual task. Item 1 has one as well, but it is completed and no longer
    // counts.
    EXPECT_EQ(row_of(2).at("manual_task"), 1);
    EXPECT_EQ(row_of(1).at("manual_task"), 0);
}

// Status and media filters combine with AND: missing_poster gives eight items, and music narrows
// them to 6, 7 and 9. Values that are not recognised, as in "anything" with "else", filter
// nothing. The movies filter takes in the video, and titles means movies, videos and series.
TEST_F(ItemInspection, StatusAndMediaFilters)
{
    // One row per filter pair, with the expected ids in ascending order because ids() sorts its
    // result.
    struct Case
    {
        std::string status;
        std::string media;
        Ids ids;
    };
    // Items 1, 3 and 8 have metadata, so seven are not scraped. Posters count for 1 and 3 alone:
    // the one on 8 is unselected and track 7 follows its album. Backdrops exist on 1, 5 and 6 and
    // reach 7 through the album; artist 9 has none but is not reported as missing one. The art
    // filters are the union of both lists, {2, 4, 5, 6, 7, 8, 9, 10} with {2, 3, 4, 8, 10}, which
    // gives everything but item 1. Episode 5 lacks a poster, yet its backdrop serves as its
    // thumbnail, so just episode 10 misses one.
    const Case cases[] = {
        {"not_scraped", "all", {2, 4, 5, 6, 7, 9, 10}},
        {"missing_poster", "all", {2, 4, 5, 6, 7, 8, 9, 10}},
        {"missing_backdrop", "all", {2, 3, 4, 8, 10}},
        {"missing_art", "all", {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"missing_title_poster", "all", {2, 8}},
        {"missing_title_backdrop", "all", {2, 3, 8}},
        {"missing_title_art", "all", {2, 3, 8}},
        {"missing_season_poster", "all", {4}},
        {"missing_episode_thumb", "all", {10}},
        {"incomplete", "all", {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"manual_queue", "all", {2}},
        {"all", "movies", {1, 2, 8}},
        {"all", "series", {3}},
        {"all", "seasons", {4}},
        {"all", "episodes", {5, 10}},
        {"all", "titles", {1, 2, 3, 8}},
        {"all", "music", {6, 7, 9}},
        {"anything", "else", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"missing_poster", "music", {6, 7, 9}},
    };
    for (const auto& c : cases) {
        // Adds the filter pair to a failure message; without it a failing id list would not tell
        // which case it belongs to.
        SCOPED_TRACE(c.status + " / " + c.media);
        EXPECT_EQ(ids(c.status, c.media), c.ids);
    }
}

TEST_F(ItemInspection, StatisticsCountTheLibraryAndAnEmptyOneAsZero)
{
    const auto stats = inspection_stats(m_media, m_library);
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    // The figures agree with the filter table: seven items without metadata, eight without poster,
    // five without backdrop and nine missing at least one image. The four title items are 1, 2, 3
    // and 8. One movie is unmatched, item 2, while the series has metadata and a poster and lacks
    // a backdrop.
    const ordered_json expected{{"total", 10},
                                {"movies_unmatched", 1},
                                {"series_unmatched", 0},
                                {"missing_poster", 8},
                                {"missing_backdrop", 5},
                                {"title_items", 4},
                                {"titles_missing_poster", 2},
                                {"titles_missing_backdrop", 3},
                                {"series_missing_poster", 0},
                                {"series_missing_backdrop", 1},
                                {"seasons_missing_poster", 1},
                                {"episodes_missing_thumbnail", 1},
                                {"metadata_missing", 7},
                                {"images_missing", 9},
                                {"scraping_errors", 1}};
    EXPECT_EQ(*stats, expected);

    // In SQL a SUM over no rows is NULL, so an empty library is where a null could surface; the
    // figures must be the number 0. The first library still has its items and failed task, so the
    // zeros also show that counting stays within the library asked for.
    const auto empty = inspection_stats(m_media, library("Vuota"));
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    // Equal size, together with the contains check in the loop, means the empty library reports
    // the same set of keys.
    ASSERT_EQ(empty->size(), expected.size());
    for (const auto& [key, value] : empty->items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(value, 0);
        EXPECT_TRUE(expected.contains(key));
    }
}

TEST_F(ItemInspection, ListingsPageAndOrder)
{
    // Two items get sort titles that differ in case alone; the other eight keep NULL.
    sql("UPDATE media_items SET sort_title = 'b' WHERE id = 1; UPDATE media_items SET sort_title = 'B' WHERE id = 2");
    const auto of = [](const Result<Rows>& rows) {
        Ids out;
        for (const auto& row : *rows)
            out.push_back(row.at("id").get<std::int64_t>());
        return out;
    };
    // Binary order puts upper case first; NULL sort titles come before both.
    EXPECT_EQ(of(list_items(m_media, m_library, 3)), (Ids{6, 9, 5}));
    // The offset skips the eight items without a sort title. What remains is 'B' on item 2 and
    // then 'b' on item 1. Within the NULL group above, the title decides: Al, Ar, E1.
    EXPECT_EQ(of(list_items(m_media, m_library, 2, 8)), (Ids{2, 1}));
    // Library 0 stands for no library filter, and the order changes to newest first; in this
    // fixture ids and dates rise together.
    EXPECT_EQ(of(list_items(m_media, 0, 2)), (Ids{10, 9}));
    // A limit below 1 is raised to 1. On the next line a negative offset starts at the first row.
    EXPECT_EQ(list_items(m_media, 0, -1)->size(), 1u);
    EXPECT_EQ(list_items(m_media, 0, 99999, -4)->size(), 10u);
    // The poster listing takes the path even from an unselected image, as on item 8, and gives
    // null for an item without one, so the key is present either way.
    const auto posters = list_items_with_posters(m_media, m_library, 20);
    ASSERT_TRUE(posters.ok()) << posters.error().message;
    for (const auto& row : *posters) {
        if (row.at("id") == 8) {
            EXPECT_EQ(row.at("poster_local_path"), "/v.jpg");
        } else if (row.at("id") == 2) {
            EXPECT_TRUE(row.at("poster_local_path").is_null());
        }
    }
}

TEST_F(ItemInspection, DeliveryPackageAndBestSkipIntro)
{
    // The rows are written out of order on purpose of the checks below: part 1 before part 0, and
    // the skip-intro results neither by date nor by rank. Item 5 is referred to by episode_id in
    // some results and by media_id in another.
    sql("UPDATE media_libraries SET responsible_bot_key = 'lib-bot';"
        "INSERT INTO media_library_bots (bot_key, label, username, token_hint, created_at, updated_at) VALUES "
        "('lib-bot', 'Libreria', 'lib_bot', '12..ab', 'x', 'x');"
        "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) VALUES "
        "(2, 1, '-100', '21', 'x', 'x'), (2, 0, '-100', '20', 'x', 'x');"
        "INSERT INTO skip_intro_results (episode_id, media_id, status, is_primary, created_at, updated_at) VALUES "
        "(5, NULL, 'rejected', 1, 'x', '2026-03-01'), (NULL, 5, 'detected', 1, 'x', '2026-01-01'),"
        "(5, NULL, 'detected', 1, 'x', '2026-02-01'), (5, NULL, 'approved', 0, 'x', '2026-04-01'),"
        "(10, NULL, 'rejected', 1, 'x', 'x')");
    const auto package = read_media_item_delivery_package(m_media, 2);
    ASSERT_TRUE(package.ok() && package->has_value());
    // The first star opens the result and the second the optional inside it.
    const auto& found = **package;
    EXPECT_EQ(found.item.at("library_name"), "Film");
    // Item 2 has no bot of its own yet, so the library's key applies and its username comes from
    // the bot table.
    EXPECT_EQ(found.item.at("effective_bot_key"), "lib-bot");
    EXPECT_EQ(found.item.at("effective_bot_username"), "lib_bot");
    ASSERT_EQ(found.parts.size(), 2u);
    // Parts are returned by index: message 20 is part 0 although it was inserted second.
    EXPECT_EQ(found.parts.front().at("message_id"), "20");
    ASSERT_TRUE(found.bot.has_value());
    EXPECT_EQ(found.bot->at("label"), "Libreria");
    // The item's own key now wins over the library's. No bot is registered as 'other', so the
    // username comes from the item and the package has no bot record.
    sql("UPDATE media_items SET responsible_bot_key = 'other', responsible_bot_username = 'own_bot' WHERE id = 2");
    const auto own = read_media_item_delivery_package(m_media, 2);
    EXPECT_EQ((**own).item.at("effective_bot_username"), "own_bot");
    EXPECT_FALSE((**own).bot.has_value());
    // An unknown item is a successful read without a package, not an error.
    EXPECT_FALSE(read_media_item_delivery_package(m_media, 999)->has_value());

    const auto best = get_skip_intro_for_item(m_media, 5);
    ASSERT_TRUE(best.ok() && best->has_value());
    // The candidates for item 5: the rejected result of March is out, the approved one of April is
    // newer but not primary, and of the two primary detected ones February is later than January.
    EXPECT_EQ((**best).at("status"), "detected");
    EXPECT_EQ((**best).at("updated_at"), "2026-02-01");
    // A range the reviewer rejected reaches no player, even as the item's only result.
    EXPECT_FALSE(get_skip_intro_for_item(m_media, 10)->has_value());
    // Item 1 has no result at all and gives the same empty answer as the rejected one.
    EXPECT_FALSE(get_skip_intro_for_item(m_media, 1)->has_value());
}

} // namespace
} // namespace qv::storage::media
