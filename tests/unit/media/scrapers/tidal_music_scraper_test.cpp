#include "media/scrapers/tidal_music_scraper.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "unit/media/scrapers/fake_pace_clock.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;
using qv::test::FixtureHttpServer;
using qv::test::FixtureRoute;
using qv::test::json_answer;
using fakes::FakePaceClock;
using fakes::MemoryMusicCache;

constexpr const char* kClientId = "client-id-7Hq2Wz";
constexpr const char* kSecret = "client-secret-Xk93Lp0qRt";
constexpr const char* kAlbum = "111776063";

FixtureRoute route(std::string method, std::string path, const std::string& file, int status = 200, int times = 0)
{
    FixtureRoute r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.answer = json_answer("tidal", file, status);
    r.times = times;
    return r;
}

FixtureRoute token_route(const std::string& file = "token.json")
{
    return route("POST", "/v1/oauth2/token", file);
}

FixtureRoute album_route(const std::string& id, const std::string& file, int status = 200, int times = 0)
{
    return route("GET", "/v2/albums/" + id, file, status, times);
}

/// A world of its own per test: the clock, the pacer, the cache and the server.
struct World
{
    FakePaceClock clock;
    TidalPacer pacer{clock};
    MemoryMusicCache cache;
    FixtureHttpServer server;

    TidalMusicScraper scraper(std::string country = "IT", std::string id = kClientId, std::string secret = kSecret)
    {
        const auto base = server.base_url();
        return TidalMusicScraper({}, TidalSettings{std::move(id), std::move(secret), std::move(country), 0.85},
                                 cache.cache(), TidalRuntime{TidalEndpoints{base, base, base + "/img", base + "/web"},
                                                             &clock, &pacer});
    }
    [[nodiscard]] std::vector<qv::test::RecordedRequest> album_requests() const
    {
        std::vector<qv::test::RecordedRequest> out;
        for (auto& request : server.requests())
            if (request.path.starts_with("/v2/albums/"))
                out.push_back(request);
        return out;
    }
    [[nodiscard]] json cached(const std::string& id, const std::string& country = "IT") const
    {
        const auto* entry = cache.find("tidal", tidal_album_cache_key(id, country));
        return entry == nullptr ? json() : entry->value;
    }
    [[nodiscard]] std::int64_t ttl(const std::string& id, const std::string& country = "IT") const
    {
        const auto* entry = cache.find("tidal", tidal_album_cache_key(id, country));
        return entry == nullptr ? 0 : entry->ttl;
    }
};



TEST(TidalScraper, WithoutCredentialsNothingIsAsked)
{
    World world;
    for (const auto& [id, secret] : {std::pair{"", kSecret}, std::pair{kClientId, "  "}}) {
        auto scraper = world.scraper("IT", id, secret);
        EXPECT_FALSE(scraper.enabled());
        EXPECT_EQ(scraper.album(kAlbum).record, json::object());
        const auto connection = scraper.test_connection();
        EXPECT_FALSE(connection.ok);
        EXPECT_EQ(connection.expires_at, 0);
    }
    EXPECT_TRUE(world.server.requests().empty());
}

TEST(TidalScraper, SettingsAreTrimmedAndTheIntervalClamped)
{
    struct Case
    {
        double asked;
        double used;
    };
    for (const auto& c : {Case{0, 0.85}, Case{-1, 0.85}, Case{std::nan(""), 0.85}, Case{0.05, 0.15}, Case{1.2, 1.2}}) {
        SCOPED_TRACE(c.asked);
        const TidalMusicScraper scraper({}, TidalSettings{" id ", " s ", " us ", c.asked}, {},
                                        TidalRuntime{TidalEndpoints{"http://127.0.0.1:9", "", "", ""}});
        EXPECT_DOUBLE_EQ(std::chrono::duration<double>(scraper.min_request_interval()).count(), c.used);
        EXPECT_EQ(scraper.country_code(), "US");
    }
    const TidalMusicScraper blank({}, TidalSettings{"a", "b", "  ", 1}, {}, TidalRuntime{TidalEndpoints{}});
    EXPECT_EQ(blank.country_code(), "IT");
}

