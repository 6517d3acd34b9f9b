// Libraries, scraper profiles and scan jobs of the media database, and the removal and clearing of a
// library's catalogue with their exact counts.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/libraries.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::scalar;

// Exercises the library functions of the media database against a fresh database file for each
// test. Rows those functions don't create here, such as items, bots, albums and images, are put in
// with raw SQL. The function under test then runs through m_media, and its outcome is checked
// through its return value and by querying the same file directly. SetUp must have created the
// schema before any helper can run, and a fatal failure there keeps the test body from starting.
class MediaLibraries : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    // Adds a library through the real add_library, so its trimming and the type constraint apply
    // here too. A failure is recorded with EXPECT because ASSERT macros need a function returning
    // void; the caller then gets 0, which a later id comparison can catch.
    std::int64_t library(const std::string& name, const std::string& type, const std::string& root = "r")
    {
        LibraryFields fields;
        fields.name = name;
        fields.type = type;
        fields.root_folder_id = root;
        fields.root_path = "Cartella Radice / " + name;
        auto id = add_library(m_media, fields);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    // Takes one statement or several separated by semicolons. It works on the file behind m_media,
    // so tests can set up states directly, such as a backdated timestamp or an album linked to
    // another library's item.
    void sql(const std::string& statements) { test::exec(m_media.file(), statements); }

    std::string one(const std::string& query) { return scalar(m_media.file(), query); }

    /// An item of the library; its id.
    std::int64_t item(std::int64_t library_id,
                      const std::string& type,
                      const std::string& message,
                      const std::string& extra_columns = "",
                      const std::string& extra_values = "")
    {
        // The arguments are pasted into the statement as they stand, so they must not contain a
        // single quote. The two extra strings continue lists already begun: each has to open with
        // a comma, and both must name the same number of columns and values. The channel is the
        // same for every item, so callers pass a different message for each item within a test.
        sql("INSERT INTO media_items (library_id, type, file_channel_id, file_message_id, created_at, "
            "updated_at" +
            extra_columns + ") VALUES (" + std::to_string(library_id) + ", '" + type + "', '-100', '" +
            message + "', 'x', 'x'" + extra_values + ")");
        // Reads back the id of the row just inserted, relying on a new item getting the highest id
        // in the table. An insert with a lower explicit id would break this.
        return std::stoll(one("SELECT MAX(id) FROM media_items"));
    }

    // Must stay declared before m_media: members are built in declaration order, and the database
    // path is derived from this directory. Destruction runs the other way round, so the database
    // object is gone before its directory.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

// Follows two libraries through their editable life. Lookups by id return two layers, a result
// that can fail and inside it an optional that is empty for an unknown id, hence the double
// dereference below.
TEST_F(MediaLibraries, AddListUpdateAndHide)
{
    const auto movies = library("  Film  ", "movie");
    const auto shows = library("Serie", "series");
    ASSERT_GT(movies, 0);
    ASSERT_GT(shows, movies);
    // Two libraries added in quick succession can carry the same timestamp, which would leave
    // their order undecided. Backdating the first one makes the expected order, Serie before Film,
    // certain.
    sql("UPDATE media_libraries SET updated_at = '2000-01-01 00:00:00' WHERE id = " + std::to_string(movies));

    auto listed = list_libraries(m_media);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "Serie"); // most recently updated first
    EXPECT_EQ((*listed)[1].name, "Film");  // trimmed
    EXPECT_EQ((*listed)[1].bot_channel_status, "unknown");
    EXPECT_TRUE((*listed)[1].live_scraper_images);

    // A full set of fields is written, not a patch: whatever is left unset here goes in with its
    // default from LibraryFields. That is why download_posters, not mentioned below, is still
    // expected to be true after the update.
    LibraryFields fields;
    fields.name = " Cinema ";
    fields.type = "movie";
    fields.root_folder_id = "r2";
    fields.root_path = "P";
    fields.scraper_profile_id = 2;
    fields.download_backdrops = false;
    fields.live_scraper_images = false;
    ASSERT_TRUE(update_library(m_media, movies, fields).ok());
    ASSERT_TRUE(update_library(m_media, 999, fields).ok()); // an unknown id changes nothing
    auto updated = get_library(m_media, movies);
    ASSERT_TRUE(updated.ok() && *updated);
    EXPECT_EQ((*updated)->name, "Cinema");
    EXPECT_EQ((*updated)->root_folder_id, "r2");
    EXPECT_EQ((*updated)->scraper_profile_id, 2);
    EXPECT_FALSE((*updated)->download_backdrops);
    EXPECT_FALSE((*updated)->live_scraper_images);
    EXPECT_TRUE((*updated)->download_posters);

    EXPECT_TRUE(*set_library_visible(m_media, movies, false));
    // Unlike update_library, which reports plain success for an unknown id, this call's value
    // tells whether a library was found: true for an existing one, false for 999.
    EXPECT_FALSE(*set_library_visible(m_media, 999, false));
    listed = list_libraries(m_media);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, shows);
    // The lookup by id ignores visibility, whereas the list leaves hidden libraries out. Code that
    // needs to reach a hidden library has to go through its id.
    EXPECT_FALSE((*get_library(m_media, movies))->enabled); // hidden, still there
    EXPECT_TRUE(*set_library_visible(m_media, movies, true));
    EXPECT_EQ(list_libraries(m_media)->size(), 2u);
    EXPECT_FALSE(*get_library(m_media, 999));

    ASSERT_TRUE(set_library_download_episode_images(m_media, shows, false).ok());
    EXPECT_FALSE((*get_library(m_media, shows))->download_episode_images);
}

