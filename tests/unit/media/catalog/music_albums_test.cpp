// The music album step over a loopback fixture server for TIDAL, iTunes and MusicBrainz and ffmpeg-made
// tagged files: TIDAL albums, tags, albuminfo.txt, the genre fallback and its propagation, the cover,
// services that cannot be reached or refuse, and the checked image downloads.

#include "media/catalog/music_albums.h"

#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/http/http_client.h"
#include "base/text/ascii.h"
#include "media/scrapers/music_provider_settings.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/scrapers/fake_pace_clock.h"
#include "unit/media/scrapers/tone_file.h"

namespace qv::media::catalog {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
using nlohmann::json;
using qv::test::FixtureHttpServer;
using qv::test::FixtureRoute;
using scrapers::fakes::FakePaceClock;
using test::ScanFixture;
using Strings = std::vector<std::string>;

// Both credentials are distinctive strings, so a plain substring search through captured lines is
// enough to prove that neither one was written.
constexpr const char* kClientId = "cid-Qm7v2Lr";
constexpr const char* kSecret = "sec-Zp4Kx91Tw";
// The name carries everything the album step can learn from a folder: the title, the TIDAL id in
// brackets and the year. The id must stay equal to the one in the album route and in the recorded
// answer, or the lookup finds no album.
constexpr const char* kAlbumFolder = "Luci della città [111776063] (2019)";

FixtureRoute route(std::string method, std::string path, qv::test::FixtureAnswer answer)
{
    FixtureRoute r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.answer = std::move(answer);
    return r;
}

/// The recorded album with its image addresses on the fixture server, and its number of tracks.
qv::test::FixtureAnswer album_answer(const std::string& base)
{
    // The recording is edited as text rather than as parsed JSON, so the phrase searched for below
    // has to match the file to the space. If it is absent, the insertion is skipped and the answer
    // goes out without a track number.
    auto body = qv::test::read_text_file(qv::test::test_data_path("media/tidal/album_111776063.json"));
    const std::string items = "\"numberOfItems\": 3";
    if (const auto at = body.find(items); at != std::string::npos)
        body.insert(at + items.size(), ", \"numberOfTracks\": 3");
    // The 27 is the length of the searched address, so the path after the host is kept. The search
    // resumes where the replacement starts, which ends the loop because a loopback base does not
    // contain the searched text.
    for (auto at = body.find("https://resources.tidal.com"); at != std::string::npos;
         at = body.find("https://resources.tidal.com", at))
        body.replace(at, 27, base);
    return qv::test::FixtureAnswer{200, {{"Content-Type", "application/vnd.api+json"}}, body};
}

// Each test starts from one album split over two disc folders, three untagged names in the index
// and a server without routes. A test first adds settings, routes or more files and then calls
// run, which scans the library against the fixture's endpoints. Without with_tidal there are no
// credentials, so the album has to come from tags or folders.
class MusicAlbums : public ScanFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the folder, file, library and setting helpers used
        // below belong to it.
        ScanFixture::SetUp();
        folder("mus", "Musica");
        folder("marta", "Marta Fittizia", "mus");
        // The third argument is the id of the parent folder, so parents are entered before their
        // children: mus, marta, luci, and then the two discs.
        folder("luci", kAlbumFolder, "marta");
        folder("lcd1", "CD1", "luci");
        folder("lcd2", "CD2", "luci");
        file("1", "lcd1", "01 - uno.flac");
        file("2", "lcd1", "02 - due.flac");
        file("3", "lcd2", "01 - tre.flac");
        m_lib = library("Musica", "music", "mus");
        // With the fallback off, a test needs no routes for the genre services. The two tests
        // about those services turn it on again themselves.
        setting("music_use_genre_fallback", "0");
    }

    // Settings and routes go together here: the credentials make the step ask TIDAL, and the two
    // routes answer the token request and the album request. Call it before run. A test that wants
    // the token refused sets the credentials by hand instead, so that this successful token route
    // is not registered.
    void with_tidal()
    {
        setting("tidal_client_id", kClientId);
        setting("tidal_client_secret", kSecret);
        m_server.add(route("POST", "/v1/oauth2/token", qv::test::json_answer("tidal", "token.json")));
        m_server.add(route("GET", "/v2/albums/111776063", album_answer(m_server.base_url())));
    }

    // All services share one base, so a single argument moves TIDAL, iTunes and MusicBrainz
    // together. The options hold plain pointers to the fixture's clock and pacer and must not
    // outlive the test.
    ScanOptions services(const std::string& base)
    {
        ScanOptions options;
        options.music.tidal = scrapers::TidalEndpoints{base, base, base + "/img", base + "/web"};
        options.music.genres = scrapers::GenreEndpoints{base, base};
        options.music.clock = &m_clock;
        options.music.pacer = &m_pacer;
        return options;
    }

    // An empty base means the fixture server. Passing closed_base() instead makes the services
    // unreachable while the library and its index stay the same.
    ScanResult run(const std::string& base = {})
    {
        return scan(m_lib, services(base.empty() ? m_server.base_url() : base));
    }

    std::string closed_base() const { return "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port()); }

    // Returns copies of the recorded requests whose path starts with the prefix, in the order in
    // which the server lists them.
    std::vector<qv::test::RecordedRequest> requests_to(const std::string& prefix) const
    {
        std::vector<qv::test::RecordedRequest> out;
        for (auto& r : m_server.requests())
            if (r.path.starts_with(prefix))
                out.push_back(r);
        return out;
    }

    FakePaceClock m_clock;
    // Keep this below m_clock: the pacer is built from the clock, and members are initialised in
    // the order of their declaration.
    scrapers::TidalPacer m_pacer{m_clock};
    FixtureHttpServer m_server;
    std::int64_t m_lib = 0;
};

