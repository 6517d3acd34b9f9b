// The music catalogue: albums written whole with their logical tracks, versions and artist links, the
// matching keys and name splitting, the response cache, the complete-album test and the filtered lists.

#include <chrono>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/media/libraries.h"
#include "storage/media/music.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

using nlohmann::json;
using test::scalar;
using test::strings;

// Gives the tests a media database of their own in a temporary data root, with one music library
// in it. Albums go in through the store's own upsert, while the checks read the tables by SQL, so
// a test sees what was stored and not only what the store returns.
class MusicCatalog : public ::testing::Test
{
protected:
    // The id is read after the ASSERT on it, since a failed result holds no value. A fatal failure
    // here also keeps GoogleTest from running the test body, so no test works with library 0.
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        LibraryFields fields;
        fields.name = "Musica";
        fields.type = "music";
        fields.root_folder_id = "r";
        auto id = add_library(m_media, fields);
        ASSERT_TRUE(id.ok()) << id.error().message;
        m_library = *id;
    }

    // A helper that returns a value can't use ASSERT, which returns void, so a failed write is
    // recorded with EXPECT and gives 0 instead of an album id.
    std::int64_t upsert(const json& album, const std::vector<json>& tracks = {})
    {
        auto id = upsert_music_album_catalog(m_media, m_library, album, tracks);
        EXPECT_TRUE(id.ok()) << id.error().message;
        return id.ok() ? *id : 0;
    }

    std::string one(const std::string& query) { return scalar(m_media.file(), query); }
    std::vector<std::string> all(const std::string& query) { return strings(m_media.file(), query); }

    // The order goes through unchecked, so a test can pass odd casing or an unknown word. On
    // failure the empty list lets the caller's comparison fail normally instead of reading a
    // result that holds no value.
    Rows albums(const std::string& order, const std::string& query = "")
    {
        MusicAlbumQuery q;
        q.order = order;
        q.query = query;
        auto rows = list_music_albums(m_media, q);
        EXPECT_TRUE(rows.ok()) << rows.error().message;
        return rows.ok() ? *rows : Rows{};
    }

    // Keeps the row order, which is what the order tests compare. A row without a title, or with a
    // null one, throws here.
    static std::vector<std::string> titles(const Rows& rows)
    {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row.at("title").get<std::string>());
        return out;
    }

    // Must stay declared before m_media: members are initialised in declaration order, and the
    // database path is built from this root. Destruction runs the other way, so the database
    // object goes first.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
};

TEST_F(MusicCatalog, AnEmptyAlbumRecordGetsThePlaceholders)
{
    const auto id = upsert(json::object());
    // In SQL a null operand makes the whole concatenation null, so this one comparison also proves
    // that none of the three columns is null.
    EXPECT_EQ(one("SELECT title || '|' || artist_name || '|' || track_count FROM music_albums WHERE id = " +
                  std::to_string(id)),
              "Album senza titolo|Artista sconosciuto|0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_tracks"), "0");
    // The placeholder is a real artist row, not just a label on the album.
    EXPECT_EQ(all("SELECT name FROM music_artists"), std::vector<std::string>{"Artista sconosciuto"});
}