// The set of types is guarded by a CHECK constraint in the schema, and add_library passes the
// database's own message on in its error. The types accepted elsewhere in these tests are movie,
// series, music and photos; "video" is valid for an item but not for a library.
TEST_F(MediaLibraries, ATypeOutsideTheFourIsRefusedByTheDatabase)
{
    LibraryFields fields;
    fields.name = "Video";
    fields.type = "video";
    fields.root_folder_id = "r";
    const auto refused = add_library(m_media, fields);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("CHECK constraint failed"), std::string::npos)
        << refused.error().message;
    // The refused insert must leave nothing behind, not even a hidden row, so the table is counted
    // directly instead of through the list.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_libraries"), "0");
}

// The list carries values that are not stored on the library row: an item count whose rule depends
// on the content, and a bot label with its channel state, gathered from the bot tables with
// fallbacks.
TEST_F(MediaLibraries, ComputedColumnsOfTheList)
{
    const auto movies = library("Film", "movie");
    const auto shows = library("Serie", "series");
    const auto music = library("Musica", "music");
    const auto photos = library("Foto", "photos");
    // Two files of one film count once; a series key counts by itself; seasons never count.
    item(movies, "movie", "1", ", sort_title, year", ", 'Night Train', 2010");
    // Differs from the first item in letter case, surrounding spaces and item type, yet has the
    // same title and year, so both fall into one group. The count for Film is therefore 3: this
    // pair, the 2011 film, and the item with a series key.
    item(movies, "video", "2", ", sort_title, year", ", ' night train ', 2010");
    item(movies, "movie", "3", ", sort_title, year", ", 'Night Train', 2011");
    item(movies, "movie", "4", ", sort_title, series_key", ", 'Night Train', 'night train|2010'");
    item(shows, "series", "5");
    item(shows, "season", "6");
    item(photos, "photo", "7");
    item(photos, "season", "8");
    // The music library gets albums but no media items at all, so its expected count of 2 can only
    // come from music_albums.
    sql("INSERT INTO music_albums (library_id, title, normalized_title, created_at, updated_at) VALUES (" +
        std::to_string(music) + ", 'A', 'a', 'x', 'x'), (" + std::to_string(music) + ", 'B', 'b', 'x', 'x')");
    // Sets up the label fallbacks. Serie points to k1, where the library's username is empty and
    // the bot's is NULL, leaving the bot's label; its link row supplies the channel status and
    // error. Foto points to k9, which has no bot row. Film has no key and so ends with an empty
    // label.
    sql("INSERT INTO media_library_bots (bot_key, label, username, created_at, updated_at) VALUES "
        "('k1', 'Label', NULL, 'x', 'x');"
        "UPDATE media_libraries SET responsible_bot_key = 'k1', responsible_bot_username = '' WHERE id = " +
        std::to_string(shows) +
        ";"
        "INSERT INTO media_library_bot_links (library_id, bot_key, channel_status, channel_error, "
        "created_at, "
        "updated_at) VALUES (" +
        std::to_string(shows) +
        ", 'k1', 'admin', 'none yet', 'x', 'x');"
        "UPDATE media_libraries SET responsible_bot_key = 'k9' WHERE id = " +
        std::to_string(photos));

    const auto listed = list_libraries(m_media);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    // Looked up by name because the libraries were touched almost at the same moment, so their
    // position in the list says nothing reliable.
    std::map<std::string, MediaLibrary> by_name;
    for (const auto& l : *listed)
        by_name[l.name] = l;
    EXPECT_EQ(by_name["Film"].item_count, 3);
    EXPECT_EQ(by_name["Serie"].item_count, 1);
    EXPECT_EQ(by_name["Musica"].item_count, 2);
    EXPECT_EQ(by_name["Foto"].item_count, 1);
    EXPECT_EQ(by_name["Serie"].bot_label, "Label"); // empty username on the library, none on the bot
    EXPECT_EQ(by_name["Serie"].bot_channel_status, "admin");
    EXPECT_EQ(by_name["Serie"].bot_channel_error, "none yet");
    EXPECT_EQ(by_name["Foto"].bot_label, "k9"); // a key without a bot row shows itself
    EXPECT_EQ(by_name["Film"].bot_label, "");
}