TEST_F(MusicAlbums, ATidalAlbumIsCataloguedFromItsAnswerAndTheCredentialsReachNoLogLine)
{
    with_tidal();
    // The captures are opened before the scan so that they cover all of it, one for each logger
    // that could see a credential: the scanner, the TIDAL scraper and the HTTP client.
    qv::test::LogCapture log("media_scanner");
    qv::test::LogCapture tidal_log("tidal_music_scraper");
    qv::test::LogCapture http_log("http");
    const auto out = run();
    ASSERT_TRUE(out.ok) << out.message;
    const auto& m = out.stats["music"];
    EXPECT_EQ(m["tidal_matches"], 1);
    EXPECT_EQ(m["errors"], 0);
    // The album is complete because the three indexed files match the three tracks that the answer
    // announces.
    EXPECT_EQ(one("SELECT title || '|' || source || '|' || complete || '|' || track_count FROM music_albums"),
              "Luci della città|tidal|1|3");
    // These titles come from the TIDAL answer; the files are called uno, due and tre. Ordering by
    // disc and then track puts Notte, the first track of CD2, last.
    EXPECT_EQ(all("SELECT title FROM music_tracks ORDER BY disc_number, track_number"),
              (Strings{"Alba", "Mezzogiorno", "Notte"}));
    // Live images: the poster is the TIDAL address, nothing downloaded.
    EXPECT_EQ(one("SELECT type || '|' || provider || '|' || source_type || '|' || COALESCE(local_path, '') || '|' "
                  "|| upload_status FROM media_images WHERE type = 'poster'"),
              "poster|tidal|remote_url||uploaded");
    EXPECT_EQ(one("SELECT provider || '|' || provider_id FROM media_metadata m JOIN media_items i ON i.id = "
                  "m.item_id WHERE i.type = 'album'"),
              "tidal|111776063");
    for (const auto& line : log.messages())
        EXPECT_TRUE(line.find(kSecret) == std::string::npos && line.find(kClientId) == std::string::npos) << line;
    for (const auto* capture : {&tidal_log, &http_log})
        for (const auto& line : capture->messages())
            EXPECT_TRUE(line.find(kSecret) == std::string::npos && line.find(kClientId) == std::string::npos) << line;
    for (const auto& [percent, line] : m_progress.reports())
        EXPECT_TRUE(line.find(kSecret) == std::string::npos) << line;
}

