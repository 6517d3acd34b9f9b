// The library scan: the worked series example as a golden catalogue, the rows it skips, multi-part
// groups, the NFO beside a file, TMDB outages, titles that survive a rescan, pause, resume and cancel.

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "media/catalog/scan_writer.h"
#include "storage/media/items.h"
#include "support/fixture_http_server.h"
#include "unit/media/catalog/scan_fixture.h"

namespace qv::media::catalog {
namespace {

using nlohmann::json;
using test::ScanFixture;
namespace sm = storage::media;

// Runs whole library scans over a small file index and compares what they leave: catalogue rows,
// the job row, the counts and the progress messages. A test builds its tree with folder() and
// file(), creates a library and scans it, in several cases twice, to see what a rescan keeps. The
// online cases store a key and point the options at a loopback server or a closed port, while the
// pause and cancel cases steer the scan through ScanControl. The last two tests call the settings,
// genre and query helpers directly. The digest helper rebuilds the shortened SHA-256 ids that
// series and season rows carry in place of a file's message id.
std::string sha_prefix(const std::string& text, std::size_t digits)
{
    return crypto::to_hex(crypto::sha256(text)).substr(0, digits);
}

class LibraryScan : public ScanFixture
{
protected:
    // One series with one season, two episodes and a thumb named after the first episode. The
    // message ids 101 to 103 return in the expected rows, and the year stands only in the series
    // folder's name.
    void show_tree()
    {
        folder("serie", "Serie");
        folder("show", "Show (2010)", "serie");
        folder("s1", "Season 1", "show");
        file("101", "s1", "Show.S01E01.Pilot.mkv", 100);
        file("102", "s1", "Show.S01E02.mkv", 100);
        file("103", "s1", "Show.S01E01.Pilot-thumb.jpg", 10);
    }

    // Polls for up to 500 times 10 ms, about five seconds, for a message from a scan on another
    // thread. A failed ASSERT leaves only this helper, so the calling test goes on and still joins
    // its thread.
    void wait_for(const std::string& text)
    {
        for (int i = 0; i < 500 && m_progress.count(text) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(m_progress.count(text), 0) << text;
    }
};

TEST_F(LibraryScan, TheWorkedSeriesExampleGivesItsCatalogue)
{
    show_tree();
    const auto lib = library("Serie", "series", "serie");
    const auto out = scan(lib);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "Scansione completata.");
    // The whole object is compared, so a new count in a plain scan has to be added here.
    // "inserted" counts the two episode files, not the series and season rows made for them.
    EXPECT_EQ(out.stats,
              (json{{"inserted", 2},
                    {"skipped", 0},
                    {"linked_images", 1},
                    {"matched", 0},
                    {"unmatched", 0},
                    {"downloaded_images", 0},
                    {"pruned_series_images", 0},
                    {"already_complete", 0},
                    {"music", json::object()}}));
    const auto series_id = one("SELECT id FROM media_items WHERE type = 'series'");
    // The key itself contains a bar, so "series:show|2010" is one column, the hash. The series has
    // no file of its own: its message id is a digest of the key and its channel is "qvmulti".
    EXPECT_EQ(all("SELECT title || '|' || sort_title || '|' || file_message_id || '|' || hash || '|' || "
                  "file_channel_id FROM media_items WHERE type = 'series'"),
              (std::vector<std::string>{"Show|Show|series:" + sha_prefix("show|2010", 18) +
                                        "|series:show|2010|qvmulti"}));
    // The season's digest is taken over the series key with "|s01" added, which keeps it apart
    // from the series and from other seasons.
    EXPECT_EQ(all("SELECT title || '|' || sort_title || '|' || series_key || '|' || file_message_id || '|' || "
                  "parent_id FROM media_items WHERE type = 'season'"),
              (std::vector<std::string>{"Stagione 1|Show S01|show|2010|season:" +
                                        sha_prefix("show|2010|s01", 18) + "|" + series_id}));
    const auto season_id = one("SELECT id FROM media_items WHERE type = 'season'");
    // "Pilot" comes from the file name; the second file has no title and gets "Episodio 02". The
    // sort title pads the episode to three digits, so episode 10 sorts after episode 2. The parent
    // is the season, not the series.
    EXPECT_EQ(all("SELECT title || '|' || sort_title || '|' || season_number || '|' || year || '|' || series_key || "
                  "'|' || parent_id FROM media_items WHERE type = 'episode' ORDER BY file_message_id"),
              (std::vector<std::string>{"Pilot|Show S01E001|1|2010|show|2010|" + season_id,
                                        "Episodio 02|Show S01E002|1|2010|show|2010|" + season_id}));
    // The thumb becomes an image of episode 101 and not an item of its own.
    EXPECT_EQ(all("SELECT m.file_message_id || '|' || i.type || '|' || i.filemanager_message_id FROM media_images i "
                  "JOIN media_items m ON m.id = i.item_id"),
              (std::vector<std::string>{"101|thumb|103"}));
    EXPECT_EQ(one("SELECT status || '|' || progress || '|' || message FROM media_scan_jobs"),
              "completed|100|Scansione completata");
    EXPECT_EQ(m_progress.reports().back(), (std::pair<int, std::string>{100, "Scansione completata"}));
    // No key is stored in this test, so the scan reports that once and matches nothing online.
    EXPECT_EQ(m_progress.count("TMDb abilitato ma API key mancante"), 1);

