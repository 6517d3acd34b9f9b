#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace qv {
class BlockingRunner;

namespace http {
class HttpClient;
}
} // namespace qv

// A client of the Telegram Bot API: POST with a JSON body to <base>/bot<token>/<method>. The token never
// leaves it in a text: errors and log lines name the method only.
namespace botapi {

struct Config
{
    std::string base_url = "https://api.telegram.org"; // QUIVERLY_BOT_API_BASE_URL overrides
    std::size_t max_body = 4 * 1024 * 1024;
};

/// An answer as it came: a transport failure has http_status 0.
struct Reply
{
    int http_status = 0;
    nlohmann::json body;
    bool is_json = false;
};

/// what(): "Bot API <method>: <description>".
class Error : public std::runtime_error
{
public:
    enum class Kind
    {
        no_token,
        transport,
        http,
        not_json,
        not_ok,
    };

    Error(Kind kind,
          std::string method,
          std::string description,
          int http_status = 0,
          int error_code = 0,
          int retry_after = 0);

    Kind kind;
    int http_status = 0;
    int error_code = 0;
    std::string description;
    int retry_after = 0;
    std::string method;
};

/// Thread: any; every request runs on the runner handed in (the HTTP share of the worker pool), so an
/// awaiting loop is never blocked. The HTTP client and the runner must outlive the client.
class Client
{
public:
    Client(std::shared_ptr<qv::http::HttpClient> http, qv::BlockingRunner& runner, Config config);

    [[nodiscard]] const Config& config() const { return m_config; }

    /// Never throws for an answer of the Bot API; a transport failure gives http_status 0.
    boost::asio::awaitable<Reply> request(std::string_view token,
                                          std::string_view method,
                                          nlohmann::json body,
                                          std::chrono::milliseconds timeout,
                                          bool get = false);
    /// The `result` of an ok answer; throws Error otherwise (no token, transport, an HTTP status without a
    /// JSON body, a body that is not JSON, ok false).
    boost::asio::awaitable<nlohmann::json> call(std::string_view token,
                                                std::string_view method,
                                                nlohmann::json body,
                                                std::chrono::milliseconds timeout,
                                                bool get = false);
    /// call() for worker threads: blocks the calling thread, never a loop's.
    nlohmann::json call_blocking(std::string_view token,
                                 std::string_view method,
                                 nlohmann::json body,
                                 std::chrono::milliseconds timeout);
    /// The Date header of HEAD <base>/; nullopt when there is none or the server is out of reach.
    boost::asio::awaitable<std::optional<std::chrono::system_clock::time_point>>
    server_date(std::chrono::milliseconds timeout);

    /// The method's URL with the token encoded (every byte but letters, digits, "-._~" and ":").
    [[nodiscard]] std::string method_url(std::string_view token, std::string_view method) const;

    /// request() for worker threads: blocks the calling thread, never a loop's.
    Reply request_blocking(std::string_view token,
                           std::string_view method,
                           const nlohmann::json& body,
                           std::chrono::milliseconds timeout,
                           bool get = false);

private:
    std::shared_ptr<qv::http::HttpClient> m_http;
    qv::BlockingRunner& m_runner;
    Config m_config;
};

/// The checked reading of an answer: its result, or the Error call() throws.
[[nodiscard]] nlohmann::json checked_result(std::string_view method, const Reply& reply);

/// "Tue, 29 Dec 2026 00:42:12 GMT" as a time; nullopt for another form.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace botapi
