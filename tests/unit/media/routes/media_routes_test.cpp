// The media JSON routes on the real server over a small media database: answers, the client's mistakes,
// what a client beyond this machine gets, the page bound, and reads that never wait on the server's loop.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "media/routes/media_routes.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/music.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "support/http_test_client.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::media {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media_db = storage::media;

// Keys that may appear in a reply to a client on this machine and must be absent, at any depth,
// from one to a client elsewhere.
constexpr const char* kLocalOnly[] = {"mtproto_access_hash",
                                      "mtproto_file_reference",
                                      "mtproto_channel_access_hash",
                                      "source_path",
                                      "local_path",
                                      "cover_local_path",
                                      "poster_local_path"};

/// Every key of every object in `value`, at any depth.
void collect_keys(const json& value, std::vector<std::string>& keys)
{
    if (value.is_object())
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            collect_keys(member, keys);
        }
    else if (value.is_array())
        for (const auto& element : value)
            collect_keys(element, keys);
}

// Searches nested objects too, since one reply carries rows inside rows: an item's images or an
// album's tracks can hold a key that the top level lacks.
bool has_key(const json& value, const std::string& key)
{
    std::vector<std::string> keys;
    collect_keys(value, keys);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Each test gets its own database file, worker pool, loop and listening server. Requests go
// through a real socket, while sql() changes the same database file behind the server's back, so a
// test can alter rows between two requests.
class MediaRoutes : public ::testing::Test
{
protected:
    // The order matters: libraries come first because the rows below refer to them by the literal
    // ids 1 and 2, then item 13, which the album catalog entry points to, and the server last,
    // once there is data to serve.
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        media_db::LibraryFields fields;
        fields.name = "Film";
        fields.type = "movie";
        fields.root_folder_id = "r";
        m_movies = *media_db::add_library(m_media, fields);
        // The same fields object is reused, so the music library keeps root folder "r" as well.
        fields.name = "Musica";
        fields.type = "music";
        m_music = *media_db::add_library(m_media, fields);
        // The rows are shaped for the assertions. The updated_at dates rise from item 11 to 13, so
        // newest first is 13, 12, 11. The bot's username has spaces around it that the reply must
        // not show. Zoe is inserted before Ada and both have a NULL sort_order, so neither of
        // these puts Ada first.
        sql("UPDATE media_libraries SET responsible_bot_key = 'lib-bot' WHERE id = " + std::to_string(m_movies) +
            ";"
            "INSERT INTO media_library_bots (bot_key, label, username, created_at, updated_at) VALUES "
            "('lib-bot', 'Libreria', ' lib_bot ', 'x', 'x');"
            "INSERT INTO media_items (id, library_id, type, title, file_channel_id, file_message_id, "
            "mtproto_access_hash, mtproto_file_reference, mtproto_channel_access_hash, source_path, "
            "created_at, updated_at) VALUES "
            "(11, 1, 'movie', 'Vecchio', '-1001', '5', 'h1', 'ref1', 'ch1', '/home/u/v.mkv', 'x', '2026-01-01'),"
            "(12, 1, 'movie', 'Nuovo', '-1001', '6', 'h2', 'ref2', 'ch2', '/home/u/n.mkv', 'x', '2026-02-01'),"
            "(13, 2, 'album', 'Disco', 'qvmulti', 'album:1', NULL, NULL, NULL, NULL, 'x', '2026-03-01');"
            "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, mtproto_access_hash, "
            "created_at, updated_at) VALUES (12, 0, '-1001', '6', 'ph', 'x', 'x');"
            "INSERT INTO media_images (item_id, type, local_path, url_original, selected, created_at) VALUES "
            "(12, 'poster', '/home/u/p.jpg', 'https://img/p.jpg', 1, 'x'),"
            "(13, 'cover', '/home/u/cover.jpg', NULL, 1, 'x');"
            "INSERT INTO media_people (name, created_at, updated_at) VALUES ('Zoe', 'x', 'x'), ('Ada', 'x', 'x');"
            "INSERT INTO media_item_people (item_id, person_id, role_type, sort_order, created_at) VALUES "
            "(12, 1, 'cast', NULL, 'x'), (12, 2, 'cast', NULL, 'x');");
        // The artist name holds two names: the tests expect two artist rows from it, and "Ana"
        // alone as the album's display name.
        const auto album = media_db::upsert_music_album_catalog(
            m_media,
            m_music,
            json{{"title", "Disco"}, {"artist_name", "Ana, Bea"}, {"item_id", 13},
                 {"cover_local_path", "/home/u/cover.jpg"}},
            {json{{"title", "Prima"}, {"track_number", 1}}});
        ASSERT_TRUE(album.ok()) << album.error().message;
        m_album = *album;

        streaming::http::RouteGroups groups;
        const auto file = m_media.file();
        // The routes receive a pointer to the pool, so the pool has to outlive the server. The
        // path is captured by value because the lambda is used after SetUp has returned; each call
        // constructs a new MediaDb on that file instead of sharing m_media.
        groups.media = std::make_shared<routes::MediaRoutes>(
            routes::MediaRoutes::Options{&m_pool, [file] { return media_db::MediaDb(file); }});
        m_server = std::make_unique<streaming::http::HttpServer>(
            streaming::http::build_route_table(groups, qv::system_clock()),
            streaming::http::ServerOptions{},
            qv::system_clock());
        m_loop->start();
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // the real number is read from the result.
        auto bound = m_server->listen(m_loop, "127.0.0.1", 0, 10s);
        ASSERT_TRUE(bound.ok());
        m_port = bound->port();
    }

    // GoogleTest runs this even when an ASSERT in SetUp failed, so the server may not exist yet.
    // The server is stopped while its loop still runs, then the loop, then the pool that the
    // routes use.
    void TearDown() override
    {
        if (m_server)
            (void)m_server->stop(0ms);
        m_loop->stop();
        m_pool.stop();
    }

    void sql(const std::string& statements) { storage::media::test::exec(m_media.file(), statements); }

    // Opens a new connection for each request and asks the server to close it afterwards. Every
    // line in extra_headers must end with its own \r\n, because the text is pasted in front of the
    // Connection header.
    qv::test::HttpReply get(const std::string& target, const std::string& extra_headers = "")
    {
        return qv::test::http_exchange(m_port,
                                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                           "Connection: close\r\n\r\n");
    }

    // A wrong status is reported without ending the test, and the caller gets a null value. A
    // later at() on that null throws, so the test still fails instead of comparing nothing.
    json get_json(const std::string& target, const std::string& extra_headers = "")
    {
        const auto reply = get(target, extra_headers);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8") << target;
        return reply.status == 200 ? json::parse(reply.body) : json();
    }

    // Keeps the order of the reply, so comparing the result checks the sorting as well as the set
    // of rows.
    static std::vector<std::int64_t> ids(const json& rows)
    {
        std::vector<std::int64_t> out;
        for (const auto& row : rows)
            out.push_back(row.at("id").get<std::int64_t>());
        return out;
    }

    // Members are destroyed in reverse order: the server goes before the loop and the pool, and
    // the temporary folder goes last, after the database that lives in it.
    qv::test::TempDataRoot m_root;
    media_db::MediaDb m_media{m_root / media_db::kMediaDbFileName};
    std::int64_t m_movies = 0;
    std::int64_t m_music = 0;
    std::int64_t m_album = 0;
    WorkerPool m_pool{2};
    std::shared_ptr<Loop> m_loop = std::make_shared<Loop>("media-routes-test");
    std::unique_ptr<streaming::http::HttpServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(MediaRoutes, RoutesAnswerTheirRows)
{
    const auto libraries = get_json("/api/media/libraries").at("libraries");
    ASSERT_EQ(libraries.size(), 2u);
    for (const auto& library : libraries)
        EXPECT_EQ(library.at("item_count"), library.at("name") == "Film" ? 2 : 1) << library.at("name");

    // No library, an empty one and library 0 all mean every library, most recently updated first.
    for (const auto* target : {"/api/media/items", "/api/media/items?library_id=", "/api/media/libraries/0/items"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(ids(get_json(target).at("items")), (std::vector<std::int64_t>{13, 12, 11}));
    }
    // Items 11 and 12 are both in library 1; the limit keeps the newer one, so it is applied after
    // the sorting.
    EXPECT_EQ(ids(get_json("/api/media/libraries/1/items?limit=1").at("items")), std::vector<std::int64_t>{12});

    const auto detail = get_json("/api/media/items/12");
    // The keys must be there even when there is nothing to tell, as with skip_intro, which is null
    // here because no result row exists yet.
    for (const auto* key : {"item", "metadata", "images", "people", "external_ids", "watch_state", "playback",
                            "skip_intro"})
        EXPECT_TRUE(detail.contains(key)) << key;
    EXPECT_TRUE(detail.at("skip_intro").is_null());
    EXPECT_EQ(detail.at("people")[0].at("name"), "Ada");
    EXPECT_EQ(detail.at("item").at("title"), "Nuovo");

    // Compares the whole object, so an added field fails as surely as a missing one. The username
    // has lost its spaces, and parts is 1 for the single row in media_item_parts.
    const auto bot = get_json("/api/media/items/12/library-bot");
    EXPECT_EQ(bot, json({{"item_id", 12}, {"library_id", 1}, {"library_name", "Film"}, {"bot_key", "lib-bot"},
                         {"bot_username", "lib_bot"}, {"bot_label", "Libreria"},
                         {"bot_command", "/file qvitem:12"}, {"deep_link", ""}, {"parts", 1}}));

    // The music lists forgive a bad limit: "abc" still gets a 200 with both artists, while the
    // same value on /api/media/items is a 400.
    EXPECT_EQ(get_json("/api/media/music/artists?limit=abc").at("artists").size(), 2u);
    const auto album = get_json("/api/media/music/albums/" + std::to_string(m_album));
    EXPECT_EQ(album.at("album").at("artist_display_name"), "Ana");
    EXPECT_EQ(album.at("tracks").size(), 1u);
    // The query is in lower case and the album is titled "Disco", so the match must ignore case.
    const auto found = get_json("/api/media/music/search?q=disco");
    EXPECT_EQ(found.at("albums").size(), 1u);
    // For a client on this machine the poster is the plain local path. The key is not in
    // kLocalOnly, which is why the remote test also searches for the path itself.
    EXPECT_EQ(found.at("albums")[0].at("poster_url"), "/home/u/cover.jpg");
    EXPECT_EQ(get_json("/api/media/music/tracks?album_id=" + std::to_string(m_album) + "&year=zz")
                  .at("tracks")[0]
                  .at("album_cover"),
              "/home/u/cover.jpg");
    // An upper-case order, a negative offset and a limit that is not a number are all tolerated,
    // and the one album is still returned.
    EXPECT_EQ(get_json("/api/media/music/albums?order=YEAR&offset=-3&limit=x").at("albums").size(), 1u);
}

// The row is primary and has a confidence of 0.9, so its status alone can keep it out of the
// reply. The second half changes nothing but that status and expects the range to appear.
TEST_F(MediaRoutes, ARejectedSkipRangeNeverReachesThePlayer)
{
    sql("INSERT INTO skip_intro_results (library_id, episode_id, media_id, logical_episode_key, skip_start_s, "
        "skip_end_s, confidence, method, status, is_primary, created_at, updated_at) VALUES "
        "(1, 12, 12, 'k12', 5, 80, 0.9, 'audio', 'rejected', 1, 'x', 'x')");
    EXPECT_TRUE(get_json("/api/media/items/12").at("skip_intro").is_null());

    // No WHERE is needed: the row inserted above is the only one in the table.
    sql("UPDATE skip_intro_results SET status = 'approved'");
    const auto skip = get_json("/api/media/items/12").at("skip_intro");
    ASSERT_TRUE(skip.is_object());
    EXPECT_EQ(skip.at("skip_end_s"), 80.0);
    EXPECT_EQ(skip.at("status"), "approved");
}

// An id or limit that is not a whole number gives 400 and names the parameter; a well-formed id
// without a row gives 404. The values include numbers with a tail (2x), a fraction (1.5), an
// exponent (1e3) and an encoded quote (%27), so a parser that stopped at the first odd character
// would fail here. An empty limit is a mistake, unlike an empty library_id, which means every
// library.
TEST_F(MediaRoutes, ClientMistakesAre400AndUnknownRows404)
{
    struct Case
    {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/media/items?limit=abc", 400, "Parametro non valido: limit"},
        {"/api/media/items?limit=", 400, "Parametro non valido: limit"},
        {"/api/media/items?library_id=x1", 400, "Parametro non valido: library_id"},
        {"/api/media/items/abc", 400, "Parametro non valido: item_id"},
        {"/api/media/items/1.5/library-bot", 400, "Parametro non valido: item_id"},
        {"/api/media/libraries/x/items", 400, "Parametro non valido: library_id"},
        {"/api/media/libraries/1/items?limit=2x", 400, "Parametro non valido: limit"},
        {"/api/media/music/artists?library_id=%27", 400, "Parametro non valido: library_id"},
        {"/api/media/music/albums?artist_id=z", 400, "Parametro non valido: artist_id"},
        {"/api/media/music/albums/q", 400, "Parametro non valido: album_id"},
        {"/api/media/music/tracks?album_id=1e3", 400, "Parametro non valido: album_id"},
        {"/api/media/music/search?library_id=a&q=x", 400, "Parametro non valido: library_id"},
        {"/api/media/items/999999", 404, "Media item non trovato"},
        {"/api/media/items/999999/library-bot", 404, "Media item non trovato"},
        {"/api/media/music/albums/999999", 404, "Album musica non trovato"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Finding the text at position 0 means the header starts with it, so a charset may follow.
        EXPECT_EQ(reply.header("content-type").rfind("text/plain", 0), 0u);
    }
}

TEST_F(MediaRoutes, AClientBeyondThisMachineGetsNoSecretsOrLocalPaths)
{
    const std::vector<std::string> targets = {
        "/api/media/items/12",
        "/api/media/items",
        "/api/media/libraries/1/items",
        "/api/media/music/albums",
        "/api/media/music/albums/" + std::to_string(m_album),
        "/api/media/music/tracks",
        "/api/media/music/search?q=disco",
    };
    // First shows that a local client does get these values. Without this, their absence below
    // could just mean that the rows never had them.
    const auto local = get_json("/api/media/items/12");
    EXPECT_EQ(local.at("item").at("mtproto_access_hash"), "h2");
    EXPECT_EQ(local.at("item").at("source_path"), "/home/u/n.mkv");
    EXPECT_EQ(local.at("images")[0].at("local_path"), "/home/u/p.jpg");

    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        // The connection still comes from this machine; the forwarding header alone must make the
        // client count as remote.
        const auto remote = get_json(target, "X-Forwarded-For: 10.0.0.9\r\n");
        for (const auto* key : kLocalOnly)
            EXPECT_FALSE(has_key(remote, key)) << key;
        // Catches a local path under any other key, such as the poster_url of a search result,
        // which the list of names would miss.
        EXPECT_EQ(remote.dump().find("/home/u/"), std::string::npos);
    }
    const auto remote = get_json("/api/media/items/12", "X-Forwarded-For: 10.0.0.9\r\n");
    EXPECT_EQ(remote.at("item").at("title"), "Nuovo");
    // Not every mtproto field is dropped: this key has to remain, with a null value, since at()
    // throws when it is missing.
    EXPECT_EQ(remote.at("item").at("mtproto_document_id"), nullptr);
    EXPECT_EQ(remote.at("images")[0].at("url_original"), "https://img/p.jpg");

    // A peer address that is not loopback counts the same as a proxy header.
    qv::test::HttpTestConnection peer(m_port, 20s, "127.0.0.2");
    // No forwarding header is sent this time, so the peer address has to decide.
    ASSERT_TRUE(peer.send("GET /api/media/items/12 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto reply = peer.read_reply();
    ASSERT_EQ(reply.status, 200);
    EXPECT_FALSE(has_key(json::parse(reply.body), "mtproto_access_hash"));
}

TEST_F(MediaRoutes, PagesHoldBetweenOneAnd5000Rows)
{
    // Adds 5001 rows to the three of the fixture. With 5004 in all, a limit of 100000 would return
    // more than 5000 if nothing capped it.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
        "INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, created_at, "
        "updated_at) SELECT 1, 'movie', 'T' || i, '-1002', i, 'x', 'x' FROM n");
    // Limits below the range are raised to 1: neither -1 nor 0 may mean "no limit" or "no rows".
    EXPECT_EQ(get_json("/api/media/items?limit=-1").at("items").size(), 1u);
    EXPECT_EQ(get_json("/api/media/items?limit=100000").at("items").size(), 5000u);
    EXPECT_EQ(get_json("/api/media/libraries/1/items?limit=0").at("items").size(), 1u);
    // The fixture has a single track, so what counts here is that the negative offset does not
    // lose it.
    EXPECT_EQ(get_json("/api/media/music/tracks?limit=-1&offset=-5").at("tracks").size(), 1u);
}

// Blocks the loop's thread on purpose, then sends every media read over a connection that is
// already open. The replies can arrive in time only if neither the reading nor the answering needs
// that loop. A watchdog thread frees the loop after 60 s, so a failure is reported instead of
// hanging the run.
TEST_F(MediaRoutes, NoReadWaitsOnTheServersLoop)
{
    // One connection opened first: the listener runs on the loop this test then holds.
    qv::test::HttpTestConnection client(m_port, 20s);
    // Without "Connection: close" an HTTP/1.1 connection stays open, so the requests below can
    // reuse it. A complete exchange proves that the server has accepted it before the loop is
    // held.
    ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(client.read_reply().status, 200);
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied into the posted handler, which then holds its own reference to
    // the state it waits on.
    auto released = release.get_future().share();
    boost::asio::post(m_loop->executor(), [&entered, released] {
        entered.set_value();
        released.wait();
    });
    // Goes on only once the handler is running; otherwise the first requests could be answered
    // before the loop is really held.
    entered.get_future().wait();
    // A read held by the loop would wait for ever: past a generous bound the loop is let go and the
    // requests finish late, which the test then reports.
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    bool let_go_late = false;
    // From here to the join there must be no ASSERT: it would return from the test and destroy a
    // thread that is still joinable, which ends the whole program.
    std::thread watchdog([&] {
        if (finished_future.wait_for(60s) != std::future_status::ready) {
            let_go_late = true;
            release.set_value();
        }
    });

    const std::vector<std::string> targets = {
        "/api/media/libraries",
        "/api/media/libraries/1/items",
        "/api/media/items/12",
        "/api/media/items/12/library-bot",
        "/api/media/items",
        "/api/media/music/artists",
        "/api/media/music/albums",
        "/api/media/music/albums/" + std::to_string(m_album),
        "/api/media/music/tracks",
        "/api/media/music/search?q=disco",
    };
    std::vector<int> statuses;
    for (const auto& target : targets) {
        // A failed send leaves the loop early, so finished is still set and the thread joined. The
        // shorter list of statuses then fails the comparison at the end.
        if (!client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            break;
        statuses.push_back(client.read_reply().status);
    }
    finished.set_value();
    // Once the thread is joined, let_go_late can be read without a lock. It also tells who must
    // set release: a promise accepts one value, and a second set_value would throw.
    watchdog.join();
    if (!let_go_late)
        release.set_value();
    EXPECT_FALSE(let_go_late);
    EXPECT_EQ(statuses, std::vector<int>(targets.size(), 200));
}

} // namespace
} // namespace qv::media
