// The scanner's artwork: sidecar names, the best logo, the image download and its refusals, theme songs,
// and what a scan registers against a loopback TMDB, downloaded or by address.

#include <fstream>

#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "media/catalog/artwork.h"
#include "unit/media/catalog/scan_fixture.h"
#include "unit/media/catalog/tmdb_fixture.h"

namespace qv::media::catalog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::test::FixtureHttpServer;
using test::fixture_route;

// Checks the artwork helpers one by one, then through whole scans. The first tests pass small
// inputs straight to the functions for names, logos, downloads and theme songs, with a loopback
// server whose request log shows what was really fetched. The fixture at the end points a scan at
// such a server, runs it over a small folder tree and reads the registered image rows back with
// SQL. Its settings and endpoints have to be in place before the scan starts, and the request
// counts hold from the server's start or from the last clear_requests.
TEST(ScanArtwork, SidecarNamesGiveATypeAndTheTitleTheyBelongTo)
{
    struct Case
    {
        const char* name;
        const char* type; // empty: no sidecar
        const char* base;
    };
    // The kind must follow a hyphen or be the whole name, and case is ignored. "Film_.-fanart.png"
    // loses the dot and underscore left at the end of its base, giving "Film". A bare "poster.jpg"
    // is accepted with an empty base, but "-poster.jpg" is refused.
    for (const auto& c : {Case{"Movie-poster.jpg", "poster", "Movie"},
                          Case{"Show.S01E01.Pilot-thumb.jpg", "thumb", "Show.S01E01.Pilot"},
                          Case{"Film_.-fanart.png", "backdrop", "Film"},
                          Case{"Film-LOGO.png", "logo", "Film"},
                          Case{"poster.jpg", "poster", ""},
                          Case{"Background.webp", "backdrop", ""},
                          Case{"movie.poster.jpg", "", ""},
                          Case{"-poster.jpg", "", ""},
                          Case{"holiday.jpg", "", ""}}) {
        const auto info = sidecar_image_info(c.name);
        if (std::string(c.type).empty()) {
            EXPECT_FALSE(info) << c.name;
            continue;
        }
        // The assertion guards the dereferences below, and a failure ends the test without trying
        // the later cases.
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->type, c.type) << c.name;
        EXPECT_EQ(info->base, c.base) << c.name;
    }
}

TEST(ScanArtwork, TheLogoInTheLibrarysLanguageWinsOverABetterVotedOne)
{
    // The last entry has the best vote and the wanted language but no file_path, so it must be
    // passed over.
    const json logos = json::array({{{"iso_639_1", "en"}, {"file_path", "/en.png"}, {"vote_average", 5.0}},
                                    {{"iso_639_1", "it"}, {"file_path", "/it.png"}, {"vote_average", 1.0}},
                                    {{"iso_639_1", "it"}, {"vote_average", 9.0}}});
    EXPECT_EQ(best_tmdb_logo_path(logos, "it"), "/it.png");
    // No German logo exists, so the result is the English one, which also has the better vote of
    // the two with a path, 5.0 against 1.0.
    EXPECT_EQ(best_tmdb_logo_path(logos, "de"), "/en.png");
    EXPECT_EQ(best_tmdb_logo_path(json::array(), "it"), "");
}

class ImageDownload : public ::testing::Test
{
protected:
    qv::test::TempDataRoot m_root;
    // Built from m_root, so it must stay declared after it: members are initialised in the order
    // of declaration.
    fs::path m_cache = m_root / "cache";
    http::HttpClient m_http;
};

TEST_F(ImageDownload, ANameOfAnotherKindTakesTheImageSuffixAndAFileOnDiskIsReused)
{
    FixtureHttpServer server({fixture_route("/t/p/original/a.svg", "svg bytes")});
    const auto url = server.base_url() + "/t/p/original/a.svg";
    const auto first = download_tmdb_image(m_http, url, m_cache, "7", "Film-poster.svg");
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The path is the cache, "tmdb", the bucket and the name. The svg suffix is replaced by .jpg,
    // whatever the bytes are.
    EXPECT_EQ(*first, (m_cache / "tmdb" / "7" / "Film-poster.jpg").string());
    // Without a name the file is called after the first 16 hex digits of the address's SHA-256, so
    // the same address gives the same file.
    const auto digest = download_tmdb_image(m_http, url, m_cache, "7", "");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(fs::path(*digest).filename().string(), crypto::to_hex(crypto::sha256(url)).substr(0, 16) + ".jpg");
    const auto again = download_tmdb_image(m_http, url, m_cache, "7", "Film-poster.svg");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(server.requests().size(), 2u); // the existing file answered the third call
    // An empty address is a success with an empty path, not an error, so callers have to look at
    // the value as well as at ok().
    EXPECT_TRUE(download_tmdb_image(m_http, "", m_cache, "7", "x.jpg").value().empty());
}

