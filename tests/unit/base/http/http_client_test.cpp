/*
 * Drives HttpClient against a FixtureHttpServer and checks both ends: the result or ErrorKind the
 * caller gets, and the requests the server recorded. Each test lists its routes, starts the server
 * with them and then sends requests to its base_url(). The cases cover status errors, request
 * encoding, connection failures, time and size limits, redirects, masking of secrets, and
 * downloads that can be cancelled.
 */
#include "base/http/http_client.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::http {
namespace {

using test::FixtureAnswer;
using test::FixtureHttpServer;
using test::FixtureRoute;

// Leaves the method and headers at their defaults; tests that need a POST, a Location or a silent
// answer change the returned route before the server gets it.
FixtureRoute route(std::string path, int status, std::string body)
{
    FixtureRoute r;
    r.path = std::move(path);
    r.answer.status = status;
    r.answer.body = std::move(body);
    return r;
}

TEST(HttpClient, StatusesReachTheCallerAsAnswersOrStatusErrors)
{
    FixtureHttpServer server({route("/ok", 200, R"({"a":1})"),
                              route("/missing", 404, R"({"status_code":34})"),
                              route("/broken", 500, "boom")});
    HttpClient client;
    struct Case
    {
        const char* path;
        bool ok;
        long status;
        const char* body;
    };
    for (const Case& c : {Case{"/ok", true, 200, R"({"a":1})"},
                          Case{"/missing", false, 404, R"({"status_code":34})"},
                          Case{"/broken", false, 500, "boom"}}) {
        SCOPED_TRACE(c.path);
        const auto result = client.get(server.base_url() + c.path);
        // An ASSERT, because the branches below read value() or error() according to c.ok, and the
        // wrong one would not be there.
        ASSERT_EQ(result.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(result.value().status, c.status);
            EXPECT_EQ(result.value().body, c.body);
            // The route sets no headers, so this content type is the fixture server's default.
            EXPECT_EQ(result.value().header("content-type"), "application/json;charset=utf-8");
        } else {
            // A 404 or 500 is an error that still carries status and body, so a caller can read
            // the service's own explanation, such as the status_code in the 404 body.
            EXPECT_EQ(result.error().kind, ErrorKind::status);
            EXPECT_EQ(result.error().status, c.status);
            EXPECT_EQ(result.error().body, c.body);
            EXPECT_NE(result.error().message.find("HTTP " + std::to_string(c.status)), std::string::npos);
        }
    }
    // One request for each case: the client does not repeat the one that got a 500.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, QueryFormBasicAuthAndHeadersReachTheServerIntact)
{
    FixtureHttpServer server({route("/q", 200, "{}")});
    // The lambda is called on the spot to turn the route into a POST; the route joins a server
    // that is already running.
    server.add([] {
        auto r = route("/form", 200, "{}");
        r.method = "POST";
        return r;
    }());
    HttpClient client;
    // The value holds a space, an ampersand, a slash and a two-byte character. Sent unescaped, the
    // ampersand would end the parameter after "Dune ".
    ASSERT_TRUE(client.get(server.base_url() + "/q", {{"query", "Dune & Co/é"}, {"year", "2021"}}, {{"X-Probe", "7"}})
                    .ok());
    Request post;
    post.method = "POST";
    post.url = server.base_url() + "/form";
    post.form = {{"grant_type", "client_credentials"}, {"scope", "a b"}};
    post.basic_auth = BasicAuth{"id", "pw"};
    ASSERT_TRUE(client.send(post).ok());

    const auto seen = server.requests();
    // Stops here if a request is missing, since the checks below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].query_value("query"), "Dune & Co/é");
    EXPECT_EQ(seen[0].query_value("year"), "2021");
    EXPECT_EQ(seen[0].header("x-probe"), "7");
    EXPECT_EQ(seen[1].method, "POST");
    // The space in "a b" travels as %20, not as a plus sign, and the fields keep the order they
    // were given in.
    EXPECT_EQ(seen[1].body, "grant_type=client_credentials&scope=a%20b");
    // The request sets no content type itself; filling in form is enough to get this one.
    EXPECT_EQ(seen[1].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].header("authorization"), "Basic aWQ6cHc="); // id:pw
}

TEST(HttpClient, ARefusedConnectionIsUnreachable)
{
    HttpClient client;
    const auto result = client.get("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::unreachable);
}

TEST(HttpClient, ASilentServerEndsInATimeOut)
{
    auto silent = route("/silent", 200, "{}");
    silent.answer.silent = true;
    FixtureHttpServer server({silent});
    // The total limit of 300 ms is the one that ends the wait, as it is well below the 2000 ms
    // allowed for connecting.
    HttpClient client(ClientOptions{.connect_timeout = std::chrono::milliseconds(2000),
                                    .total_timeout = std::chrono::milliseconds(300)});
    const auto result = client.get(server.base_url() + "/silent");
    ASSERT_FALSE(result.ok());
    // A time-out shares its kind with a refused connection, so only the message tells the two
    // apart.
    EXPECT_EQ(result.error().kind, ErrorKind::unreachable);
    EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST(HttpClient, ABodyPastTheCapIsTooLarge)
{
    // One body is five times the cap of 1000 bytes and the other exactly as long, which shows that
    // the cap itself is still allowed.
    FixtureHttpServer server({route("/big", 200, std::string(5000, 'x')), route("/fits", 200, std::string(1000, 'y'))});
    HttpClient client(ClientOptions{.max_body_bytes = 1000});
    const auto big = client.get(server.base_url() + "/big");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind, ErrorKind::too_large);
    const auto fits = client.get(server.base_url() + "/fits");
    ASSERT_TRUE(fits.ok()) << fits.error().message;
    EXPECT_EQ(fits.value().body.size(), 1000u);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpokenOnRedirectsToo)
{
    const test::TempDataRoot root;
    // The file really exists, so a client that followed the file URL would succeed and return its
    // content, and the test would notice.
    const auto secret_file = root.path() / "secret.txt";
    test::write_text_file(secret_file, "local file content");
    auto to_file = route("/jump", 302, "");
    to_file.answer.headers = {{"Location", "file://" + secret_file.string()}};
    auto to_ok = route("/hop", 302, "");
    to_ok.answer.headers = {{"Location", "/ok"}};
    FixtureHttpServer server({to_file, to_ok, route("/ok", 200, "fine")});
    HttpClient client;

    // The first two URLs are refused as given. The third starts as http and turns into a file URL
    // only through the server's 302, so the scheme has to be checked on each hop.
    for (const std::string& url : {"file://" + secret_file.string(), std::string("ftp://127.0.0.1/x"),
                                  server.base_url() + "/jump"}) {
        SCOPED_TRACE(url);
        const auto result = client.get(url);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, ErrorKind::refused_scheme) << result.error().message;
    }
    // Redirects as such still work, here with a relative Location that is resolved against the
    // server's address.
    const auto followed = client.get(server.base_url() + "/hop");
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.value().body, "fine");
}