TEST_F(MusicAlbums, FewerFilesThanTidalTracksLeaveItIncompleteAndTwoFilesOfOneTrackAreOneTrack)
{
    with_tidal();
    // Only file 1 is left of the original three. File 4, added next, has the same disc folder and
    // the same number 01, so both files stand for track 1 of disc 1.
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id IN ('2', '3')");
    file("4", "lcd1", "01 - uno (bis).flac");
    const auto out = run();
    ASSERT_TRUE(out.ok) << out.message;
    // The track count stays at the 3 that TIDAL states, not the number found. One track of three
    // is present, hence complete is 0.
    EXPECT_EQ(one("SELECT track_count || '|' || complete FROM music_albums"), "3|0");
    // The two files become one row with a version count of 2, and the statistic below counts that
    // logical track, not its files.
    EXPECT_EQ(one("SELECT COUNT(*) || '|' || MAX(version_count) FROM music_tracks"), "1|2");
    EXPECT_EQ(out.stats["music"]["tracks"], 1);
    EXPECT_EQ(m_progress.count("[DB] Versioni aggregate: 2 file in 1 tracce logiche"), 1);
}

TEST_F(MusicAlbums, AnUnreachableTidalLeavesAStoredTidalAlbumUnchanged)
{
    with_tidal();
    // This first scan must succeed, since it stores the TIDAL album that the second one could
    // damage.
    ASSERT_TRUE(run().ok);
    const std::string album_sql =
        "SELECT id || '|' || item_id || '|' || title || '|' || source || '|' || updated_at FROM music_albums";
    // The row's ids and updated_at are part of the comparison, so deleting and inserting the album
    // again, or writing the same values with a new time, can show up as a difference.
    const auto before = one(album_sql);
    const auto tracks = all("SELECT id || '|' || title FROM music_tracks ORDER BY id");
    // Asked again, past the cache and the skip of complete albums.
    sm::test::exec(m_media.file(), "DELETE FROM music_scrape_cache");
    // Both settings are needed along with the emptied cache: the stored album is complete, so it
    // would otherwise be passed over and the closed port would not be tried.
    setting("music_skip_complete_albums", "0");
    setting("music_only_new_or_incomplete", "0");
    const auto out = run(closed_base());
    // A service that cannot be reached does not fail the scan; it is counted under errors and
    // reported in the progress.
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.stats["music"]["errors"], 1);
    EXPECT_EQ(m_progress.count("[ERR] TIDAL non raggiungibile"), 1);
    EXPECT_EQ(one(album_sql), before);
    EXPECT_EQ(all("SELECT id || '|' || title FROM music_tracks ORDER BY id"), tracks);
    // The track items must still hang under their album item, which the comparison of music_tracks
    // alone would not show.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items WHERE type = 'track' AND parent_id IS NOT NULL"), "3");
}

TEST_F(MusicAlbums, RefusingOrUnreachableServicesAreReportedOnceAndAskedNoMore)
{
    setting("tidal_client_id", kClientId);
    setting("tidal_client_secret", kSecret);
    setting("music_use_genre_fallback", "1");
    m_server.add(route("POST", "/v1/oauth2/token", qv::test::json_answer("tidal", "token_error_401.json", 401)));
    // Each name has its own bracketed id, which gives the step a reason to ask TIDAL for each
    // album. Together with the fixture's album that makes the four albums expected below. The
    // folder id also forms the file id, as in a1 and fa1.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "Primo [2000001] (2001)"}, {"a2", "Secondo [2000002] (2002)"}, {"a3", "Terzo [2000003] (2003)"}}) {
        folder(id, name, "marta");
        file("f" + id, id, "01 - x.flac");
    }
    // TIDAL refuses on the fixture; the genre services sit behind a closed port.
    auto options = services(m_server.base_url());
    // Only the genre endpoints are replaced, so one scan meets both kinds of failure: a service
    // that answers with 401 and one that does not answer at all.
    options.music.genres = scrapers::GenreEndpoints{closed_base(), closed_base()};
    const auto out = scan(m_lib, options);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(m_progress.count("[ERR] TIDAL non raggiungibile"), 1);
    EXPECT_EQ(m_progress.count("[ERR] iTunes/MusicBrainz non raggiungibili"), 1);
    // The first album's token request (the Basic form and the form body), then nothing.
    EXPECT_EQ(requests_to("/v1/oauth2/token").size(), 2u);
    // The statistic is not the number of reported lines: it reaches 4 although each of the two
    // messages appears once.
    EXPECT_EQ(out.stats["music"]["errors"], 4);
    EXPECT_EQ(out.stats["music"]["albums"], 4);
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_albums WHERE source = 'tidal'"), "0");
}