// Removal follows two routes to a row: by its library, and by an item of that library. Rows in
// other libraries reached by the second route are deleted as well if they belong to the music
// catalogue, while a foreign child item is only detached.
TEST_F(MediaLibraries, RemovalCountsEveryRowAndLeavesOtherLibrariesTheirItems)
{
    const auto lib = library("Serie", "series");
    const auto other = library("Altra", "series");
    const auto keep = library("Tenuta", "music");
    const std::string l = std::to_string(lib);
    const auto series = item(lib, "series", "s");
    const auto season = item(lib, "season", "se", ", parent_id", ", " + std::to_string(series));
    const auto episode = item(lib, "episode", "e", ", parent_id", ", " + std::to_string(season));
    // Belongs to the other library but hangs under a series about to be deleted. It must survive,
    // so it is not among the 3 media_items expected below.
    const auto foreign = item(other, "episode", "f", ", parent_id", ", " + std::to_string(series));
    const auto kept_item = item(keep, "track", "k");
    const std::string e = std::to_string(episode);
    // Each table gets rows whose fate differs. One pending task names only the library and the
    // other only the episode, so both routes are needed to reach 2. Album 2 belongs to the kept
    // library but is linked to the episode, and takes its track, version and artist link with it.
    // Album 3 is linked to a kept item and stays, as does artist 2, since artists go by library
    // alone.
    sql("INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (" + e +
        ", 'tmdb', 'x', 'x'), (" + std::to_string(series) +
        ", 'tmdb', 'x', 'x');"
        "INSERT INTO media_images (item_id, type, created_at) VALUES (" +
        e +
        ", 'poster', 'x');"
        "INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
        e +
        ", 'tmdb', '1', 'x');"
        "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES (" +
        e +
        ", 0, 'c', 'm', 'x', 'x');"
        "INSERT INTO media_watch_state (item_id, updated_at) VALUES (" +
        e +
        ", 'x');"
        "INSERT INTO media_pending_tasks (library_id, item_id, task_type, created_at, updated_at) VALUES (" +
        l + ", NULL, 'scan', 'x', 'x'), (NULL, " + e +
        ", 'scrape', 'x', 'x');"
        "INSERT INTO media_scan_jobs (library_id, status) VALUES (" +
        l + ", 'completed'), (" + l +
        ", 'failed');"
        "INSERT INTO media_collections (library_id, name, created_at, updated_at) VALUES (" +
        l +
        ", 'C', 'x', 'x');"
        // The music catalogue: one artist and album of the library, an album of another library whose
        // item is collected, a track on each, a version of each track, and the artist links.
        "INSERT INTO music_artists (id, library_id, name, normalized_name, created_at, updated_at) VALUES "
        "(1, " +
        l + ", 'Ar', 'ar', 'x', 'x'), (2, " + std::to_string(keep) +
        ", 'Keep', 'keep', 'x', 'x');"
        "INSERT INTO music_albums (id, library_id, artist_id, item_id, title, normalized_title, created_at, "
        "updated_at) VALUES (1, " +
        l + ", 1, NULL, 'Al', 'al', 'x', 'x'), (2, " + std::to_string(keep) + ", 2, " + e +
        ", 'Linked', 'linked', 'x', 'x'), (3, " + std::to_string(keep) + ", 2, " + std::to_string(kept_item) +
        ", 'Kept', 'kept', 'x', 'x');"
        "INSERT INTO music_tracks (id, library_id, album_id, title, normalized_title, created_at, "
        "updated_at) VALUES "
        "(1, " +
        l + ", 1, 'T1', 't1', 'x', 'x'), (2, " + std::to_string(keep) + ", 2, 'T2', 't2', 'x', 'x'), (3, " +
        std::to_string(keep) +
        ", 3, 'T3', 't3', 'x', 'x');"
        "INSERT INTO music_track_versions (library_id, track_id, created_at, updated_at) VALUES (" +
        l + ", 1, 'x', 'x'), (" + std::to_string(keep) + ", 2, 'x', 'x'), (" + std::to_string(keep) +
        ", 3, 'x', 'x');"
        "INSERT INTO music_album_artists (library_id, album_id, artist_id, artist_name, normalized_name, "
        "created_at, "
        "updated_at) VALUES (" +
        l + ", 1, 1, 'Ar', 'ar', 'x', 'x'), (" + std::to_string(keep) +
        ", 2, 2, 'Keep', 'keep', 'x', 'x');"
        "INSERT INTO music_track_artists (library_id, track_id, album_id, artist_id, artist_name, "
        "normalized_name, "
        "created_at, updated_at) VALUES (" +
        l + ", 1, 1, 1, 'Ar', 'ar', 'x', 'x');");

    const auto removed = remove_library(m_media, lib);
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    // The leading counts describe the catalogue found, and the deleted_ entries the rows removed
    // per table. deleted_rows is the sum of the deleted_ entries after it: 14 from pending tasks
    // to music albums, 6 from item parts to watch state, then 3 items, 1 artist and 1 library make
    // 25.
    const ordered_json expected = {
        {"library_id", lib},
        {"media_items", 3},
        {"music_artists", 1},
        {"music_albums", 2},
        {"music_tracks", 2},
        {"music_album_artists", 2},
        {"music_track_artists", 1},
        {"music_track_versions", 2},
        {"deleted_rows", 25},
        {"deleted_media_pending_tasks", 2},
        {"deleted_media_scan_jobs", 2},
        {"deleted_media_collections", 1},
        {"deleted_music_track_artists", 1},
        {"deleted_music_album_artists", 2},
        {"deleted_music_track_versions", 2},
        {"deleted_music_tracks", 2},
        {"deleted_music_albums", 2},
        {"deleted_media_item_parts", 1},
        {"deleted_media_metadata", 2},
        {"deleted_media_images", 1},
        {"deleted_media_external_ids", 1},
        {"deleted_media_item_people", 0},
        {"deleted_media_playback_progress", 0},
        {"deleted_media_watch_state", 1},
        {"deleted_media_favorites", 0},
        {"deleted_media_items", 3},
        {"deleted_music_artists", 1},
        {"deleted_media_libraries", 1},
    };
    // Comparing the dumped text of ordered JSON pins the order of the keys as well as the values,
    // so moving an entry in the report breaks this check, as does leaving out a table with a zero
    // count.
    EXPECT_EQ(removed->dump(), expected.dump());
    // The other library's episode stays, without its parent; the kept library keeps its own album.
    EXPECT_EQ(
        one("SELECT COALESCE(parent_id, 'null') FROM media_items WHERE id = " + std::to_string(foreign)),
        "null");
    // No WHERE clause, so the single title proves that albums 1 and 2 are both gone, not just that
    // album 3 remains.
    EXPECT_EQ(one("SELECT group_concat(title) FROM music_albums"), "Kept");
    EXPECT_EQ(one("SELECT group_concat(title) FROM music_tracks"), "T3");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE library_id = " + l), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_libraries"), "2");

    // Removing a library a second time is not an error: the call succeeds, and the report holds
    // not_found in place of the counts. Callers have to look for that key to tell the two cases
    // apart.
    const auto again = remove_library(m_media, lib);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->dump(), (ordered_json{{"library_id", lib}, {"not_found", 1}}).dump());
}