TEST(TidalScraper, TheTokenTriesBasicThenTheFormAndIsKeptUntilAMinuteBeforeItEnds)
{
    World world;
    auto basic = token_route("token_error_401.json");
    basic.answer.status = 401;
    basic.times = 1;
    world.server.add(basic);
    world.server.add(token_route("token_short.json"));
    world.server.add(album_route(kAlbum, "album_111776063.json"));
    world.server.add(album_route("2", "album_111776063.json"));
    auto scraper = world.scraper();

    const auto connection = scraper.test_connection();
    EXPECT_TRUE(connection.ok);
    EXPECT_EQ(connection.country, "IT");
    EXPECT_EQ(connection.expires_at, 1767225600 + 3600 + 100);
    auto requests = world.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("authorization").starts_with("Basic "));
    EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
    EXPECT_EQ(requests[1].header("authorization"), "");
    EXPECT_NE(requests[1].body.find("client_id=client-id-7Hq2Wz"), std::string::npos);
    EXPECT_NE(requests[1].body.find("client_secret=client-secret-Xk93Lp0qRt"), std::string::npos);
    EXPECT_EQ(requests[1].header("accept"), "application/json");

    // 100 s of life: reused 30 s later, renewed once fewer than 60 s are left.
    world.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(scraper.album(kAlbum).outcome, ScrapeOutcome::found);
    world.clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(scraper.album("2").outcome, ScrapeOutcome::found);
    requests = world.server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].path, "/v2/albums/111776063");
    EXPECT_EQ(requests[2].header("authorization"), "Bearer short-lived-fixture-token");
    EXPECT_EQ(requests[3].path, "/v1/oauth2/token");
    EXPECT_EQ(requests[4].path, "/v2/albums/2");
}

TEST(TidalScraper, TokenFailuresRaiseWithTheirKindAndNeverNameTheCredentials)
{
    qv::test::LogCapture tidal_log("tidal_music_scraper");
    qv::test::LogCapture http_log("http");
    struct Case
    {
        const char* name;
        std::vector<FixtureRoute> routes;
        bool closed;
        ScrapeOutcome outcome;
        long status;
    };
    auto refused = token_route("token_error_401.json");
    refused.answer.status = 401;
    auto broken = token_route("error_503.json");
    broken.answer.status = 503;
    for (const auto& c : {Case{"refused twice", {refused}, false, ScrapeOutcome::refused, 401},
                          Case{"server error", {broken}, false, ScrapeOutcome::failed, 503},
                          Case{"no access_token", {token_route("token_without_access_token.json")}, false,
                               ScrapeOutcome::failed, 0},
                          Case{"no network", {}, true, ScrapeOutcome::unreachable, 0}}) {
        SCOPED_TRACE(c.name);
        World world;
        for (const auto& r : c.routes)
            world.server.add(r);
        std::string auth = world.server.base_url();
        if (c.closed)
            auth = "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port());
        TidalMusicScraper scraper({}, TidalSettings{kClientId, kSecret, "IT", 0.85}, world.cache.cache(),
                                  TidalRuntime{TidalEndpoints{auth, world.server.base_url(), "", ""}, &world.clock,
                                               &world.pacer});
        for (int round = 0; round < 2; ++round) {
            try {
                if (round == 0)
                    (void)scraper.test_connection();
                else
                    (void)scraper.album(kAlbum);
                ADD_FAILURE() << "no TidalTokenError";
            } catch (const TidalTokenError& e) {
                EXPECT_EQ(e.outcome(), c.outcome);
                EXPECT_EQ(e.status(), c.status);
                const std::string text = e.what();
                EXPECT_FALSE(text.empty());
                EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
                EXPECT_EQ(text.find(kClientId), std::string::npos) << text;
                if (c.outcome == ScrapeOutcome::failed && c.status == 0) {
                    EXPECT_EQ(text, "TIDAL non ha restituito access_token");
                }
            }
        }
        EXPECT_TRUE(world.album_requests().empty());
        EXPECT_EQ(world.cache.size(), 0u);
        // A connection failure is not asked again in the form: one token request per call.
        if (c.closed) {
            EXPECT_TRUE(world.server.requests().empty());
        }
    }
    for (const auto* capture : {&tidal_log, &http_log})
        for (const auto& line : capture->messages()) {
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
            EXPECT_EQ(line.find(kClientId), std::string::npos) << line;
        }
}

