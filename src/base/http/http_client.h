#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/assert.h"
#include "base/result.h"

// The one HTTP client of the process, over libcurl (kept out of this header). Blocking: callers run it on
// worker threads, never on the GUI thread or an event loop's thread. Only http and https are spoken, on
// redirects too, and TLS is always verified. Secrets never leave it in a text: every error text and log line
// names the URL with the values of api_key, client_secret and access_token, and any Authorization header,
// replaced by "***".
namespace qv::http {

using Params = std::vector<std::pair<std::string, std::string>>;

/// What went wrong, for a caller to act on; the text is for people.
enum class ErrorKind
{
    unreachable,    // name resolution, connect, time-out, a broken connection
    status,         // an answer with a status of 400 or more (HttpError::status)
    too_large,      // the body passed the client's cap
    refused_scheme, // an address (given or redirected to) that is not http or https
    cancelled,      // the chunk callback asked to stop
    invalid,        // a request the client cannot send (bad URL), or a local file failure
};

[[nodiscard]] const char* error_kind_name(ErrorKind kind);

struct HttpError
{
    ErrorKind kind = ErrorKind::invalid;
    long status = 0;  // the HTTP status, for ErrorKind::status
    std::string body; // the answer's body (capped), for ErrorKind::status
    std::string message;
    Params headers = {}; // the answer's headers (names in lower case), for ErrorKind::status

    /// The same failure as a qv::Error, for layers that speak Result.
    [[nodiscard]] Error to_error() const;
};

/// A value or an HttpError, read as qv::Result is.
template <class T> class [[nodiscard]] HttpResult
{
public:
    HttpResult(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {}
    HttpResult(HttpError error)
        : m_state(std::in_place_index<1>, std::move(error))
    {}

    [[nodiscard]] bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] T& value() &
    {
        QV_ASSERT(ok());
        return std::get<0>(m_state);
    }
    [[nodiscard]] const T& value() const&
    {
        QV_ASSERT(ok());
        return std::get<0>(m_state);
    }
    [[nodiscard]] T&& value() &&
    {
        QV_ASSERT(ok());
        return std::get<0>(std::move(m_state));
    }
    [[nodiscard]] const HttpError& error() const
    {
        QV_ASSERT(!ok());
        return std::get<1>(m_state);
    }

private:
    std::variant<T, HttpError> m_state;
};

struct BasicAuth
{
    std::string user;
    std::string password;
};

struct Request
{
    std::string method = "GET";
    std::string url;
    Params query;   // appended to the URL, percent-encoded
    Params form;    // a POST body as application/x-www-form-urlencoded (when not empty)
    std::string body; // a raw body, with content_type, when form is empty
    std::string content_type;
    Params headers;
    std::optional<BasicAuth> basic_auth;
    /// Per request; unset: the client's.
    std::optional<std::chrono::milliseconds> total_timeout;
    /// A download's body cap (ErrorKind::too_large past it); unset: none.
    std::optional<std::size_t> max_download_bytes;
};

struct Response
{
    long status = 0;
    Params headers; // names in lower case, in arrival order (of the last answer after redirects)
    std::string body;

    /// The first header of that name (lower case), or empty.
    [[nodiscard]] std::string header(std::string_view name) const;
};

struct ClientOptions
{
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
    std::size_t max_body_bytes = 32u * 1024 * 1024;
    long max_redirects = 5;
    std::string user_agent = "Quiverly";
};

/// Bytes so far, and the total when the server said it. False stops the transfer (ErrorKind::cancelled).
using ChunkCallback = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadResult
{
    long status = 0;
    std::uint64_t bytes = 0;
    std::filesystem::path file;
};

/// One keep-alive connection cache per client. Thread-safe: calls on one client take turns.
class HttpClient final
{
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    [[nodiscard]] HttpResult<Response> send(const Request& request);
    [[nodiscard]] HttpResult<Response> get(std::string url, Params query = {}, Params headers = {});
    [[nodiscard]] HttpResult<Response>
    post_form(std::string url, Params form, Params query = {}, Params headers = {});

    /// Streams the answer's body into `<target>.part`, then renames it to `target`. Any failure removes the
    /// part file; the client's body cap does not apply (the request's own may, and the callback may stop it).
    [[nodiscard]] HttpResult<DownloadResult>
    download(const Request& request, const std::filesystem::path& target, const ChunkCallback& on_chunk = {});

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Percent-encoding (RFC 3986) of every byte but letters, digits, "-._~" and the characters of `keep`.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep = {});

/// `url` with its query appended (percent-encoded, after "?" or "&").
[[nodiscard]] std::string url_with_query(std::string_view url, const Params& query);

/// `url` with the values of api_key, client_secret and access_token replaced by "***".
[[nodiscard]] std::string redact_url(std::string_view url);

/// A header as it may be logged: an Authorization header's value as "***".
[[nodiscard]] std::string redact_header(std::string_view name, std::string_view value);

} // namespace qv::http
