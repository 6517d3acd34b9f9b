/*
 * Builds and sends a registered user's profile, favourites and continue-watching pages, plus the
 * recent buttons for /start. Blocking builders read storage and return finished text and
 * keyboards; the coroutines below them pass those builders to db_call, with arguments captured by
 * value, and then edit or send the result. Storage rows are handled as JSON and read through small
 * accessors, so a missing column becomes a default instead of an exception. Page positions travel
 * inside the callback strings. What is remembered between calls is the message ids of a user's
 * last preview cards, so that the next continue page can delete them.
 */
#include "bot/conversation/personal_pages.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/renderers.h"
#include "bot/conversation/search_scope.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/download_stats.h"
#include "storage/bot/payments.h"
#include "storage/bot/personal_library.h"
#include "storage/bot/users.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using storage::bot::descriptor_text;

auto logger()
{
    return log::get("bot");
}

// Tells a cancelled operation from a real failure. Asio reports cancellation as a system_error
// with operation_aborted, and the catch blocks around sends and deletions rethrow it: swallowing
// it would let a coroutine go on sending after it was told to stop.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Missing and null both give an empty string, so callers can test for absence with empty() alone.
// A string comes back as it is, and another type as its JSON text: the integer 7 reads as "7".
std::string text_of(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// The fallback stands in for a missing or null column, not for a stored false value. This matters
// for show_recent_on_start, whose fallback is true: a user who switched it off must not see it
// come back on.
bool flag_of(const nlohmann::json& row, const char* key, bool fallback)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return fallback;
    return pyforms::truthy(*it);
}

// A storage error and an unknown user both come back as nullopt, so a caller can't tell them
// apart. Exceptions pass through; the three callers have their own try blocks.
std::optional<nlohmann::json> user_row_now(std::int64_t user_id, const BotConfigView& cfg)
{
    auto row = storage::bot::get_user_for_bot(user_id, current_bot_key(cfg));
    if (row.ok() && row.value())
        return nlohmann::json(*row.value());
    return std::nullopt;
}

// A missing key is handled here because the end iterator must not be dereferenced; a value that is
// present, null included, is left to safe_int with the same fallback.
std::int64_t int_of(const nlohmann::json& row, const char* key, std::int64_t fallback)
{
    const auto it = row.find(key);
    return it == row.end() ? fallback : pyforms::safe_int(*it, fallback);
}

mtproto::InlineKeyboard menu_close_rows(mtproto::InlineKeyboard keyboard)
{
    keyboard.rows.push_back(
        {direct_inline_button("🏠 Menu", "cmd:/start"), direct_inline_button("✖️ Chiudi", "close")});
    return keyboard;
}

/// A row's title: its own, else its snapshot's, else "Contenuto".
std::string row_title(const nlohmann::json& row, const Descriptor& snapshot)
{
    // Trimming comes before the emptiness test, so a title made of blanks counts as missing and
    // the snapshot's title is tried.
    auto title = text::trimmed_unicode(text_of(row, "title"));
    if (title.empty())
        title = text::trimmed_unicode(descriptor_text(snapshot, "title"));
    return title.empty() ? std::string("Contenuto") : title;
}

/// A list read again from the start of the last page when the offset is past a non-zero total.
template <class Read>
nlohmann::json last_page_corrected(Read read, std::int64_t offset, std::int64_t page_size)
{
    auto page = read(offset);
    const auto total = int_of(page, "total", 0);
    // The list may have shrunk since the button was made. With 17 rows and pages of 8, offset 24
    // is read again from (17 - 1) / 8 * 8 = 16; with 16 rows, offset 16 goes back to 8, which is
    // what the - 1 is for. A total of 0 has no last page and is left alone. page_size must not be
    // 0.
    if (total > 0 && int_of(page, "offset", offset) >= total)
        page = read((total - 1) / page_size * page_size);
    return page;
}

