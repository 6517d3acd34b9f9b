// The byte routes on the real server, the simulated Telegram behind them: ranges, HEAD without Telegram,
// 416, the ban video, identifier encryption, remote requests limited to the index, multi-part groups, and
// the leases of many ranges given back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/blacklist.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/http_server.h"
#include "streaming/http/route_table.h"
#include "streaming/http/stream_routes.h"
#include "streaming/stream_event_port.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/active_streamers.h"
#include "streaming/streamer/telegram_stream_side_factory.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "unit/streaming/http/route_world.h"
#include "unit/streaming/streamer/stream_fixture.h"

namespace qv::streaming::http {
namespace {

using namespace std::chrono_literals;
using namespace route_test;
using qv::test::HttpReply;
using qv::test::HttpTestConnection;

TEST(StreamRoute, SmallAndLargeFilesWithRangesHeadAnd416)
{
    RouteWorld world;
    const auto small = qv::test::pattern_bytes(100, 3);
    const auto large = qv::test::pattern_bytes(2 * kMiB + 5, 4);
    const auto small_id = world.post(small, "clip.mp4");
    const auto large_id = world.post(large, "film.mkv");
    const auto chat = world.env.chat();

    struct Case
    {
        std::int64_t message;
        std::string range; // empty: no Range header
        int status;
        std::string content_range;
        std::int64_t from, to; // expected body bytes (inclusive); from > to: no body
    };

    const auto typed = world.get(link(small_id, chat));
    EXPECT_EQ(typed.header("content-type"), "video/mp4");
    EXPECT_EQ(typed.header("content-disposition"),
              "inline; filename=\"clip.mp4\"; filename*=UTF-8''clip.mp4");

    const std::int64_t last = 2 * kMiB + 4;
    const Case cases[] = {
        {small_id, "", 200, "", 0, 99},
        {small_id, "bytes=90-500", 206, "bytes 90-99/100", 90, 99},
        {small_id, "bytes=-500", 206, "bytes 0-99/100", 0, 99},
        {small_id, "bytes=10-19", 206, "bytes 10-19/100", 10, 19},
        {small_id, "bytes=50-10", 416, "bytes */100", 1, 0},
        {small_id, "bytes=0-1,5-6", 200, "", 0, 99}, // a list of ranges is answered whole
        {large_id,
         "bytes=0-",
         206,
         "bytes 0-" + std::to_string(last) + "/" + std::to_string(last + 1),
         0,
         last},
        {large_id,
         "bytes=1048570-1048600",
         206,
         "bytes 1048570-1048600/" + std::to_string(last + 1),
         1048570,
         1048600},
        {large_id, "", 200, "", 0, last},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + c.range);
        const auto reply =
            world.get(link(c.message, chat), c.range.empty() ? "" : "Range: " + c.range + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-range"), c.content_range);
        const auto& bytes = c.message == small_id ? small : large;
        if (c.from <= c.to) {
            EXPECT_TRUE(reply.body == bytes.substr(static_cast<std::size_t>(c.from),
                                                   static_cast<std::size_t>(c.to - c.from + 1)));
            EXPECT_EQ(reply.header("accept-ranges"), "bytes");
        }
    }

    // HEAD of indexed files answers from the index: no Telegram call, no body.
    const auto mark = world.env.sim->calls().mark();
    for (const auto id : {small_id, large_id}) {
        const auto head = world.get(link(id, chat), "Range: bytes=10-19\r\n", "HEAD");
        EXPECT_EQ(head.status, 206);
        EXPECT_EQ(head.header("content-length"), "10");
        EXPECT_TRUE(head.body.empty());
    }
    EXPECT_EQ(world.telegram_calls_since(mark), 0u);

    EXPECT_EQ(world.get("/favicon.ico").body, "Channel ID (chid) non fornito");
    EXPECT_EQ(world.get("/favicon.ico").status, 400);
}

TEST(StreamRoute, RemoteRequestsReachOnlyIndexedFilesAndBansGetTheVideo)
{
    RouteWorld world;
    const auto chat = world.env.chat();
    const auto hidden = world.post("not in the index", "private.txt", /*indexed=*/false);
    const auto shown = world.post(qv::test::pattern_bytes(300, 5), "shown.mkv");
    const std::string remote = "X-Forwarded-For: 203.0.113.7\r\n";

    const auto mark = world.env.sim->calls().mark();
    const auto refused = world.get(link(hidden, chat), remote);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "File non trovato");
    EXPECT_EQ(world.telegram_calls_since(mark), 0u);                   // refused before any Telegram call
    EXPECT_EQ(world.get(link(hidden, chat)).body, "not in the index"); // this machine's players may
    EXPECT_EQ(world.get(link(shown, chat), remote).status, 200);