// Clearing empties the catalogue but leaves the library usable: its row, scan jobs and collections
// stay, while pending tasks go, since they would refer to a catalogue that no longer exists.
TEST_F(MediaLibraries, ClearingKeepsTheLibraryItsJobsAndCollections)
{
    const auto lib = library("Musica", "music");
    const auto other = library("Altra", "music");
    const std::string l = std::to_string(lib);
    const auto album_item = item(lib, "album", "a");
    const auto track_item = item(lib, "track", "t", ", parent_id", ", " + std::to_string(album_item));
    // A track of another library under this library's album item, to check that clearing detaches
    // foreign children just as removal does.
    const auto child_elsewhere = item(other, "track", "o", ", parent_id", ", " + std::to_string(album_item));
    sql("INSERT INTO media_metadata (item_id, provider, created_at, updated_at) VALUES (" +
        std::to_string(track_item) +
        ", 'music-local', 'x', 'x');"
        "INSERT INTO media_scan_jobs (library_id, status) VALUES (" +
        l +
        ", 'completed');"
        "INSERT INTO media_collections (library_id, name, created_at, updated_at) VALUES (" +
        l +
        ", 'C', 'x', 'x');"
        "INSERT INTO media_pending_tasks (library_id, task_type, created_at, updated_at) VALUES (" +
        l +
        ", 'scan', 'x', 'x');"
        "INSERT INTO music_artists (id, library_id, name, normalized_name, created_at, updated_at) VALUES "
        "(1, " +
        l +
        ", 'Ar', 'ar', 'x', 'x');"
        "INSERT INTO music_albums (id, library_id, artist_id, item_id, title, normalized_title, created_at, "
        "updated_at) "
        "VALUES (1, " +
        l + ", 1, " + std::to_string(album_item) +
        ", 'Al', 'al', 'x', 'x');"
        "INSERT INTO music_tracks (id, library_id, album_id, item_id, title, normalized_title, created_at, "
        "updated_at) "
        "VALUES (1, " +
        l + ", 1, " + std::to_string(track_item) +
        ", 'T', 't', 'x', 'x');"
        "INSERT INTO music_track_versions (library_id, track_id, created_at, updated_at) VALUES (" +
        l + ", 1, 'x', 'x');");

    const auto cleared = clear_library_catalog(m_media, lib);
    ASSERT_TRUE(cleared.ok()) << cleared.error().message;
    EXPECT_EQ((*cleared)["media_items"], 2);
    EXPECT_EQ((*cleared)["deleted_media_pending_tasks"], 1);
    // Clearing reports tasks found through an item under a key of their own, whereas removal adds
    // both kinds together. The only task here names the library and no item, so it is counted
    // once, in the entry above.
    EXPECT_EQ((*cleared)["deleted_media_pending_tasks_by_item"], 0);
    EXPECT_EQ((*cleared)["deleted_music_track_versions"], 1);
    EXPECT_EQ((*cleared)["deleted_music_tracks"], 1);
    EXPECT_EQ((*cleared)["deleted_music_albums"], 1);
    EXPECT_EQ((*cleared)["deleted_music_artists"], 1);
    EXPECT_EQ((*cleared)["deleted_media_metadata"], 1);
    EXPECT_EQ((*cleared)["deleted_media_items"], 2);
    // One pending task, one version, one track, one album, one artist, one metadata row and two
    // items make 8. The surviving job and collection are not part of it.
    EXPECT_EQ((*cleared)["deleted_rows"], 8);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_libraries WHERE id = " + l), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_scan_jobs WHERE library_id = " + l), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_collections WHERE library_id = " + l), "1");
    EXPECT_EQ(one("SELECT COALESCE(parent_id, 'null') FROM media_items WHERE id = " +
                  std::to_string(child_elsewhere)),
              "null");
}