nlohmann::json favourites_page_now(std::int64_t user_id, const std::string& category, std::int64_t offset)
{
    // A failed read becomes an empty page with total 0, which also keeps last_page_corrected from
    // reading a second time.
    auto read = [&](std::int64_t from) {
        auto page = storage::bot::list_favorites(user_id, category, from, kLibraryPageSize);
        if (!page.ok()) {
            logger()->warn("Preferiti non disponibili user={}: {}", user_id, page.error().message);
            return nlohmann::json{{"offset", from}, {"total", 0}, {"items", nlohmann::json::array()}};
        }
        return nlohmann::json(page.value());
    };
    return last_page_corrected(read, offset, kLibraryPageSize);
}

// limit is both the number of rows asked for and the step used to find the last page, so the
// offsets in the buttons must move by the same amount.
nlohmann::json history_page_now(std::int64_t user_id, std::int64_t offset, std::int64_t limit)
{
    auto read = [&](std::int64_t from) {
        auto page = storage::bot::list_watch_history(user_id, from, limit);
        if (!page.ok()) {
            logger()->warn("Storico non disponibile user={}: {}", user_id, page.error().message);
            return nlohmann::json{{"offset", from}, {"total", 0}, {"items", nlohmann::json::array()}};
        }
        return nlohmann::json(page.value());
    };
    return last_page_corrected(read, offset, limit);
}

struct FavouritesView
{
    std::string text;
    mtproto::InlineKeyboard buttons;
};

// Works from the offset the page reports rather than the requested one, because
// last_page_corrected may have moved it. The counter, the arrows and the remove buttons must all
// agree with the rows really shown.
FavouritesView favourites_page_view(std::int64_t user_id, const std::string& category, std::int64_t requested)
{
    const auto page = favourites_page_now(user_id, category, requested);
    const auto total = int_of(page, "total", 0);
    const auto offset = std::max<std::int64_t>(0, int_of(page, "offset", requested));
    // The two branches yield a temporary copy, not a reference into page; binding it to a const
    // reference keeps it alive until the function ends.
    const auto& items =
        page.contains("items") && page["items"].is_array() ? page["items"] : nlohmann::json::array();
    // The position after the last row shown, which is also the next page's offset: offset 8 with 8
    // rows out of 17 gives 16. The cap keeps it from passing the total.
    const auto end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(items.size()), total);
    const auto code = favorite_category_code(category);
    FavouritesView view;
    view.text = status_message("⭐",
                               favorite_category_label(category),
                               total > 0 ? "Elementi: " + format_position(offset, end, total)
                                         : std::string("Nessun preferito in questa categoria."));
    const auto offset_text = std::to_string(offset);
    for (const auto& item : items) {
        const auto snapshot = descriptor_snapshot(text_of(item, "snapshot_json"));
        // Without a usable snapshot the icon is chosen from the row's content_type alone, through
        // a descriptor that holds just that field.
        Descriptor by_type;
        by_type["content_type"] = text_of(item, "content_type");
        const auto icon = descriptor_icon(snapshot.empty() ? by_type : snapshot);
        // The cut is made in code points, not bytes, so that a multi-byte character in a title is
        // not split into invalid UTF-8.
        auto label = icon + " " + text::first_code_points(row_title(item, snapshot), 42);
        if (const auto subtitle = text::trimmed_unicode(text_of(item, "subtitle")); !subtitle.empty())
            label += " · " + text::first_code_points(subtitle, 12);
        const auto id = std::to_string(int_of(item, "id", 0));
        std::vector<mtproto::InlineButton> row;
        append_button(row, inline_button(label, "fav:o", {id}));
        // Besides the row's id, the remove button carries the category code and the current
        // offset, so the same page can be drawn again after the removal.
        append_button(row, inline_button("🗑️", "fav:r", {id, code, offset_text}));
        // A row left without buttons is dropped rather than put into the keyboard empty.
        if (!row.empty())
            view.buttons.rows.push_back(std::move(row));
    }
    std::vector<mtproto::InlineButton> nav;
    // From offset 5 the previous page starts at max(0, 5 - 8) = 0, so the back arrow can't ask for
    // a negative position.
    if (offset > 0)
        append_button(
            nav,
            inline_button("⬅️",
                          "fav:l",
                          {code, std::to_string(std::max<std::int64_t>(0, offset - kLibraryPageSize))}));
    // When end equals the total there is no next page. After a failed read at offset 16 both end
    // and total are 0, so the forward arrow is missing while the back arrow to 8 remains.
    if (end < total)
        append_button(nav, inline_button("➡️", "fav:l", {code, std::to_string(end)}));
    if (!nav.empty())
        view.buttons.rows.push_back(std::move(nav));
    view.buttons.rows.push_back({direct_inline_button("↩️ Categorie", "fav:root"),
                                 direct_inline_button("✖️ Chiudi", "close")});
    return view;
}

