#include "bot/runtime/telegram_features.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "botapi/client.h"

namespace qv::bot {
namespace {

using nlohmann::json;

log::Logger& features_log()
{
    return *log::kept<"bot.telegram_features">();
}

constexpr std::string_view kRichMissing[] = {"method", "rich_message", "not found"};
constexpr std::string_view kDraftMissing[] = {"method", "draft", "not found"};

template <std::size_t N> bool marks_missing_method(const json& answer, const std::string_view (&words)[N])
{
    const auto code = answer.value("error_code", 0);
    if (code != 400 && code != 404)
        return false;
    const auto description =
        text::casefold(answer.contains("description") && answer["description"].is_string()
                           ? answer["description"].get<std::string>()
                           : std::string());
    for (const auto word : words)
        if (description.find(word) != std::string::npos)
            return true;
    return false;
}

bool answer_ok(const json& answer)
{
    const auto it = answer.find("ok");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t secure_draft_id()
{
    // Uniform on 1..2^31-1: 31 random bits, drawn again for the one value outside.
    for (;;) {
        auto bytes = crypto::random_bytes(4);
        if (!bytes.ok())
            throw ErrorException(bytes.error());
        const auto& b = bytes.value();
        const std::uint32_t value = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[0])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[2])) << 8 |
                                     static_cast<std::uint8_t>(b[3])) &
                                    0x7FFFFFFFu;
        if (value != 0)
            return value;
    }
}

} // namespace

std::optional<std::string> button_style(std::string_view label, std::string_view data)
{
    const auto key = text::casefold(std::string(label) + " " + std::string(data));
    const auto has = [&](std::string_view part) {
        return key.find(part) != std::string::npos;
    };
    if (has("close") || has("chiudi"))
        return "danger";
    if (has("lib:f:") || has("preferit"))
        return "success";
    if (has("lib:a:") || has("guarda su app"))
        return "primary";
    return std::nullopt;
}

std::optional<json> inline_keyboard_payload(const mtproto::InlineKeyboard& keyboard)
{
    json rows = json::array();
    for (const auto& row : keyboard.rows) {
        json out = json::array();
        for (const auto& button : row) {
            const std::string label = text::trimmed_unicode(button.text);
            if (label.empty())
                continue;
            json item{{"text", label}};
            std::string data;
            switch (button.kind) {
            case mtproto::InlineButton::Kind::callback:
                data = std::string(button.data.begin(), button.data.end());
                if (data.empty() || data.size() > 64)
                    continue;
                item["callback_data"] = text::valid_utf8(data);
                break;
            case mtproto::InlineButton::Kind::url: {
                const auto url = text::trimmed_unicode(button.value);
                if (url.empty())
                    continue;
                item["url"] = url;
                break;
            }
            case mtproto::InlineButton::Kind::copy_text: {
                const auto copy = text::trimmed_unicode(button.value);
                if (copy.empty())
                    continue;
                item["copy_text"] = {{"text", copy}};
                break;
            }
            }
            if (const auto style = button_style(label, data))
                item["style"] = *style;
            out.push_back(std::move(item));
        }
        if (!out.empty())
            rows.push_back(std::move(out));
    }
    if (rows.empty())
        return std::nullopt;
    return json{{"inline_keyboard", std::move(rows)}};
}

TelegramFeatures::TelegramFeatures(botapi::Client& client, Clock& clock, FeatureMarks& marks)
    : m_client(client)
    , m_clock(clock)
    , m_marks(marks)
{}

double TelegramFeatures::now() const
{
    return std::chrono::duration<double>(m_clock.steady_now().time_since_epoch()).count();
}

boost::asio::awaitable<json>
TelegramFeatures::call(std::string token, std::string method, json body, double timeout_seconds)
{
    if (token.empty()) {
        features_log().debug("Bot API feature {} non disponibile", method);
        co_return json::object();
    }
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::max(1.0, timeout_seconds) * 1000));
    botapi::Reply reply;
    bool failed = false;
    try {
        reply = co_await m_client.request(token, method, std::move(body), timeout);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted)
            throw;
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    // The request itself cannot be interrupted; a caller cancelled meanwhile still ends cancelled.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (failed || !reply.is_json || !reply.body.is_object()) {
        features_log().debug("Bot API feature {} non disponibile", method);
        co_return json::object();
    }
    co_return std::move(reply.body);
}

