#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "exports/webdav/dav_access.h"
#include "support/fake_clock.h"
#include "unit/exports/share_world.h"

namespace qv::exports::test {
namespace {

using webdav::AccessRule;

/// Runs jobs in place and counts them: a check that derived a key ran one.
class CountingRunner final : public BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        ++runs;
        job();
        co_return;
    }

    void post(std::function<void()> job) override { job(); }

    std::atomic<int> runs{0};
};

class WebDavAccess : public ShareWorld
{
public:
    /// One access check of a request from `remote` carrying `authorization` (empty: none).
    webdav::AccessDecision check(webdav::DavAccess& access,
                                 const std::string& authorization,
                                 const std::string& remote = "127.0.0.1")
    {
        streaming::http::Request request;
        request.remote = remote;
        request.own_host = true;
        request.message.method(boost::beast::http::verb::propfind);
        if (!authorization.empty())
            request.message.set(boost::beast::http::field::authorization, authorization);
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, access.check(request, m_config), boost::asio::use_future);
        io.run();
        return done.get();
    }

    static std::string header(const std::string& user, const std::string& password)
    {
        return "Basic " + crypto::base64_encode(user + ":" + password);
    }
};

TEST_F(WebDavAccess, TheAccessTableDecidesBeforeAnyCredentials)
{
    struct Case
    {
        bool local;
        bool lan;
        bool auth;
        bool password;
        AccessRule rule;
    };
    const Case cases[] = {
        {true, false, true, false, AccessRule::no_password},
        {true, true, true, false, AccessRule::no_password},
        {true, false, true, true, AccessRule::authenticate},
        {true, true, true, true, AccessRule::authenticate},
        {true, false, false, false, AccessRule::serve},
        {true, true, false, true, AccessRule::serve},
        {false, false, true, true, AccessRule::lan_off},
        {false, false, false, false, AccessRule::lan_off},
        {false, true, false, true, AccessRule::lan_needs_password},
        {false, true, true, false, AccessRule::lan_needs_password},
        {false, true, true, true, AccessRule::authenticate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.local << c.lan << c.auth << c.password);
        webdav::WebDavConfig config;
        config.allow_lan = c.lan;
        config.require_auth = c.auth;
        if (c.password) {
            config.auth_password_salt = "c2FsdA==";
            config.auth_password_hash = "aGFzaA==";
        }
        EXPECT_EQ(webdav::access_rule(c.local, config), c.rule);
    }
}

TEST_F(WebDavAccess, BasicCredentialsAreReadStrictly)
{
    const auto both = webdav::parse_basic_credentials("  basic " + crypto::base64_encode("quiverly:a:b c") + " ");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->user, "quiverly");
    EXPECT_EQ(both->password, "a:b c"); // split at the first colon only
    for (const std::string& bad : {std::string("Bearer abc"),
                                  std::string("Basic"),
                                  std::string("Basic !!!"),
                                  "Basic " + crypto::base64_encode("no-colon"),
                                  std::string("Digest username=\"x\"")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(webdav::parse_basic_credentials(bad));
    }
}

TEST_F(WebDavAccess, RightCredentialsPassAndAreRememberedUntilThePasswordChanges)
{
    set_password();
    CountingRunner runner;
    FakeClock clock;
    webdav::DavAccess access({&runner, &clock, 2});
    const auto good = header("quiverly", kPassword);

    struct Case
    {
        std::string authorization;
        int status;
    };
    const Case cases[] = {
        {"", 401},
        {"Basic %%%", 401},
        {header("quiverly", "wrong"), 401},
        {header("someone", kPassword), 401},
        {header("Quiverly", kPassword), 401},
        {good, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization);
        EXPECT_EQ(check(access, c.authorization).status, c.status);
    }
    const int derived = runner.runs;
    EXPECT_EQ(check(access, good).status, 200);
    EXPECT_EQ(runner.runs, derived); // remembered: one HMAC, no derivation

    clock.advance(webdav::DavAccess::kRemembered + std::chrono::seconds(1));
    EXPECT_EQ(check(access, good).status, 200);
    EXPECT_EQ(runner.runs, derived + 1);

    set_password("another one");
    EXPECT_EQ(check(access, good).status, 401); // a new verifier forgets what passed
    EXPECT_EQ(check(access, header("quiverly", "another one")).status, 200);
}

TEST_F(WebDavAccess, TenFailuresLockTheClientOutForTheWindow)
{
    set_password();
    CountingRunner runner;
    FakeClock clock;
    webdav::DavAccess access({&runner, &clock, 2});
    for (std::size_t i = 0; i < webdav::DavAccess::kMaxFailures; ++i)
        EXPECT_EQ(check(access, header("quiverly", "guess" + std::to_string(i))).status, 401);
    const int derived = runner.runs;
    EXPECT_EQ(check(access, header("quiverly", kPassword)).status, 401);
    EXPECT_EQ(runner.runs, derived); // refused unverified
    EXPECT_EQ(check(access, header("quiverly", kPassword), "192.0.2.7").status, 403); // another client: LAN off
    configure([](webdav::WebDavConfig& c) { c.allow_lan = true; });
    EXPECT_EQ(check(access, header("quiverly", kPassword), "192.0.2.7").status, 200); // not locked

    clock.advance(webdav::DavAccess::kFailureWindow);
    EXPECT_EQ(check(access, header("quiverly", kPassword)).status, 200);
}

TEST_F(WebDavAccess, TheServerCountsOnlyPlainLoopbackClientsAsLocal)
{
    folder("F000000001", "0000000000", "Film");
    export_film();
    const std::string depth = "Depth: 0\r\n";
    EXPECT_EQ(request("PROPFIND", "/webdav/", depth).status, 207);
    struct Case
    {
        const char* what;
        std::string from;
        std::string headers;
    };
    const Case remote[] = {
        {"127.0.0.2", "127.0.0.2", depth},
        {"X-Forwarded-For", "127.0.0.1", depth + "X-Forwarded-For: 192.0.2.1\r\n"},
        {"Forwarded", "127.0.0.1", depth + "Forwarded: for=192.0.2.1\r\n"},
    };
    for (const auto& c : remote) {
        SCOPED_TRACE(c.what);
        const auto reply = request("PROPFIND", "/webdav/", c.headers, {}, c.from);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, webdav::kLanOffText);
    }

    // LAN on without a password: still refused; with one, the remote client logs in.
    configure([](webdav::WebDavConfig& c) { c.allow_lan = true; });
    EXPECT_EQ(request("PROPFIND", "/webdav/", depth, {}, "127.0.0.2").body, webdav::kLanNeedsPasswordText);
    set_password();
    const auto challenge = request("PROPFIND", "/webdav/", depth, {}, "127.0.0.2");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_EQ(challenge.header("www-authenticate"), "Basic realm=\"Quiverly WebDAV\", charset=\"UTF-8\"");
    EXPECT_EQ(request("PROPFIND", "/webdav/", depth + basic("quiverly", kPassword), {}, "127.0.0.2").status, 207);

    // A share that needs a password and has none refuses even this machine.
    configure([](webdav::WebDavConfig& c) { c.auth_password_hash.clear(); });
    const auto unset = request("PROPFIND", "/webdav/", depth + basic("quiverly", kPassword));
    EXPECT_EQ(unset.status, 403);
    EXPECT_EQ(unset.body, "Password WebDAV non impostata");
}

} // namespace
} // namespace qv::exports::test