/// One history row ready to show: the live descriptor (with its visual metadata) or the snapshot.
struct PreviewItem
{
    nlohmann::json row;
    Descriptor descriptor;
    // False when the reference no longer resolves or the row has none. Such a card is drawn from
    // the snapshot, with a warning line and without buttons.
    bool live = false;
    mtproto::InlineKeyboard buttons;
    std::string text;
};

// Chooses the buttons under one preview card. A card that is not live gets an empty keyboard,
// because its buttons would point to content that can't be resolved. user may be empty, and then a
// null pointer is passed on to the app test.
mtproto::InlineKeyboard preview_buttons_now(const PreviewItem& item,
                                            const std::optional<nlohmann::json>& user,
                                            const BotConfigView& cfg,
                                            TmdbCardServices* cards)
{
    mtproto::InlineKeyboard keyboard;
    if (!item.live)
        return keyboard;
    // The live descriptor's token wins and the one stored in the history row fills in when it is
    // absent; the content type below follows the same order.
    auto ref = descriptor_text(item.descriptor, "ref_token");
    if (ref.empty())
        ref = text_of(item.row, "ref_token");
    auto kind = descriptor_text(item.descriptor, "content_type");
    if (kind.empty())
        kind = text_of(item.row, "content_type");
    // Playing needs both halves of the file's location, the message and its channel. With either
    // missing, the card keeps just its details button.
    const bool file = !descriptor_text(item.descriptor, "message_id").empty() &&
                      !descriptor_text(item.descriptor, "channel_id").empty();
    const bool video = item.descriptor.contains("is_video") && pyforms::truthy(item.descriptor["is_video"]);
    std::vector<mtproto::InlineButton> first;
    // The folder test stands last, so it runs once the item is known to be a video file with a
    // token and the user is allowed the app.
    if (!ref.empty() && file && video && user_can_use_app_package(user ? &*user : nullptr, cfg) &&
        app_package_exportable_file(descriptor_text(item.descriptor, "folder_id"), cards))
        append_button(first, inline_button("📱 Guarda su App", "lib:a", {ref}));
    // "movie" gets the label for watching; another type, an episode for instance, gets the one for
    // resuming. The callback is the same.
    if (!ref.empty() && file)
        append_button(first,
                      inline_button(kind == "movie" ? "▶️ Guarda" : "▶️ Riprendi", "lib:c", {ref}));
    if (!first.empty())
        keyboard.rows.push_back(std::move(first));
    std::vector<mtproto::InlineButton> details;
    // This button carries the history row's id, not the reference, so it doesn't depend on the
    // item having a token.
    append_button(
        details,
        inline_button("ℹ️ Dettagli e navigazione", "cw:o", {std::to_string(int_of(item.row, "id", 0))}));
    if (!details.empty())
        keyboard.rows.push_back(std::move(details));
    return keyboard;
}

