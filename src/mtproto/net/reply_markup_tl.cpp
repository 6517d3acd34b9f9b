/*
 * Converts keyboards between the layer's ReplyMarkup variant and TL objects, one function for each
 * direction. Writing picks the TL constructor from the variant's alternative and builds it row by
 * row, with inline and reply keyboards sharing the same row object. Reading goes by the
 * constructor name and walks the rows once for both keyboard forms. No state is kept between
 * calls, but the two directions must agree on constructor and field names for a keyboard to
 * survive a round trip.
 */
#include "mtproto/net/reply_markup_tl.h"

#include "mtproto/tl/blank.h"

namespace qv::mtproto::net {

namespace {

namespace api = ::mtproto;

tl::Object row_tl(tl::List buttons)
{
    return tl::blank("keyboardButtonRow").set("buttons", std::move(buttons));
}

tl::Object button_tl(const api::InlineButton& b)
{
    switch (b.kind) {
    case api::InlineButton::Kind::callback:
        return tl::blank("keyboardButtonCallback")
            .set("text", b.text)
            .set("data", tl::Bytes(std::string(b.data.begin(), b.data.end())));
    case api::InlineButton::Kind::url:
        return tl::blank("keyboardButtonUrl").set("text", b.text).set("url", b.value);
    case api::InlineButton::Kind::copy_text:
        break;
    }
    // The copy_text case breaks out of the switch to this return, so the function also ends in a
    // return after the switch.
    return tl::blank("keyboardButtonCopy").set("text", b.text).set("copy_text", b.value);
}

// An absent field reads as false; has() comes first so that get_bool() is asked only about a field
// that is present.
bool flag(const tl::Object& o, std::string_view field)
{
    return o.has(field) && o.get_bool(field);
}

} // namespace

std::optional<tl::Object> reply_markup_tl(const api::ReplyMarkup& markup)
{
    if (const auto* keyboard = std::get_if<api::InlineKeyboard>(&markup)) {
        tl::List rows;
        for (const auto& row : keyboard->rows) {
            tl::List buttons;
            for (const auto& b : row)
                buttons.emplace_back(button_tl(b));
            rows.emplace_back(row_tl(std::move(buttons)));
        }
        return tl::blank("replyInlineMarkup").set("rows", std::move(rows));
    }
    if (const auto* reply = std::get_if<api::ReplyKeyboard>(&markup)) {
        tl::List rows;
        for (const auto& row : reply->rows) {
            tl::List buttons;
            for (const auto& label : row)
                buttons.emplace_back(tl::blank("keyboardButton").set("text", label));
            rows.emplace_back(row_tl(std::move(buttons)));
        }
        tl::Object o = tl::blank("replyKeyboardMarkup")
                           .set("rows", std::move(rows))
                           .set("resize", reply->resize)
                           .set("single_use", reply->single_use)
                           .set("persistent", reply->persistent);
        // An empty placeholder is left unset, and reply_markup_of turns the absent field back into
        // an empty string.
        if (!reply->placeholder.empty())
            o.set("placeholder", reply->placeholder);
        return o;
    }
    if (std::holds_alternative<api::RemoveKeyboard>(markup))
        return tl::blank("replyKeyboardHide");
    return std::nullopt;
}

api::ReplyMarkup reply_markup_of(const tl::Object& markup)
{
    if (markup.is("replyKeyboardHide"))
        return api::RemoveKeyboard{};
    const bool inline_keyboard = markup.is("replyInlineMarkup");
    // An object of some other constructor yields a default-constructed ReplyMarkup, not an error.
    if (!inline_keyboard && !markup.is("replyKeyboardMarkup"))
        return {};
    // Both forms are filled in the same pass and just one is returned, chosen by inline_keyboard
    // after the loop.
    api::InlineKeyboard keyboard;
    api::ReplyKeyboard reply;
    for (const auto& r : markup.get_list("rows")) {
        std::vector<api::InlineButton> buttons;
        std::vector<std::string> labels;
        for (const auto& v : r.as_object().get_list("buttons")) {
            const auto& o = v.as_object();
            api::InlineButton b;
            b.text = std::string(o.get_str("text"));
            // This branch does not set kind, so it relies on callback being the default kind of
            // InlineButton.
            if (o.is("keyboardButtonCallback")) {
                const auto data = o.get_bytes("data").str();
                b.data.assign(data.begin(), data.end());
            } else if (o.is("keyboardButtonUrl")) {
                b.kind = api::InlineButton::Kind::url;
                b.value = std::string(o.get_str("url"));
            } else if (o.is("keyboardButtonCopy")) {
                b.kind = api::InlineButton::Kind::copy_text;
                b.value = std::string(o.get_str("copy_text"));
            } else if (inline_keyboard) {
                // Only inline keyboards drop unknown buttons; in a reply keyboard such a button
                // still gives its label. A row of three inline buttons with one unknown comes out
                // with two, and a row of unknown ones stays as an empty row.
                continue;
            }
            buttons.push_back(b);
            labels.push_back(b.text);
        }
        keyboard.rows.push_back(std::move(buttons));
        reply.rows.push_back(std::move(labels));
    }
    if (inline_keyboard)
        return keyboard;
    reply.resize = flag(markup, "resize");
    reply.single_use = flag(markup, "single_use");
    reply.persistent = flag(markup, "persistent");
    reply.placeholder =
        markup.has("placeholder") ? std::string(markup.get_str("placeholder")) : std::string();
    return reply;
}

} // namespace qv::mtproto::net