TEST(TidalScraper, AnAlbumIsNormalisedFromItsJsonApiDocument)
{
    World world;
    world.server.add(token_route());
    world.server.add(album_route(kAlbum, "album_111776063.json"));
    auto scraper = world.scraper();
    const auto result = scraper.album(" 111776063 ");
    ASSERT_EQ(result.outcome, ScrapeOutcome::found);
    const auto& album = result.record;
    EXPECT_EQ(album["provider_id"], kAlbum);
    EXPECT_EQ(album["title"], "Luci della città");
    EXPECT_EQ(album["artist"], "Marta Fittizia");
    // The second artist has no resource and no name: its id stands for it.
    ASSERT_EQ(album["artists"].size(), 2u);
    EXPECT_EQ(album["artists"][1]["name"], "9000001");
    EXPECT_EQ(album["artist_details"], album["artists"]);
    EXPECT_EQ(album["artist_biography"], "Cantautrice di prova.");
    EXPECT_EQ(album["artist_picture_url"],
              world.server.base_url() + "/img/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg");
    EXPECT_EQ(album["release_date"], "2019-05-17");
    EXPECT_EQ(album["year"], 2019);
    EXPECT_EQ(album["duration"], 612.0);
    EXPECT_EQ(album["label"], "(P) 2019 Etichetta Fittizia");
    EXPECT_EQ(album["explicit"], false);
    EXPECT_EQ(album["genres"], json({"Pop", "Italian pop"}));
    EXPECT_EQ(album["cover_url"], "https://resources.tidal.com/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg");
    EXPECT_EQ(album["tidal_url"], world.server.base_url() + "/web/browse/album/111776063");
    EXPECT_TRUE(album["track_count"].is_null());
    EXPECT_EQ(album["raw"]["data"]["id"], kAlbum);

    const auto& tracks = album["tracks"];
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0]["tidal_track_id"], "111776064");
    EXPECT_EQ(tracks[0]["title"], "Alba");
    EXPECT_EQ(tracks[0]["artist"], "Marta Fittizia");
    EXPECT_EQ(tracks[0]["artists"], json::parse(R"([{"id": "3520813", "name": "Marta Fittizia"}])"));
    EXPECT_EQ(tracks[0]["duration"], 205.0);
    EXPECT_EQ(tracks[0]["genres"], json({"Pop"}));
    EXPECT_EQ(tracks[1]["duration"], 167.5);
    EXPECT_EQ(tracks[1]["explicit"], true);
    EXPECT_EQ(tracks[2]["disc_number"], 2);
    EXPECT_EQ(tracks[2]["track_number"], 1);
    EXPECT_EQ(tracks[2]["genres"], json({"Ambient", "pop"}));

    const auto request = world.album_requests().at(0);
    EXPECT_EQ(request.query_value("countryCode"), "IT");
    EXPECT_EQ(request.query_value("include"), "artists,items,items.genres,items.artists,coverArt,genres");
    EXPECT_EQ(request.header("accept"), "application/vnd.api+json, application/json");

    // Cached for 30 days: the second call asks nothing.
    EXPECT_EQ(world.ttl(kAlbum), 2592000);
    EXPECT_EQ(scraper.album(kAlbum).record["title"], "Luci della città");
    EXPECT_EQ(world.album_requests().size(), 1u);
}