// The header and its buttons become one message, while an entry of items becomes a message of its
// own, sent later by send_continue_preview.
struct ContinueView
{
    std::string header;
    mtproto::InlineKeyboard buttons;
    std::vector<PreviewItem> items;
};

// Blocking: reads a page of history and prepares its cards down to the final HTML and buttons, so
// that the coroutine has nothing left to look up except posters.
ContinueView continue_view_now(std::int64_t user_id,
                               std::int64_t requested,
                               const BotConfigView& cfg,
                               TmdbCardServices* cards)
{
    const auto page = history_page_now(user_id, requested, kContinuePageSize);
    const auto total = int_of(page, "total", 0);
    const auto offset = std::max<std::int64_t>(0, int_of(page, "offset", requested));
    const auto& items =
        page.contains("items") && page["items"].is_array() ? page["items"] : nlohmann::json::array();
    const auto end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(items.size()), total);
    ContinueView view;
    view.header = status_message("▶️",
                                 "Continua a guardare",
                                 total > 0 ? "Contenuti recenti: " + format_position(offset, end, total)
                                           : std::string("Non hai ancora riprodotto film o episodi."));
    std::vector<mtproto::InlineButton> nav;
    if (offset > 0)
        append_button(nav,
                      inline_button("⬅️",
                                    "cw:l",
                                    {std::to_string(std::max<std::int64_t>(0, offset - kContinuePageSize))}));
    if (end < total)
        append_button(nav, inline_button("➡️", "cw:l", {std::to_string(end)}));
    if (!nav.empty())
        view.buttons.rows.push_back(std::move(nav));
    view.buttons = menu_close_rows(std::move(view.buttons));
    std::optional<nlohmann::json> user;
    // The user is read once for all the cards. A failure leaves it empty and the page is still
    // shown, since it only influences the app button.
    try {
        user = user_row_now(user_id, cfg);
    } catch (const std::exception&) {
    }
    for (const auto& row : items) {
        PreviewItem item;
        item.row = row;
        // An empty descriptor is the sign that the reference leads nowhere any more; a row without
        // a token ends up the same way and falls back to its snapshot.
        if (const auto ref = text_of(row, "ref_token"); !ref.empty())
            item.descriptor = resolve_live_content_ref_now(ref, true);
        item.live = !item.descriptor.empty();
        if (item.live)
            item.descriptor = descriptor_with_visual_metadata_now(item.descriptor, cfg, cards);
        else
            item.descriptor = descriptor_snapshot(text_of(row, "snapshot_json"));
        // With neither live data nor a snapshot there is nothing to draw. The header has already
        // counted the row, so a page of four rows may bring three cards.
        if (item.descriptor.empty())
            continue;
        item.buttons = preview_buttons_now(item, user, cfg, cards);
        item.text = render_content_card(item.descriptor, 820);
        // Added after rendering as ready-made HTML, which fits because both ways of sending the
        // card use ParseMode::html.
        if (!item.live)
            item.text += "\n\n⚠️ <i>Non è più presente in una libreria monitorata.</i>";
        view.items.push_back(std::move(item));
    }
    return view;
}

