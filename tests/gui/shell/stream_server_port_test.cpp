// The application's streaming port over the simulated Telegram: the settings' port, the links it gives,
// a posted file served through them, and the busy-port paths of the window's automatic start.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/loop.h"
#include "identities/shared_loop.h"
#include "mtproto/client.h"
#include "shell/stream_server_port.h"
#include "shell_fixture.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/forked_listener.h"
#include "support/http_test_client.h"
#include "support/log_capture.h"
#include "support/must.h"
#include "support/process_resources.h"
#include "support/sim_telegram.h"

namespace qv::shell::test {
namespace {

using namespace std::chrono_literals;
using qv::test::can_connect;
using qv::test::HttpReply;
using qv::test::HttpTestConnection;

constexpr auto kBound = 20s;
constexpr const char* kOwner = "+390000000001";
constexpr std::int64_t kPublicPort = 8090;

using qv::test::must;

/// A loopback port nothing listens on right now.
std::uint16_t free_port()
{
    std::uint16_t port = 0;
    const int fd = qv::test::listen_loopback(port);
    ::close(fd);
    return port;
}

using qv::test::threads_and_sockets;

/// A data root with server settings and an index, the account signed in on its running loop (published as
/// the login worker does), and channel "Film" to post into. The working directory is the data root, as the
/// launcher makes it.
class StreamServerPortTest : public ::testing::Test
{
protected:
    StreamServerPortTest()
        : m_cwd(std::filesystem::current_path())
    {
        std::filesystem::current_path(root.path());
        qv::test::SimTelegramBuilder builder;
        builder.flood(false).user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        chat = std::to_string(builder.channels().front());
        loop->start();
        user = sim->factory()->user_client(loop->executor(), "", sim->options());
        must(loop->submit(user->connect(), kBound));
        const auto sent = must(loop->submit(user->send_code(kOwner), kBound));
        const auto code = must(sim->admin().last_code(kOwner));
        must(loop->submit(user->sign_in(kOwner, code.code, sent.phone_code_hash), kBound));
        identities::publish_shared_loop(loop);
        must(storage::index::create_tables(root / "database.db"));
    }

    ~StreamServerPortTest() override
    {
        identities::clear_shared_loop(loop);
        user.reset();
        loop->stop();
        std::error_code ec;
        std::filesystem::current_path(m_cwd, ec);
    }

    void save_server_settings(std::uint16_t bind_port)
    {
        must(storage::settings::save_config({{"SERVER_BIND_PORT", bind_port},
                                             {"SERVER_PORT", kPublicPort},
                                             {"SERVER_ADDRESS", "media.example"}}));
    }

    /// The port as the composition root builds it: bot clients from the account's backend.
    std::shared_ptr<StreamingPort> make_port()
    {
        StreamServer::Options options;
        options.bot_clients = sim->factory();
        return make_stream_server_port(std::move(options), prompter);
    }

    /// Posts and indexes a file; its message id as the index stores it.
    std::string post(const std::string& bytes, const std::string& name)
    {
        const auto id = std::to_string(sim->post_document(chat, kOwner, bytes, name).id);
        storage::index::FileRow row;
        row.message_id = id;
        row.channel_id = chat;
        row.peso = static_cast<double>(bytes.size());
        row.file_name = name;
        row.parent_id = "0000000000";
        must(storage::index::FileRowStore(root / "database.db", storage::index::IdentifierKeys::off())
                 .insert_file(row));
        return id;
    }

    static HttpReply fetch(std::uint16_t port, const std::string& target, const std::string& range = {})
    {
        HttpTestConnection connection(port);
        connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        (range.empty() ? "" : "Range: bytes=" + range + "\r\n") + "\r\n");
        return connection.read_reply();
    }

