// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <fstream>
#include <thread>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "media/inspector/image_sync.h"
#include "media/inspector/series_apply.h"
#include "media/scrapers/tmdb_scraper.h"
#include "media/writeback/cover_sync.h"
#include "storage/media/images.h"
#include "storage/media/media_settings.h"
#include "support/fixture_http_server.h"
#include "transfers/upload/upload_tunables.h"
#include "unit/media/catalog/tmdb_fixture.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::media::inspector::test {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
using nlohmann::json;
using namespace std::chrono_literals;

/// A series library over the simulated account, with the recorded Dark answers on a loopback TMDB (season 3
/// added to the series but unknown to TMDB).
class IdentifyWorkers : public writeback::test::WritebackFixture
{
protected:
    // The base must run first, because the update needs the library it prepares. Episode images
    // are switched on here for all tests; the one that needs them off resets the flag itself.
    void SetUp() override
    {
        WritebackFixture::SetUp();
        media_sql("UPDATE media_libraries SET type = 'series', download_episode_images = 1");
    }

    // Created at the first call and reused, so applying the series twice in a test goes through
    // one scraper.
    scrapers::TmdbScraper& tmdb()
    {
        if (!m_tmdb) {
            scrapers::ScraperContext context;
            context.tmdb_api_key = "test-key";
            m_tmdb = std::make_unique<scrapers::TmdbScraper>(
                context, scrapers::TmdbEndpoints{server.base_url() + "/3", server.base_url() + "/t/p", 10s});
        }
        return *m_tmdb;
    }

    // Uses the same cache directory that the upload job gets, so downloaded pictures and uploads
    // share one place.
    Settings settings(bool live) const
    {
        return {{"tmdb_api_key", "test-key"},
                {"tmdb_live_scraper_images", live ? "1" : "0"},
                {"image_cache_dir", cache.string()}};
    }

    // Puts a single zero before each number, so season and episode must stay below 10: 1 and 2
    // give "Dark S01E02". The message tells two files of the same episode apart, as their title
    // and numbers are equal.
    std::int64_t episode(int season, int number, const std::string& message)
    {
        return item("episode",
                    channel,
                    message,
                    "Dark S0" + std::to_string(season) + "E0" + std::to_string(number),
                    ", series_key, season_number, episode_number",
                    ", 'dark|2017', " + std::to_string(season) + ", " + std::to_string(number));
    }

    // Written out by hand instead of being read from the table, so the job sees exactly these
    // fields. The id must belong to a series item inserted before, since the seasons are attached
    // to it.
    json series_row(std::int64_t id)
    {
        return json{{"id", id},
                    {"library_id", library},
                    {"type", "series"},
                    {"title", "Dark"},
                    {"file_name", "Dark"},
                    {"series_key", "dark|2017"},
                    {"folder_id", "abcdef0123"},
                    {"path", "Cartella Radice / Serie / Dark"}};
    }

    // Fetches the series details first and passes them on, as the job takes a finished record. An
    // empty record is reported as a failure of its own, which keeps a broken fixture from looking
    // like a fault in the job.
    JobResult apply(const json& row, bool live = true)
    {
        http::HttpClient http;
        const auto details = tmdb().details("70523", "tv");
        EXPECT_FALSE(details.record.empty());
        return apply_series_metadata(media, tmdb(), http, row, details.record, settings(live));
    }

    // Connects the job to the simulated account through its factory, session, options and clock.
    // The clock, runner and tunables are passed as pointers into the fixture, so the job must not
    // outlive it. The list of clock check addresses is set but empty.
    std::unique_ptr<writeback::CoverSync> cover_job()
    {
        writeback::CoverSyncSetup setup(media, index());
        setup.factory = sim->factory();
        setup.session_string = session;
        setup.client_options = sim->options();
        setup.clock = &sim->clock;
        setup.runner = &runner;
        setup.tunables = &tunables;
        setup.clock_check_urls = std::vector<std::string>{};
        setup.cache_dir = cache;
        return std::make_unique<writeback::CoverSync>(library, std::move(setup));
    }

    /// The upload on a thread of its own while this one moves the simulator's virtual time.
    JobResult upload(const std::vector<std::int64_t>& items)
    {
        // Made before the thread starts and kept until after the join, because the worker receives
        // a bare pointer to it.
        auto job = cover_job();
        std::atomic<bool> done{false};
        // Needs no lock: the worker is the one that writes it, and this thread reads it after the
        // join.
        JobResult result;
        std::thread worker([&] {
            result = sync_item_images(media, library, items, [&] { return job.get(); });
            done.store(true);
        });
        // Each round sleeps 2 ms of real time and moves the simulator by 50 ms, so 20000 rounds
        // cover 1000 seconds of virtual time. Without these steps, waits measured on the
        // simulator's clock would not end. The flag stops the loop as soon as the worker has its
        // result.
        for (int i = 0; i < 20000 && !done.load(); ++i) {
            std::this_thread::sleep_for(2ms);
            sim->clock.advance(50ms);
        }
        worker.join();
        return result;
    }

