/*
 * Checks, from tables of cases, how the server's public address is put together and how its values
 * are read from the settings document. stream_base_url turns an address, a port and an optional
 * public prefix into one URL, while config_values_from_settings fills in defaults and takes the
 * prefix from the environment when the setting is blank. The last part joins the two through
 * Config, whose URL must follow the values set on it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "streaming/http/server_config.h"

namespace qv::streaming::http {
namespace {

// A public prefix replaces address and port altogether.
TEST(StreamBaseUrl, BuildsThePrefixFromAddressAndPort)
{
    struct Case
    {
        const char* address;
        std::int64_t port;
        const char* public_base;
        const char* expected;
    };

    const Case cases[] = {
        {"host", 8083, "", "http://host:8083"},
        {"host:9000", 8083, "", "http://host:9000"},
        {"https://host/stream/", 8083, "", "https://host:8083/stream"},
        {"[::1]", 8083, "", "http://[::1]:8083"},
        {"[::1]:9000", 8083, "", "http://[::1]:9000"},
        {"host/sub/path/", 8083, "", "http://host:8083/sub/path"},
        {"", 8083, "", "http://localhost:8083"},
        {"  ", 8083, "", "http://localhost:8083"},
        {"host", 0, "", "http://host"},                                           // 0: no port
        {"https://user@host:8443/a?x=1#f", 8083, "", "https://user@host:8443/a"}, // query, fragment dropped
        {"://host", 8083, "", "http://host:8083"},
        {"host", 8083, "https://host/tv/", "https://host/tv"},
        {"other:1", 1, " https://cdn.example/tv// ", "https://cdn.example/tv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " | " + c.public_base);
        EXPECT_EQ(stream_base_url(c.address, c.port, c.public_base), c.expected);
    }
}

TEST(StreamBaseUrl, SettingsGiveDefaultsForMissingBlankAndZeroValues)
{
    struct Case
    {
        const char* name;
        nlohmann::json settings;
        // Empty means that the environment gives no prefix.
        std::optional<std::string> env_public_base;
        ConfigValues expected;
    };

    // The two ports and the three texts are neighbours of the same type, so arguments passed in
    // the wrong order still compile. The order is public port, bind port, bind address, public
    // address, prefix.
    const auto values = [](std::int64_t port,
                           std::int64_t bind_port,
                           const char* bind,
                           const char* address,
                           const char* base) {
        ConfigValues v;
        v.PORT = port;
        v.BIND_PORT = bind_port;
        v.BIND_ADDRESS = bind;
        v.ADDRESS = address;
        v.PUBLIC_STREAM_BASE_URL = base;
        return v;
    };
    // A bind port that is missing, 0 or out of range takes the public port, so 70000 beside an
    // unreadable "abc" ends as 8083 for both. A number given as text, such as "8090", is accepted.
    const Case cases[] = {
        {"empty", nlohmann::json::object(), std::nullopt, values(8083, 8083, "127.0.0.1", "localhost", "")},
        {"bind port missing follows the public port",
         {{"SERVER_PORT", 9000}},
         std::nullopt,
         values(9000, 9000, "127.0.0.1", "localhost", "")},
        {"bind port 0 follows the public port",
         {{"SERVER_PORT", 9000}, {"SERVER_BIND_PORT", 0}},
         std::nullopt,
         values(9000, 9000, "127.0.0.1", "localhost", "")},
        {"texts trimmed, blank is default",
         {{"SERVER_BIND_ADDRESS", "  "}, {"SERVER_ADDRESS", " tv.lan "}, {"SERVER_BIND_PORT", "8090"}},
         std::nullopt,
         values(8083, 8090, "127.0.0.1", "tv.lan", "")},
        {"unreadable numbers",
         {{"SERVER_PORT", "abc"}, {"SERVER_BIND_PORT", 70000}},
         std::nullopt,
         values(8083, 8083, "127.0.0.1", "localhost", "")},
        {"public prefix from the environment when the setting is blank",
         {{"SERVER_PUBLIC_STREAM_BASE_URL", ""}},
         std::string(" https://env.example/x/ "),
         values(8083, 8083, "127.0.0.1", "localhost", "https://env.example/x")},
        {"the setting wins over the environment",
         {{"SERVER_PUBLIC_STREAM_BASE_URL", "https://set.example/"}},
         std::string("https://env.example"),
         values(8083, 8083, "127.0.0.1", "localhost", "https://set.example")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = config_values_from_settings(c.settings, c.env_public_base);
        // Compared field by field, so a failure names the value that differs.
        EXPECT_EQ(got.PORT, c.expected.PORT);
        EXPECT_EQ(got.BIND_PORT, c.expected.BIND_PORT);
        EXPECT_EQ(got.BIND_ADDRESS, c.expected.BIND_ADDRESS);
        EXPECT_EQ(got.ADDRESS, c.expected.ADDRESS);
        EXPECT_EQ(got.PUBLIC_STREAM_BASE_URL, c.expected.PUBLIC_STREAM_BASE_URL);
    }
    // The live value: the server page replaces it and readers see the new prefix at once.
    Config config;
    EXPECT_EQ(config.stream_base_url(), "http://localhost:8083");
    // The two ports differ on purpose: 9000 must show up in the URL, while 9001 is only where the
    // server binds and must not.
    config.set_values(values(9000, 9001, "0.0.0.0", "https://media.lan", ""));
    EXPECT_EQ(config.stream_base_url(), "https://media.lan:9000");
    EXPECT_EQ(config.get_bind_port(), 9001);
}

} // namespace
} // namespace qv::streaming::http