// clear_music_catalog is narrower than clear_library_catalog: the album item goes along with its
// cover, but the track item stays as a media item without a parent. The music rows that described
// it are deleted.
TEST_F(MediaLibraries, MusicClearingKeepsTrackItemsDetached)
{
    const auto lib = library("Musica", "music");
    const std::string l = std::to_string(lib);
    const auto album_item = item(lib, "album", "a");
    const auto track_item = item(lib, "track", "t", ", parent_id", ", " + std::to_string(album_item));
    sql("INSERT INTO media_images (item_id, type, created_at) VALUES (" + std::to_string(album_item) +
        ", 'cover', 'x');"
        "INSERT INTO music_albums (id, library_id, item_id, title, normalized_title, created_at, updated_at) "
        "VALUES (1, " +
        l + ", " + std::to_string(album_item) +
        ", 'Al', 'al', 'x', 'x');"
        "INSERT INTO music_tracks (id, library_id, album_id, item_id, title, normalized_title, created_at, "
        "updated_at) "
        "VALUES (1, " +
        l + ", 1, " + std::to_string(track_item) +
        ", 'T', 't', 'x', 'x');"
        "INSERT INTO music_track_versions (library_id, track_id, created_at, updated_at) VALUES (" +
        l + ", 1, 'x', 'x');");

    ASSERT_TRUE(clear_music_catalog(m_media, lib).ok());
    EXPECT_EQ(one("SELECT type || ':' || COALESCE(parent_id, 'null') FROM media_items"), "track:null");
    // Counts cannot be negative, so a sum of 0 proves that all four tables are empty.
    EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM music_albums) + (SELECT COUNT(*) FROM music_tracks) + "
                  "(SELECT COUNT(*) FROM music_track_versions) + (SELECT COUNT(*) FROM media_images)"),
              "0");
}

