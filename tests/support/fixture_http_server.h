#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A loopback HTTP server (127.0.0.1, an ephemeral port) that answers from a table of recorded answers and
// records every request, for the tests of the REST clients. It runs on a thread of its own and ends with
// its owner.
namespace qv::test {

using FixturePairs = std::vector<std::pair<std::string, std::string>>;

struct FixtureAnswer
{
    int status = 200;
    FixturePairs headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool silent = false; // read the request, never answer
};

struct RecordedRequest;

struct FixtureRoute
{
    std::string method = "GET";
    std::string path;
    FixturePairs query;              // parameters that must be present with these values
    std::vector<std::string> absent; // parameters that must not be present
    FixtureAnswer answer;
    int times = 0; // answers this many requests, then leaves them to later routes; 0: every one
    /// Makes the answer from the request instead of `answer` (called under the server's lock).
    std::function<FixtureAnswer(const RecordedRequest&)> respond = {};
};

/// A JSON answer whose body is tests/data/media/<service>/<file>.
[[nodiscard]] FixtureAnswer
json_answer(const std::string& service, const std::string& file, int status = 200);

struct RecordedRequest
{
    std::string method;
    std::string target; // as sent, percent-encoded
    std::string path;
    FixturePairs query;   // decoded, in order
    FixturePairs headers; // names in lower case
    std::string body;

    [[nodiscard]] bool has_query(const std::string& name) const;
    /// The first value of that parameter, or empty.
    [[nodiscard]] std::string query_value(const std::string& name) const;
    [[nodiscard]] std::string header(const std::string& name) const;
};

class FixtureHttpServer final
{
public:
    /// Routes are tried in order; a request no route takes gets 404 with TMDB's error body.
    explicit FixtureHttpServer(std::vector<FixtureRoute> routes = {});
    ~FixtureHttpServer();
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    void add(FixtureRoute route);
    [[nodiscard]] std::uint16_t port() const;
    /// "http://127.0.0.1:<port>".
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    void clear_requests();
    /// Called on the server's thread for each request as it arrives.
    void set_on_request(std::function<void(const RecordedRequest&)> callback);
    /// The most requests that were being answered at one time (arrived, answer not yet written).
    [[nodiscard]] int max_in_flight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// A port on 127.0.0.1 that nothing listens on (bound, then closed).
[[nodiscard]] std::uint16_t closed_loopback_port();

} // namespace qv::test
