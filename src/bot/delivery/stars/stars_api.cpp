/*
 * Sends the Bot API requests for Stars payments and turns unsuccessful replies into a BotApiError.
 * The invoice, pre-checkout and update calls build a JSON body and pass it to request, which has
 * checked judge the reply; request_sync does the same while blocking its caller. An answer is
 * returned only if it reported ok, and error text taken from a reply is redacted before it is
 * thrown. The poller bases its waits on the code and retry_after of these errors.
 */
#include "bot/delivery/stars/stars_api.h"

#include <chrono>
#include <regex>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/delivery/stars/prices.h"
#include "botapi/client.h"

namespace qv::bot::stars {
namespace {

const std::string kNoToken = "Bot token mancante";

std::string cut(std::string_view text, std::size_t code_points)
{
    // Counts code points and not bytes, so the cut does not split a multi-byte UTF-8 character.
    return text::first_code_points(text, code_points);
}

/// The answer as the Part reads it: an HTTP error's description (else its body), a transport failure,
/// a body that is not JSON, ok false.
nlohmann::json checked(const botapi::Reply& reply)
{
    const auto description_of = [](const nlohmann::json& body) -> std::string {
        if (body.is_object())
            if (const auto it = body.find("description"); it != body.end() && it->is_string())
                return it->get<std::string>();
        // Empty when there is no usable description, which lets each caller choose its own
        // fallback text.
        return {};
    };
    const auto retry_of = [](const nlohmann::json& body) -> int {
        if (!body.is_object())
            return 0;
        const auto parameters = body.find("parameters");
        if (parameters == body.end() || !parameters->is_object())
            return 0;
        const auto after = parameters->find("retry_after");
        // 0 means the API named no wait; the poller then uses its own.
        return after != parameters->end() && after->is_number() ? after->get<int>() : 0;
    };
    // Tested first, because status 0 stands for no HTTP answer at all and there is no body to
    // judge.
    if (reply.http_status == 0)
        throw BotApiError("Bot API non raggiungibile");
    if (reply.http_status >= 400) {
        std::string text = reply.is_json ? description_of(reply.body) : std::string();
        // A body held as plain text serves when no description was found. If that is empty too,
        // the status itself is the message, such as "HTTP 502".
        if (text.empty() && reply.body.is_string())
            text = reply.body.get<std::string>();
        if (text.empty())
            text = "HTTP " + std::to_string(reply.http_status);
        throw BotApiError(
            redact_bot_api_text(text), reply.http_status, reply.is_json ? retry_of(reply.body) : 0);
    }
    if (!reply.is_json)
        throw BotApiError("Risposta Bot API non valida");
    // A missing or non-boolean "ok" counts as a failure too. The error carries code 0 here,
    // because the HTTP status itself reported no error.
    const auto ok = reply.body.find("ok");
    if (ok == reply.body.end() || !ok->is_boolean() || !ok->get<bool>()) {
        std::string text = description_of(reply.body);
        throw BotApiError(
            redact_bot_api_text(text.empty() ? "Bot API error" : text), 0, retry_of(reply.body));
    }
    return reply.body;
}

} // namespace

std::string redact_bot_api_text(std::string_view text)
{
    static const std::regex path(R"(/bot[^/\s]+/)");
    static const std::regex bare(R"(\b(bot)?\d+:[A-Za-z0-9_-]{30,})");
    std::string out = std::regex_replace(std::string(text), path, "/bot***/");
    return std::regex_replace(out, bare, "***");
}

StarsBotApi::StarsBotApi(botapi::Client& client, std::string_view token)
    : m_client(client)
    , m_token(text::trimmed_unicode(token))
{}

boost::asio::awaitable<nlohmann::json> StarsBotApi::request(std::string method, nlohmann::json body)
{
    // The constructor trims the token, so one made of blanks also fails here, before any network
    // call.
    if (m_token.empty())
        throw BotApiError(kNoToken);
    // The same limit applies to long polls, so it has to stay above the timeout given to
    // get_updates; otherwise a quiet poll would end as a transport failure.
    const std::chrono::milliseconds timeout = std::chrono::seconds(kRequestTimeoutSec);
    const auto reply = co_await m_client.request(m_token, method, std::move(body), timeout);
    co_return checked(reply);
}

nlohmann::json StarsBotApi::request_sync(const std::string& method, const nlohmann::json& body)
{
    if (m_token.empty())
        throw BotApiError(kNoToken);
    return checked(
        m_client.request_blocking(m_token, method, body, std::chrono::seconds(kRequestTimeoutSec)));
}

nlohmann::json StarsBotApi::invoice_body(std::int64_t chat_id,
                                         const nlohmann::json& product,
                                         const std::string& payload,
                                         const std::string& bot_name,
                                         std::int64_t price)
{
    // A missing, blank or non-string label becomes "Premium", so the invoice title and price line
    // are not left empty.
    std::string label;
    if (const auto it = product.find("label"); it != product.end() && it->is_string())
        label = text::trimmed_unicode(it->get<std::string>());
    if (label.empty())
        label = "Premium";
    const std::string name = bot_name.empty() ? std::string("Quiverly") : bot_name;
    const std::string description = "Attiva " + label + " su " + name +
                                    " con Telegram Stars. Il Premium viene applicato automaticamente dopo il "
                                    "pagamento.";
    // XTR is the currency code of Telegram Stars, and the amount is a whole number of Stars in a
    // single price item. Title and description are cut to the Bot API's limits of 32 and 255
    // characters, the description only after the label and bot name are in it.
    return nlohmann::json{
        {"chat_id", chat_id},
        {"title", cut(label, 32)},
        {"description", cut(description, 255)},
        {"payload", payload},
        {"provider_token", ""},
        {"currency", "XTR"},
        {"prices", nlohmann::json::array({{{"label", cut(label, 32)}, {"amount", price}}})}};
}

boost::asio::awaitable<nlohmann::json> StarsBotApi::send_invoice(std::int64_t chat_id,
                                                                 nlohmann::json product,
                                                                 std::string payload,
                                                                 std::string bot_name)
{
    // The price is worked out from the product at sending time. At pre-checkout the poller
    // compares the amount with the stars of the stored payment, so that row must hold the same
    // number or the buyer is refused.
    auto body = invoice_body(chat_id, product, payload, bot_name, effective_product_stars(product));
    auto answer = co_await request(std::string("sendInvoice"), std::move(body));
    // An answer without a result gives null and not an exception.
    co_return answer.value("result", nlohmann::json());
}

boost::asio::awaitable<void>
StarsBotApi::answer_pre_checkout_query(std::string query_id, bool ok, std::string error_message)
{
    nlohmann::json body{{"pre_checkout_query_id", query_id}, {"ok", ok}};
    // The Bot API requires an error message with a refusal, so an empty one is replaced by a
    // general text; an approval carries none.
    if (!ok) {
        auto text = cut(error_message, 200);
        body["error_message"] = text.empty() ? std::string("Pagamento non valido.") : text;
    }
    (void)co_await request(std::string("answerPreCheckoutQuery"), std::move(body));
}

boost::asio::awaitable<nlohmann::json> StarsBotApi::get_updates(std::int64_t offset, int timeout)
{
    // Only the two kinds of update that the poller handles are asked for. At most 50 come at once,
    // and the next call with a higher offset fetches the rest.
    nlohmann::json body{{"offset", offset},
                        {"timeout", timeout},
                        {"limit", 50},
                        {"allowed_updates", nlohmann::json::array({"pre_checkout_query", "message"})}};
    auto answer = co_await request(std::string("getUpdates"), std::move(body));
    const auto result = answer.find("result");
    // A missing or malformed result reads as an empty batch, after which the poller simply polls
    // again with the same offset.
    if (result == answer.end() || !result->is_array())
        co_return nlohmann::json::array();
    co_return *result;
}

} // namespace qv::bot::stars