    // A second scan writes the same rows again, and nothing more.
    ASSERT_TRUE(scan(lib).ok);
    // One series, one season and two episodes.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "4");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images"), "1");
}

TEST_F(LibraryScan, AnEmptyLibraryCompletesWithEveryCountZero)
{
    folder("vuota", "Vuota");
    const auto out = scan(library("Vuota", "movie", "vuota"));
    ASSERT_TRUE(out.ok) << out.message;
    // The result is const, and reading a missing key through a const nlohmann object is not
    // allowed, so each of these counts must be written even when it is zero.
    for (const char* key : {"inserted", "skipped", "linked_images", "matched", "unmatched", "downloaded_images",
                            "pruned_series_images", "already_complete"})
        EXPECT_EQ(out.stats[key], 0) << key;
    // Progress has to reach 100 even though there is no row to advance it.
    EXPECT_EQ(one("SELECT status || '|' || progress FROM media_scan_jobs"), "completed|100");
}

TEST_F(LibraryScan, AFilmLibraryOverAnIndexThatLostItsFilesKeepsItsCatalogue)
{
    folder("film", "Film");
    file("201", "film", "Matrix (1999).mkv", 100);
    file("202", "film", "Heat (1995).mkv", 100);
    const auto lib = library("Film", "movie", "film");
    ASSERT_TRUE(scan(lib).ok);
    // The ids are kept, not just their number, so deleting and inserting the same films again
    // would be noticed.
    const auto items = one("SELECT group_concat(id, ',') FROM media_items");
    // The rows stay in the index but none is usable any more. A scan that took this for an empty
    // library would remove every film.
    index_sql("UPDATE files SET status = 'trashed'");
    const auto out = scan(lib);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Indice senza file per la libreria Film: nessun elemento rimosso.");
    EXPECT_EQ(out.stats["index_empty"], 1);
    EXPECT_EQ(one("SELECT group_concat(id, ',') FROM media_items"), items);
    // The one job is the first scan's; the refused scan leaves no job row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_scan_jobs"), "1");
}

TEST_F(LibraryScan, AnUnknownLibraryEndsWithoutAJobAndAMusicOneTakesTheMusicScan)
{
    folder("music", "Musica");
    const auto music = library("Musica", "music", "music");
    // The library is looked up before a job is created, so an unknown id leaves the job table
    // empty.
    const auto unknown = scan(999);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.message, "Libreria non trovata.");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_scan_jobs"), "0");
    const auto songs = scan(music);
    EXPECT_TRUE(songs.ok) << songs.message;
    EXPECT_EQ(songs.message, "Scansione musica completata.");
    EXPECT_EQ(songs.stats["music"]["albums"], 0);
    // Also shows that the music scan closes a job of its own, the only one in the table.
    EXPECT_EQ(one("SELECT status FROM media_scan_jobs"), "completed");
}

TEST_F(LibraryScan, OtherKindsAreSkippedAndAMultiPartGroupIsOneItem)
{
    folder("film", "Film");
    // The parts add up to 100 + 100 + 50 = 250, the size expected on the single item below.
    file("1", "film", "Film.mkv.001", 100);
    file("2", "film", "Film.mkv.002", 100);
    file("3", "film", "Film.mkv.003", 50);
    file("4", "film", "notes.xyz");
    file("5", "film", "albuminfo.txt");
    file("6", "film", "Altro.mkv");
    const auto lib = library("Film", "movie", "film");
    // An item left from a scan that saw the parts one by one.
    json stale{{"type", "movie"}, {"title", "Film"}, {"file_channel_id", "-1001"}, {"file_message_id", "2"}};
    // Written straight to the store under the message id of part two. Unless the scan removes it,
    // the film would be listed twice.
    ASSERT_TRUE(sm::upsert_media_item(m_media, lib, stale).ok());

    const auto out = scan(lib);
    ASSERT_TRUE(out.ok) << out.message;
    // The multi-part group counts as one, and Altro.mkv is the other.
    EXPECT_EQ(out.stats["inserted"], 2);
    EXPECT_EQ(out.stats["skipped"], 1); // notes.xyz; albuminfo.txt is not counted
    EXPECT_EQ(m_progress.count("Multipart: rimosse 1 vecchie parti duplicate dal catalogo media."), 1);
    // A group belongs to no single message, so it gets the "qvmulti" channel, while the plain file
    // keeps its real channel and the fixture's default size of 10.
    EXPECT_EQ(all("SELECT file_channel_id || '|' || size FROM media_items ORDER BY file_channel_id"),
              (std::vector<std::string>{"-1001|10", "qvmulti|250"}));
    EXPECT_EQ(one("SELECT file_message_id LIKE 'qvmulti:%' FROM media_items WHERE file_channel_id = 'qvmulti'"), "1");
    // The parts keep their own message ids, in part order.
    EXPECT_EQ(all("SELECT message_id FROM media_item_parts ORDER BY part_index"),
              (std::vector<std::string>{"1", "2", "3"}));
    // The announced total counts files before grouping and skipping: three parts, two texts and
    // one film.
    EXPECT_EQ(m_progress.count("Scansione Film: 6 file"), 1);
}

TEST_F(LibraryScan, FilmsInTheLibrarysRootAreNamedByTheirFilesAndOthersByTheirFolder)
{
    // Every film of a flat library shares its root folder: naming them by it would make them one title.
    folder("film", "Film");
    // The file inside is called "nf-1080p.mkv", which gives no usable title, so both title and
    // year have to come from this folder.
    folder("notte", "Notte Fonda (1999)", "film");
    file("1", "film", "Alba Chiara (2001).mkv");
    file("2", "film", "Tramonto Rosso (2010).mkv");
    file("3", "notte", "nf-1080p.mkv");
    const auto lib = library("Film", "movie", "film");
    const auto out = scan(lib);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(all("SELECT title || '|' || COALESCE(year, '-') FROM media_items ORDER BY title"),
              (std::vector<std::string>{"Alba Chiara|2001", "Notte Fonda|1999", "Tramonto Rosso|2010"}));
    const auto libraries = sm::list_libraries(m_media);
    ASSERT_TRUE(libraries.ok());
    // Must hold before front() is called, which is undefined on an empty list.
    ASSERT_EQ(libraries->size(), 1u);
    EXPECT_EQ(libraries->front().item_count, 3);
}

TEST_F(LibraryScan, ACoverTheUploadSentIsNotLinkedBackAsASidecar)
{
    folder("film", "Film");
    file("1", "film", "Alba Chiara (2001).mkv");
    file("2", "film", "Alba Chiara (2001)-fanart.jpg");
    // The upload's own document: its files row says so.
    file("3",
         "film",
         "Alba Chiara (2001)-poster.jpg",
         10,
         "media_cover=1;media_image_id=4;mime=image/jpeg;source_message=1");
    const auto lib = library("Film", "movie", "film");
    const auto out = scan(lib);
    ASSERT_TRUE(out.ok) << out.message;
    // Message 2 is linked as the film's backdrop. Message 3 has an equally valid sidecar name, and
    // only the media_cover mark in its row keeps it out.
    EXPECT_EQ(
        all("SELECT type || '|' || provider || '|' || filemanager_message_id FROM media_images ORDER BY id"),
        std::vector<std::string>{"backdrop|quiverly|2"});
}

TEST_F(LibraryScan, APhotoLibraryCataloguesItsOtherFilesOnly)
{
    folder("foto", "Foto");
    file("1", "foto", "Vacanze.jpg");
    file("2", "foto", "Clip.mp4");
    file("3", "foto", "Voce.mp3");
    const auto out = scan(library("Foto", "photos", "foto"));
    ASSERT_TRUE(out.ok) << out.message;
    // The video and the audio file are catalogued; the photo becomes neither an item nor a linked
    // image.
    EXPECT_EQ(out.stats["inserted"], 2);
    EXPECT_EQ(out.stats["linked_images"], 0);
    EXPECT_EQ(all("SELECT file_name || '|' || type FROM media_items ORDER BY file_name"),
              (std::vector<std::string>{"Clip.mp4|video", "Voce.mp3|track"}));
}

TEST_F(LibraryScan, ThePerFileNfoIsReadFromTheFilesRealFolderOnly)
{
    const auto real = m_root / "disk" / "Film";
    std::filesystem::create_directories(real);
    std::ofstream(real / "Film.mkv") << "x";
    std::ofstream(real / "Film.nfo") << "<movie><title>Dal disco</title><plot>Accanto al film.</plot></movie>";
    // A stray NFO of the same name in the working directory must never be taken.
    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is restored right after the scan and
    // before the first ASSERT, so a failure cannot leave later tests in the temporary folder.
    std::filesystem::current_path(m_root.path());
    std::ofstream(m_root / "Altro.nfo") << "<movie><title>Estraneo</title></movie>";

    folder("film", "Film");
    // The last argument gives the file's path on disk. The second film has none, so an NFO name
    // built from an empty folder would resolve to the stray file in the working directory.
    file("1", "film", "Film.mkv", 10, (real / "Film.mkv").string());
    file("2", "film", "Altro.mkv", 10);
    const auto out = scan(library("Film", "movie", "film"));
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(out.ok) << out.message;
    // A single row proves both halves: the NFO beside the first film was read and the stray one
    // was not.
    EXPECT_EQ(all("SELECT i.file_name || '|' || m.provider || '|' || m.overview FROM media_metadata m JOIN media_items "
                  "i ON i.id = m.item_id"),
              (std::vector<std::string>{"Film.mkv|nfo|Accanto al film."}));
    // The NFO does not change the title.
    EXPECT_EQ(one("SELECT title FROM media_items WHERE file_name = 'Film.mkv'"), "Film");
}

TEST_F(LibraryScan, AnUnreachableTmdbIsReportedOnceAndConcludesNothing)
{
    folder("film", "Film");
    // Five different titles, so no search could be answered from the result of another.
    for (int i = 1; i <= 5; ++i)
        file(std::to_string(i), "film", "Titolo " + std::to_string(i) + " (2001).mkv");
    const auto lib = library("Film", "movie", "film");
    setting("tmdb_api_key", "0123456789abcdef");
    // Nothing listens on this port, so connections fail without any outside network.
    const std::string closed = "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port());
    ScanOptions options;
    options.tmdb_endpoints = {{closed + "/3", closed + "/t/p"}};
    const auto out = scan(lib, options);
    // An outage does not fail the scan: all five films are still catalogued from their names.
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.stats["inserted"], 5);
    EXPECT_EQ(out.stats["matched"], 0);
    // No answer is not the same as no match. Counting these films as unmatched would also queue
    // each of them for manual identification.
    EXPECT_EQ(out.stats["unmatched"], 0);
    EXPECT_EQ(out.stats["tmdb_unavailable"], 1);
    EXPECT_EQ(m_progress.count("TMDb non raggiungibile: "), 1);
    EXPECT_EQ(m_progress.count("Metadata online saltati."), 1);
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'manual_identify'"), "0");
}