boost::asio::awaitable<std::optional<RichMessageResult>> TelegramFeatures::send_rich_message(
    std::string token, std::int64_t chat_id, std::string html, mtproto::InlineKeyboard buttons)
{
    const std::string trimmed = text::trimmed_unicode(html);
    if (token.empty() || trimmed.empty() || now() < m_marks.rich_unsupported_until)
        co_return std::nullopt;
    json body = json::object();
    body["chat_id"] = chat_id;
    body["rich_message"]["html"] = trimmed;
    if (auto markup = inline_keyboard_payload(buttons))
        body["reply_markup"] = std::move(*markup);
    const auto answer = co_await call(std::move(token), "sendRichMessage", std::move(body), 8.0);
    if (answer_ok(answer)) {
        const auto result = answer.find("result");
        if (result != answer.end() && result->is_object()) {
            const auto id = result->find("message_id");
            if (id != result->end() && id->is_number_integer() && id->get<std::int64_t>() > 0)
                co_return RichMessageResult{id->get<std::int64_t>(), true};
        }
        co_return std::nullopt;
    }
    if (marks_missing_method(answer, kRichMissing))
        m_marks.rich_unsupported_until = now() + kUnsupportedFor;
    const std::string description = answer.contains("description") && answer["description"].is_string()
                                        ? answer["description"].get<std::string>()
                                        : std::string();
    features_log().debug("Rich Message non disponibile code={} description={}",
                         answer.contains("error_code") ? answer["error_code"].dump() : std::string("None"),
                         text::first_code_points(description, 160));
    co_return std::nullopt;
}

StreamingDraft::StreamingDraft(TelegramFeatures& features, std::string bot_token, std::int64_t chat_id)
    : m_features(features)
    , m_token(std::move(bot_token))
    , m_chat_id(chat_id)
    , m_draft_id(secure_draft_id())
{}

boost::asio::awaitable<bool> StreamingDraft::update(std::string text, bool force)
{
    const std::string shown = text::first_code_points(text::trimmed_unicode(text), 4096);
    if (shown.empty() || m_token.empty() || m_features.now() < m_features.marks().drafts_unsupported_until) {
        m_supported = false;
        co_return false;
    }
    if (!force && (shown == m_last_text || m_features.now() - m_last_update < kDraftInterval))
        co_return m_supported.value_or(false);
    const double started = m_features.now();
    json body = json::object();
    body["chat_id"] = m_chat_id;
    body["draft_id"] = m_draft_id;
    body["text"] = shown;
    const auto answer = co_await m_features.call(m_token, "sendMessageDraft", std::move(body), 3.0);
    if (answer_ok(answer)) {
        m_supported = true;
        m_last_text = shown;
        m_last_update = started;
        co_return true;
    }
    if (marks_missing_method(answer, kDraftMissing))
        m_features.marks().drafts_unsupported_until = m_features.now() + kUnsupportedFor;
    m_supported = false;
    co_return false;
}

boost::asio::awaitable<void> StreamingDraft::clear()
{
    if (m_supported != true)
        co_return;
    json body = json::object();
    body["chat_id"] = m_chat_id;
    body["draft_id"] = m_draft_id;
    body["text"] = "";
    (void)co_await m_features.call(m_token, "sendMessageDraft", std::move(body), 2.0);
    m_last_text.clear();
}

void OperationProgress::set(std::optional<std::string> title, std::optional<std::vector<Step>> steps)
{
    if (title && !title->empty())
        m_title = std::move(*title);
    if (steps)
        m_steps = std::move(*steps);
    m_changed.set();
}

std::string OperationProgress::render() const
{
    std::string out = "⏳ " + m_title;
    for (const auto& [icon, label] : m_steps)
        out += "\n" + icon + " " + label;
    return out;
}

} // namespace qv::bot
