#include "botapi/client.h"

#include <ctime>
#include <utility>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/json_text.h"

namespace botapi {

namespace {

std::string describe_status(const Reply& reply)
{
    return "HTTP " + std::to_string(reply.http_status) + " without a JSON answer";
}

} // namespace

Error::Error(Kind kind_,
             std::string method_,
             std::string description_,
             int http_status_,
             int error_code_,
             int retry_after_)
    : std::runtime_error("Bot API " + method_ + ": " + description_)
    , kind(kind_)
    , http_status(http_status_)
    , error_code(error_code_)
    , description(std::move(description_))
    , retry_after(retry_after_)
    , method(std::move(method_))
{}

Client::Client(std::shared_ptr<qv::http::HttpClient> http, qv::BlockingRunner& runner, Config config)
    : m_http(std::move(http))
    , m_runner(runner)
    , m_config(std::move(config))
{
    while (!m_config.base_url.empty() && m_config.base_url.back() == '/')
        m_config.base_url.pop_back();
}

std::string Client::method_url(std::string_view token, std::string_view method) const
{
    return m_config.base_url + "/bot" + qv::http::percent_encode(token, ":") + "/" +
           qv::http::percent_encode(method);
}

Reply Client::request_blocking(std::string_view token,
                               std::string_view method,
                               const nlohmann::json& body,
                               std::chrono::milliseconds timeout,
                               bool get)
{
    qv::http::Request request;
    request.method = get ? "GET" : "POST";
    request.url = method_url(token, method);
    if (!get) {
        // Non-ASCII characters go as they are: the Bot API reads UTF-8.
        request.body = qv::json::write(body, qv::json::compact());
        request.content_type = "application/json";
    }
    request.total_timeout = timeout;
    request.max_download_bytes = m_config.max_body;
    Reply reply;
    auto answer = m_http->send(request);
    std::string text;
    if (answer.ok()) {
        reply.http_status = static_cast<int>(answer.value().status);
        text = std::move(answer.value().body);
    } else if (answer.error().kind == qv::http::ErrorKind::status) {
        reply.http_status = static_cast<int>(answer.error().status);
        text = answer.error().body;
    } else {
        return reply; // out of reach, timed out or too large: status 0, and the URL's text is dropped
    }
    if (auto parsed = qv::json::parse(text); parsed && parsed->is_object()) {
        reply.body = std::move(*parsed);
        reply.is_json = true;
    } else {
        reply.body = text.substr(0, 512);
    }
    return reply;
}

boost::asio::awaitable<Reply> Client::request(std::string_view token,
                                              std::string_view method,
                                              nlohmann::json body,
                                              std::chrono::milliseconds timeout,
                                              bool get)
{
    std::string owned_token(token), owned_method(method);
    co_return co_await qv::run_blocking<Reply>(
        m_runner, [&] { return request_blocking(owned_token, owned_method, body, timeout, get); });
}

nlohmann::json checked_result(std::string_view method_view, const Reply& reply)
{
    const std::string method(method_view);
    if (reply.http_status == 0)
        throw Error(Error::Kind::transport, method, "the Bot API cannot be reached");
    if (!reply.is_json) {
        if (reply.http_status >= 400)
            throw Error(Error::Kind::http, method, describe_status(reply), reply.http_status);
        throw Error(Error::Kind::not_json, method, "the answer is not JSON", reply.http_status);
    }
    const auto& body = reply.body;
    const auto ok = body.find("ok");
    if (ok != body.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto result = body.find("result");
        return result == body.end() ? nlohmann::json() : *result;
    }
    int error_code = reply.http_status;
    if (const auto code = body.find("error_code"); code != body.end() && code->is_number_integer())
        error_code = code->get<int>();
    std::string description = "the answer is not ok";
    if (const auto text = body.find("description"); text != body.end() && text->is_string())
        description = text->get<std::string>();
    int retry_after = 0;
    if (const auto parameters = body.find("parameters"); parameters != body.end() && parameters->is_object())
        if (const auto after = parameters->find("retry_after");
            after != parameters->end() && after->is_number())
            retry_after = after->get<int>();
    throw Error(Error::Kind::not_ok, method, description, reply.http_status, error_code, retry_after);
}

boost::asio::awaitable<nlohmann::json> Client::call(std::string_view token,
                                                    std::string_view method,
                                                    nlohmann::json body,
                                                    std::chrono::milliseconds timeout,
                                                    bool get)
{
    if (token.empty())
        throw Error(Error::Kind::no_token, std::string(method), "no bot token");
    const std::string owned_method(method);
    const Reply reply = co_await request(token, method, std::move(body), timeout, get);
    co_return checked_result(owned_method, reply);
}

nlohmann::json Client::call_blocking(std::string_view token,
                                     std::string_view method,
                                     nlohmann::json body,
                                     std::chrono::milliseconds timeout)
{
    if (token.empty())
        throw Error(Error::Kind::no_token, std::string(method), "no bot token");
    return checked_result(method, request_blocking(token, method, body, timeout, false));
}

boost::asio::awaitable<std::optional<std::chrono::system_clock::time_point>>
Client::server_date(std::chrono::milliseconds timeout)
{
    co_return co_await qv::run_blocking<std::optional<std::chrono::system_clock::time_point>>(
        m_runner, [&]() -> std::optional<std::chrono::system_clock::time_point> {
            qv::http::Request request;
            request.method = "HEAD";
            request.url = m_config.base_url + "/";
            request.total_timeout = timeout;
            auto answer = m_http->send(request);
            if (answer.ok())
                return parse_http_date(answer.value().header("date"));
            if (answer.error().kind == qv::http::ErrorKind::status)
                for (const auto& [name, value] : answer.error().headers)
                    if (name == "date")
                        return parse_http_date(value);
            return std::nullopt;
        });
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text)
{
    std::tm tm{};
    const std::string owned(text);
    const char* end = ::strptime(owned.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    const std::time_t seconds = ::timegm(&tm);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

} // namespace botapi