TEST_F(LibraryScan, ARefusedKeyStopsEveryFurtherRequest)
{
    // The server knows only the film search and answers it with a 401.
    qv::test::FixtureHttpServer server({{"GET", "/3/search/movie", {}, {}, qv::test::json_answer("tmdb", "error_401.json", 401)}});
    folder("film", "Film");
    for (int i = 1; i <= 4; ++i)
        file(std::to_string(i), "film", "Titolo " + std::to_string(i) + ".mkv");
    setting("tmdb_api_key", "0123456789abcdef");
    ScanOptions options;
    options.tmdb_endpoints = {{server.base_url() + "/3", server.base_url() + "/t/p"}};
    const auto out = scan(library("Film", "movie", "film"), options);
    ASSERT_TRUE(out.ok) << out.message;
    // Four films but one request: after the refusal the rest of the scan stays offline.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(m_progress.count("TMDb: chiave API rifiutata (401). Metadata online saltati."), 1);
    EXPECT_EQ(out.stats["tmdb_unavailable"], 1);
    EXPECT_EQ(out.stats["unmatched"], 0);
}

TEST_F(LibraryScan, TenEpisodesUnknownToTmdbAskOnceAndQueueTheSeriesOnce)
{
    qv::test::FixtureHttpServer server({{"GET", "/3/search/tv", {}, {}, qv::test::json_answer("tmdb", "search_empty.json")}});
    folder("serie", "Serie");
    folder("ignota", "Ignota", "serie");
    // Ten episodes of one series, and neither the folder nor the files give a year.
    for (int e = 1; e <= 10; ++e)
        file(std::to_string(e), "ignota", fmt::format("Ignota.S01E{:02d}.mkv", e));
    setting("tmdb_api_key", "0123456789abcdef");
    ScanOptions options;
    options.tmdb_endpoints = {{server.base_url() + "/3", server.base_url() + "/t/p"}};
    const auto lib = library("Serie", "series", "serie");
    const auto out = scan(lib, options);
    ASSERT_TRUE(out.ok) << out.message;
    // One search, for the series (no year: one candidate); the memo serves the other nine.
    EXPECT_EQ(server.requests().size(), 1u);
    // Counts the series once, not its ten episodes.
    EXPECT_EQ(out.stats["unmatched"], 1);
    // The task hangs on the series item, so one manual choice is asked for instead of ten. The
    // reason carries the score a match has to reach, 72.
    EXPECT_EQ(all("SELECT i.type || '|' || json_extract(t.payload_json, '$.reason') FROM media_pending_tasks t JOIN "
                  "media_items i ON i.id = t.item_id WHERE t.task_type = 'manual_identify'"),
              (std::vector<std::string>{"series|nessun match >= 72"}));
}