TEST_F(MusicAlbums, TaggedFilesAndAlbumInfoGiveTitlesGenresAndQuality)
{
    const auto local = m_root / "local";
    fs::create_directories(local);
    // The first file has the genre and the date, and the second has neither. The album's year and
    // the second track's genre can therefore be traced back to this file.
    ASSERT_TRUE(scrapers::fakes::make_tone(local / "a.flac",
                                           {"title=Alba Vera", "artist=Marta Fittizia", "track=1/2", "genre=Jazz",
                                            "album=Luci", "date=2019-05-17"},
                                           {"-c:a", "flac", "-sample_fmt", "s16"}));
    ASSERT_TRUE(scrapers::fakes::make_tone(local / "b.flac",
                                           {"title=Tramonto", "artist=Marta Fittizia", "track=2/2", "album=Luci"},
                                           {"-c:a", "flac", "-sample_fmt", "s16"}));
    // The three lines exercise different rules: a comment to ignore, a key with a value, and a
    // number in free text that is taken as the album id.
    std::ofstream(local / "albuminfo.txt") << "# note\nLabel: Etichetta Fittizia\nCatalogo 77123456\n";
    folder("band", "Band", "mus");
    folder("rec", "Record", "band");
    // The last argument names the directory that holds the generated file, which lets the scan
    // read real tags instead of relying on the name.
    file("a", "rec", "a.flac", 10, local.string());
    file("b", "rec", "b.flac", 10, local.string());
    // With this off the id from albuminfo.txt is still stored, as the check on tidal_album_id
    // shows.
    setting("music_use_tidal_album_id", "0");
    const auto out = run();
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.stats["music"]["tag_fallbacks"], 2);
    // The album is found by its label because that value exists only in albuminfo.txt, which also
    // proves that the file was read. Tramonto has no genre tag, so its Jazz is the propagated one.
    EXPECT_EQ(all("SELECT t.title || '|' || t.genre || '|' || t.audio_quality FROM music_tracks t JOIN music_albums a "
                  "ON a.id = t.album_id WHERE a.label = 'Etichetta Fittizia' ORDER BY t.track_number"),
              (Strings{"Alba Vera|Jazz|Lossless", "Tramonto|Jazz|Lossless"}));
    // The year is cut from the date tag: 2019-05-17 gives 2019.
    EXPECT_EQ(one("SELECT tidal_album_id || '|' || year || '|' || genres_json FROM music_albums WHERE label = "
                  "'Etichetta Fittizia'"),
              "77123456|2019|[\"Jazz\"]");
    EXPECT_EQ(m_progress.count("[GENERE] Propagato 'Jazz' a 1 tracce senza genere."), 1);
    EXPECT_NE(one("SELECT extra_json FROM media_metadata m JOIN media_items i ON i.id = m.item_id WHERE "
                  "i.file_message_id = 'a' AND m.provider = 'music-local'")
                  .find("\"codec\": \"flac\""),
              std::string::npos);
}