/// One preview card, always a new message: a poster photo with the card as caption, else the card as text.
asio::awaitable<std::optional<mtproto::Message>>
send_continue_preview(Conversation& c, std::int64_t chat_id, PreviewItem item)
{
    auto* cards = c.services.tmdb_cards;
    const auto reference = descriptor_poster_ref(item.descriptor);
    std::optional<LocalMediaPath> poster;
    if (!reference.empty() && cards != nullptr) {
        // The job owns copies of the reference and the media roots, since it runs on another
        // runner while this coroutine is suspended.
        std::function<std::optional<LocalMediaPath>()> fetch = [reference, roots = c.env.media_roots, cards] {
            return card_poster_now(reference, roots, cards);
        };
        // Posters go to the http runner when there is one, which leaves the database runner free
        // for reads; otherwise they share the database runner.
        BlockingRunner& http = c.env.http != nullptr ? *c.env.http : c.env.state->db_runner();
        poster = co_await run_blocking<std::optional<LocalMediaPath>>(http, std::move(fetch));
    }
    if (!poster)
        logger()->debug("Poster anteprima Continua non disponibile");
    if (poster) {
        try {
            SendFileOptions options;
            // Text and buttons are copied here, not moved: if sending the photo fails, the plain
            // text message below still needs them.
            options.caption = item.text;
            options.buttons = item.buttons;
            options.parse_mode = mtproto::ParseMode::html;
            SendFileSource source = *poster;
            co_return co_await send_file(c.env, chat_id, std::move(source), std::move(options), c.context());
        } catch (const std::exception& e) {
            // A failed photo falls through to the text card, but a cancellation must end the
            // coroutine instead of starting a second send.
            if (is_cancel(e))
                throw;
            logger()->warn("Invio poster Continua fallito, uso testo: {}", e.what());
        }
    }
    SendTextOptions options;
    options.buttons = std::move(item.buttons);
    options.parse_mode = mtproto::ParseMode::html;
    co_return co_await send_text(c.env, chat_id, std::move(item.text), std::move(options), c.context());
}

} // namespace

// Roles above 4 count as "Admin" too, and 0 or a negative role ends as "Utente classico" like role
// 1.
std::string role_profile_label(const nlohmann::json& user)
{
    const auto role = int_of(user, "role", 1);
    if (role >= 4)
        return "Admin";
    if (role == 3)
        return "Moderatore";
    if (role == 2)
        return "Premium";
    return "Utente classico";
}

std::string favorite_category_label(std::string_view category)
{
    if (category == "series")
        return "📺 Serie TV";
    if (category == "movies")
        return "🎬 Film";
    return "📁 Altro";
}

std::string favorite_category_code(std::string_view category)
{
    if (category == "series")
        return "s";
    if (category == "movies")
        return "m";
    return "o";
}

// Stricter than the opposite direction: an unknown category is encoded as "o", but an unknown code
// is not turned into "other". Codes arrive from button data, and the caller has to be able to
// notice a bad one.
std::optional<std::string> favorite_category_of_code(std::string_view code)
{
    if (code == "s")
        return "series";
    if (code == "m")
        return "movies";
    if (code == "o")
        return "other";
    return std::nullopt;
}