// Switching a library between remote and local images is tried on four rows that each differ in
// one respect: a proper tmdb image, one with an empty URL, one from another provider name, and one
// in another library.
TEST_F(MediaLibraries, ImageSourceModeTouchesOnlyTheLibrarysTmdbRows)
{
    const auto lib = library("Film", "movie");
    const auto other = library("Altro", "movie");
    const auto a = std::to_string(item(lib, "movie", "1"));
    const auto b = std::to_string(item(other, "movie", "2"));
    sql("INSERT INTO media_images (id, item_id, type, provider, url_original, local_path, source_type, "
        "upload_status, "
        "created_at) VALUES "
        "(1, " +
        a +
        ", 'poster', 'tmdb', 'http://x/p.jpg', '/l/p.jpg', 'local', 'pending', 'x'),"
        "(2, " +
        a +
        ", 'backdrop', 'tmdb', '', '/l/b.jpg', 'local', 'pending', 'x'),"
        "(3, " +
        a +
        ", 'poster', 'tmdb-season', 'http://x/s.jpg', '', 'local', 'pending', 'x'),"
        "(4, " +
        b + ", 'poster', 'tmdb', 'http://x/o.jpg', '', 'local', 'pending', 'x')");

    // Only row 1 qualifies: row 2 has no URL to point to, row 3 has the provider tmdb-season,
    // which is not matched as tmdb, and row 4 is outside the library. The change also marks the
    // image as uploaded.
    EXPECT_EQ(*set_library_image_source_mode(m_media, lib, true), 1);
    EXPECT_EQ(
        one("SELECT group_concat(id || '=' || source_type || '/' || upload_status, ' ') FROM media_images"),
        "1=remote_url/uploaded 2=local/pending 3=local/pending 4=local/pending");
    // The number returned is of rows matched, not of rows that end up different: row 1 goes back
    // to local, and the second one counted was local already. The upload status is not turned
    // back, so row 1 stays uploaded after the round trip.
    EXPECT_EQ(*set_library_image_source_mode(m_media, lib, false), 2);
    EXPECT_EQ(
        one("SELECT group_concat(id || '=' || source_type || '/' || upload_status, ' ') FROM media_images"),
        "1=local/uploaded 2=local/pending 3=local/pending 4=local/pending");
}