    // Adds a season 3 to the recorded series answer, with a name and an air date of its own.
    qv::test::FixtureHttpServer server{media::catalog::test::dark_routes(
        json::array({{{"season_number", 3}, {"name", "Terza stagione"}, {"air_date", "2021-01-01"}}}))};
    std::unique_ptr<scrapers::TmdbScraper> m_tmdb;
    qv::InlineRunner runner;
    // Built from an empty environment, so variables set on the machine do not change the upload's
    // behaviour.
    transfers::upload::UploadTunables tunables = transfers::upload::UploadTunables::from_env({});
    // Initialised while the fixture is being constructed, before SetUp runs, so it relies on the
    // base class having set its root by then.
    fs::path cache = root / "cache";
};

TEST_F(IdentifyWorkers, SeasonItemsAreMadeOnceAndEpisodesTakeTheirMetadata)
{
    const auto series = item("series", "qvmulti", "series:x", "Dark", ", series_key", ", 'dark|2017'");
    const auto first = episode(1, 1, "11");
    // A second file of the same episode, which differs from the first in its message alone. Both
    // must receive the metadata.
    const auto twin = episode(1, 1, "12");
    const auto second = episode(1, 2, "13");

    const auto done = apply(series_row(series));
    ASSERT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "Metadata stagioni/episodi completati in background.");
    // Sorting by season number inside the inner select fixes the order of the joined text. The
    // year is replaced by an empty string when it is null, as a null would make the whole entry
    // vanish from the list.
    const auto seasons =
        media_one("SELECT group_concat(title || '=' || COALESCE(year, ''), ';') FROM (SELECT "
                  "title, year FROM media_items WHERE type = 'season' ORDER BY season_number)");
    // The special season 0 is left out; season 3, unknown to TMDB, keeps the series' name for it.
    EXPECT_EQ(seasons, "Stagione 1=2017;Stagione 2=2019;Terza stagione=2021");
    // A season has no file behind it, so its message id is generated: the prefix "season:"
    // followed by 18 characters.
    const auto message =
        media_one("SELECT file_message_id FROM media_items WHERE type = 'season' AND season_number = 1");
    EXPECT_EQ(message.rfind("season:", 0), 0u);
    EXPECT_EQ(message.size(), std::string("season:").size() + 18);
    EXPECT_EQ(media_one("SELECT parent_id FROM media_items WHERE type = 'season' AND season_number = 1"),
              std::to_string(series));
    // Season 3 gets its item from the series record but no metadata row, because there are no
    // season details to store.
    EXPECT_EQ(media_one("SELECT count(*) FROM media_metadata m JOIN media_items i ON i.id = m.item_id WHERE "
                        "i.season_number = 3"),
              "0");

    // Both files of the episode are checked alike: new title, one metadata row, and the still
    // stored as a backdrop under the episode provider.
    for (const auto id : {first, twin}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(media_one("SELECT title FROM media_items WHERE id = " + std::to_string(id)), "Segreti");
        EXPECT_EQ(
            media_one("SELECT count(*) FROM media_metadata WHERE provider = 'tmdb-episode' AND item_id = " +
                      std::to_string(id)),
            "1");
        EXPECT_EQ(media_one("SELECT provider FROM media_images WHERE type = 'backdrop' AND item_id = " +
                            std::to_string(id)),
                  "tmdb-episode");
    }
    // An episode without a still gets its metadata and no picture.
    EXPECT_EQ(media_one("SELECT title FROM media_items WHERE id = " + std::to_string(second)), "Menzogne");
    EXPECT_EQ(media_one("SELECT count(*) FROM media_images WHERE item_id = " + std::to_string(second)), "0");
    // Live mode: season posters and stills are addresses only.
    EXPECT_EQ(media_one("SELECT count(*) FROM media_images WHERE local_path <> ''"), "0");
    EXPECT_EQ(media::catalog::test::requests_for(server, "/t/p/original/5LoHuHWA4H8jElFlZDvsmU2n63b.jpg"), 0);

    // Applying the same series again must find the existing seasons and pictures. Equal counts
    // before and after show that nothing was inserted twice.
    const auto items = media_one("SELECT count(*) FROM media_items");
    const auto images = media_one("SELECT count(*) FROM media_images");
    ASSERT_TRUE(apply(series_row(series)).ok);
    EXPECT_EQ(media_one("SELECT count(*) FROM media_items"), items);
    EXPECT_EQ(media_one("SELECT count(*) FROM media_images"), images);
}