TEST_F(LibraryScan, AStoredCorrectionSurvivesTheRescanAndOtherItemsTakeTheirNames)
{
    folder("film", "Film");
    file("1", "film", "Matrix (1999).mkv");
    file("2", "film", "Altro (2000).mkv");
    const auto lib = library("Film", "movie", "film");
    ASSERT_TRUE(scan(lib).ok);
    const auto matrix = std::stoll(one("SELECT id FROM media_items WHERE file_message_id = '1'"));
    const auto other = std::stoll(one("SELECT id FROM media_items WHERE file_message_id = '2'"));
    // Keeps the name the scanner chose by itself, to compare with after the row has been
    // overwritten.
    const auto parsed = one("SELECT title FROM media_items WHERE id = " + std::to_string(other));
    sm::ManualCorrection correction;
    correction.title = "The Matrix";
    correction.year = 1999;
    // Goes through the store's manual update, which is what makes the title outlive a rescan.
    ASSERT_TRUE(sm::update_media_item_manual(m_media, matrix, correction).ok());
    // Changes the bare column without recording a correction, so the next scan has to put the
    // parsed title back.
    sm::test::exec(m_media.file(), "UPDATE media_items SET title = 'Vecchio' WHERE id = " + std::to_string(other));

    ASSERT_TRUE(scan(lib).ok);
    EXPECT_EQ(one("SELECT title || '|' || year FROM media_items WHERE id = " + std::to_string(matrix)), "The Matrix|1999");
    EXPECT_EQ(one("SELECT title FROM media_items WHERE id = " + std::to_string(other)), parsed);
}

