// The music library scan on a fixture tree: which files make an album (artist and album folders,
// containers, disc folders, singles, caption paths, genre hints), the batches of the album step, and a
// catalogue kept whole through a cancel and pruned only by a completed rescan.

#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "media/catalog/music_scan.h"
#include "unit/media/catalog/scan_fixture.h"

namespace qv::media::catalog {
namespace {

using nlohmann::json;
namespace sm = storage::media;
using test::ScanFixture;
using Strings = std::vector<std::string>;

/// A progress sink that asks the stop when a report holding `text` arrives.
class StopAt final : public Progress
{
public:
    StopAt(StopSource& stop, std::string text)
        : m_stop(stop)
        , m_text(std::move(text))
    {}
    void report(int, std::string_view message) override
    {
        if (message.find(m_text) != std::string_view::npos)
            m_stop.request_stop();
    }

private:
    StopSource& m_stop;
    std::string m_text;
};

class MusicScan : public ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        setting("music_use_genre_fallback", "0"); // no service is reached here
        // The library folder Musica and its tree.
        folder("mus", "Musica");
        folder("artA", "Artist A", "mus");
        folder("one", "Album One (2001)", "artA");
        folder("dbl", "Double (2005)", "artA");
        folder("cd1", "CD1", "dbl");
        folder("cd2", "CD2", "dbl");
        folder("tid", "Tidal Album [123456789] (2010)", "artA");
        folder("tcd", "Disc 02", "tid");
        folder("loose", "Music", "mus");
        folder("m01", "Music 01", "mus");
        folder("m02", "Music 02", "mus");
        folder("b1", "Artist B", "m01");
        folder("b2", "Artist B", "m02");
        folder("s1", "Same (2003)", "b1");
        folder("s2", "Same (2003)", "b2");
        folder("rnb", "R&B", "mus");
        folder("artC", "Artist C", "rnb");
        folder("rock", "Rock", "artC");
        file("1", "one", "01 - Song One.flac");
        file("2", "one", "02 - Song Two.flac");
        file("3", "one", "Cover.JPG");
        file("4", "one", "notes.nfo");
        file("5", "cd1", "01 - X.flac");
        file("6", "cd2", "01 - Y.flac");
        file("7", "tcd", "01 - T.flac");
        file("8", "loose", "03 - Lone Artist - Lone Song.flac");
        file("9", "s1", "01 - First.mp3");
        file("10", "s2", "02 - Second.mp3");
        file("11", "rock", "01 - Riff.flac");
        file("12", "loose", "01 - Tagged.flac");
        index_sql("UPDATE files SET caption = 'Nome: x\nPath: Artist D/Album D' WHERE message_id = '12'");
        m_lib = library("Musica", "music", "mus");
    }

    json album(const std::string& title)
    {
        SQLite::Database db(m_media.file().string());
        SQLite::Statement q(db,
                            "SELECT a.id, a.item_id, a.artist_name, a.genres_json, a.tidal_album_id, a.catalog_key, "
                            "(SELECT COUNT(*) FROM music_tracks t WHERE t.album_id = a.id), "
                            "(SELECT group_concat(disc_number || '-' || track_number, ',') FROM (SELECT disc_number, "
                            "track_number FROM music_tracks t WHERE t.album_id = a.id ORDER BY 1, 2)), "
                            "(SELECT COUNT(*) FROM media_items m WHERE m.parent_id = a.item_id) "
                            "FROM music_albums a WHERE a.title = ?");
        q.bind(1, title);
        if (!q.executeStep())
            return nullptr;
        return json{{"id", q.getColumn(0).getInt64()},
                    {"item", q.getColumn(1).getInt64()},
                    {"artist", q.getColumn(2).getString()},
                    {"genres", json::parse(q.getColumn(3).getString())},
                    {"tidal", q.getColumn(4).getString()},
                    {"key", q.getColumn(5).getString()},
                    {"tracks", q.getColumn(6).getInt64()},
                    {"order", q.getColumn(7).getString()},
                    {"children", q.getColumn(8).getInt64()}};
    }

    std::string snapshot()
    {
        return one("SELECT group_concat(x, ';') FROM (SELECT a.id || ':' || a.item_id || ':' || a.title || ':' || "
                   "(SELECT COUNT(*) FROM music_tracks t WHERE t.album_id = a.id) AS x FROM music_albums a "
                   "ORDER BY a.id)") +
               "#" + one("SELECT group_concat(id || ':' || item_id || ':' || type, ';') FROM media_images") + "#" +
               one("SELECT group_concat(id || ':' || COALESCE(parent_id, '-'), ';') FROM media_items");
    }

    std::int64_t m_lib = 0;
};