TEST_F(ImageDownload, EmptyOversizedCancelledAndNonHttpDownloadsFail)
{
    // The big body is one byte over the limit, the smallest size that must be refused.
    FixtureHttpServer server({fixture_route("/empty.jpg", ""),
                              fixture_route("/big.jpg", std::string(kMaxArtworkBytes + 1, 'x')),
                              fixture_route("/ok.jpg", std::string(600000, 'y'))});
    const auto empty = download_tmdb_image(m_http, server.base_url() + "/empty.jpg", m_cache, "1", "e.jpg");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "Immagine TMDb vuota");
    const auto big = download_tmdb_image(m_http, server.base_url() + "/big.jpg", m_cache, "1", "b.jpg");
    ASSERT_FALSE(big.ok());
    // Nothing may stay under the final name after a failure, because an existing file answers
    // later calls without a download.
    EXPECT_FALSE(fs::exists(m_cache / "tmdb" / "1" / "b.jpg"));
    // The callback lets the first check pass and stops at the second, so the download must ask at
    // least twice to end with this message.
    int checks = 0;
    const auto cancelled = download_tmdb_image(
        m_http, server.base_url() + "/ok.jpg", m_cache, "1", "c.jpg", [&] { return ++checks > 1; });
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message, "Download immagine annullato");
    EXPECT_FALSE(fs::exists(m_cache / "tmdb" / "1" / "c.jpg"));
    const auto local = download_tmdb_image(m_http, "file:///etc/hostname", m_cache, "1", "h.jpg");
    EXPECT_FALSE(local.ok());
    EXPECT_FALSE(fs::exists(m_cache / "tmdb" / "1" / "h.jpg"));
}

TEST(ScanArtwork, ThemeSongsAreFoundBesideTheMediaOrAboveASeries)
{
    qv::test::TempDataRoot root;
    const auto show = root / "Serie" / "Show";
    const auto season = show / "Season 1";
    fs::create_directories(season);
    std::ofstream(season / "Show.S01E01.mkv") << "x";
    std::ofstream(season / "theme.mp3"); // empty: ignored
    EXPECT_EQ(theme_audio_url_for_local_path((season / "Show.S01E01.mkv").string(), "Show.S01E01.mkv", true), "");
    // Two levels above the season folder, so it is found only by climbing.
    std::ofstream(root / "Serie" / "Sigla Finale.flac") << "music";
    const std::string expected = "file://" + http::percent_encode((root / "Serie" / "Sigla Finale.flac").string(), "/");
    // The path may be a folder as well as a file. The last argument allows the climb: the same
    // call with false finds nothing.
    EXPECT_EQ(theme_audio_url_for_local_path(season.string(), {}, true), expected);
    EXPECT_EQ(theme_audio_url_for_local_path(season.string(), {}, false), "");
    // A theme named after the media file and lying beside it needs no climb, so it is found with
    // false too.
    std::ofstream(season / "Show.S01E01-theme.ogg") << "music";
    EXPECT_EQ(theme_audio_url_for_local_path(season.string(), "Show.S01E01.mkv", false),
              "file://" + http::percent_encode((season / "Show.S01E01-theme.ogg").string(), "/"));

    // A key that is present but empty already counts as set, so the metadata comes back unchanged.
    const json own{{"extra", {{"theme_audio_url", ""}}}};
    EXPECT_EQ(attach_theme_audio_url(own, "file:///x.mp3"), own);
    EXPECT_EQ(attach_theme_audio_url(json{{"provider_id", "1"}}, "file:///x.mp3")["extra"]["theme_audio_url"],
              "file:///x.mp3");
    // Empty metadata stays empty: a theme song alone does not make a metadata record.
    EXPECT_EQ(attach_theme_audio_url(json::object(), "file:///x.mp3"), json::object());
}

// Sends both the API and the image requests of a scan to the loopback server and keeps the cache
// under the temporary root. The server is a member, so it is listening before SetUp asks for its
// address, and each test gets a new one with an empty request log.
class ScanArtworkOfAScan : public test::ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        setting("tmdb_api_key", "0123456789abcdef");
        setting("image_cache_dir", (m_root / "cache").string());
        m_options.tmdb_endpoints = {{m_server.base_url() + "/3", m_server.base_url() + "/t/p"}};
    }

    FixtureHttpServer m_server{test::dark_routes()};
    ScanOptions m_options;
};