TEST_F(LibraryScan, ACancelWritesEveryCountedRowFirst)
{
    folder("film", "Film");
    for (int i = 1; i <= 5; ++i)
        file(std::to_string(i), "film", "Titolo " + std::to_string(i) + ".mkv");
    const auto lib = library("Film", "movie", "film");
    ScanControl control;
    // Rows are counted from 1: stopping before row 4 leaves three done.
    control.stop_before_row = [](std::size_t row) { return row == 4; };
    const auto out = scan(lib, {}, control);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Scansione annullata.");
    // A cancelled scan reports these two counts only, and "inserted" must equal the rows really
    // stored, which the next check confirms.
    EXPECT_EQ(out.stats, (json{{"inserted", 3}, {"skipped", 0}}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "3");
    EXPECT_EQ(one("SELECT status || '|' || message FROM media_scan_jobs"), "canceled|Scansione annullata");
}

TEST_F(LibraryScan, AResumedScanContinuesAtTheSameRowAndACancelDuringAPauseEndsIt)
{
    folder("film", "Film");
    for (int i = 1; i <= 3; ++i)
        file(std::to_string(i), "film", "Titolo " + std::to_string(i) + ".mkv");
    const auto lib = library("Film", "movie", "film");

    // Atomic because the test thread and the scan thread both use it.
    std::atomic<bool> paused{false};
    ScanControl control;
    control.paused = [&] { return paused.load(); };
    // Pauses before the second row.
    control.stop_before_row = [&](std::size_t row) {
        // The hook serves here only to raise the pause at a known row; returning false means it
        // does not cancel.
        if (row == 2)
            paused = true;
        return false;
    };
    ScanResult out;
    // The scan thread writes the result, so the test may read it only after join().
    std::thread run([&] { out = scan(lib, {}, control); });
    wait_for("Scansione in pausa");
    // One of three rows is done, and 100 / 3 rounded down gives 33.
    EXPECT_EQ(one("SELECT status || '|' || progress FROM media_scan_jobs"), "paused|33");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "1"); // the row before the pause is written
    paused = false;
    run.join();
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(m_progress.count("Scansione ripresa"), 1);
    // Three in all: the row where the scan paused is neither lost nor counted twice.
    EXPECT_EQ(out.stats["inserted"], 3);

    StopSource stop;
    ScanControl again;
    again.stop = stop.token();
    // This pause does not end by itself, so only the stop can bring the scan back.
    again.paused = [] { return true; };
    // A recorder of its own, since m_progress already holds the first scan's pause message and
    // would end the wait at once.
    test::RecordingProgress second;
    again.progress = &second;
    std::thread cancelled([&] { out = scan(lib, {}, again); });
    // Without an assertion here, a timeout still goes on to the stop and the join; destroying a
    // thread that was not joined would end the program.
    for (int i = 0; i < 500 && second.count("Scansione in pausa") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    cancelled.join();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Scansione annullata.");
    EXPECT_EQ(second.count("Scansione ripresa"), 0);
    // The newest job is the cancelled one; the resumed scan's job lies before it.
    EXPECT_EQ(one("SELECT status FROM media_scan_jobs ORDER BY id DESC LIMIT 1"), "canceled");
}

TEST(ScanSettings, TheSwitchesNumbersAndGenresReadAsTheScanReadsThem)
{
    // Spaces around values are ignored, a comma serves as the decimal sign, and "4x" is refused as
    // a whole instead of being read as 4.
    const SettingsMap settings{{"n", " 42 "}, {"bad", "4x"}, {"f", "0,5"}, {"on", " Sì "}, {"off", "no"}, {"odd", "maybe"}};
    EXPECT_EQ(int_setting(settings, "n", 7), 42);
    EXPECT_EQ(int_setting(settings, "bad", 7), 7);
    EXPECT_EQ(int_setting(settings, "missing", 7), 7);
    EXPECT_DOUBLE_EQ(float_setting(settings, "f", 1.0), 0.5);
    EXPECT_TRUE(bool_setting(settings, "on"));
    EXPECT_FALSE(bool_setting(settings, "off", true));
    // The default is used only when the key is missing. A word that is not recognised reads as
    // false even if the default is true.
    EXPECT_FALSE(bool_setting(settings, "odd", true));
    EXPECT_TRUE(bool_setting(settings, "missing", true));
    // Text is split at separators and arrays are taken entry by entry. "drama" repeats "Drama"
    // apart from case, "Misc" is dropped as a placeholder, and the inner spaces of "Sci   Fi"
    // shrink to one. The order of first appearance is kept.
    EXPECT_EQ(merge_genres({json("Drama, drama; Misc"), json::array({"Azione", "  Sci   Fi "})}),
              (std::vector<std::string>{"Drama", "Azione", "Sci Fi"}));
    // When only placeholders remain, the result is one fixed name and not an empty list.
    EXPECT_EQ(merge_genres({json("unknown|Sconosciuto")}), (std::vector<std::string>{"Senza genere"}));
    EXPECT_FALSE(has_real_genres(json("Other / misc")));
    // One real genre among placeholders is enough.
    EXPECT_TRUE(has_real_genres(json("Other / Horror")));
    EXPECT_EQ(row_get(json{{"a", 3}}, "a"), "3");
    EXPECT_EQ(row_get(json{{"a", 3}}, "b", "x"), "x");
    EXPECT_EQ(normalised_scan_mode("  CLASSIC "), "classic");
    // An empty mode means "deep"; other text is trimmed and put in lower case.
    EXPECT_EQ(normalised_scan_mode(""), "deep");
}

TEST(ScanSettings, TheTmdbQueryDropsBracketedAndStandaloneYears)
{
    // A year is removed when it stands alone or in brackets, even if the brackets do not match.
    // "1917" leaves an empty query, and in "Alien.1979.x" a space takes the year's place. The text
    // stays whole when the number is out of range, as 2100, has a fifth digit, as 19790, or
    // touches an ASCII letter or an underscore.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Alien (1979)", "Alien"},
        {"Alien [ 1979 ] Director's Cut", "Alien Director's Cut"},
        {"Alien (1979]", "Alien"},
        {"Blade Runner 2049", "Blade Runner"},
        {"1917", ""},
        {"Alien.1979.x", "Alien. .x"},
        {"Room 101", "Room 101"},
        {"Film 2100", "Film 2100"},
        {"Alien (19790)", "Alien (19790)"},
        {"Year2019", "Year2019"},
        {"Film_1999", "Film_1999"},
        {"2019abc", "2019abc"},
        {"\u00e9t\u00e91999", "\u00e9t\u00e9"}, // a non-ASCII letter is no word character next to the year
        {"Film \u0661\u0669\u0669\u0669", "Film \u0661\u0669\u0669\u0669"}, // nor is a non-ASCII digit a digit
    };
    for (const auto& [title, query] : cases)
        EXPECT_EQ(cleaned_query(title), query) << title;
}

} // namespace
} // namespace qv::media::catalog