// Collects the profile line by line in Markdown. Names, username and dates pass through
// escape_markdown, so that a character such as * in a name is not taken for formatting when
// show_profile converts the text.
std::string
build_profile_message_now(std::int64_t user_id, const BotConfigView& cfg, const std::string& today)
{
    std::optional<nlohmann::json> found;
    try {
        found = user_row_now(user_id, cfg);
    } catch (const std::exception& e) {
        logger()->warn("Profilo non leggibile user={}: {}", user_id, e.what());
    }
    // A failed read gives the same answer as an unknown user; the log tells the two apart when the
    // read threw.
    if (!found)
        return "👤 **Profilo non trovato**\n\nUsa /login per richiedere la registrazione.";
    const auto& user = *found;
    std::vector<std::string> lines;
    lines.emplace_back("👤 **Il tuo profilo**");
    // The character takes several bytes in UTF-8, so the fill constructor of std::string can't
    // repeat it and the line is built in a loop.
    std::string rule;
    for (int i = 0; i < 14; ++i)
        rule += "━";
    lines.push_back(rule);
    auto name = text::trimmed_unicode(text_of(user, "first_name") + " " + text_of(user, "last_name"));
    lines.push_back("🪪 Nome: " + escape_markdown(name.empty() ? std::string("Utente") : name));
    // A row with no usable telegram_id shows the id the profile was asked for.
    auto id = int_of(user, "telegram_id", 0);
    lines.push_back("🆔 ID: `" + std::to_string(id != 0 ? id : user_id) + "`");
    if (const auto username = text::trimmed_unicode(text_of(user, "username")); !username.empty())
        lines.push_back("🏷️ Username: @" + escape_markdown(username));
    auto joined = text_of(user, "joined_at");
    if (text::trimmed_unicode(joined).empty())
        joined = text_of(user, "request_date");
    lines.push_back("📅 Registrato: " + escape_markdown(format_iso_date(joined)));
    lines.push_back("🛡️ Ruolo: " + role_profile_label(user));
    try {
        auto wallet = storage::bot::get_user_wallet(user_id);
        // Turned into an exception so that an error result and a thrown error end in the same
        // catch, which leaves the wallet out and lets the rest of the profile go on.
        if (!wallet.ok())
            throw std::runtime_error(wallet.error().message);
        const nlohmann::json row(wallet.value());
        lines.push_back("⭐ Saldo Stars: " + std::to_string(int_of(row, "balance_stars", 0)));
        if (int_of(row, "total_paid_stars", 0) != 0)
            lines.push_back("💳 Stars usate per Quiverly: " +
                            std::to_string(int_of(row, "total_spent_stars", 0)));
    } catch (const std::exception& e) {
        logger()->debug("Profilo: saldo Stars non disponibile ({})", e.what());
    }
    const auto role = int_of(user, "role", 1);
    // Role 2 gets the Premium expiry and lower roles the daily allowance; role 3 and above get
    // neither.
    if (role == 2) {
        if (flag_of(user, "premium_lifetime", false))
            lines.emplace_back("⭐ Scadenza Premium: lifetime");
        else
            lines.push_back("⭐ Scadenza Premium: " +
                            escape_markdown(format_iso_date(text_of(user, "premium_expires_at"))));
    } else if (role < 2) {
        if (cfg.daily_download_limit_enabled) {
            std::int64_t used = 0;
            try {
                auto count = storage::bot::get_download_count(user_id, today);
                // A count that can't be read is shown as 0 used. The clamp below matters when the
                // limit was lowered during the day: 7 used of 5 leaves max(0, -2) = 0.
                used = count.ok() ? count.value() : 0;
            } catch (const std::exception&) {
            }
            const auto limit = cfg.daily_download_limit;
            lines.push_back("📥 Download oggi: " + std::to_string(used) + "/" + std::to_string(limit));
            lines.push_back("⚡ Residui oggi: " + std::to_string(std::max<std::int64_t>(0, limit - used)));
        } else {
            lines.emplace_back("📥 Limite giornaliero: non attivo");
        }
    }
    // The ban is tested first, because a banned row may still carry status 1 and would otherwise
    // read as approved.
    if (flag_of(user, "banned", false))
        lines.emplace_back("⛔ Stato: bannato");
    else if (int_of(user, "status", 0) == 1)
        lines.emplace_back("✅ Stato: approvato");
    else
        lines.emplace_back("⏳ Stato: in attesa");
    lines.push_back(std::string("▶️ Riepilogo recente in /start: ") +
                    (flag_of(user, "show_recent_on_start", true) ? "attivo" : "disattivato"));
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

mtproto::InlineKeyboard build_profile_keyboard_now(std::int64_t user_id, const BotConfigView& cfg)
{
    // The same default as in the profile text, so a row without the column gives a matching line
    // and button.
    bool recent = true;
    try {
        if (const auto user = user_row_now(user_id, cfg))
            recent = flag_of(*user, "show_recent_on_start", true);
    } catch (const std::exception&) {
    }
    mtproto::InlineKeyboard keyboard;
    // The last digit is the state the press asks for, not the present one: while the recent row is
    // on, the button sends 0.
    keyboard.rows.push_back({recent
                                 ? direct_inline_button("🔕 Nascondi recenti da /start", "profile:recent:0")
                                 : direct_inline_button("🔔 Mostra recenti in /start", "profile:recent:1")});
    keyboard.rows.push_back({direct_inline_button(bot_text("buttons.close"), "close")});
    return keyboard;
}

RecentSummary start_recent_summary_now(std::int64_t user_id)
{
    RecentSummary summary;
    // Set before the first possible return, so a failed read gives a summary that is marked shown
    // and has no rows.
    summary.shown = true;
    nlohmann::json page;
    try {
        auto read = storage::bot::list_watch_history(user_id, 0, kRecentSummaryRows);
        if (!read.ok())
            return summary;
        page = nlohmann::json(read.value());
    } catch (const std::exception&) {
        return summary;
    }
    if (!page.contains("items") || !page["items"].is_array())
        return summary;
    std::size_t taken = 0;
    for (const auto& row : page["items"]) {
        const auto kind = text::casefold(text::trimmed_unicode(text_of(row, "content_type")));
        if (kind != "movie" && kind != "episode")
            continue;
        // Counts films and episodes before the token test, so an entry without a token uses up one
        // of the five places. Other content types don't count.
        if (taken++ >= kRecentSummaryButtons)
            break;
        const auto ref = text_of(row, "ref_token");
        if (ref.empty())
            continue;
        const auto snapshot = descriptor_snapshot(text_of(row, "snapshot_json"));
        auto label = row_title(row, snapshot);
        const auto subtitle = text::trimmed_unicode(text_of(row, "subtitle"));
        // Avoids saying the same thing twice: title "Pilot" with subtitle "S01E02" becomes "S01E02
        // · Pilot", while "S01E02 Pilot" stays as it is. Case is folded on both sides of the
        // comparison.
        if (!subtitle.empty() && text::casefold(label).find(text::casefold(subtitle)) == std::string::npos)
            label = subtitle + " · " + label;
        const std::string icon = kind == "movie" ? "🎬" : "📺";
        std::vector<mtproto::InlineButton> button;
        append_button(button, inline_button(icon + " " + text::first_code_points(label, 52), "lib:c", {ref}));
        if (!button.empty())
            summary.rows.push_back(std::move(button));
    }
    return summary;
}

asio::awaitable<void>
show_profile(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int32_t message_id)
{
    const auto view = c.env.state->config();
    const auto today = storage::bot::download_day(*c.env.clock);

    struct Page
    {
        std::string text;
        mtproto::InlineKeyboard buttons;
    };

    // Text and keyboard are built in one job from the same configuration view, with the day fixed
    // beforehand. Each builder reads the user row for itself.
    std::function<Page()> read = [user_id, view, today] {
        return Page{build_profile_message_now(user_id, *view, today),
                    build_profile_keyboard_now(user_id, *view)};
    };
    auto page = co_await db_call<Page>(*c.env.state, std::move(read));
    // The bot's Markdown goes out as HTML, so that an escaped name reads as it was typed.
    auto html = markdown_to_html(page.text);
    (void)co_await edit_or_send_library_view(
        c, chat_id, message_id, std::move(html), std::move(page.buttons), mtproto::ParseMode::html);
}

asio::awaitable<void>
show_favorites_root(Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int32_t message_id)
{
    // Both kinds of failure end as an empty object, from which int_of then reads 0 for the four
    // counts.
    std::function<nlohmann::json()> read = [user_id] {
        try {
            auto counts = storage::bot::favorite_counts(user_id);
            if (counts.ok())
                return nlohmann::json(counts.value());
            logger()->warn("Conteggi preferiti non disponibili user={}: {}", user_id, counts.error().message);
        } catch (const std::exception& e) {
            logger()->warn("Conteggi preferiti non disponibili user={}: {}", user_id, e.what());
        }
        return nlohmann::json::object();
    };
    const auto counts = co_await db_call<nlohmann::json>(*c.env.state, std::move(read));
    auto count = [&](const char* key) {
        return std::to_string(int_of(counts, key, 0));
    };
    auto text =
        status_message("⭐", "I tuoi preferiti", "Totale: " + count("total") + "\nScegli una categoria.");
    mtproto::InlineKeyboard keyboard;
    // The letters must stay those of favorite_category_code, because favorite_category_of_code is
    // what turns them back; the final 0 is the offset of the first page.
    keyboard.rows.push_back({direct_inline_button("📺 Serie TV · " + count("series"), "fav:l:s:0"),
                             direct_inline_button("🎬 Film · " + count("movies"), "fav:l:m:0")});
    keyboard.rows.push_back({direct_inline_button("📁 Altro · " + count("other"), "fav:l:o:0")});
    keyboard = menu_close_rows(std::move(keyboard));
    (void)co_await edit_or_send_library_view(
        c, chat_id, message_id, std::move(text), std::move(keyboard), mtproto::ParseMode::none);
}

asio::awaitable<void> show_favorites_page(Conversation& c,
                                          std::int64_t chat_id,
                                          std::int64_t user_id,
                                          std::string category,
                                          std::int64_t offset,
                                          std::int32_t message_id)
{
    std::function<FavouritesView()> read = [user_id, category, offset] {
        // The offset may come from button data, so a negative one is raised to 0 before it reaches
        // storage.
        return favourites_page_view(user_id, category, std::max<std::int64_t>(0, offset));
    };
    auto view = co_await db_call<FavouritesView>(*c.env.state, std::move(read));
    (void)co_await edit_or_send_library_view(
        c, chat_id, message_id, std::move(view.text), std::move(view.buttons), mtproto::ParseMode::none);
}

// The order is header, removal of the old cards, then the new cards, so that the previews end up
// below what was there before. The ids of the new cards are stored at the end for the next call.
asio::awaitable<void> show_continue_page(
    Conversation& c, std::int64_t chat_id, std::int64_t user_id, std::int64_t offset, std::int32_t message_id)
{
    const auto cfg = c.env.state->config();
    auto* cards = c.services.tmdb_cards;
    std::function<ContinueView()> read = [user_id, offset, cfg, cards] {
        return continue_view_now(user_id, std::max<std::int64_t>(0, offset), *cfg, cards);
    };
    auto view = co_await db_call<ContinueView>(*c.env.state, std::move(read));
    (void)co_await edit_or_send_library_view(
        c, chat_id, message_id, std::move(view.header), std::move(view.buttons), mtproto::ParseMode::none);

    auto& previews = c.env.state->conversation().continue_previews;
    if (const auto it = previews.find(user_id); it != previews.end()) {
        // The ids leave the map before the first suspension. While the deletion is awaited another
        // update may change the map, which could invalidate the iterator, and a second press must
        // not find the same ids again.
        auto ids = std::move(it->second);
        previews.erase(it);
        try {
            co_await delete_chat_messages(c.env, chat_id, std::move(ids));
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            logger()->debug("Pulizia anteprime Continua fallita: {}", e.what());
        }
    }
    std::vector<std::int32_t> sent;
    // Cards are sent one after another, each awaited, so they appear in the order of the history.
    for (auto& item : view.items) {
        const auto message = co_await send_continue_preview(c, chat_id, std::move(item));
        if (message && message->id > 0)
            sent.push_back(static_cast<std::int32_t>(message->id));
    }
    // The map is looked up afresh instead of through the earlier reference, and a page without any
    // sent card leaves no entry behind.
    if (!sent.empty())
        c.env.state->conversation().continue_previews[user_id] = std::move(sent);
}

asio::awaitable<RecentSummary> start_recent_summary(Conversation& c, std::int64_t user_id)
{
    std::function<RecentSummary()> read = [user_id] {
        return start_recent_summary_now(user_id);
    };
    co_return co_await db_call<RecentSummary>(*c.env.state, std::move(read));
}

} // namespace qv::bot
