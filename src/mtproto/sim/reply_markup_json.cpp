/*
 * Converts keyboards between their in-memory form and the compact JSON text stored with a message.
 * stored_markup() is the writing side: it checks labels, callback data and links and fails the
 * transaction at the first bad one. markup_of_stored() is the reading side and answers unusable
 * text with an empty markup. The top-level key, "inline", "keyboard" or "remove", decides which
 * kind comes back, so a key changed on one side has to change on the other.
 */
#include "mtproto/sim/detail/reply_markup_json.h"

#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace mtproto::sim {

namespace {

using nlohmann::json;

// Counted in raw bytes; the stored hex text is twice as long, up to 128 digits.
constexpr std::size_t kMaxCallbackData = 64;

// Searched by value when writing and by name when reading, so one entry serves both directions.
constexpr std::pair<ButtonStyle, std::string_view> kStyles[] = {
    {ButtonStyle::primary, "primary"},
    {ButtonStyle::success, "success"},
    {ButtonStyle::danger, "danger"},
};

void check_label(Tx& tx, const std::string& text)
{
    if (text.empty() || !qv::text::is_valid_utf8(text))
        tx.fail(400, "BUTTON_TEXT_INVALID");
}

// Rows without buttons are dropped, so an empty array means that the keyboard has no button at
// all; stored_markup() relies on this.
json inline_json(Tx& tx, const InlineKeyboard& keyboard)
{
    json rows = json::array();
    for (const auto& row : keyboard.rows) {
        json buttons = json::array();
        for (const auto& b : row) {
            check_label(tx, b.text);
            json button{{"text", b.text}};
            switch (b.kind) {
            case InlineButton::Kind::callback:
                if (b.data.empty() || b.data.size() > kMaxCallbackData)
                    tx.fail(400, "BUTTON_DATA_INVALID");
                // Callback data may be any bytes, while a JSON string has to be UTF-8, hence the
                // hex form.
                button["callback"] = qv::crypto::to_hex(
                    std::string_view(reinterpret_cast<const char*>(b.data.data()), b.data.size()));
                break;
            case InlineButton::Kind::url:
                if (!valid_button_url(b.value))
                    tx.fail(400, "BUTTON_URL_INVALID");
                button["url"] = b.value;
                break;
            case InlineButton::Kind::copy_text:
                if (b.value.empty() || !qv::text::is_valid_utf8(b.value))
                    tx.fail(400, "BUTTON_TEXT_INVALID");
                button["copy"] = b.value;
                break;
            }
            if (b.style)
                for (const auto& [style, name] : kStyles)
                    if (style == *b.style)
                        button["style"] = name;
            buttons.push_back(std::move(button));
        }
        if (!buttons.empty())
            rows.push_back(std::move(buttons));
    }
    return rows;
}

// Tries "inline", then "keyboard", then "remove"; an object with none of them gives an empty
// markup. A field of the wrong type makes value() throw, and markup_of_stored() catches that.
ReplyMarkup markup_of_json(const json& stored)
{
    if (!stored.is_object())
        return {};
    if (const auto rows = stored.find("inline"); rows != stored.end() && rows->is_array()) {
        InlineKeyboard keyboard;
        for (const auto& row : *rows) {
            std::vector<InlineButton> buttons;
            for (const auto& b : row) {
                InlineButton button;
                button.text = b.value("text", "");
                // The kind isn't stored by name: the key that is present tells it, and a button
                // with neither "callback" nor "url" is read as copy_text.
                if (b.contains("callback")) {
                    button.kind = InlineButton::Kind::callback;
                    const auto data = qv::crypto::from_hex(b.value("callback", ""));
                    // Hex that can't be decoded leaves the button in place with empty data.
                    if (data.ok())
                        button.data.assign(data->begin(), data->end());
                } else if (b.contains("url")) {
                    button.kind = InlineButton::Kind::url;
                    button.value = b.value("url", "");
                } else {
                    button.kind = InlineButton::Kind::copy_text;
                    button.value = b.value("copy", "");
                }
                // Kept here and on the Bot API; the MTProto layer has no field for it.
                const std::string style = b.value("style", "");
                for (const auto& [kind, name] : kStyles)
                    if (name == style)
                        button.style = kind;
                buttons.push_back(std::move(button));
            }
            keyboard.rows.push_back(std::move(buttons));
        }
        return keyboard;
    }
    if (const auto rows = stored.find("keyboard"); rows != stored.end() && rows->is_array()) {
        ReplyKeyboard keyboard;
        for (const auto& row : *rows) {
            std::vector<std::string> labels;
            // A label that isn't a string becomes an empty one, so the labels after it keep their
            // places.
            for (const auto& label : row)
                labels.push_back(label.is_string() ? label.get<std::string>() : std::string());
            keyboard.rows.push_back(std::move(labels));
        }
        keyboard.resize = stored.value("resize", true);
        keyboard.persistent = stored.value("persistent", false);
        keyboard.single_use = stored.value("single_use", false);
        keyboard.placeholder = stored.value("placeholder", "");
        return keyboard;
    }
    if (stored.value("remove", false))
        return RemoveKeyboard{};
    return {};
}

} // namespace

bool valid_button_url(std::string_view url)
{
    const std::string lower = qv::text::to_lower_ascii(url);
    bool scheme = false;
    for (const std::string_view prefix : {"http://", "https://", "tg://"})
        if (lower.starts_with(prefix) && lower.size() > prefix.size())
            scheme = true;
    if (!scheme || !qv::text::is_valid_utf8(url))
        return false;
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return false; // no blanks or control characters inside a link
    return true;
}

// Gives the text for the reply_markup column, or nullopt when the message is to have no keyboard.
// Markup from an account that isn't a bot is ignored rather than refused. An edit without markup
// returns before the test that allows only inline keyboards in edits.
std::optional<std::string> stored_markup(Tx& tx, const AccountRow& from, const ReplyMarkup& markup, bool edit)
{
    if (std::holds_alternative<std::monostate>(markup) || !from.is_bot())
        return std::nullopt;
    if (edit && !std::holds_alternative<InlineKeyboard>(markup))
        tx.fail(400, "REPLY_MARKUP_INVALID");
    json out;
    if (const auto* keyboard = std::get_if<InlineKeyboard>(&markup)) {
        auto rows = inline_json(tx, *keyboard);
        if (rows.empty())
            return std::nullopt; // an empty keyboard is none (an edit removes the old one)
        out["inline"] = std::move(rows);
    } else if (const auto* reply = std::get_if<ReplyKeyboard>(&markup)) {
        json rows = json::array();
        for (const auto& row : reply->rows) {
            json labels = json::array();
            for (const auto& label : row) {
                check_label(tx, label);
                labels.push_back(label);
            }
            if (!labels.empty())
                rows.push_back(std::move(labels));
        }
        if (rows.empty())
            return std::nullopt;
        if (!qv::text::is_valid_utf8(reply->placeholder))
            tx.fail(400, "BUTTON_TEXT_INVALID");
        out = json{{"keyboard", std::move(rows)},
                   {"resize", reply->resize},
                   {"persistent", reply->persistent},
                   {"single_use", reply->single_use},
                   {"placeholder", reply->placeholder}};
    } else {
        out["remove"] = true;
    }
    return qv::json::write(out, qv::json::compact());
}

ReplyMarkup markup_of_stored(std::string_view text)
{
    try {
        return markup_of_json(json::parse(text));
    } catch (const json::exception&) {
        return {}; // a column written by hand that is not ours: the message shows no keyboard
    }
}

} // namespace mtproto::sim