// Covers the life of a scan job, from creation through completion to a later update, and then the
// scraper profiles, which exist without the test adding any because init_media_db puts them there.
TEST_F(MediaLibraries, ScanJobsAndProfiles)
{
    const auto lib = library("Film", "movie");
    const auto job = create_scan_job(m_media, lib);
    ASSERT_TRUE(job.ok()) << job.error().message;
    const std::string j = std::to_string(*job);
    // In SQL, joining text with NULL gives NULL, so finished_at needs the COALESCE or the whole
    // string would be lost for a job still running.
    EXPECT_EQ(
        one("SELECT status || '|' || progress || '|' || message || '|' || COALESCE(finished_at, 'none') FROM "
            "media_scan_jobs WHERE id = " +
            j),
        "running|0|Avvio scansione|none");
    ASSERT_TRUE(update_scan_job(m_media, *job, "completed", 100, "Fatto", json{{"città", "Roma"}}).ok());
    const auto finished = one("SELECT finished_at FROM media_scan_jobs WHERE id = " + j);
    EXPECT_NE(finished, "<null>");
    // The stored text has a space after the colon and keeps the accented letter unescaped, unlike
    // the compact form that a plain dump() of nlohmann::json gives. Anything comparing this column
    // as text depends on that layout.
    EXPECT_EQ(one("SELECT extra_json FROM media_scan_jobs WHERE id = " + j), "{\"città\": \"Roma\"}");
    // Plants a recognisable value, so that the next check can tell an untouched finished_at from
    // one written again with a new time.
    sql("UPDATE media_scan_jobs SET finished_at = 'then' WHERE id = " + j);
    // A null JSON value means "leave the extra data alone", not "clear it", and a running status
    // leaves the finish time as it was. Progress is simply overwritten, so it may fall from 100 to
    // 50.
    ASSERT_TRUE(update_scan_job(m_media, *job, "running", 50, "Di nuovo", json()).ok());
    EXPECT_EQ(
        one("SELECT progress || '|' || finished_at || '|' || extra_json FROM media_scan_jobs WHERE id = " +
            j),
        "50|then|{\"città\": \"Roma\"}");

    const auto profiles = list_scraper_profiles(m_media);
    ASSERT_TRUE(profiles.ok());
    ASSERT_EQ(profiles->size(), 6u);
    EXPECT_EQ(profiles->front().name, "Film - NFO + TMDb");
    EXPECT_EQ(profiles->back().name, "Serie TV - NFO + TMDb");
    const auto first = get_scraper_profile(m_media, profiles->front().id);
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ((*first)->name, "Film - NFO + TMDb");
    // An id without a profile gives a successful result holding an empty optional, the same
    // convention as get_library. Zero gets no special treatment as an error.
    EXPECT_FALSE(*get_scraper_profile(m_media, 0));
    EXPECT_FALSE(*get_scraper_profile(m_media, 999));
}

} // namespace
} // namespace qv::storage::media