TEST_F(MusicAlbums, TheGenreFallbackFillsTheAlbumAndItsTracks)
{
    setting("music_use_genre_fallback", "1");
    folder("queen", "Queen", "mus");
    folder("opera", "A Night at the Opera (1975)", "queen");
    file("q1", "opera", "01 - Death on Two Legs.flac");
    file("q2", "opera", "02 - Lazing on a Sunday Afternoon.flac");
    FixtureRoute itunes;
    itunes.path = "/search";
    // The term is the artist folder followed by the album title without its year, so "A Night at
    // the Opera (1975)" is searched without "(1975)".
    itunes.query = {{"term", "Queen A Night at the Opera"}, {"entity", "album"}};
    itunes.answer = qv::test::json_answer("itunes", "album_queen_night_opera.json");
    m_server.add(itunes);
    FixtureRoute empty;
    empty.path = "/search";
    empty.answer = qv::test::json_answer("itunes", "empty.json");
    m_server.add(empty);
    // MusicBrainz answers with empty lists, so the genre Rock can only come from iTunes. The
    // fixture's own album is scanned with the fallback on as well, and its searches need an answer
    // too.
    FixtureRoute mb;
    mb.path = "/ws/2/release-group/";
    mb.answer = qv::test::json_answer("musicbrainz", "release_groups_empty.json");
    m_server.add(mb);
    FixtureRoute artists;
    artists.path = "/ws/2/artist/";
    artists.answer = qv::test::json_answer("musicbrainz", "artists_empty.json");
    m_server.add(artists);
    const auto out = run();
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_GE(out.stats["music"]["genre_matches"], 1);
    EXPECT_EQ(one("SELECT genres_json FROM music_albums WHERE title = 'A Night at the Opera'"), "[\"Rock\"]");
    EXPECT_EQ(all("SELECT t.genre FROM music_tracks t JOIN music_albums a ON a.id = t.album_id WHERE a.title = "
                  "'A Night at the Opera'"),
              (Strings{"Rock", "Rock"}));
    EXPECT_EQ(m_progress.count("[GENERE] Propagato 'Rock' a 2 tracce senza genere."), 1);
}

TEST_F(MusicAlbums, ImageAddressesAreCheckedAndAFailedDownloadRegistersTheAddress)
{
    // At 51 MiB the body is over the size that the download accepts, although its status and
    // content type are those of a good image.
    const std::string big(51u * 1024 * 1024, 'x');
    m_server.add(route("GET", "/big.jpg", qv::test::FixtureAnswer{200, {{"Content-Type", "image/jpeg"}}, big}));
    m_server.add(route("GET", "/small.png", qv::test::FixtureAnswer{200, {{"Content-Type", "image/png"}}, "png!"}));
    http::HttpClient http;
    const auto cache = m_root / "cache";
    struct Case
    {
        std::string url;
        bool ok;
    };
    // The first two are refused for their scheme, the third for its size, and the last shows that
    // a small image from the same server passes.
    for (const auto& c : {Case{"file:///etc/hostname", false}, Case{"ftp://127.0.0.1/x.jpg", false},
                          Case{m_server.base_url() + "/big.jpg", false}, Case{m_server.base_url() + "/small.png", true}}) {
        SCOPED_TRACE(c.url);
        const auto got = download_music_image(http, c.url, cache, "key", "Luci-cover.jpg");
        EXPECT_EQ(got.ok(), c.ok);
    }
    // The loop has already fetched this address under the same key, so this call also shows that
    // asking again still gives a usable path.
    const auto kept = download_music_image(http, m_server.base_url() + "/small.png", cache, "key", "Luci-cover.jpg");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(fs::path(*kept).parent_path().filename().string().size(), 18u);
    EXPECT_EQ(fs::path(*kept).filename(), "Luci-cover.jpg");
    // No partial file may be left beside the finished one, where it would stay in the cache.
    EXPECT_FALSE(fs::exists(fs::path(*kept).string() + ".part"));

    // In download mode the album's too large cover is logged and registered by its address.
    with_tidal();
    // The path is the one in the recorded album, whose host album_answer has replaced with this
    // server.
    m_server.add(route("GET", "/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg",
                       qv::test::FixtureAnswer{200, {{"Content-Type", "image/jpeg"}}, big}));
    // Despite its prefix the setting also governs music covers: 0 makes the scan download them
    // instead of registering their address.
    setting("tmdb_live_scraper_images", "0");
    qv::test::LogCapture log("media_scanner");
    ASSERT_TRUE(run().ok);
    EXPECT_TRUE(log.contains("Download cover TIDAL fallito per Luci della città"));
    // In SQLite, joining NULL with || makes the whole result NULL, so the path needs COALESCE. The
    // empty text before the bar then shows that no local file was registered.
    EXPECT_EQ(one("SELECT COALESCE(local_path, '') || '|' || url_original FROM media_images WHERE type = 'poster'"),
              "|" + m_server.base_url() + "/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg");
}