TEST(HttpClient, NoErrorTextOrLogLineCarriesASecret)
{
    // One secret travels in the query and one in a header, the two places the messages and log
    // lines could pick them up from.
    const std::string key = "k3y-5ecret-0123456789abcdef";
    const std::string token = "Bearer t0ken-5ecret";
    FixtureHttpServer server({route("/fail", 500, "{}")});
    const test::LogCapture log("http");
    HttpClient client;
    const Params query{{"api_key", key}, {"query", "Dune"}};
    const Params headers{{"Authorization", token}};
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x";
    // The first URL fails with an answer from the server and the second without any connection, so
    // both ways of building an error message are covered.
    for (const auto& url : {server.base_url() + "/fail", closed}) {
        const auto result = client.get(url, query, headers);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message.find(key), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("t0ken"), std::string::npos) << result.error().message;
        // The parameter is masked and not dropped: the message still shows that a key was sent.
        EXPECT_NE(result.error().message.find("api_key=***"), std::string::npos) << result.error().message;
    }
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(log.messages().empty());
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
    }
    EXPECT_EQ(server.requests().at(0).query_value("api_key"), key); // it still travels where the service wants it
}

TEST(HttpClient, RedactionMasksTheSecretParametersAndAuthorization)
{
    // Parameter names match whatever their case, and CLIENT_SECRET keeps its spelling. The
    // harmless query parameter and the fragment stay readable.
    EXPECT_EQ(redact_url("https://h/3/x?api_key=abc&query=a&CLIENT_SECRET=s&access_token=t#f"),
              "https://h/3/x?api_key=***&query=a&CLIENT_SECRET=***&access_token=***#f");
    EXPECT_EQ(redact_url("https://h/3/x?query=a"), "https://h/3/x?query=a");
    // The whole value is masked, the scheme word "Basic" included.
    EXPECT_EQ(redact_header("Authorization", "Basic xyz"), "Authorization: ***");
    EXPECT_EQ(redact_header("Accept", "text/html"), "Accept: text/html");
    // Encoding works on bytes, so the one character é becomes %C3%A9, while the unreserved ~-._
    // pass unchanged.
    EXPECT_EQ(percent_encode("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
    // The second argument names characters to leave alone; here it keeps the slashes of a path.
    EXPECT_EQ(percent_encode("/srv/a b.mp3", "/"), "/srv/a%20b.mp3");
}

TEST(HttpClient, ADownloadLandsWholeOrNotAtAll)
{
    FixtureHttpServer server({route("/file", 200, std::string(300000, 'z'))});
    const test::TempDataRoot root;
    HttpClient client;
    Request request;
    request.url = server.base_url() + "/file";

    const auto target = root.path() / "poster.jpg";
    std::uint64_t last = 0;
    // The callback gets the bytes received so far and the total if known, and its result decides
    // whether the download goes on. An unknown total would read as 0 and fail the check.
    const auto done = client.download(request, target, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        last = received;
        EXPECT_EQ(total.value_or(0), 300000u);
        return true;
    });
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done.value().bytes, 300000u);
    EXPECT_EQ(last, 300000u);
    EXPECT_EQ(std::filesystem::file_size(target), 300000u);
    // The name with .part must be gone after success, so that only the finished file stays in the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "poster.jpg.part"));

    const auto stopped_target = root.path() / "stopped.jpg";
    // Returning false from the progress callback stops the transfer and is reported as cancelled.
    // Neither the target nor the .part file may remain.
    const auto stopped = client.download(request, stopped_target, [](std::uint64_t, std::optional<std::uint64_t>) {
        return false;
    });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(stopped_target));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "stopped.jpg.part"));
}

} // namespace
} // namespace qv::http
