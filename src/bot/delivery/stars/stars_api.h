#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace botapi {
class Client;
}

// The Bot API calls of the Stars sales, over botapi::Client (its HTTP share of the pool). Every failure
// is a BotApiError whose text never holds the method's address, and so never the token.
namespace qv::bot::stars {

/// `code`: the HTTP status (0 without one); `retry_after`: seconds (0 without one).
class BotApiError : public std::runtime_error
{
public:
    BotApiError(const std::string& message, int http_code = 0, int retry_after_sec = 0)
        : std::runtime_error(message)
        , code(http_code)
        , retry_after(retry_after_sec)
    {}

    int code = 0;
    int retry_after = 0;
};

/// The seconds a request may take: a long poll of 25 s and its answer.
inline constexpr int kRequestTimeoutSec = 35;
inline constexpr int kLongPollSec = 25;

/// `/bot<token>/` and bare tokens out of a text, for every log line and error text of the Stars layer.
[[nodiscard]] std::string redact_bot_api_text(std::string_view text);

/// The Bot API side the poller needs; StarsBotApi is the real one, tests hand in fakes.
class StarsUpdatesApi
{
public:
    virtual ~StarsUpdatesApi() = default;
    /// The update list (empty when the result is not a list). Throws BotApiError.
    virtual boost::asio::awaitable<nlohmann::json> get_updates(std::int64_t offset, int timeout) = 0;
    virtual boost::asio::awaitable<void>
    answer_pre_checkout_query(std::string query_id, bool ok, std::string error_message) = 0;
};

class StarsBotApi final : public StarsUpdatesApi
{
public:
    /// `token` is trimmed. The client must outlive this object.
    StarsBotApi(botapi::Client& client, std::string_view token);

    /// The whole answer object of `method`; throws BotApiError. On the caller's loop, the call on the
    /// client's runner.
    boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json body);
    /// The same for a worker thread: blocks the calling thread.
    [[nodiscard]] nlohmann::json request_sync(const std::string& method, const nlohmann::json& body);

    /// The sent message (the answer's `result`).
    boost::asio::awaitable<nlohmann::json>
    send_invoice(std::int64_t chat_id, nlohmann::json product, std::string payload, std::string bot_name);
    boost::asio::awaitable<void>
    answer_pre_checkout_query(std::string query_id, bool ok, std::string error_message) override;
    boost::asio::awaitable<nlohmann::json> get_updates(std::int64_t offset, int timeout) override;

    /// The invoice body send_invoice posts (for tests of its texts).
    [[nodiscard]] static nlohmann::json invoice_body(std::int64_t chat_id,
                                                     const nlohmann::json& product,
                                                     const std::string& payload,
                                                     const std::string& bot_name,
                                                     std::int64_t price);

private:
    botapi::Client& m_client;
    std::string m_token;
};

} // namespace qv::bot::stars