TEST(MusicAlbumRules, AlbumInfoQualityAndArtists)
{
    // The text mixes both comment signs and both separators. Numbers are picked out of their
    // words, so "circa 2019" gives 2019 and "12 brani" gives 12, while an unknown key is ignored
    // and a key without a value leaves its field empty.
    const auto info = parse_music_albuminfo_text("# comment\n; other\nAlbum ID = 123456789\nTitle: Luci\n"
                                                 "Artist: Marta\nYear: circa 2019\nNumber of tracks: 12 brani\n"
                                                 "unknown: x\nGenre:\n");
    EXPECT_EQ(info.tidal_album_id, "123456789");
    EXPECT_EQ(info.album_title, "Luci");
    EXPECT_EQ(info.artist_name, "Marta");
    EXPECT_EQ(info.year, 2019);
    EXPECT_EQ(info.track_count, 12);
    EXPECT_EQ(info.genre, "");
    // Without any key the numbers are taken from the prose: 1998 as the year and the digits after
    // "CAT-" as the id.
    const auto bare = parse_music_albuminfo_text("Registrato nel 1998, catalogo CAT-55501.");
    EXPECT_EQ(bare.tidal_album_id, "55501");
    EXPECT_EQ(bare.year, 1998);

    struct Case
    {
        Strings flags;
        json tags;
        std::string ext;
        bool master, atmos, is_explicit;
        std::string quality;
    };
    // Flags count in either case, as "a" and "E" show. A quality tag keeps its own wording and can
    // still mark a master, the explicit tag is read despite blanks and the accent, and with
    // neither flag nor quality tag the extension decides.
    for (const auto& c : {Case{{"M"}, json::object(), ".flac", true, false, false, "Master / HiRes"},
                          Case{{"a", "E"}, json::object(), ".m4a", false, true, true, "Dolby Atmos"},
                          Case{{}, json{{"audio_quality", "Hi-Res Lossless"}}, ".flac", true, false, false,
                               "Hi-Res Lossless"},
                          Case{{}, json{{"explicit", " Sì "}}, ".wav", false, false, true, "Lossless"},
                          Case{{}, json::object(), ".mp3", false, false, false, "MP3"}}) {
        SCOPED_TRACE(c.quality);
        const auto q = music_quality_from_flags(c.flags, c.tags, c.ext);
        EXPECT_EQ(q.is_master, c.master);
        EXPECT_EQ(q.is_atmos, c.atmos);
        EXPECT_EQ(q.is_explicit, c.is_explicit);
        EXPECT_EQ(q.audio_quality, c.quality);
    }
    // One name holding a comma becomes two artists, and an entry with just an artist key gets a
    // name while keeping its id. The "a" in "a, D" is dropped because A is already listed, so case
    // does not matter for duplicates. The null adds nothing, and first appearance sets the order.
    EXPECT_EQ(music_artist_payloads({json::array({json{{"name", "A, B"}}, json{{"artist", "C"}, {"id", 7}}}),
                                     json("a, D"), json(nullptr)}),
              json::parse(R"([{"name": "A"}, {"name": "B"}, {"artist": "C", "id": 7, "name": "C"}, {"name": "D"}])"));
}

TEST(MusicAlbumRules, TheGenreServicesArePacedAtMostOnceASecondByDefault)
{
    EXPECT_GE(scrapers::genre_request_interval({}), 1.0);
    // The setting is in milliseconds and the result in seconds. A value that is too small is
    // raised to a floor, so 100 gives 0.35 and not 0.1.
    EXPECT_DOUBLE_EQ(scrapers::genre_request_interval({{"music_genre_request_interval_ms", "1500"}}), 1.5);
    EXPECT_DOUBLE_EQ(scrapers::genre_request_interval({{"music_genre_request_interval_ms", "100"}}), 0.35);
    // The same rule is checked on the settings of a freshly initialised database, because a
    // default stored there could undercut the one used for an empty map.
    qv::test::TempDataRoot root;
    const sm::MediaDb media(root / sm::kMediaDbFileName);
    ASSERT_TRUE(media.init_media_db().ok());
    EXPECT_GE(scrapers::genre_request_interval(*sm::get_settings(media)), 1.0);
}

} // namespace
} // namespace qv::media::catalog