TEST_F(ScanArtworkOfAScan, TwelveEpisodesShareOneDownloadedSeriesArtworkOfEachType)
{
    folder("serie", "Serie");
    folder("dark", "Dark (2017)", "serie");
    folder("s1", "Season 1", "dark");
    for (int e = 1; e <= 12; ++e)
        file(std::to_string(e), "s1", fmt::format("Dark.S01E{:02d}.mkv", e));
    // With live false the images are downloaded to the cache; the live test below shows the other
    // case.
    const auto lib = library("Serie", "series", "serie", /*live=*/false);
    const auto out = scan(lib, m_options);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.stats["matched"], 12);
    const auto bucket = series_bucket("dark|2017");
    const auto series = one("SELECT id FROM media_items WHERE type = 'series'");
    // Twelve episodes give three rows on the series item, not three each. The logo is stored as
    // type "clearlogo", but its file is named "-image" and keeps its png suffix.
    EXPECT_EQ(all("SELECT type || '|' || provider || '|' || local_path FROM media_images WHERE item_id = " + series +
                  " ORDER BY type"),
              (std::vector<std::string>{
                  "backdrop|tmdb-series|" + (m_root / "cache" / "tmdb" / bucket / "Dark-backdrop.jpg").string(),
                  "clearlogo|tmdb-series|" + (m_root / "cache" / "tmdb" / bucket / "Dark-image.png").string(),
                  "poster|tmdb-series|" + (m_root / "cache" / "tmdb" / bucket / "Dark-poster.jpg").string()}));
    EXPECT_EQ(test::requests_for(m_server, "/t/p/original/apbrbWs8M9lyOpJYU5WXrpFbk1Z.jpg"), 1);
    EXPECT_EQ(test::requests_for(m_server, std::string("/t/p/original") + test::kDarkLogo), 1);
    EXPECT_EQ(test::requests_for(m_server, "/3/tv/70523"), 1); // the series is identified once
    // The season poster and the first episode's still come down too.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images WHERE provider = 'tmdb-season' AND local_path LIKE '%/season-%'"),
              "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images WHERE provider = 'tmdb-episode' AND type = 'backdrop'"), "1");
    // Three series images, two season rows and one episode still make six.
    EXPECT_EQ(out.stats["downloaded_images"], 6);
    // A rescan has every image already and fetches none.
    m_server.clear_requests();
    ASSERT_TRUE(scan(lib, m_options).ok);
    for (const auto& path : test::dark_image_paths())
        EXPECT_EQ(test::requests_for(m_server, "/t/p/original" + path), 0) << path;
    // The rescan must not add a second set of rows either.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_images WHERE item_id = " + series), "3");
}

TEST_F(ScanArtworkOfAScan, LiveImagesAreRegisteredByTheirAddressOnly)
{
    folder("film", "Film");
    folder("m", "Matrix (1999)", "film");
    file("1", "m", "Matrix (1999).mkv");
    file("2", "m", "Matrix (1999)-fanart.jpg");
    const auto out = scan(library("Film", "movie", "film", /*live=*/true), m_options);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.stats["matched"], 1);
    EXPECT_EQ(out.stats["downloaded_images"], 0);
    // Counts the fanart sidecar alone; the three TMDB addresses are registered without being
    // counted here.
    EXPECT_EQ(out.stats["linked_images"], 1);
    const std::string base = m_server.base_url() + "/t/p/original";
    // COALESCE is needed because joining a NULL with || makes the whole row NULL in SQLite. The
    // sidecar's backdrop stands beside the TMDB one and does not replace it.
    EXPECT_EQ(all("SELECT type || '|' || provider || '|' || source_type || '|' || upload_status || '|' || "
                  "COALESCE(url_original, '') || '|' || COALESCE(local_path, '') FROM media_images ORDER BY id"),
              (std::vector<std::string>{
                  "poster|tmdb|remote_url|uploaded|" + base + "/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg|",
                  "backdrop|tmdb|remote_url|uploaded|" + base + "/fNG7i7RqMErkcqhohV2a6cV1Ehy.jpg|",
                  "clearlogo|tmdb|remote_url|uploaded|" + base + "/matrix-logo-en.png|",
                  "backdrop|quiverly|telegram|uploaded||"}));
    EXPECT_EQ(test::requests_for(m_server, "/t/p/original/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg"), 0);
    EXPECT_EQ(one("SELECT title FROM media_items"), "The Matrix");
    // The rows are stored as uploaded, so no task may be queued to sync them.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_pending_tasks WHERE task_type = 'sync_image'"), "0");
}

} // namespace
} // namespace qv::media::catalog