TEST_F(MusicScan, TheFixtureTreeGivesItsAlbums)
{
    const auto out = scan(m_lib);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "Scansione musica completata.");
    const auto& m = out.stats["music"];
    EXPECT_EQ(m["inserted_tracks"], 10);
    EXPECT_EQ(m["inserted_sidecars"], 1);
    EXPECT_EQ(m["skipped"], 1); // notes.nfo
    EXPECT_EQ(m["files_seen"], 12);
    EXPECT_EQ(m["albums"], 7);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE file_name = 'notes.nfo'"), "0");

    const auto one_album = album("Album One");
    ASSERT_FALSE(one_album.is_null());
    EXPECT_EQ(one_album["artist"], "Artist A");
    EXPECT_EQ(one_album["key"], "folder:artist a|album one|2001");
    EXPECT_EQ(one_album["children"], 2);
    // The cover beside the tracks is the album's poster, by its Telegram reference.
    EXPECT_EQ(one("SELECT type || '|' || provider || '|' || filemanager_message_id FROM media_images WHERE item_id = " +
                  one_album["item"].dump()),
              "poster|quiverly-cover|3");

    // Without TIDAL, albuminfo or tags an album comes from its folders, complete by its tracks.
    EXPECT_EQ(one("SELECT complete || '|' || source FROM music_albums WHERE title = 'Double'"), "1|media-items");
    EXPECT_GT(m_progress.count("[WARN] Nessun ID TIDAL, uso tag/cartelle"), 0);
    // No real genre and the fallback off: "Senza genere", and nothing is propagated.
    EXPECT_EQ(all("SELECT DISTINCT genre FROM music_tracks ORDER BY genre"), (Strings{"R&B", "Senza genere"}));
    EXPECT_EQ(m_progress.count("[GENERE] Propagato"), 0);

    // CD1 and CD2 make one album whose folder is the album folder.
    const auto double_album = album("Double");
    EXPECT_EQ(double_album["tracks"], 2);
    EXPECT_EQ(double_album["order"], "1-1,2-1");
    EXPECT_EQ(one("SELECT folder_id FROM media_items WHERE id = " + double_album["item"].dump()), "dbl");

    // A TIDAL id in the folder name keys the album; its disc folder's parent is the album folder.
    const auto tidal = album("Tidal Album");
    EXPECT_EQ(tidal["tidal"], "123456789");
    EXPECT_EQ(tidal["key"], "tidal:123456789");
    EXPECT_EQ(one("SELECT folder_id FROM media_items WHERE id = " + tidal["item"].dump()), "tid");

    // Equally named folders under Music 01 and Music 02 share one album.
    EXPECT_EQ(album("Same")["tracks"], 2);
    EXPECT_EQ(album("Same")["artist"], "Artist B");

    // A genre hint above the album folder gives a folder genre as it is named; the album folder Rock none.
    EXPECT_EQ(album("Rock")["genres"], json({"R&B"}));
    EXPECT_EQ(album("Rock")["artist"], "Artist C");

    // A track directly in Music is a single of the artist its name gives.
    EXPECT_EQ(album("Singoli")["artist"], "Lone Artist");

    // A caption path under a container names artist and album, and makes the catalogue path.
    EXPECT_EQ(album("Album D")["artist"], "Artist D");
    EXPECT_EQ(one("SELECT path FROM media_items WHERE file_message_id = '12'"),
              "Cartella Radice / Music / Artist D / Album D");
}

TEST_F(MusicScan, TheAlbumStepRunsInBatchesOfTheSetting)
{
    setting("music_tidal_batch_size", "3");
    const auto out = scan(m_lib);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(m_progress.count("Musica: scraper batch "), 3);
    EXPECT_EQ(m_progress.count("Musica: scraper batch 1/3, album 1-3 di 7"), 1);
    EXPECT_EQ(m_progress.count("Musica: scraper batch 3/3, album 7-7 di 7"), 1);
}

TEST_F(MusicScan, ACancelDuringTheWalkWritesEveryCountedItem)
{
    ScanControl control;
    control.stop_before_row = [](std::size_t row) { return row == 6; };
    const auto out = scan(m_lib, {}, control);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Scansione musica annullata.");
    const auto& m = out.stats["music"];
    EXPECT_EQ(std::to_string(m["inserted_tracks"].get<int>() + m["inserted_sidecars"].get<int>()),
              one("SELECT COUNT(*) FROM media_items"));
    EXPECT_EQ(m["files_seen"], 5);
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_albums"), "0");
    EXPECT_EQ(one("SELECT status || '|' || message FROM media_scan_jobs"), "canceled|Scansione musica annullata");
}

