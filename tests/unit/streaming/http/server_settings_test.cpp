#include <cstdlib>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "streaming/http/server_config.h"
#include "streaming/http/server_settings.h"
#include "support/fixture_http_server.h"
#include "support/temp_data_root.h"

namespace qv::streaming::http {
namespace {

using nlohmann::json;

TEST(ServerSettings, ComposesTheStreamBaseUrlFromAddressAndPort)
{
    const struct
    {
        const char* address;
        const char* url;
    } cases[] = {
        {"", "http://localhost:8083"},
        {"192.168.1.10", "http://192.168.1.10:8083"},
        {"192.168.1.10:80", "http://192.168.1.10:80"},
        {"192.168.1.10/stream/", "http://192.168.1.10:8083/stream"},
        {"https://192.168.1.10", "https://192.168.1.10:8083"},
        {"https://192.168.1.10:443/media/?a=1#b", "https://192.168.1.10:443/media"},
        {"[::1]", "http://[::1]:8083"},
        {"::1", "http://::1"},
        {"HTTPS://Host.example/", "https://Host.example:8083"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(compose_stream_base_url(c.address, 8083), c.url) << c.address;
    EXPECT_EQ(compose_stream_base_url("host", 0), "http://host");
    EXPECT_TRUE(netloc_has_port("user:pw@host:1"));
    EXPECT_FALSE(netloc_has_port("user:pw@host"));
    EXPECT_FALSE(netloc_has_port("[::1]"));
    EXPECT_TRUE(netloc_has_port("[::1]:9"));
}

TEST(ServerSettings, TheThresholdIsAnIntegerClampedToAHundredElseTwo)
{
    EXPECT_EQ(normalize_single_bot_part_threshold(0), 0);
    EXPECT_EQ(normalize_single_bot_part_threshold(101), 100);
    EXPECT_EQ(normalize_single_bot_part_threshold(-3), 0);
    EXPECT_EQ(normalize_single_bot_part_threshold("7"), 7);
    EXPECT_EQ(normalize_single_bot_part_threshold("sette"), 2);
    EXPECT_EQ(normalize_single_bot_part_threshold(json()), 2);
}

TEST(ServerSettings, ReadingFillsMissingKeysFromTheLiveConfigThenTheDefaults)
{
    const auto empty = saved_server_settings(json::object(), nullptr);
    EXPECT_EQ(empty, (ServerSettings{"localhost", 8083, "127.0.0.1", 8083, "http://localhost:8083", 2}));

    Config live(ConfigValues{9000, 9100, 2, "0.0.0.0", "live.example", ""});
    const auto from_live = saved_server_settings(json{{"SERVER_ADDRESS", "  "}, {"SERVER_PORT", 0}}, &live);
    EXPECT_EQ(from_live.address, "live.example");
    EXPECT_EQ(from_live.port, 9000);
    EXPECT_EQ(from_live.bind_address, "0.0.0.0");
    EXPECT_EQ(from_live.bind_port, 9100);
    EXPECT_EQ(from_live.public_base_url, "http://live.example:9000");

    const auto stored =
        saved_server_settings(json{{"SERVER_ADDRESS", " nas.lan "},
                                   {"SERVER_PORT", "8200"},
                                   {"SERVER_PUBLIC_STREAM_BASE_URL", "https://cdn.example/x/"},
                                   {"STREAM_SINGLE_BOT_PART_THRESHOLD", "x"}},
                              nullptr);
    EXPECT_EQ(stored.address, "nas.lan");
    EXPECT_EQ(stored.port, 8200);
    EXPECT_EQ(stored.bind_port, 8200);                          // the public port when none is stored
    EXPECT_EQ(stored.public_base_url, "https://cdn.example/x"); // read back without the trailing "/"
    EXPECT_EQ(stored.threshold, 2);

    // A document that cannot be read counts as empty.
    const auto unreadable = saved_server_settings(
        storage::settings::SettingsSource([]() -> Result<json> { return Error(ErrorCode::io, "gone"); }),
        nullptr);
    EXPECT_EQ(unreadable.address, "localhost");
}

TEST(ServerSettings, NormalisingAlwaysRecomposesThePublicBase)
{
    const auto values = normalize_server_settings("  https://192.168.1.10  ", 8083, "", 0, 101);
    EXPECT_EQ(values.address, "https://192.168.1.10");
    EXPECT_EQ(values.public_base_url, "https://192.168.1.10:8083");
    EXPECT_EQ(values.bind_address, "127.0.0.1");
    EXPECT_EQ(values.bind_port, 8083);
    EXPECT_EQ(values.threshold, 100);
    EXPECT_EQ(normalize_server_settings("", 0, "0.0.0.0", 0).port, 8083);
}

TEST(ServerSettings, SavingOverlaysTheSixKeysAndTheLiveApplyExportsThePublicBase)
{
    json document = {{"OTHER", "kept"}, {"SERVER_PUBLIC_STREAM_BASE_URL", "https://elsewhere.example"}};
    SettingsIo io;
    io.read = [&document]() -> Result<json> {
        return document;
    };
    io.save = [&document](const json& next) -> Result<void> {
        document = next;
        return ok_result();
    };
    const auto record = normalize_server_settings("192.168.1.10", 8090, "0.0.0.0", 8091, 0);
    ASSERT_TRUE(save_server_settings(record, io).ok());
    EXPECT_EQ(document["OTHER"], "kept");
    EXPECT_EQ(document["SERVER_PUBLIC_STREAM_BASE_URL"],
              "http://192.168.1.10:8090");                      // the stored one replaced
    EXPECT_EQ(document["STREAM_SINGLE_BOT_PART_THRESHOLD"], 0); // 0 is kept as 0
    EXPECT_EQ(saved_server_settings(document, nullptr), record);

    io.save = [](const json&) -> Result<void> {
        return Error(ErrorCode::io, "disk full");
    };
    EXPECT_FALSE(save_server_settings(record, io).ok());

    Config live;
    apply_server_settings_to_runtime(record, live);
    EXPECT_EQ(live.values().BIND_ADDRESS, "0.0.0.0");
    EXPECT_EQ(live.get_bind_port(), 8091);
    EXPECT_EQ(live.values().SINGLE_BOT_PART_THRESHOLD, 0);
    EXPECT_EQ(live.stream_base_url(), "http://192.168.1.10:8090");
    ASSERT_NE(std::getenv(kPublicBaseEnv), nullptr);
    EXPECT_STREQ(std::getenv(kPublicBaseEnv), "http://192.168.1.10:8090");
    ::unsetenv(kPublicBaseEnv);
}

TEST(ServerSettings, ABindIsBeyondThisMachineUnlessItIsLoopback)
{
    for (const char* local : {"127.0.0.1", "127.8.0.1", "localhost", "::1", " LOCALHOST "})
        EXPECT_FALSE(binds_beyond_loopback(local)) << local;
    for (const char* open : {"0.0.0.0", "192.168.1.10", "::", "nas.lan"})
        EXPECT_TRUE(binds_beyond_loopback(open)) << open;
}

TEST(ServerSettings, TheTestLinkEncodesEveryInsertedValue)
{
    EXPECT_EQ(stream_test_url(" http://h:1/ ", "42", "-100 7"), "http://h:1/42?chid=-100%207");
    EXPECT_EQ(stream_test_url("http://h:1", "qvmulti:ab/c", "x"), "http://h:1/multi/ab%2Fc");
}

/// database.db with a files table of the given rows (message id, channel, name, ext, status).
void write_index(
    const std::filesystem::path& db,
    const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>& rows)
{
    SQLite::Database index(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    index.exec(
        "CREATE TABLE files (message_id TEXT, channel_id TEXT, file_name TEXT, ext TEXT, status TEXT)");
    for (const auto& [id, channel, name, ext, status] : rows) {
        SQLite::Statement insert(index, "INSERT INTO files VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, id);
        insert.bind(2, channel);
        insert.bind(3, name);
        insert.bind(4, ext);
        insert.bind(5, status);
        insert.exec();
    }
}

class ServerConnectionTest : public ::testing::Test
{
protected:
    ConnectionTestOutcome run(const std::string& base)
    {
        ConnectionTestInputs inputs;
        inputs.base_url = base;
        inputs.index_db = root / "database.db";
        inputs.extensions = {"mkv", "mp4"};
        return run_connection_test(inputs);
    }

    test::TempDataRoot root;
};

TEST_F(ServerConnectionTest, A206WithSixtyFourKibIsASuccessWithTheRangeAndAgentHeaders)
{
    write_index(root / "database.db",
                {{"12", "-1001", "Film.mkv", ".MKV", "active"}, {"5", "-1001", "Old.mp4", "mp4", "deleted"}});
    test::FixtureHttpServer server(
        {{"GET", "/12", {{"chid", "-1001"}}, {}, {206, {}, std::string(65536, 'x')}}});
    const auto outcome = run(server.base_url() + "/");
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.bytes, 65536u);
    EXPECT_EQ(outcome.message,
              "Connessione effettuata.\nFile test 1: Film.mkv\nEndpoint: " + server.base_url() +
                  "\nDati ricevuti: 65536 byte");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("range"), "bytes=0-65535");
    EXPECT_EQ(requests[0].header("user-agent"), "Quiverly-Server-Settings-Test/1.0");
}

TEST_F(ServerConnectionTest, FailuresAreListedUnderTheHeadingOnePerTriedVideo)
{
    write_index(root / "database.db",
                {{"7", "-1001", "B.mp4", "", "active"}, {"3", "-1001", "A.mkv", "mkv", "active"}});
    test::FixtureHttpServer server(
        {{"GET", "/3", {}, {}, {200, {}, ""}}, {"GET", "/7", {}, {}, {404, {}, "  not found \n"}}});
    const auto outcome = run(server.base_url());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message,
              "Test stream non riuscito sui primi tre video trovati.\n\n"
              "1. A.mkv: nessun byte ricevuto dal server\n"
              "2. B.mp4: HTTP 404: not found");
}

TEST_F(ServerConnectionTest, NoActiveVideoSendsNoRequestAndAnUnreadableIndexSaysSo)
{
    write_index(root / "database.db",
                {{"1", "-1", "notes.txt", "txt", "active"}, {"2", "-1", "x.mkv", "mkv", "deleted"}});
    test::FixtureHttpServer server;
    const auto outcome = run(server.base_url());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Nessun file video attivo trovato nel file manager per effettuare il test.");
    EXPECT_TRUE(server.requests().empty());

    std::filesystem::remove(root / "database.db");
    std::filesystem::create_directory(root / "database.db"); // not a database
    EXPECT_TRUE(run(server.base_url()).message.starts_with("Test connessione non completato: "));
}

} // namespace
} // namespace qv::streaming::http
