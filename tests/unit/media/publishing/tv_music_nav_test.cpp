/*
 * Checks the music navigation tables (artists, genres, years and their links) that
 * build_android_music_navigation_tables derives from the catalogue. A test writes rows into the
 * fixture's live media database; build() then copies that database, runs the builder on the copy
 * and returns its path, so rows have to be inserted before build() is called. Results are read
 * back as strings with the columns joined by '|'. Two tests call nav_key and json_list directly,
 * and the last one also goes through prepare_tv_snapshot.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/publishing/tv_music_nav.h"
#include "media/publishing/tv_snapshot.h"
#include "publish_fixture.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TvMusicNav : public test::PublishFixture
{
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because library() writes into the media database.
        PublishFixture::SetUp();
        m_music = library("Musica", "music");
    }

    // The sort name is the name plus ", The", so "Band" is stored with "Band, The" and a test can
    // tell the two columns apart. The name is pasted into the SQL text, so it must not contain a
    // single quote.
    std::int64_t artist(std::int64_t library_id, const std::string& name) const
    {
        exec("INSERT INTO music_artists (library_id, name, sort_name, normalized_name, created_at, "
             "updated_at) VALUES (" +
             std::to_string(library_id) + ", '" + name + "', '" + name + ", The', '" + nav_key(name) +
             "', 'x', 'x')");
        // Ids grow with each insert and no artist is deleted here, so the highest id is the row
        // just added.
        return std::stoll(scalar(media().file(), "SELECT MAX(id) FROM music_artists"));
    }

    /// An album with `tracks` tracks, each given genre and year (empty genre / 0 year: none).
    std::int64_t album(std::int64_t library_id,
                       std::int64_t artist_id,
                       const std::string& artist_name,
                       int year,
                       const std::string& genres_json,
                       const std::vector<std::pair<std::string, int>>& tracks,
                       std::int64_t item_id = 0) const
    {
        SQLite::Database db(media().file().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(
            db,
            "INSERT INTO music_albums (library_id, artist_id, item_id, title, normalized_title,"
            " artist_name, year, track_count, genres_json, created_at, updated_at)"
            " VALUES (?, ?, ?, 'T', 't', ?, ?, ?, ?, 'x', 'x')");
        insert.bind(1, static_cast<std::int64_t>(library_id));
        // 0 means no artist: the parameter stays unbound, which SQLite stores as NULL. item_id and
        // genres_json below follow the same rule, so an empty genre text becomes NULL and not ''.
        if (artist_id)
            insert.bind(2, static_cast<std::int64_t>(artist_id));
        if (item_id)
            insert.bind(3, static_cast<std::int64_t>(item_id));
        insert.bind(4, artist_name);
        // Bound even when it is 0, so "no year" reaches the builder as the number 0, not as NULL.
        insert.bind(5, year);
        insert.bind(6, static_cast<int>(tracks.size()));
        if (!genres_json.empty())
            insert.bind(7, genres_json);
        insert.exec();
        // Read before the track inserts, which run on the same connection and would replace the
        // last row id.
        const auto id = db.getLastInsertRowid();
        for (const auto& [genre, track_year] : tracks) {
            // A new statement for each track keeps a genre bound for one track from carrying over
            // to a following track that has none.
            SQLite::Statement track(
                db,
                "INSERT INTO music_tracks (library_id, album_id, title, normalized_title, genre,"
                " year, created_at, updated_at) VALUES (?, ?, 't', 't', ?, ?, 'x', 'x')");
            track.bind(1, static_cast<std::int64_t>(library_id));
            track.bind(2, id);
            if (!genre.empty())
                track.bind(3, genre);
            track.bind(4, track_year);
            track.exec();
        }
        return id;
    }

    // Makes n identical tracks: tracks(4, "Rock") is four times {"Rock", 0}. Tests that need a mix
    // append a second list to the first.
    static std::vector<std::pair<std::string, int>> tracks(int n, const std::string& genre = "", int year = 0)
    {
        return std::vector<std::pair<std::string, int>>(static_cast<std::size_t>(n), {genre, year});
    }

    fs::path build(SnapshotStats* stats = nullptr) const
    {
        const auto file = copy();
        auto db = storage::sqlite::open(file).value();
        const auto built = build_android_music_navigation_tables(*db);
        if (stats)
            *stats = built;
        return file;
    }

    // One string per genre, such as "pop|Pop|1|10" for key, label, albums and tracks. Sorting by
    // key gives the expected lists a fixed order.
    static std::vector<std::string> genres(const fs::path& file)
    {
        return strings(
            file,
            "SELECT genre_key, genre, album_count, track_count FROM qv_app_music_genres ORDER BY genre_key");
    }

    std::int64_t m_music = 0;
};

// The tracks have no genre of their own, so both album genres apply to all ten. The tracks are not
// shared out: Pop and Rock both report 10.
TEST_F(TvMusicNav, AlbumGenresCountEveryTrackInEachGenre)
{
    const auto band = artist(m_music, "Band");
    album(m_music, band, "Band", 0, "[\"Rock\",\"Pop\"]", tracks(10));
    SnapshotStats stats;
    const auto file = build(&stats);
    EXPECT_EQ(genres(file), (std::vector<std::string>{"pop|Pop|1|10", "rock|Rock|1|10"}));
    EXPECT_EQ(stats.at("music_nav_genre_rows"), 2);
    // One album in two genres makes two genre-album rows.
    EXPECT_EQ(stats.at("music_nav_genre_album_rows"), 2);
    EXPECT_EQ(stats.at("music_nav_artist_rows"), 1);
    // The album and its tracks all have year 0, which must not become a year entry.
    EXPECT_EQ(stats.at("music_nav_year_rows"), 0);
    EXPECT_EQ(scalar(file,
                     "SELECT artist_key || '|' || name || '|' || sort_label || '|' || library_name || '|' ||"
                     " library_type FROM qv_app_music_artists"),
              "band|Band|Band, The|Musica|music");
}

// genres_json is NULL here, so the genres come from the tracks: four Rock and three Indie. The
// single album counts once under both.
TEST_F(TvMusicNav, TrackGenresFillAnAlbumWithoutItsOwn)
{
    auto mixed = tracks(4, "Rock");
    for (const auto& t : tracks(3, "Indie"))
        mixed.push_back(t);
    album(m_music, 0, "One", 0, "", mixed);
    EXPECT_EQ(genres(build()), (std::vector<std::string>{"indie|Indie|1|3", "rock|Rock|1|4"}));
}

// "Rock/Indie" is two genres, and the seven tracks count in full under both.
TEST_F(TvMusicNav, ASplitTrackGenreCountsInEachPart)
{
    album(m_music, 0, "One", 0, "", tracks(7, "Rock/Indie"));
    EXPECT_EQ(genres(build()), (std::vector<std::string>{"indie|Indie|1|7", "rock|Rock|1|7"}));
}

// Music without a genre stays reachable under a fallback label, whose key is the label in lower
// case.
TEST_F(TvMusicNav, NoGenreAtAll)
{
    album(m_music, 0, "One", 0, "", tracks(2));
    EXPECT_EQ(genres(build()), (std::vector<std::string>{"senza genere|Senza genere|1|2"}));
}

// Three tracks are from 2019 and two from 2020. The album's own year, 2019, covers all five
// tracks, while 2020 gets just its two, so the track counts add up to more than five.
TEST_F(TvMusicNav, YearsFromTheAlbumAndItsTracks)
{
    auto dated = tracks(3, "", 2019);
    for (const auto& t : tracks(2, "", 2020))
        dated.push_back(t);
    album(m_music, 0, "One", 2019, "", dated);
    const auto file = build();
    EXPECT_EQ(strings(file, "SELECT year, album_count, track_count FROM qv_app_music_years ORDER BY year"),
              (std::vector<std::string>{"2019|1|5", "2020|1|2"}));
    // The album has no artist row, only the artist name "One", and still gets one artist-year row
    // for 2019 and one for 2020.
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM qv_app_music_artist_years"), "2");
}

TEST_F(TvMusicNav, NavigationKeys)
{
    EXPECT_EQ(nav_key("Hip-Hop"), "hip-hop");
    EXPECT_EQ(nav_key("Rock_Pop"), "rock pop");
    // The dot and the tab together become one space, and the space at both ends goes. The hyphen
    // above is kept, while the underscore turns into a space.
    EXPECT_EQ(nav_key("  Mr.\tBig  \n"), "mr big");
    EXPECT_EQ(nav_key("R*'\\]^B"), "r b");
    EXPECT_EQ(nav_key("STRASSE Straße"), "strasse strasse");
    EXPECT_EQ(nav_key(""), "");
}

// Labels are trimmed, empty and null entries dropped, and repeats removed with the first position
// kept. Plain text is split at ';', '/' and ','.
TEST_F(TvMusicNav, LabelLists)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(json_list(json()), List{});
    EXPECT_EQ(json_list(json("")), List{});
    EXPECT_EQ(json_list(json("[\" Rock \", \"Pop\", \"Rock\", null, \"\"]")), (List{"Rock", "Pop"}));
    EXPECT_EQ(json_list(json("Rock; Pop/Jazz,Rock")), (List{"Rock", "Pop", "Jazz"}));
    // This is a JSON string whose text is itself valid JSON, a number. It is not a list, so it
    // gives no label; the object below is treated alike.
    EXPECT_EQ(json_list(json("1980")), List{});
    EXPECT_EQ(json_list(json("{\"a\":1}")), List{});
    EXPECT_EQ(json_list(json::array({"a", 1})), (List{"a", "1"}));
}

// Artists are grouped per library: the first "Band" has 2 albums with 3 + 4 = 7 tracks, and the
// same key in the second library keeps its own row.
TEST_F(TvMusicNav, ArtistsAcrossAlbumsAndLibraries)
{
    const auto second = library("Musica 2", "music");
    const auto band = artist(m_music, "Band");
    album(m_music, band, "Band", 0, "", tracks(3));
    album(m_music, band, "Band", 0, "", tracks(4));
    const auto band2 = artist(second, "Band");
    album(second, band2, "Band", 0, "", tracks(1));
    const auto file = build();
    EXPECT_EQ(strings(file,
                      "SELECT library_id, artist_key, album_count, track_count FROM qv_app_music_artists"
                      " ORDER BY library_id"),
              (std::vector<std::string>{std::to_string(m_music) + "|band|2|7",
                                        std::to_string(second) + "|band|1|1"}));
}

// The posters hang on the media item that the album points to through item_id. The first one
// inserted has the lower id, and its address must reach both the genre row and the genre-album
// row.
TEST_F(TvMusicNav, TheAlbumImageIsItsLowestPoster)
{
    const auto album_item = item(m_music, "album", "T");
    exec("INSERT INTO media_images (item_id, type, url_original, created_at) VALUES (" +
         std::to_string(album_item) + ", 'poster', 'https://img/first.jpg', 'x'), (" +
         std::to_string(album_item) + ", 'poster', 'https://img/second.jpg', 'x')");
    album(m_music, 0, "One", 0, "[\"Rock\"]", tracks(1), album_item);
    const auto file = build();
    EXPECT_EQ(scalar(file, "SELECT image_url || '|' || album_count FROM qv_app_music_genres"),
              "https://img/first.jpg|1");
    EXPECT_EQ(scalar(file, "SELECT image_url FROM qv_app_music_genre_albums"), "https://img/first.jpg");
}

// Album and tracks both carry 1980. It must come out as one text label with two tracks, not be
// lost for looking like a number.
TEST_F(TvMusicNav, NumbersAsGenres)
{
    album(m_music, 0, "One", 0, "1980", tracks(2, "1980"));
    EXPECT_EQ(genres(build()), (std::vector<std::string>{"1980|1980|1|2"}));
}

TEST_F(TvMusicNav, DisabledLibrariesAndNoMusicCopies)
{
    // The third argument, 0, creates the library disabled, so its album must add nothing to the
    // counters.
    const auto hidden = library("Nascosta", "music", 0);
    album(hidden, 0, "Gone", 2000, "[\"Rock\"]", tracks(3));
    SnapshotStats stats;
    const auto file = build(&stats);
    for (const auto& [key, value] : stats)
        EXPECT_EQ(value, 0) << key;

    // A no_music copy keeps the tables, empty.
    library("Film", "movie");
    // Film is the third library created, after Musica and Nascosta, hence m_music + 2. Its movie
    // is what remains once the music is pruned.
    item(m_music + 2, "movie", "Alien");
    album(m_music, 0, "One", 2001, "[\"Pop\"]", tracks(2));
    const auto snapshot = copy("no_music.db");
    ASSERT_TRUE(prepare_tv_snapshot(snapshot, "no_music").ok());
    for (const char* table : {"qv_app_music_artists",
                              "qv_app_music_genres",
                              "qv_app_music_genre_albums",
                              "qv_app_music_artist_genres",
                              "qv_app_music_years",
                              "qv_app_music_artist_years"})
        EXPECT_EQ(scalar(snapshot, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
    // The indexes must survive along with the empty tables.
    EXPECT_EQ(scalar(snapshot, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_qv_app_music_%'"),
              "7");
}

} // namespace
} // namespace qv::media::publishing