    qv::test::TempDataRoot root;
    qv::test::ScopedEnv no_warm_up{"QUIVERLY_STREAM_BOT_WARMUP", "0"};
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::string chat;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account-test");
    std::shared_ptr<mtproto::Client> user;
    FakePrompter prompter;

private:
    std::filesystem::path m_cwd;
};

TEST_F(StreamServerPortTest, ServesAPostedFileThroughTheLinkItGives)
{
    const auto port = free_port();
    save_server_settings(port);
    auto streaming = make_port();
    EXPECT_EQ(must(streaming->bind_port()), port);
    EXPECT_EQ(must(streaming->stream_link("42", "-1001234", false)),
              "http://media.example:8090/42?chid=-1001234");
    EXPECT_EQ(must(streaming->stream_link("qvmulti:eyJ0IjoxfQ", "qvmulti", true)),
              "http://127.0.0.1:" + std::to_string(port) + "/multi/eyJ0IjoxfQ");

    const auto large = qv::test::pattern_bytes(3 * 1048576 + 17, 5); // a range task
    const auto small = qv::test::pattern_bytes(700, 6);              // downloaded whole
    const auto large_link = must(streaming->stream_link(post(large, "film.mkv"), chat, true));
    const auto small_link = must(streaming->stream_link(post(small, "clip.mp4"), chat, true));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(large_link.rfind(base + "/", 0), 0u) << large_link;
    const auto target = [&base](const std::string& link) {
        return link.substr(base.size());
    };

    EXPECT_FALSE(must(streaming->current_process_uses_port(port)));
    auto server = must(streaming->start_server_thread(nullptr));
    must(streaming->set_shared_client(user, loop));
    ASSERT_TRUE(wait_until([&] { return can_connect(port); }, 20000));
    EXPECT_TRUE(must(streaming->current_process_uses_port(port)));

    struct Case
    {
        const std::string* bytes;
        std::string link;
        std::string range; // empty: the whole file
        std::int64_t from, to;
    };

    const std::int64_t last = static_cast<std::int64_t>(large.size()) - 1;
    const Case cases[] = {
        {&large, large_link, "", 0, last},
        {&large, large_link, "1048000-2097700", 1048000, 2097700}, // across two 1 MiB requests
        {&large, large_link, "3145000-", 3145000, last},
        {&small, small_link, "", 0, 699},
        {&small, small_link, "690-5000", 690, 699},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " " + c.range);
        const auto reply = fetch(port, target(c.link), c.range);
        EXPECT_EQ(reply.status, c.range.empty() ? 200 : 206);
        const auto total = std::to_string(c.bytes->size());
        if (!c.range.empty()) {
            EXPECT_EQ(reply.header("content-range"),
                      "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/" + total);
        }
        EXPECT_TRUE(reply.body == c.bytes->substr(static_cast<std::size_t>(c.from),
                                                  static_cast<std::size_t>(c.to - c.from + 1)))
            << "got " << reply.body.size() << " bytes";
    }

    server->stop();
    EXPECT_FALSE(can_connect(port));
    EXPECT_FALSE(must(streaming->current_process_uses_port(port)));
}

TEST_F(StreamServerPortTest, BusyPortIsReportedAndASecondStartLeavesNothingBehind)
{
    // Another program holds the port: the guard asks, the user declines, the program keeps it.
    {
        qv::test::ForkedListener other(false, false);
        ASSERT_GT(other.port, 0);
        save_server_settings(other.port);
        auto streaming = make_port();
        prompter.yes_no = {false};
        std::vector<std::string> log;
        EXPECT_FALSE(must(streaming->current_process_uses_port(other.port)));
        EXPECT_FALSE(must(streaming->ensure_server_port_available(
            nullptr, other.port, [&log](std::string line) { log.push_back(std::move(line)); })));
        const auto port = std::to_string(other.port);
        ASSERT_EQ(prompter.boxes.size(), 2u);
        EXPECT_EQ(prompter.boxes[0].rfind("Porta in uso | La porta " + port +
                                              " è ancora in uso.\n\nPer funzionare Quiverly ha bisogno che "
                                              "sia libera.\nVuoi liberarla?\n\nProcesso rilevato:\nPID " +
                                              std::to_string(other.pid),
                                          0),
                  0u)
            << prompter.boxes[0];
        EXPECT_EQ(prompter.boxes[1], "Server Quiverly | Così il plugin server non funzionerà.");
        EXPECT_EQ(
            log,
            std::vector<std::string>{"Porta " + port + " occupata: l'utente ha scelto di non liberarla."});
        EXPECT_TRUE(can_connect(other.port));
    }

    // This process serves the port already: a second server's set-up fails, and once it is gone nothing
    // of it is left while the first one goes on serving.
    qv::test::LogCapture server_log("server");
    const auto lines_starting = [&server_log](const std::string& start) {
        std::size_t count = 0;
        for (const auto& line : server_log.messages())
            count += line.rfind(start, 0) == 0 ? 1 : 0;
        return count;
    };
    const auto port = free_port();
    save_server_settings(port);
    auto first = make_port();
    auto serving = must(first->start_server_thread(nullptr));
    must(first->set_shared_client(user, loop));
    ASSERT_TRUE(wait_until([&] { return lines_starting("Server started on") == 1; }, 20000));

    const auto before = threads_and_sockets();
    {
        auto second = make_port();
        EXPECT_TRUE(must(second->current_process_uses_port(port)));
        auto failed = must(second->start_server_thread(nullptr));
        ASSERT_TRUE(wait_until([&] { return lines_starting("Setup server error: ") == 1; }, 20000));
        failed->stop();
    }
    // A stopped thread leaves /proc/self/task a moment after stop() returns.
    EXPECT_TRUE(qv::test::threads_and_sockets_return_to(before, 5s))
        << "threads " << qv::test::threads_and_sockets().first << " of " << before.first << ", sockets "
        << qv::test::threads_and_sockets().second << " of " << before.second;
    EXPECT_EQ(lines_starting("Server started on"), 1u);
    EXPECT_EQ(qv::test::http_get(port, "/healthz").body, "ok\n");
    serving->stop();
    EXPECT_FALSE(can_connect(port));
}

} // namespace
} // namespace qv::shell::test