TEST(TidalScraper, ArtistsWithoutIncludedResourcesTakeTheRelationshipsNamesElseTheirIds)
{
    const auto answer = json::parse(qv::test::read_text_file(qv::test::test_data_path("media/tidal/album_without_included_artists.json")));
    const auto album = normalize_tidal_album(answer, "222000111", TidalEndpoints{"", "", "http://img", "http://web"});
    EXPECT_EQ(album["title"], "Senza Inclusi");
    ASSERT_EQ(album["artists"].size(), 2u);
    EXPECT_EQ(album["artists"][0]["name"], "Primo Nome");
    EXPECT_EQ(album["artists"][1]["name"], "502");
    EXPECT_EQ(album["artist"], "Primo Nome");
    EXPECT_TRUE(album["year"].is_null());
    EXPECT_EQ(album["duration"], 2712.0);
    EXPECT_EQ(album["tidal_url"], "http://web/browse/album/222000111");
    // A track entry without a title or an id is left out.
    ASSERT_EQ(album["tracks"].size(), 1u);
    EXPECT_EQ(album["tracks"][0]["title"], "Solo Relazione");
    EXPECT_EQ(album["tracks"][0]["track_number"], 5);
}

TEST(TidalScraper, DurationsAndImageIdsReadAsDocumented)
{
    struct Duration
    {
        json value;
        std::optional<double> seconds;
    };
    for (const auto& c : {Duration{"PT3M25S", 205}, Duration{"215", 215}, Duration{"3:35", std::nullopt},
                          Duration{215, 215}, Duration{"P1DT1H0.5S", 90000.5}, Duration{"", std::nullopt},
                          Duration{nullptr, std::nullopt}, Duration{"PT", std::nullopt}, Duration{"PT3S2M", std::nullopt}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(tidal_duration_seconds(c.value), c.seconds);
    }
    struct Image
    {
        json value;
        std::string url;
    };
    const std::string base = "http://img";
    for (const auto& c : {Image{"ab12cd34-ef56-ab78-cd90-ef12ab34cd56",
                                "http://img/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg"},
                          Image{"{AB12CD34-EF56-AB78-CD90-EF12AB34CD56}",
                                "http://img/images/AB12CD34/EF56/AB78/CD90/EF12AB34CD56/1280x1280.jpg"},
                          Image{" https://x/y.jpg ", "https://x/y.jpg"},
                          Image{"ab12cd34-ef56-ab78-cd90", ""},
                          Image{json::parse(R"({"medium": "m.jpg", "href": "h.jpg"})"), "h.jpg"},
                          Image{json::parse(R"([{"href": "a", "meta": {"width": 640}}, {"url": "b", "w": 1280},
                                               {"href": "c", "width": 1280}])"), "c"},
                          Image{json::parse(R"([{"href": "a", "width": 10}, "ab12cd34-ef56-ab78-cd90-ef12ab34cd56"])"),
                                "http://img/images/ab12cd34/ef56/ab78/cd90/ef12ab34cd56/1280x1280.jpg"},
                          Image{42, ""}}) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(tidal_image_url(c.value, base), c.url);
    }
}