TEST_F(MusicScan, ACancelAfterTheWalkKeepsThePreviousCatalogueWhole)
{
    ASSERT_TRUE(scan(m_lib).ok);
    const auto before = snapshot();
    StopSource stop;
    StopAt stopper(stop, "Musica: indicizzazione file completata");
    ScanControl control;
    control.stop = stop.token();
    control.progress = &stopper;
    const auto out = scan(m_lib, {}, control);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Scansione musica annullata.");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MusicScan, ACompletedRescanRemovesExactlyTheAlbumOfATrashedFile)
{
    ASSERT_TRUE(scan(m_lib).ok);
    const auto kept = album("Album One");
    const auto kept_image = one("SELECT id FROM media_images");
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id = '11'");
    const auto out = scan(m_lib);
    ASSERT_TRUE(out.ok) << out.message;
    // Album One, complete with its cover, is skipped and stays confirmed.
    EXPECT_EQ(out.stats["music"]["skipped_albums"], 1);
    EXPECT_TRUE(album("Rock").is_null());
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_albums"), "6");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE file_message_id = '11'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_artists WHERE name = 'Artist C'"), "0");
    EXPECT_EQ(album("Album One"), kept);
    EXPECT_EQ(one("SELECT id FROM media_images"), kept_image);
    // The track item, the album item and the album row (its tracks went with it) and the artist.
    EXPECT_EQ(out.stats["music"]["reset_rows"], 4);
}

TEST_F(MusicScan, AFailureInTheAlbumStepFailsTheJobAndKeepsTheWrittenItems)
{
    sm::test::exec(m_media.file(),
                   "CREATE TRIGGER qv_test_refuse BEFORE INSERT ON music_albums BEGIN "
                   "SELECT RAISE(ABORT, 'album refused'); END");
    const auto out = scan(m_lib);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.message.find("album refused"), std::string::npos) << out.message;
    EXPECT_EQ(one("SELECT status FROM media_scan_jobs"), "failed");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE type <> 'album'"), "11");
    // The album in hand is rolled back whole: no album item is left without its album.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE type = 'album'"), "0");
}

TEST_F(MusicScan, AnIndexWithoutTheLibrarysFilesWritesNothingAndSaysSo)
{
    ASSERT_TRUE(scan(m_lib).ok);
    const auto before = snapshot();
    const auto jobs = one("SELECT COUNT(*) FROM media_scan_jobs");

    struct Case
    {
        const char* name;
        std::function<void()> make;
    };

    const std::vector<Case> cases = {
        {"every file deleted",
         [&] {
             index_sql("UPDATE files SET status = 'deleted'");
         }},
        {"an empty index in its place",
         [&] {
             std::filesystem::remove(m_index);
             ASSERT_TRUE(storage::index::create_tables(m_index).ok());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        for (const bool refresh : {false, true}) {
            ScanOptions options;
            options.refresh_metadata = refresh;
            const auto out = scan(m_lib, options);
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.message, "Indice senza file per la libreria Musica: nessun elemento rimosso.");
            EXPECT_EQ(out.stats["index_empty"], 1);
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(one("SELECT COUNT(*) FROM media_scan_jobs"), jobs);
        }
    }
}

TEST_F(MusicScan, AMissingIndexIsAnErrorAndNeverAnEmptyOne)
{
    ASSERT_TRUE(scan(m_lib).ok);
    const auto before = snapshot();
    std::filesystem::remove(m_index);
    const auto out = scan(m_lib);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.stats.contains("index_empty"));
    EXPECT_EQ(out.message.find("Indice senza file"), std::string::npos) << out.message;
    EXPECT_FALSE(std::filesystem::exists(m_index)) << "the scan never makes the index";
    EXPECT_EQ(snapshot(), before);
}

TEST(MusicScanRules, FolderNamesAndCaptionPaths)
{
    for (const auto& [name, disc] : std::vector<std::pair<std::string, bool>>{
             {"CD1", true}, {"Disc 02", true}, {"disco 3", true}, {" disk007 ", true}, {"CD 1234", false},
             {"CD1 bonus", false}, {"Disco", false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_music_disc_folder(name), disc);
    }
    EXPECT_TRUE(is_music_container_folder("TIDAL Albums"));
    EXPECT_FALSE(is_music_container_folder("Albums 2"));
    EXPECT_EQ(music_folder_genres({"Hip-Hop", "Artist", " r&b "}), (Strings{"Hip-Hop", "r&b"}));

    for (const auto& [caption, parts] : std::vector<std::pair<std::string, Strings>>{
             {"Path: Artist/Album", {"Artist", "Album"}},
             {"nome\n  percorso :  \\Artist\\Album\\ ", {"Artist", "Album"}},
             {"PATH: ../../etc/./Album", {"etc", "Album"}},
             {"Path: A\x01rtist/ /Album", {"A rtist", "Album"}},
             {"Path:", {}},
             {"Pathway: a/b", {}}}) {
        SCOPED_TRACE(caption);
        EXPECT_EQ(music_caption_path_parts(caption), parts);
    }
}

} // namespace
} // namespace qv::media::catalog