TEST_F(MusicCatalog, ArtistLabelsSplitOnlyAtCommas)
{
    struct Case
    {
        json value;
        std::vector<std::string> names;
    };
    // In the fourth case the run of spaces inside the name shrinks to one, the second spelling is
    // dropped as a duplicate regardless of case, and the trailing comma adds no empty name. In the
    // array case an object's name is taken whole, so "X, Y" stays one artist, and the object with
    // just an id gives none.
    const Case cases[] = {
        {"A, B, C", {"A", "B", "C"}},
        {"A,B ,  C", {"A", "B", "C"}},
        {"Simon & Garfunkel", {"Simon & Garfunkel"}},
        {"  Ry   Cooder , ry cooder, ", {"Ry Cooder"}},
        {json::array({json{{"name", "X, Y"}}, "Z", json{{"id", "7"}}}), {"X, Y", "Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(split_music_artist_names(c.value), c.names);
    }

    // The same split happens on writing: positions count from 0, the first name becomes the
    // primary artist and the later ones collaborators.
    upsert(json{{"title", "Tre"}, {"artist_name", "A, B, C"}});
    EXPECT_EQ(all("SELECT artist_name || ':' || position || ':' || role FROM music_album_artists ORDER BY position"),
              (std::vector<std::string>{"A:0:primary", "B:1:collaborator", "C:2:collaborator"}));
    // The album row itself points at the first name, not at an artist called "A, B, C".
    EXPECT_EQ(one("SELECT ar.name FROM music_albums a JOIN music_artists ar ON ar.id = a.artist_id"), "A");
    upsert(json{{"title", "Due"}, {"artist_name", "Simon & Garfunkel"}});
    // Three artists from the first album and one from the second; a split at the ampersand would
    // give five.
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_artists"), "4");
}

TEST_F(MusicCatalog, VersionsOfOneRecordingAreOneTrackWithTheBestAsDefault)
{
    // Both records carry the same Tidal track id, which makes them one recording. The weaker file
    // comes first on purpose, so input order can't explain the default.
    upsert(json{{"title", "Live"}, {"artist_name", "Band"}},
           {json{{"title", "Song"}, {"tidal_track_id", "55"}, {"format", "FLAC"}, {"sample_rate", 44100},
                 {"path", "/low.flac"}},
            json{{"title", "Song"},
                 {"tidal_track_id", "55"},
                 {"format", "FLAC"},
                 {"sample_rate", 96000},
                 {"audio_quality", "Master / HiRes"},
                 {"path", "/high.flac"}}});
    EXPECT_EQ(one("SELECT version_count || ':' || catalog_key FROM music_tracks"), "2:tidal:55");
    // Sorted by id, the better file is first although it was passed second: the versions are
    // ranked before they are inserted.
    EXPECT_EQ(all("SELECT path || ':' || is_default FROM music_track_versions ORDER BY id"),
              (std::vector<std::string>{"/high.flac:1", "/low.flac:0"}));
    // The logical track takes its path from the default version.
    EXPECT_EQ(one("SELECT path FROM music_tracks"), "/high.flac");
}

TEST_F(MusicCatalog, TrackIdentitiesAndDurations)
{
    // The three records reach three kinds of key: an ISRC, upper-cased; disc and track number with
    // the title; and, with neither, artist, title and a number. Intro's PT3M5S is read as 3 * 60 +
    // 5 = 185 seconds, while "three minutes" can't be read and is stored as null.
    upsert(json{{"title", "Dischi"}, {"artist_name", "Band"}},
           {json{{"title", "Intro"}, {"disc_number", 2}, {"track_number", 1}, {"duration", "PT3M5S"}},
            json{{"title", "Outro"}, {"duration", 185}},
            json{{"title", "Isrc"}, {"isrc", "itabc1234567"}, {"duration", "three minutes"}}});
    // COALESCE is needed because a null duration would blank the whole concatenated row. The ids
    // run Isrc, Outro, Intro, so the tracks are not stored in the order they were passed. The
    // fuzzy key holds "band", the album's artist, as the track names none.
    EXPECT_EQ(all("SELECT catalog_key || '|' || COALESCE(duration, 'null') FROM music_tracks ORDER BY id"),
              (std::vector<std::string>{"isrc:ITABC1234567|null", "fuzzy:band:outro:61|185.0",
                                        "order:2:1:intro|185.0"}));
}

// Album and artist rows are found again and keep their ids, while the tracks are written anew.
// Code that holds a track id must therefore look it up again after an upsert.
TEST_F(MusicCatalog, AnUpsertAgainKeepsAlbumAndArtistsAndStoredValues)
{
    const json album{{"title", "Ritorno"}, {"artist_name", "Uno, Due"}, {"year", 1999},
                     {"cover_url", "https://img/1.jpg"}, {"genres", json::array({"Jazz"})}};
    const std::vector<json> tracks{json{{"title", "A"}, {"track_number", 1}}};
    const auto first = upsert(album, tracks);
    const auto artists = all("SELECT id FROM music_artists ORDER BY id");
    const auto track_ids = all("SELECT id FROM music_tracks");
    // Empty values in the second record mean "not known": they must not wipe the cover and genres
    // stored by the first.
    json again = album;
    again["cover_url"] = "";
    again["genres"] = json::array();
    EXPECT_EQ(upsert(again, tracks), first);
    EXPECT_EQ(all("SELECT id FROM music_artists ORDER BY id"), artists);
    EXPECT_NE(all("SELECT id FROM music_tracks"), track_ids);
    EXPECT_EQ(one("SELECT cover_url || ' ' || genres_json FROM music_albums"), "https://img/1.jpg [\"Jazz\"]");
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_albums"), "1");
}

TEST_F(MusicCatalog, CacheEntriesLiveAtLeastAMinute)
{
    // Taken before the writes, so the measured lifetimes can come out a little long when the clock
    // ticks in between; the tolerance of 2 seconds covers that.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Ten seconds is below the minimum and is raised to 60. The 0 in the next call asks for the
    // default lifetime, 86400 seconds or one day.
    ASSERT_TRUE(music_cache_set(m_media, "tidal", "short", json{{"a", 1}}, 10).ok());
    ASSERT_TRUE(music_cache_set(m_media, "tidal", "default", json{{"b", 2}}, 0).ok());
    const auto lifetime = [&](const std::string& key) {
        return std::stoll(one("SELECT expires_at FROM music_scrape_cache WHERE cache_key = '" + key + "'")) - now;
    };
    EXPECT_NEAR(lifetime("short"), 60, 2);
    EXPECT_NEAR(lifetime("default"), 86400, 2);
    EXPECT_EQ(music_cache_get(m_media, "tidal", "short"), json({{"a", 1}}));

    // Sets up the edge cases by hand: 0 stands for no expiry, 5 is a moment long past, and the
    // broken entry gets 0 so that its unreadable JSON is the one reason left for it to be refused.
    test::exec(m_media.file(),
               "UPDATE music_scrape_cache SET expires_at = 0 WHERE cache_key = 'short';"
               "UPDATE music_scrape_cache SET expires_at = 5 WHERE cache_key = 'default';"
               "INSERT INTO music_scrape_cache (provider, cache_key, response_json, expires_at, created_at, "
               "updated_at) VALUES ('tidal', 'broken', '{not json', 0, 'x', 'x')");
    EXPECT_EQ(music_cache_get(m_media, "tidal", "short"), json({{"a", 1}}));
    // Expired, unreadable and missing entries all come back as an empty object, so a caller can't
    // tell them apart and simply treats them as a miss.
    EXPECT_EQ(music_cache_get(m_media, "tidal", "default"), json::object());
    EXPECT_EQ(music_cache_get(m_media, "tidal", "broken"), json::object());
    EXPECT_EQ(music_cache_get(m_media, "tidal", "missing"), json::object());
}

TEST_F(MusicCatalog, ACompleteAlbumNeedsArtwork)
{
    // Two artists, an id, a year and a cover, so that the queries below can vary one of these at a
    // time.
    upsert(json{{"title", "Con copertina"}, {"artist_name", "Ana, Bea"}, {"tidal_album_id", "T1"},
                {"complete", true}, {"cover_url", "https://c"}, {"year", 2010}});
    // Marked complete with the number 1 and lacking a cover; it is the subject of the last case.
    upsert(json{{"title", "Senza"}, {"artist_name", "Ana"}, {"complete", 1}});

    struct Case
    {
        CompleteAlbumQuery query;
        bool complete;
    };
    // A known Tidal id settles the match even when artist and title fit nothing. An unknown id
    // gives false although the names fit, so there is no fall back to them. Without an id, a
    // second artist such as Bea counts, title case is ignored, and a year of 2011 against the
    // stored 2010 rules the album out.
    const Case cases[] = {
        {{"T1", "Nessuno", "Altro titolo", 0}, true},
        {{"T2", "Ana", "Con copertina", 0}, false},
        {{"", "Bea", "con copertina", 2010}, true},
        {{"", "Ana", "Con copertina", 2011}, false},
        {{"", "Carla", "Con copertina", 0}, false},
        {{"", "Ana", "Senza", 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.tidal_album_id + "/" + c.query.artist_name + "/" + c.query.title);
        const auto found = music_album_is_complete(m_media, m_library, c.query);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(*found, c.complete);
    }
}

TEST_F(MusicCatalog, AlbumOrdersAndLiteralSubstrings)
{
    upsert(json{{"title", "100% Pure"}, {"artist_name", "Zeta"}, {"year", 1990}});
    upsert(json{{"title", "1000 Pure"}, {"artist_name", "Alfa"}, {"year", 2005}});
    upsert(json{{"title", "Mid_Way"}, {"artist_name", "Beta"}, {"year", 1995}});
    // Has no year, to show where undated albums land.
    upsert(json{{"title", "MidXWay"}, {"artist_name", "Beta"}});

    // The order word is matched regardless of case. Years run from newest to oldest, 2005, 1995,
    // 1990, with the undated album last.
    EXPECT_EQ(titles(albums("YEAR")), (std::vector<std::string>{"1000 Pure", "Mid_Way", "100% Pure", "MidXWay"}));
    // An unknown order falls back to sorting by artist: Alfa, the two Beta albums, then Zeta.
    EXPECT_EQ(titles(albums("whatever")),
              (std::vector<std::string>{"1000 Pure", "Mid_Way", "MidXWay", "100% Pure"}));
    // In ASCII the capital X comes before the underscore, so a bare byte comparison of the titles
    // would put MidXWay ahead of Mid_Way.
    EXPECT_EQ(titles(albums("title")), (std::vector<std::string>{"100% Pure", "1000 Pure", "Mid_Way", "MidXWay"}));
    EXPECT_EQ(albums("artist").front().at("artist_display_name"), "Alfa");

    // The keys drop '%' and '_' (they are no letters); the genre is matched as given.
    EXPECT_EQ(titles(albums("artist", "mid way")), std::vector<std::string>{"Mid_Way"});
    // The four genres form two pairs. In each pair the second would also match if the wildcard
    // character of the first reached a LIKE pattern unescaped.
    upsert(json{{"title", "G1"}, {"artist_name", "Gen"}, {"genres", json::array({"50% Jazz"})}});
    upsert(json{{"title", "G2"}, {"artist_name", "Gen"}, {"genres", json::array({"500 Jazz"})}});
    upsert(json{{"title", "G3"}, {"artist_name", "Gen"}, {"genres", json::array({"Acid_Rock"})}});
    upsert(json{{"title", "G4"}, {"artist_name", "Gen"}, {"genres", json::array({"AcidXRock"})}});
    const auto by_genre = [&](const std::string& genre) {
        MusicAlbumQuery q;
        q.genre = genre;
        auto rows = list_music_albums(m_media, q);
        EXPECT_TRUE(rows.ok());
        return titles(*rows);
    };
    // As a pattern, "50%" would also find "500 Jazz" in G2.
    EXPECT_EQ(by_genre("50%"), std::vector<std::string>{"G1"});
    EXPECT_EQ(by_genre("acid_rock"), std::vector<std::string>{"G3"});
    // Taken literally this text occurs in no genre; as a pattern it would find both G3 and G4.
    EXPECT_EQ(by_genre("acid%rock"), std::vector<std::string>{});
}

TEST_F(MusicCatalog, TracksListTheirAlbumAndItsCover)
{
    // Track 2 is passed before track 1, so the listing has to sort by number. The album has a
    // local cover path and no URL.
    const auto id = upsert(json{{"title", "Cover"}, {"artist_name", "Ana"}, {"cover_local_path", "/m/c.jpg"}},
                           {json{{"title", "B"}, {"track_number", 2}}, json{{"title", "A"}, {"track_number", 1}}});
    MusicTrackQuery q;
    q.album_id = id;
    auto rows = list_music_tracks(m_media, q);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front().at("title"), "A");
    EXPECT_EQ(rows->front().at("album_cover"), "/m/c.jpg");
    EXPECT_EQ(rows->front().at("album_artist"), "Ana");
    // With local paths left out this album has no cover to offer, and the field is an empty string
    // rather than null.
    q.local_paths = false;
    EXPECT_EQ(list_music_tracks(m_media, q)->front().at("album_cover"), "");

    // Library 0 means no restriction to one library.
    const auto found = search_music(m_media, 0, "cover");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->albums.size(), 1u);
    // Neither track title contains the word; both are found through their album's title.
    EXPECT_EQ(found->tracks.size(), 2u);
    EXPECT_TRUE(found->artists.empty());
    MusicArtistQuery artists;
    artists.query = "ANA";
    EXPECT_EQ(list_music_artists(m_media, artists)->front().at("track_count"), 2);
    // An unknown id is a successful call with an empty optional, not an error.
    EXPECT_FALSE(get_music_album(m_media, id + 100)->has_value());
}

TEST_F(MusicCatalog, TheBackfillLinksStoredNames)
{
    upsert(json{{"title", "Vecchio"}, {"artist_name", "Ana, Bea"}}, {json{{"title", "T"}, {"artist_name", "Cleo"}}});
    // Removes the link rows but leaves the name columns on album and track, which is the state the
    // backfill has to repair.
    test::exec(m_media.file(), "DELETE FROM music_album_artists; DELETE FROM music_track_artists;");
    // The backfill works on an open connection given by its caller, so the test opens a writable
    // one on the same file.
    SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
    backfill_music_artist_links(db);
    // The stored label "Ana, Bea" is split again just as on an upsert, with the same roles.
    EXPECT_EQ(all("SELECT artist_name || ':' || role FROM music_album_artists ORDER BY position"),
              (std::vector<std::string>{"Ana:primary", "Bea:collaborator"}));
    // The track's list names Cleo; a second run finds links and adds nothing.
    EXPECT_EQ(all("SELECT artist_name FROM music_track_artists"), std::vector<std::string>{"Cleo"});
    backfill_music_artist_links(db);
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_album_artists"), "2");
}

} // namespace
} // namespace qv::storage::media