TEST(TidalScraper, ANotFoundAlbumIsRememberedPerCountry)
{
    World world;
    world.server.add(token_route());
    world.server.add(album_route(kAlbum, "error_404.json", 404));
    auto italy = world.scraper("IT");
    const auto first = italy.album(kAlbum);
    EXPECT_EQ(first.outcome, ScrapeOutcome::none);
    EXPECT_EQ(first.record, json::object());
    const auto marker = world.cached(kAlbum);
    EXPECT_EQ(marker["_negative"], true);
    EXPECT_EQ(marker["reason"], "not_found");
    EXPECT_EQ(marker["cached_at"], 1767225600 + 3600);
    EXPECT_EQ(world.ttl(kAlbum), 2592000);
    EXPECT_EQ(italy.album(kAlbum).outcome, ScrapeOutcome::none);
    EXPECT_EQ(world.album_requests().size(), 1u);

    auto us = world.scraper("US");
    (void)us.album(kAlbum);
    ASSERT_EQ(world.album_requests().size(), 2u);
    EXPECT_EQ(world.album_requests()[1].query_value("countryCode"), "US");
}

TEST(TidalScraper, RateLimitsCoolEveryLookUpDown)
{
    struct Case
    {
        const char* retry_after;
        double cooldown;
    };
    for (const auto& c : {Case{"120", 90}, Case{"1", 2}, Case{"Wed, 21 Oct 2015 07:28:00 GMT", 4}}) {
        SCOPED_TRACE(c.retry_after);
        World world;
        world.server.add(token_route());
        auto limited = album_route(kAlbum, "error_429.json", 429, 1);
        limited.answer.headers = {{"Retry-After", c.retry_after}};
        world.server.add(limited);
        world.server.add(album_route(kAlbum, "album_111776063.json"));
        auto scraper = world.scraper();
        EXPECT_EQ(scraper.album(kAlbum).outcome, ScrapeOutcome::found);
        EXPECT_EQ(world.clock.sleeps(), std::vector<double>{c.cooldown});
        EXPECT_EQ(world.album_requests().size(), 2u);
    }

    // Without the header: 4, 8 and 12 s, then the album rests for half an hour; the next album waits out
    // the last cooldown.
    World world;
    world.server.add(token_route());
    world.server.add(album_route(kAlbum, "error_429.json", 429));
    world.server.add(album_route("2", "album_111776063.json"));
    auto scraper = world.scraper();
    const auto limited = scraper.album(kAlbum);
    EXPECT_EQ(limited.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(world.cached(kAlbum)["reason"], "rate_limited");
    EXPECT_EQ(world.ttl(kAlbum), 1800);
    EXPECT_EQ(world.album_requests().size(), 3u);
    auto other = world.scraper();
    EXPECT_EQ(other.album("2").outcome, ScrapeOutcome::found);
    EXPECT_EQ(world.clock.sleeps(), (std::vector<double>{4, 8, 12}));
}

TEST(TidalScraper, ServerErrorsAreRetriedByThisInstanceOnly)
{
    World world;
    world.server.add(token_route());
    world.server.add(album_route(kAlbum, "error_503.json", 503, 1));
    world.server.add(album_route(kAlbum, "album_111776063.json"));
    world.server.add(album_route("9", "error_503.json", 503));
    auto scraper = world.scraper();
    EXPECT_EQ(scraper.album(kAlbum).outcome, ScrapeOutcome::found);
    EXPECT_EQ(world.clock.sleeps(), std::vector<double>{2});

    world.clock.advance(std::chrono::seconds(1));
    const auto failed = scraper.album("9");
    EXPECT_EQ(failed.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(world.cached("9")["reason"], "http_503");
    EXPECT_EQ(world.ttl("9"), 86400);
    // 2 s and 4 s of back-off; the slots came later than the interval, so they waited no more.
    EXPECT_EQ(world.clock.sleeps(), (std::vector<double>{2, 2, 4}));
    EXPECT_EQ(world.album_requests().size(), 5u);
}

TEST(TidalScraper, AnUnreachableServiceIsTriedThriceAndLeavesNothingCached)
{
    World world;
    world.server.add(token_route());
    const auto closed = "http://127.0.0.1:" + std::to_string(qv::test::closed_loopback_port());
    TidalMusicScraper scraper({}, TidalSettings{kClientId, kSecret, "IT", 0.85}, world.cache.cache(),
                              TidalRuntime{TidalEndpoints{world.server.base_url(), closed, "", ""}, &world.clock,
                                           &world.pacer});
    const auto result = scraper.album(kAlbum);
    EXPECT_EQ(result.outcome, ScrapeOutcome::unreachable);
    EXPECT_FALSE(result.reason.empty());
    EXPECT_EQ(world.cache.size(), 0u);
    EXPECT_EQ(world.clock.sleeps(), (std::vector<double>{1.5, 3}));
}

TEST(TidalScraper, TwoInstancesOnTwoThreadsKeepOnePace)
{
    FakePaceClock clock;
    TidalPacer pacer(clock);
    using namespace std::chrono;
    std::vector<steady_clock::time_point> fast, slow;
    std::thread a([&] {
        for (int i = 0; i < 20; ++i)
            fast.push_back(*pacer.take_slot(pace_seconds(0.85), {}));
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i)
            slow.push_back(*pacer.take_slot(pace_seconds(2.0), {}));
    });
    a.join();
    b.join();
    std::vector<std::pair<steady_clock::time_point, double>> slots;
    for (const auto at : fast)
        slots.emplace_back(at, 0.85);
    for (const auto at : slow)
        slots.emplace_back(at, 2.0);
    std::sort(slots.begin(), slots.end());
    for (std::size_t i = 1; i < slots.size(); ++i)
        EXPECT_GE(duration<double>(slots[i].first - slots[i - 1].first).count(), slots[i].second - 1e-9) << i;

    // Instances share the pace: a new scraper's first look-up waits for the last one of another.
    World world;
    world.server.add(token_route());
    world.server.add(album_route(kAlbum, "album_111776063.json"));
    world.server.add(album_route("2", "album_111776063.json"));
    auto one = world.scraper();
    auto two = world.scraper();
    std::thread first([&] { EXPECT_EQ(one.album(kAlbum).outcome, ScrapeOutcome::found); });
    first.join();
    std::thread second([&] { EXPECT_EQ(two.album("2").outcome, ScrapeOutcome::found); });
    second.join();
    EXPECT_EQ(world.clock.sleeps(), std::vector<double>{0.85});
}

TEST(TidalScraper, AStopDuringACooldownReturnsAtOnceWithoutARequest)
{
    World world;
    world.server.add(token_route());
    auto limited = album_route(kAlbum, "error_429.json", 429);
    limited.answer.headers = {{"Retry-After", "120"}};
    world.server.add(limited);
    StopSource stop;
    world.clock.on_sleep = [&](double seconds) {
        if (seconds >= 90)
            stop.request_stop();
    };
    auto scraper = world.scraper();
    const auto result = scraper.album(kAlbum, stop.token());
    EXPECT_EQ(result.outcome, ScrapeOutcome::failed);
    EXPECT_EQ(result.record, json::object());
    EXPECT_EQ(world.album_requests().size(), 1u);
    EXPECT_EQ(world.cache.size(), 0u);

    // Stopped before: not even a token is asked for.
    world.server.clear_requests();
    EXPECT_EQ(world.scraper().album("5", stop.token()).outcome, ScrapeOutcome::failed);
    EXPECT_TRUE(world.server.requests().empty());

    // The real clock looks at the token while it sleeps.
    StopSource later;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later.request_stop();
    });
    EXPECT_FALSE(system_pace_clock().sleep_for(std::chrono::seconds(90), later.token()));
    stopper.join();
}

TEST(TidalScraper, SafeJsonWritesTextAsItIs)
{
    EXPECT_EQ(safe_json(json{{"titolo", "Città"}}), R"({"titolo":"Città"})");
    EXPECT_EQ(safe_json(nullptr), "{}");
    EXPECT_EQ(safe_json(json("\xff\xfe")), "{}");
    EXPECT_EQ(safe_json(json::array({1, 2})), "[1,2]");
}

} // namespace
} // namespace qv::media::scrapers