    // A banned (address, User-Agent) pair behind a proxy gets the ban video, ranges honoured.
    const std::string video = "fake mp4 bytes of the ban video";
    std::filesystem::create_directories(world.env.root / "video");
    std::ofstream(world.env.root / "video" / "bann-permanente.mp4", std::ios::binary) << video;
    RouteWorld::must(storage::index::insert_blacklist(
        world.db(), "127.0.0.1", "BadPlayer/1.0", "permanent", std::nullopt, qv::system_clock()));
    const auto banned =
        world.get(link(shown, chat), remote + "User-Agent: BadPlayer/1.0\r\nRange: bytes=5-7\r\n");
    EXPECT_EQ(banned.status, 206);
    EXPECT_EQ(banned.header("content-type"), "video/mp4");
    EXPECT_EQ(banned.body, video.substr(5, 3));
    // The same pair from this machine itself is never checked.
    EXPECT_EQ(world.get(link(shown, chat), "User-Agent: BadPlayer/1.0\r\n").header("content-type"),
              "video/x-matroska");
}

TEST(StreamRoute, ChangesToTheIndexAndTheSettingsReachTheNextRequest)
{
    RouteWorld world(storage::index::IdentifierKeys::off(), SettingsSource::files);
    const auto chat = world.env.chat();
    const auto bytes = qv::test::pattern_bytes(300, 7);
    const auto id = world.post(bytes, "first.mkv");
    const auto target = link(id, chat);
    const std::string remote = "X-Forwarded-For: 203.0.113.7\r\n";
    const auto name_of = [](const HttpReply& reply) {
        return reply.header("content-disposition");
    };
    const auto change_index = [&](const std::string& sql) {
        SQLite::Database db(world.db().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement statement(db, sql);
        statement.bind(1, std::to_string(id));
        EXPECT_EQ(statement.exec(), 1);
    };

    // HEAD answers from the index alone (a small file's GET takes Telegram's name).
    const auto head = [&] {
        return world.get(target, remote, "HEAD");
    };
    EXPECT_TRUE(world.get(target, remote).body == bytes);
    for (int i = 0; i < 2; ++i) { // the second answered from what the first read
        const auto reply = head();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(name_of(reply), "inline; filename=\"first.mkv\"; filename*=UTF-8''first.mkv");
    }

    change_index("UPDATE files SET file_name = 'second.mkv' WHERE message_id = ?");
    EXPECT_EQ(name_of(head()), "inline; filename=\"second.mkv\"; filename*=UTF-8''second.mkv");

    change_index("DELETE FROM files WHERE message_id = ?");
    const auto gone = world.get(target, remote);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "File non trovato");

    world.index(std::to_string(id), "third.mkv", 300);
    EXPECT_EQ(world.get(target, remote).status, 200);

    // Encryption switched on (no key yet): a plain link is refused from the next request on.
    storage::testing::forget_encryption_settings();
    ASSERT_TRUE(storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", true}}).ok());
    const auto refused = world.get(target, remote);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Errore nella configurazione della crittografia");
    // Its key saved a moment later: the very next request decrypts with it.
    const auto key = crypto::Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(storage::settings::save_config({{"ENCRYPTION_KEY_ENC", key.value()}}).ok());
    const auto keys = storage::index::IdentifierKeys::from_key(key.value());
    ASSERT_TRUE(keys.ok());
    const auto token = [&](const std::string& text) {
        return keys.value().cipher->encrypt(text).value();
    };
    EXPECT_EQ(world.get("/" + token(std::to_string(id)) + "?chid=" + token(chat), remote).status, 200);
    EXPECT_EQ(world.get(target, remote).status, 400);
    ASSERT_TRUE(storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", false}}).ok());
    EXPECT_EQ(world.get(target, remote).status, 200);
}

TEST(StreamRoute, EncryptedIdentifiersFindTheirIndexRow)
{
    const auto key = crypto::Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    auto keys = storage::index::IdentifierKeys::from_key(key.value());
    ASSERT_TRUE(keys.ok());
    RouteWorld world(keys.value());
    world.settings = {{"ENABLE_DB_ENCRYPTION", true}};
    const auto id = world.post(qv::test::pattern_bytes(2 * kMiB, 6), "film.mkv");
    const auto cipher = keys.value().cipher;
    const auto token = [&](const std::string& text) {
        return cipher->encrypt(text).value();
    };

    EXPECT_EQ(world.get(link(id, world.env.chat())).body, "Errore nella decriptazione dei parametri");
    const auto target = "/" + token(std::to_string(id)) + "?chid=" + token(world.env.chat());
    const auto mark = world.env.sim->calls().mark();
    const auto head = world.get(target, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(2 * kMiB));
    EXPECT_EQ(world.telegram_calls_since(mark), 0u); // the keyed lookup found the row
    const auto bytes = world.get(target, "Range: bytes=100-199\r\n");
    EXPECT_EQ(bytes.status, 206);
    EXPECT_EQ(bytes.body.size(), 100u);

    // Any value the settings read as "on" is on here too, as it is for the cipher that wrote the tokens.
    for (const auto& on : {nlohmann::json(2), nlohmann::json("si"), nlohmann::json::array({0})}) {
        SCOPED_TRACE(on.dump());
        world.settings = {{"ENABLE_DB_ENCRYPTION", on}};
        EXPECT_EQ(world.get(target, {}, "HEAD").status, 200);
    }
}

TEST(MultipartRoute, GroupRangesAcrossPartsHeadAndErrors)
{
    RouteWorld world;
    const auto first = qv::test::pattern_bytes(100, 8);
    const auto second = qv::test::pattern_bytes(50, 9);
    world.post(first, "Movie.mkv.001");
    world.post(second, "Movie.mkv.002");
    const auto token = storage::encode_token("0000000000", "Movie.mkv");
    const auto joined = first + second;

    const auto across = world.get("/multi/" + token, "Range: bytes=99-109\r\n");
    EXPECT_EQ(across.status, 206);
    EXPECT_EQ(across.header("content-range"), "bytes 99-109/150");
    EXPECT_EQ(across.body, joined.substr(99, 11));
    EXPECT_EQ(world.get("/multi/" + token).body, joined);
    EXPECT_EQ(world.get("/multi/" + token, "Range: bytes=150-\r\n").status, 416);

    const auto mark = world.env.sim->calls().mark();
    const auto head = world.get("/multi/" + token, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "150");
    EXPECT_EQ(world.telegram_calls_since(mark), 0u);

    const auto missing = world.get("/multi/" + storage::encode_token("0000000000", "Other.mkv"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Gruppo multipart non trovato o incompleto");
    world.index("9001", "Empty.mkv.001", 0);
    world.index("9002", "Empty.mkv.002", 0);
    const auto empty = world.get("/multi/" + storage::encode_token("0000000000", "Empty.mkv"));
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body, "File multipart vuoto o incompleto");
}

TEST(MultipartRoute, AGroupChangedInTheIndexIsReadAgainByTheNextRequest)
{
    RouteWorld world(storage::index::IdentifierKeys::off(), SettingsSource::files);
    const auto first = qv::test::pattern_bytes(100, 10);
    const auto second = qv::test::pattern_bytes(50, 11);
    world.post(first, "Show.mkv.001");
    const auto second_id = world.post(second, "Show.mkv.002");
    const auto target = "/multi/" + storage::encode_token("0000000000", "Show.mkv");

    for (int i = 0; i < 2; ++i) // the second answered from what the first read
        EXPECT_EQ(world.get(target, "Range: bytes=95-104\r\n").body, (first + second).substr(95, 10));

    {
        SQLite::Database db(world.db().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement remove(db, "DELETE FROM files WHERE message_id = ?");
        remove.bind(1, std::to_string(second_id));
        ASSERT_EQ(remove.exec(), 1);
    }
    const auto incomplete = world.get(target);
    EXPECT_EQ(incomplete.status, 404);
    EXPECT_EQ(incomplete.body, "Gruppo multipart non trovato o incompleto");

    world.index(std::to_string(second_id), "Show.mkv.002", 50);
    EXPECT_EQ(world.get(target).body, first + second);
}

TEST(StreamRoute, AClientGoneWhileItsRangeIsSentEndsTheRangeAsClosed)
{
    RouteWorld world;
    const auto film = qv::test::pattern_bytes(48 * kMiB, 5);
    const auto target = link(world.post(film, "film.mkv"), world.env.chat());
    // Well past what the connection takes ahead of the socket (32 MiB of file windows, as the
    // simulator's answers are), so the range waits for its client.
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" +
                            std::to_string(40 * kMiB - 1) + "\r\n\r\n";
    qv::test::LogCapture log("server");
    const auto lines = [&log](const std::string& text) {
        const auto all = log.messages();
        return std::count_if(all.begin(), all.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    constexpr auto kClosed = "STOP: client ha chiuso range";

    HttpTestConnection reader(world.port);
    ASSERT_TRUE(reader.send(get));
    const auto reply = reader.read_reply();
    EXPECT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == film.substr(0, 40 * kMiB));
    // The next answer on the connection comes once the range's task has ended.
    ASSERT_TRUE(reader.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(reader.read_reply(true).status, 200);
    EXPECT_EQ(lines(kClosed), 0);

    ASSERT_TRUE(qv::test::leave_without_reading(world.port, get, 300ms));
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (lines(kClosed) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(lines(kClosed), 1);
    EXPECT_EQ(lines("Streaming error"), 0);
}

TEST(StreamRoute, ARangeThatNeverStartsGetsItsErrorAndOneCutShortNeverLooksWhole)
{
    RouteWorld world;
    const auto chat = world.env.chat();
    const auto film = qv::test::pattern_bytes(3 * kMiB, 12);
    const auto film_target = link(world.post(film, "film.mkv"), chat);
    world.post(qv::test::pattern_bytes(100, 13), "Movie.mkv.001");
    world.post(qv::test::pattern_bytes(50, 14), "Movie.mkv.002");
    const auto group_target = "/multi/" + storage::encode_token("0000000000", "Movie.mkv");
    const auto every_read = [](int skip) {
        return mtproto::sim::Match{"", "upload.getFile", std::nullopt, skip, -1, 1.0};
    };

    // Telegram refuses every read: no byte can be had, so the answer is the error, never a 206 header
    // whose body then ends empty.
    const auto refusal =
        world.env.sim->faults().add(every_read(0), mtproto::sim::Action::rpc(400, "LOCATION_INVALID"));
    for (const auto& [target, range] :
         {std::pair{film_target, "bytes=10-2000000"}, std::pair{group_target, "bytes=10-120"}}) {
        SCOPED_TRACE(target);
        const auto reply = world.get(target, std::string("Range: ") + range + "\r\n");
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("LOCATION_INVALID"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("content-range"), "");
    }
    world.env.sim->faults().remove(refusal);

    // Reads fail once the first block was sent: the header is out, and the connection ends before the
    // length it announced, so no client takes the body as whole.
    world.env.sim->faults().add(every_read(1), mtproto::sim::Action::rpc(400, "LOCATION_INVALID"));
    HttpTestConnection reader(world.port);
    ASSERT_TRUE(reader.send("GET " + film_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-" +
                            std::to_string(3 * kMiB - 1) + "\r\n\r\n"));
    EXPECT_EQ(reader.read_reply().status, 0); // no complete reply
}

TEST(LeaseBalance, ManyRangesSomeDroppedGiveEveryLeaseBack)
{
    RouteWorld world;
    const auto film = qv::test::pattern_bytes(6 * kMiB, 11);
    const auto id = world.post(film, "film.mkv");
    const auto target = link(id, world.env.chat());
    constexpr int kRanges = 200;
    std::vector<std::unique_ptr<HttpTestConnection>> connections;
    for (int i = 0; i < kRanges; ++i) {
        auto connection = std::make_unique<HttpTestConnection>(world.port);
        const std::int64_t start = (static_cast<std::int64_t>(i) * 104729) % (5 * kMiB);
        connection->send("GET " + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=" +
                         std::to_string(start) + "-" + std::to_string(start + 65535) + "\r\n\r\n");
        connections.push_back(std::move(connection));
    }
    int served = 0;
    for (int i = 0; i < kRanges; ++i) {
        if (i % 3 == 0) {
            connections[static_cast<std::size_t>(i)].reset(); // the player goes away without reading
            continue;
        }
        const auto reply = connections[static_cast<std::size_t>(i)]->read_reply();
        served += reply.status == 206 && reply.body.size() == 65536 ? 1 : 0;
    }
    EXPECT_EQ(served, kRanges - (kRanges + 2) / 3);
    connections.clear();

    // One idle time later (virtual), nothing is held: no active lease row, no lease on any bot's stack.
    const auto active_rows = [&world] {
        return world.env.column(world.env.access_db(),
                                "SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'");
    };
    const auto pool = std::dynamic_pointer_cast<StreamBotPool>(world.side->stream_bot_pool());
    ASSERT_NE(pool, nullptr);
    const auto stacked = [&] {
        std::size_t held = 0;
        for (const auto& entry : pool->entries())
            held += entry->leases.size();
        return held;
    };
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline &&
           (active_rows() != std::vector<std::string>{"0"} || stacked() != 0)) {
        world.env.sim->clock.advance(1s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(active_rows(), std::vector<std::string>{"0"});
    EXPECT_EQ(stacked(), 0u);
    // The ranges did read through leased bots (the session's lease among them).
    const auto sessions =
        world.env.column(world.env.access_db(),
                         "SELECT COUNT(*) FROM bot_operation_leases WHERE operation = 'stream_session'");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(sessions.front(), "0");
}

/// The ids of the streams that started and stopped, from the streamer's loop.
class StartStopEvents final : public StreamEventPort
{
public:
    void report_started(const std::string&, const std::string&, const std::string&, double id) override
    {
        const std::lock_guard lock(m_mutex);
        m_started.push_back(id);
    }

    void report_progress(const std::string&, const std::string&, const nlohmann::json&, double) override {}

    void report_metadata(double, const nlohmann::json&) override {}

    void report_stopped(const std::string&, const std::string&, double id) override
    {
        const std::lock_guard lock(m_mutex);
        m_stopped.push_back(id);
    }

    [[nodiscard]] std::vector<double> started() const
    {
        const std::lock_guard lock(m_mutex);
        return m_started;
    }

    [[nodiscard]] std::size_t stopped() const
    {
        const std::lock_guard lock(m_mutex);
        return m_stopped.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<double> m_started;
    std::vector<double> m_stopped;
};

/// A player on a small receive buffer that reads only when told to, so most of a range waits for it.
class SlowPlayer
{
public:
    SlowPlayer(std::uint16_t port, const std::string& request)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int buffer = 32 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    }

    ~SlowPlayer() { ::close(m_fd); }

    SlowPlayer(const SlowPlayer&) = delete;
    SlowPlayer& operator=(const SlowPlayer&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }

    /// Reads until the body holds `size` bytes, the connection ends or nothing comes for the bound.
    void read_body(std::size_t size)
    {
        while (body().size() < size) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0)
                return;
            char piece[65536];
            const auto got = ::recv(m_fd, piece, sizeof piece, 0);
            if (got <= 0)
                return;
            m_bytes.append(piece, static_cast<std::size_t>(got));
        }
    }

    [[nodiscard]] std::string body() const
    {
        const auto end = m_bytes.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : m_bytes.substr(end + 4);
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::string m_bytes;
};

TEST(StreamRoute, ARangeLastsUntilItsSlowPlayerHasReadItAndItsStopEndsTheConnection)
{
    auto events = std::make_shared<StartStopEvents>();
    RouteWorld world(storage::index::IdentifierKeys::off(), SettingsSource::given, {}, events);
    const auto film = qv::test::pattern_bytes(16 * kMiB, 21);
    const auto target = link(world.post(film, "film.mkv"), world.env.chat());
    constexpr std::size_t kRange = 12 * kMiB;
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VLC/3.0.18\r\n" +
                            "Range: bytes=0-" + std::to_string(kRange - 1) + "\r\n\r\n";
    const auto wait_for = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return condition();
    };
    // Still more unread than the sockets can hold, and the rest of the range handed to the connection.
    constexpr std::size_t kMostOfIt = kRange - 6 * kMiB;

    {
        SlowPlayer player(world.port, get);
        ASSERT_TRUE(player.ok());
        ASSERT_TRUE(wait_for([&] { return events->started().size() == 1; }));
        player.read_body(kMostOfIt);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(events->stopped(), 0u);
        player.read_body(kRange);
        EXPECT_TRUE(player.body() == film.substr(0, kRange));
        EXPECT_TRUE(wait_for([&] { return events->stopped() == 1; }));
    }

    SlowPlayer stopped(world.port, get);
    ASSERT_TRUE(stopped.ok());
    ASSERT_TRUE(wait_for([&] { return events->started().size() == 2; }));
    stopped.read_body(kMostOfIt);
    std::this_thread::sleep_for(500ms);
    const double id = events->started().back();
    const auto canceller = active_streamers().find(id);
    ASSERT_NE(canceller, nullptr);
    canceller->cancel_stream(id);
    EXPECT_TRUE(wait_for([&] { return events->stopped() == 2; }));
    stopped.read_body(kRange);
    EXPECT_LT(stopped.body().size(), kRange);
}

} // namespace
} // namespace qv::streaming::http