TEST_F(IdentifyWorkers, InDownloadModeSeasonPostersAreFetchedAndStillsFollowTheLibrarysSwitch)
{
    // Reverses the value from SetUp, so the library refuses stills while its season images remain
    // as they were.
    media_sql("UPDATE media_libraries SET download_episode_images = 0");
    const auto series = item("series", "qvmulti", "series:x", "Dark", ", series_key", ", 'dark|2017'");
    const auto ep = episode(1, 1, "21");
    const auto done = apply(series_row(series), false);
    ASSERT_TRUE(done.ok) << done.message;
    // With the switch off, not even the address of the still is stored.
    EXPECT_EQ(media_one("SELECT count(*) FROM media_images WHERE item_id = " + std::to_string(ep)), "0");
    const auto poster =
        media_one("SELECT local_path FROM media_images i JOIN media_items m ON m.id = i.item_id "
                  "WHERE m.type = 'season' AND m.season_number = 1");
    EXPECT_TRUE(fs::exists(poster)) << poster;
    // Each season's poster lies in a directory whose name starts with "season-", and the file name
    // carries the series name and the two-digit season number.
    EXPECT_EQ(fs::path(poster).parent_path().filename().string().rfind("season-", 0), 0u);
    EXPECT_EQ(fs::path(poster).filename(), "Dark S01-poster.jpg");
}

TEST_F(IdentifyWorkers, AFailingWriteStopsTheSeriesJobWithItsText)
{
    const auto series = item("series", "qvmulti", "series:x", "Dark", ", series_key", ", 'dark|2017'");
    // Refuses the first metadata row, which is written after the item of season 1 has been
    // inserted.
    media_sql("CREATE TRIGGER refuse BEFORE INSERT ON media_metadata BEGIN SELECT RAISE(ABORT, 'disco "
              "pieno'); END");
    const auto done = apply(series_row(series));
    EXPECT_FALSE(done.ok);
    EXPECT_NE(done.message.find("disco pieno"), std::string::npos) << done.message;
    // What was written before the failure stays.
    EXPECT_EQ(media_one("SELECT count(*) FROM media_items WHERE type = 'season'"), "1");
}

TEST_F(IdentifyWorkers, TheUploadIsSkippedUnlessImagesGoToTelegram)
{
    const auto uno = item("movie", channel, std::to_string(post("")), "Uno");
    const fs::path picture = root / "uno.jpg";
    std::ofstream(picture, std::ios::binary) << "JPEG";
    // The picture has a local file and would be ready to send, so the setting below is the one
    // thing that holds it back.
    ASSERT_TRUE(
        sm::upsert_image(media, uno, {"poster", picture.string(), "manual", "", "uno-poster.jpg", ""}).ok());
    ASSERT_TRUE(sm::set_setting(media, "save_images_to_telegram", "0").ok());
    const auto skipped = upload({uno});
    // Skipping counts as success, and the picture stays pending, so it can still be sent once the
    // setting is on.
    EXPECT_TRUE(skipped.ok);
    EXPECT_EQ(skipped.message, "Sync immagini saltata: salvataggio Telegram non attivo.");
    EXPECT_EQ(media_one("SELECT upload_status FROM media_images WHERE item_id = " + std::to_string(uno)),
              "pending");

    // Addresses only (live mode) are nothing to upload.
    ASSERT_TRUE(sm::set_setting(media, "save_images_to_telegram", "1").ok());
    // Stored with an empty local path and just an address. The setting is now on, so the different
    // message below comes from the missing file and not from the switch.
    const auto live = item("movie", channel, std::to_string(post("")), "Due");
    ASSERT_TRUE(
        sm::upsert_image(
            media, live, {"poster", "", "tmdb", "http://127.0.0.1:9/p.jpg", "due-poster.jpg", "remote_url"})
            .ok());
    const auto nothing = upload({live});
    EXPECT_EQ(nothing.message, "Nessuna immagine nuova da sincronizzare.");
}

TEST_F(IdentifyWorkers, ImagesOfOneSourceAreUploadedOnce)
{
    ASSERT_TRUE(sm::set_setting(media, "save_images_to_telegram", "1").ok());
    const fs::path picture = root / "shared.jpg";
    std::ofstream(picture, std::ios::binary) << "JPEG shared";
    std::vector<std::int64_t> items;
    // Two films on different messages point to the same local picture.
    for (const char* title : {"Uno", "Due"}) {
        const auto id = item("movie", channel, std::to_string(post("")), title);
        ASSERT_TRUE(
            sm::upsert_image(media, id, {"poster", picture.string(), "manual", "", "shared-poster.jpg", ""})
                .ok());
        items.push_back(id);
    }
    const auto done = upload(items);
    EXPECT_TRUE(done.ok) << done.message;
    // The message counts images, not transfers: both entries are reported as sent although the
    // file travels once.
    EXPECT_EQ(done.message, "Sync immagini associazione: 2 inviate, 0 fallite.");
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 1);
    // Both entries must be marked as uploaded and share one message id, so the second takes over
    // the message made for the first.
    EXPECT_EQ(
        media_one("SELECT count(DISTINCT filemanager_message_id) FROM media_images WHERE upload_status = "
                  "'uploaded'"),
        "1");
}

} // namespace
} // namespace qv::media::inspector::test
