/*
 * Runs the admin panel inside a chat: a paged user list, a card for one user, and the decisions
 * taken from it. Typed text enters through on_admin_message and button presses through
 * on_admin_callback; both test the admin role before showing or changing a user, then draw through
 * show_list, show_card or show_panel. Between messages, the open prompts and the current search
 * live in the conversation's access state, keyed by the admin's id. Database work passes through
 * blocking, whose errors arrive as exceptions. A separate entry point tells the admins about a
 * user who was approved automatically.
 */
#include "bot/conversation/admin_panel.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/admin/user_decisions.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
namespace sb = storage::bot;
using admin::Actor;
using admin::Decision;
using admin::DecisionOutcome;
using namespace std::chrono;

const std::string kRefused = kAdminRefused;
const std::string kCancelled = "Operazione annullata.";
const std::string kBadDate = "Data non valida. Usa DD/MM/YYYY oppure YYYY-MM-DD.";
const std::string kNotFound = "Utente non trovato.";
const std::string kPanelError = "Errore pannello admin.";

// Tells a cancelled operation from an ordinary failure. The catch blocks below rethrow it, since
// swallowing it would let a coroutine go on working after it was told to stop.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

/// The Result's value, or its error thrown, for db_call. Not a coroutine: the job is moved in here, never
/// converted inside the caller's co_await expression (GCC 12).
template <class T, class F> asio::awaitable<T> blocking(Conversation& c, F job)
{
    std::function<T()> unwrapped = [job = std::move(job)] {
        auto result = job();
        // A failed Result leaves as an exception, so callers use the awaited value directly and
        // nothing after their co_await runs on an error.
        if (!result.ok())
            throw ErrorException(result.error());
        return std::move(result).value();
    };
    return db_call<T>(*c.env.state, std::move(unwrapped));
}

// Asked again for each message or press instead of being remembered, so a role taken away after
// the panel was opened counts at the next step.
asio::awaitable<bool> is_admin(Conversation& c, std::int64_t user)
{
    co_return co_await blocking<bool>(c, [user] { return sb::is_admin_user(user, sb::kRoleAdmin); });
}

// Accepts a text only if all of it is one decimal number: "42" and "-1" pass, while "", "+5",
// "42a" and a value too large for 64 bits give none.
std::optional<std::int64_t> number_of(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Absent, null and non-string fields all become an empty text, so callers need a single test for
// "nothing to show".
std::string text_of(const sb::Row& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

// A null or a number stored as text also yields the fallback, not just a missing key.
std::int64_t int_of(const sb::Row& row, const char* key, std::int64_t fallback)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// The caller chooses the text for an unknown role: the list passes a generic word, the card passes
// the number itself, so role 7 shows there as "7".
std::string role_label(std::int64_t role, const std::string& unlabelled)
{
    switch (role) {
    case 1:
        return "Utente normale";
    case 2:
        return "Premium";
    case 3:
        return "Moderatore";
    case 4:
        return "Admin";
    default:
        return unlabelled;
    }
}

// The ban is tested first and hides the status: a user with status 1 who is banned reads as
// banned, not approved.
std::string status_label(const sb::Row& user)
{
    if (int_of(user, "banned", 0) != 0)
        return "BANNATO";
    switch (const auto status = int_of(user, "status", 0)) {
    case 1:
        return "APPROVATO";
    case 0:
        return "IN ATTESA";
    case -1:
        return "ARCHIVIATO";
    default:
        return "STATO " + std::to_string(status);
    }
}

// Both the name and the link are escaped, because the name is user text and the link sits inside a
// quoted attribute. Without a link the bare name is returned.
std::string user_link_html(const sb::Row& user)
{
    const std::string name = escape_html(text::trimmed_unicode(admin::display_name(user)));
    const std::string link = profile_link(user);
    if (link.empty())
        return name;
    return "<a href=\"" + escape_html(link) + "\">" + name + "</a>";
}

/// A panel: edits the pressed message (none: sends a new one); a failed edit sends it as a new message.
asio::awaitable<void> show_panel(Conversation& c,
                                 std::int64_t chat,
                                 std::optional<std::int32_t> edit,
                                 std::string text,
                                 mtproto::InlineKeyboard keyboard)
{
    if (edit) {
        try {
            // Works on a copy of the keyboard, because the send below still needs the original if
            // the edit fails.
            std::optional<mtproto::ReplyMarkup> buttons = mtproto::ReplyMarkup(keyboard);
            (void)co_await edit_text(
                c.env, chat, *edit, text, std::move(buttons), mtproto::ParseMode::html, c.context());
            co_return;
        } catch (const std::exception& e) {
            // A cancelled edit must not fall through to the new message.
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("pannello admin: modifica non riuscita, invio nuovo messaggio: {}",
                                   e.what());
        }
    }
    // Reached when there is nothing to edit or the edit failed. It stands after the catch block
    // because C++ allows no co_await inside a handler.
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::html;
    options.buttons = std::move(keyboard);
    (void)co_await send_text(c.env, chat, std::move(text), std::move(options), c.context());
}

// Callers pass fixed texts here, so no user text is ever read as markdown; answers holding user
// data go out as HTML with escaping.
asio::awaitable<void> short_answer(Conversation& c, std::int64_t chat, std::string text)
{
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::markdown;
    (void)co_await send_text(c.env, chat, std::move(text), std::move(options), c.context());
}

// Returns a copy, so the search stays valid across the caller's suspensions even if the stored
// entry is erased meanwhile.
std::optional<std::string> current_query(Conversation& c, std::int64_t admin_id)
{
    const auto& queries = c.env.state->conversation().access.admin_query;
    const auto it = queries.find(admin_id);
    if (it == queries.end())
        return std::nullopt;
    return it->second;
}

asio::awaitable<void>
show_list(Conversation& c, std::int64_t chat, std::optional<std::int32_t> edit, std::int64_t page)
{
    const auto query = current_query(c, chat);
    const std::string search = query.value_or(std::string());
    auto fetch = [&c, search](std::int64_t at) {
        // The page comes from button data and may be any 64-bit number, so it is limited to
        // 0..16777216 before it is narrowed to int.
        const int p = static_cast<int>(std::clamp<std::int64_t>(at, 0, 1 << 24));
        return blocking<sb::Row>(
            c, [search, p] { return sb::search_users_for_admin(search, p, kAdminPageSize); });
    };
    auto result = co_await fetch(std::max<std::int64_t>(page, 0));
    const std::int64_t total = result["total"].get<std::int64_t>();
    // Rounds up, and keeps one page for an empty list. If the page size were 10, 21 users would
    // give (21 + 9) / 10 = 3 pages.
    const std::int64_t pages = std::max<std::int64_t>(1, (total + kAdminPageSize - 1) / kAdminPageSize);
    // The total is known only after the first read, so a page beyond the end costs a second one:
    // page 9 of 3 becomes index 2 and is fetched again. This happens when users were removed or a
    // new search shortened the list after the button was drawn.
    const std::int64_t shown = std::clamp<std::int64_t>(page, 0, pages - 1);
    if (shown != page)
        result = co_await fetch(shown);

    std::string text = "👥 <b>Pannello utenti</b>\nTotale utenti: <b>" + std::to_string(total) +
                       "</b>\nPagina: <b>" + std::to_string(shown + 1) + "/" + std::to_string(pages) + "</b>";
    if (query)
        text += "\n🔎 Ricerca: <code>" + escape_html(text::trimmed_unicode(*query)) + "</code>";
    text += "\n\nSeleziona un utente per gestirlo.";

    mtproto::InlineKeyboard keyboard;
    for (const auto& user : result["items"]) {
        // Cuts the name by code points, not bytes, so a multi-byte character is never split and
        // the role and status stay visible on the button.
        const std::string label = text::first_code_points(admin::display_name(user), 24) + " · " +
                                  role_label(int_of(user, "role", 1), "Utente") + " · " + status_label(user);
        keyboard.rows.push_back(
            {direct_inline_button(label, "admin:user:" + std::to_string(int_of(user, "telegram_id", 0)))});
    }
    // Indexes in the buttons start at 0 while the text shows them from 1. With a single page
    // neither button is added, and the row is left out rather than sent empty.
    std::vector<mtproto::InlineButton> nav;
    if (shown > 0)
        nav.push_back(direct_inline_button("Indietro", "admin:page:" + std::to_string(shown - 1)));
    if (shown < pages - 1)
        nav.push_back(direct_inline_button("Avanti", "admin:page:" + std::to_string(shown + 1)));
    if (!nav.empty())
        keyboard.rows.push_back(std::move(nav));
    std::vector<mtproto::InlineButton> tools{direct_inline_button("Cerca", "admin:search")};
    if (query)
        tools.push_back(direct_inline_button("Pulisci ricerca", "admin:clearsearch"));
    keyboard.rows.push_back(std::move(tools));
    co_await show_panel(c, chat, edit, std::move(text), std::move(keyboard));
}

asio::awaitable<void>
show_card(Conversation& c, std::int64_t chat, std::optional<std::int32_t> edit, std::int64_t id)
{
    // Reads the user afresh at each drawing, so a card shown after a decision reflects what was
    // stored and not what the button promised.
    const auto user = co_await blocking<std::optional<sb::Row>>(c, [id] { return sb::get_user(id); });
    mtproto::InlineKeyboard keyboard;
    if (!user) {
        keyboard.rows.push_back({direct_inline_button("Indietro", "admin:back")});
        co_await show_panel(c, chat, edit, kNotFound, std::move(keyboard));
        co_return;
    }
    const std::string uid = std::to_string(id);
    const std::string username = text_of(*user, "username");
    const std::string request = text_of(*user, "request_text");
    const auto role = int_of(*user, "role", 1);
    // Name, username and request are user text and are escaped for HTML; the status and role
    // labels are built from fixed words and numbers and need no escaping.
    std::string text = "👤 <b>Dettaglio utente</b>\n\nNome: " + user_link_html(*user) +
                       "\nUsername: " + (username.empty() ? std::string("-") : "@" + escape_html(username)) +
                       "\nID: <code>" + uid + "</code>\nStato: <b>" + status_label(*user) +
                       "</b>\nRuolo: <b>" + role_label(role, std::to_string(role)) +
                       "</b>\nRichiesta: " + (request.empty() ? std::string("-") : escape_html(request));
    // The expiry line belongs to the Premium role alone; a moderator or admin with an expiry on
    // record does not show it. Lifetime takes precedence over a stored date.
    if (role == sb::kRolePremium) {
        if (int_of(*user, "premium_lifetime", 0) != 0)
            text += "\nPremium: <b>lifetime</b>";
        else
            text += "\nScadenza Premium: <b>" +
                    escape_html(panel_date(text_of(*user, "premium_expires_at"))) + "</b>";
    }
    // Each button offers the opposite of the present state. The second one tests for role 2 or
    // more, so moderators and admins are also offered the return to normal user, not a promotion.
    const bool banned = int_of(*user, "banned", 0) != 0;
    keyboard.rows.push_back({banned ? direct_inline_button("Sbanna", "admin:unban:" + uid)
                                    : direct_inline_button("Banna", "admin:ban:" + uid),
                             role >= 2 ? direct_inline_button("Utente normale", "admin:normal:" + uid)
                                       : direct_inline_button("Promuovi Premium", "admin:premium:" + uid)});
    keyboard.rows.push_back({direct_inline_button("Indietro", "admin:back")});
    co_await show_panel(c, chat, edit, std::move(text), std::move(keyboard));
}

mtproto::InlineKeyboard premium_keyboard(const std::string& uid)
{
    // Produces data such as "admin:premiumdur:m3:42". on_admin_callback expects exactly these four
    // fields, code before id, so both ends must change together.
    auto dur = [&](const char* label, const char* code) {
        return direct_inline_button(label, std::string("admin:premiumdur:") + code + ":" + uid);
    };
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back({dur("1 mese", "m1"), dur("3 mesi", "m3")});
    keyboard.rows.push_back({dur("6 mesi", "m6"), dur("Annuale", "m12")});
    keyboard.rows.push_back(
        {dur("Lifetime", "life"), direct_inline_button("Custom", "admin:premiumcustom:" + uid)});
    keyboard.rows.push_back({direct_inline_button("Indietro", "admin:user:" + uid)});
    return keyboard;
}

/// DD/MM/YYYY, YYYY-MM-DD or DD-MM-YYYY; none for anything else or a day that does not exist.
std::optional<year_month_day> parse_panel_date(std::string_view text)
{
    // Keeps empty pieces, so "1//2030" gives three parts and is then refused by the digit test
    // instead of being read as a shorter date.
    auto parts_of = [](std::string_view s, char sep) {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        for (;;) {
            const auto at = s.find(sep, start);
            out.push_back(
                s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
            if (at == std::string_view::npos)
                return out;
            start = at + 1;
        }
    };
    // The length is tested before the conversion. With 1 to 4 digits and nothing else, number_of
    // must succeed and the value fits an int, which is why its result is dereferenced unchecked.
    auto digits = [](std::string_view s, std::size_t min, std::size_t max) -> std::optional<int> {
        if (s.size() < min || s.size() > max ||
            !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::nullopt;
        return static_cast<int>(*number_of(s));
    };
    auto make = [](std::optional<int> y,
                   std::optional<int> m,
                   std::optional<int> d) -> std::optional<year_month_day> {
        if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1)
            return std::nullopt;
        // The tests above bound the single values; ok() then checks the day against its month and
        // year, so 30/02 passes the first and fails here.
        const year_month_day out{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
        return out.ok() ? std::optional(out) : std::nullopt;
    };
    if (auto p = parts_of(text, '/'); p.size() == 3)
        return make(digits(p[2], 4, 4), digits(p[1], 1, 2), digits(p[0], 1, 2));
    // With dashes the length of the first piece decides the order: "2030-03-05" and "05-03-2030"
    // both mean 5 March 2030. With slashes the day is always first.
    if (auto p = parts_of(text, '-'); p.size() == 3) {
        if (p[0].size() == 4)
            return make(digits(p[0], 4, 4), digits(p[1], 1, 2), digits(p[2], 1, 2));
        return make(digits(p[2], 4, 4), digits(p[1], 1, 2), digits(p[0], 1, 2));
    }
    return std::nullopt;
}

std::string ddmmyyyy(year_month_day d)
{
    return fmt::format("{:02}/{:02}/{:04}",
                       static_cast<unsigned>(d.day()),
                       static_cast<unsigned>(d.month()),
                       static_cast<int>(d.year()));
}

/// Step 1: the custom date prompt's message.
asio::awaitable<void> on_custom_date(
    Conversation& c, std::int64_t chat, std::int64_t admin_id, std::int64_t target, std::string text)
{
    // The caller has already spent the prompt, so a refusal, a cancellation or a bad date ends it
    // too, and the admin must press the button again to retry. The role is tested here because it
    // may have changed since that press.
    if (!co_await is_admin(c, admin_id)) {
        co_await short_answer(c, chat, kRefused);
        co_return;
    }
    const std::string lowered = text::to_lower(text);
    if (lowered == "annulla" || lowered == "/cancel" || lowered == "/annulla") {
        co_await short_answer(c, chat, kCancelled);
        co_return;
    }
    const auto date = parse_panel_date(text);
    // Today is accepted and yesterday is refused, with today taken from the conversation's clock
    // in local time.
    if (!date || sys_days(*date) < sys_days(admin::local_today(*c.env.clock))) {
        co_await short_answer(c, chat, kBadDate);
        co_return;
    }
    admin::PremiumTerm term;
    term.kind = admin::PremiumTerm::Kind::date;
    term.day = *date;
    const Actor actor = Actor::chat_user(admin_id);
    Clock* clock = c.env.clock;
    // The job holds copies of the actor, target and term but just a pointer to the clock, which
    // must outlive the job.
    const auto decision = co_await blocking<Decision>(c, [actor, target, term, clock] {
        return admin::give_premium(actor, target, term, "promote_premium_custom", *clock);
    });
    // An unchanged outcome is confirmed like a changed one, so sending the same date twice gets
    // the same reply.
    switch (decision.outcome) {
    case DecisionOutcome::refused:
        co_await short_answer(c, chat, kRefused);
        co_return;
    case DecisionOutcome::not_found:
        co_await short_answer(c, chat, kNotFound);
        co_return;
    case DecisionOutcome::changed:
    case DecisionOutcome::unchanged:
        break;
    }
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::html;
    std::string done = "✅ Premium attivato fino al " + ddmmyyyy(*date) + ".";
    (void)co_await send_text(c.env, chat, std::move(done), std::move(options), c.context());
}

/// A decision of the card (ban, unban, normal, Premium): answered by its outcome, then the card again.
asio::awaitable<void> card_decision(Conversation& c,
                                    const mtproto::CallbackQuery& query,
                                    std::int64_t target,
                                    std::function<Result<Decision>()> decide)
{
    // Runs the decision first, because a press is answered by its outcome: an alert on refusal,
    // with the card left as it was. A not_found outcome has no branch here; show_card reads the
    // user again and reports a missing one itself.
    const auto decision = co_await blocking<Decision>(c, std::move(decide));
    if (decision.outcome == DecisionOutcome::refused) {
        co_await answer_alert(c, query, kRefused);
        co_return;
    }
    co_await answer_toast(c, query);
    co_await show_card(c, query.chat, query.message_id, target);
}

// Splits on colons and keeps empty fields. "admin:ban:" therefore has three fields, the last one
// empty, and is reported as a bad id rather than as a wrong field count.
std::vector<std::string> split_fields(std::string_view data)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = data.find(':', start);
        out.emplace_back(
            data.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

} // namespace

// Prefers the username, dropping one leading "@", and falls back to a link by id. The result is
// empty when the row has neither, and callers must then leave the link out.
std::string profile_link(const sb::Row& user)
{
    if (const auto username = text_of(user, "username"); !username.empty())
        return "https://t.me/" + (username.starts_with('@') ? username.substr(1) : username);
    if (const auto id = int_of(user, "telegram_id", 0); id != 0)
        return "tg://user?id=" + std::to_string(id);
    return {};
}

// Shows the date part of a stored expiry: "2030-03-05T10:00" becomes "05/03/2030". The time is
// dropped with no conversion between zones.
std::string panel_date(const std::string& iso)
{
    const std::string value = text::trimmed_unicode(iso);
    if (value.empty())
        return "-";
    // The length test comes first, since it makes the two index reads and the substr calls below
    // valid.
    if (value.size() >= 10 && value[4] == '-' && value[7] == '-') {
        const auto y = number_of(std::string_view(value).substr(0, 4));
        const auto m = number_of(std::string_view(value).substr(5, 2));
        const auto d = number_of(std::string_view(value).substr(8, 2));
        if (y && m && d) {
            const year_month_day day_of{
                year(static_cast<int>(*y)), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
            if (day_of.ok())
                return ddmmyyyy(day_of);
        }
    }
    // Text of another shape, or an impossible date such as month 13, is shown as it is, cut to 10
    // characters.
    return text::first_code_points(value, 10);
}

// Returns true when the message was consumed, false to leave it to other handling. The order
// matters: an open prompt takes whatever comes next, so "/admin" sent while a date is awaited is
// judged as a date, and while a search is awaited it becomes the search.
asio::awaitable<bool> on_admin_message(Conversation& c, const mtproto::NewMessage& message)
{
    const auto sender = message.sender.id;
    const auto chat = message.message.chat;
    const std::string text = text::trimmed_unicode(message.message.text.text);
    auto& access = c.env.state->conversation().access;

    // 1. The custom date prompt is spent by this message, whatever it is.
    if (const auto it = access.premium_date.find(sender); it != access.premium_date.end()) {
        // The target is copied out before erase invalidates the iterator, and the prompt is erased
        // before the first co_await, so another message arriving during the wait cannot spend it
        // again.
        const auto target = it->second;
        access.premium_date.erase(it);
        co_await on_custom_date(c, chat, sender, target, text);
        co_return true;
    }
    // 2. The search prompt likewise.
    if (access.admin_search.erase(sender) > 0) {
        if (!co_await is_admin(c, sender)) {
            co_await short_answer(c, chat, kRefused);
            co_return true;
        }
        access.admin_query[sender] = text == "/cancel" || text == "/annulla" ? std::string() : text;
        co_await show_list(c, chat, std::nullopt, 0);
        co_return true;
    }
    // 3. /admin.
    if (text == "/admin") {
        if (!co_await is_admin(c, sender)) {
            co_await short_answer(c, chat, kRefused);
            co_return true;
        }
        // Forgets the previous search, so the command opens the unfiltered list at its first page.
        access.admin_query.erase(sender);
        co_await show_list(c, chat, std::nullopt, 0);
        co_return true;
    }
    co_return false;
}

// Returns false just for data without the "admin:" prefix. From there on the press belongs to the
// panel, and even an unknown or malformed action is answered and reported as handled.
asio::awaitable<bool> on_admin_callback(Conversation& c, const mtproto::CallbackQuery& query)
{
    const std::string data(query.data.begin(), query.data.end());
    if (!data.starts_with("admin:"))
        co_return false;
    const auto sender = query.sender.id;
    if (!co_await is_admin(c, sender)) {
        co_await answer_alert(c, query, kRefused);
        co_return true;
    }
    const auto fields = split_fields(data);
    const std::string& action = fields.size() > 1 ? fields[1] : std::string();
    // A missing field and one that is not a number look the same to the callers: none.
    auto field_id = [&](std::size_t i) -> std::optional<std::int64_t> {
        return fields.size() > i ? number_of(fields[i]) : std::nullopt;
    };
    auto& access = c.env.state->conversation().access;
    const Actor actor = Actor::chat_user(sender);

    // Card decisions answer by their outcome: the decision tests the admin again inside its transaction.
    if ((action == "ban" || action == "unban" || action == "normal") && fields.size() == 3) {
        const auto target = field_id(2);
        if (!target) {
            co_await answer_alert(c, query, kPanelError);
            co_return true;
        }
        const auto id = *target;
        // One function type lets both kinds of decision share card_decision. The ban flag is
        // worked out when the lambda is made, so the job holds no reference to the action text.
        std::function<Result<Decision>()> decide;
        if (action == "normal")
            decide = [actor, id] {
                return admin::make_normal(actor, id);
            };
        else
            decide = [actor, id, ban = action == "ban"] {
                return admin::set_banned(actor, id, ban);
            };
        co_await card_decision(c, query, id, std::move(decide));
        co_return true;
    }
    if (action == "premiumdur" && fields.size() == 4) {
        const auto target = field_id(3);
        const auto term = admin::PremiumTerm::from_code(fields[2]);
        // The id is tested before the term: a bad id raises the error alert, while an unknown
        // duration code is merely acknowledged and changes nothing.
        if (!target) {
            co_await answer_alert(c, query, kPanelError);
            co_return true;
        }
        if (!term) {
            co_await answer_toast(c, query);
            co_return true;
        }
        // The action name carries the length, so a term of 3 months is recorded as
        // "promote_premium_3m".
        const std::string log_action = term->kind == admin::PremiumTerm::Kind::lifetime
                                           ? std::string("promote_premium_lifetime")
                                           : "promote_premium_" + std::to_string(term->months) + "m";
        const auto id = *target;
        Clock* clock = c.env.clock;
        const auto t = *term;
        std::function<Result<Decision>()> grant = [actor, id, t, log_action, clock] {
            return admin::give_premium(actor, id, t, log_action, *clock);
        };
        co_await card_decision(c, query, id, std::move(grant));
        co_return true;
    }

    // These four actions need a number as their third field. Checking it here once is what allows
    // the branches below to dereference value without a test; a new action that reads it must be
    // added to this list.
    const bool with_id =
        action == "page" || action == "user" || action == "premium" || action == "premiumcustom";
    std::optional<std::int64_t> value;
    if (with_id) {
        if (fields.size() != 3) {
            co_await answer_toast(c, query);
            co_return true;
        }
        value = field_id(2);
        if (!value) {
            co_await answer_alert(c, query, kPanelError);
            co_return true;
        }
    }
    // Answers the press once for all the branches below, before their slower reads and edits. An
    // action that matches no branch ends with this answer.
    co_await answer_toast(c, query);
    const auto chat = query.chat;
    const auto edit = std::optional<std::int32_t>(query.message_id);
    if (action == "page") {
        // The number is passed on unchecked, as show_list brings negative and oversized pages back
        // into range.
        co_await show_list(c, chat, edit, *value);
    } else if (action == "back" && fields.size() == 2) {
        co_await show_list(c, chat, edit, 0);
    } else if (action == "search" && fields.size() == 2) {
        // Arms the prompt for the admin's next message. The button under it leads to
        // "clearsearch", which disarms it again.
        access.admin_search.insert(sender);
        mtproto::InlineKeyboard keyboard;
        keyboard.rows.push_back({direct_inline_button("Annulla", "admin:clearsearch")});
        std::string prompt =
            "🔎 <b>Cerca utente</b>\n\nScrivi nome, username o ID Telegram.\nInvia /annulla per "
            "tornare alla lista completa.";
        co_await show_panel(c, chat, edit, std::move(prompt), std::move(keyboard));
    } else if (action == "clearsearch" && fields.size() == 2) {
        // Drops both the waiting prompt and the search in force, because the same action serves
        // the cancel button of the prompt and the clear button of the list.
        access.admin_search.erase(sender);
        access.admin_query.erase(sender);
        co_await show_list(c, chat, edit, 0);
    } else if (action == "user") {
        co_await show_card(c, chat, edit, *value);
    } else if (action == "premium") {
        // Only draws the choice of durations; nothing is stored until one of its buttons is
        // pressed.
        std::string menu = "⭐ <b>Durata Premium</b>\n\nScegli la durata da assegnare.";
        auto keyboard = premium_keyboard(std::to_string(*value));
        co_await show_panel(c, chat, edit, std::move(menu), std::move(keyboard));
    } else if (action == "premiumcustom") {
        // Holds one target per admin: pressing the button for another user replaces it, so the
        // typed date applies to the user chosen last.
        access.premium_date[sender] = *value;
        mtproto::InlineKeyboard keyboard;
        keyboard.rows.push_back({direct_inline_button("Indietro", "admin:user:" + std::to_string(*value))});
        std::string prompt = "📅 <b>Scadenza custom</b>\n\nScrivi la data nel formato <code>DD/MM/YYYY</code> "
                             "oppure <code>YYYY-MM-DD</code>.\nInvia /annulla per annullare.";
        co_await show_panel(c, chat, edit, std::move(prompt), std::move(keyboard));
    }
    co_return true;
}

// Takes the row by value, so the coroutine owns it across its suspensions. Failing to read the
// admin list is logged and ends the notice quietly, as it must not disturb the approval that
// caused it.
asio::awaitable<void> notify_auto_approved_user(Conversation& c, sb::Row user)
{
    std::vector<std::int64_t> admins;
    try {
        admins = co_await blocking<std::vector<std::int64_t>>(
            c, [] { return sb::list_admin_ids(sb::kRoleAdmin); });
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->debug("lista admin non disponibile per la notifica auto-approve: {}", e.what());
        co_return;
    }
    if (admins.empty())
        co_return;
    const std::string username = text_of(user, "username");
    std::string text = "✅ <b>Utente auto-approvato</b>\n\n👤 " + user_link_html(user) + "\n🆔 <code>" +
                       std::to_string(int_of(user, "telegram_id", 0)) + "</code>";
    if (!username.empty())
        text += "\n🏷️ @" + escape_html(username);
    text += "\n⚙️ Azione: <b>autoapprova sistema</b>";
    mtproto::InlineKeyboard keyboard;
    // A button needs an address, so a user without username or id gets a message with no button.
    if (const auto link = profile_link(user); !link.empty())
        keyboard.rows.push_back({url_button("Apri profilo", link)});
    for (const auto admin_id : admins) {
        // The try block sits inside the loop, so one admin who cannot be reached does not keep the
        // others from being told; a cancellation still ends the whole round.
        try {
            SendTextOptions options;
            options.parse_mode = mtproto::ParseMode::html;
            // The keyboard is copied for each admin, because the options are moved into the send.
            options.buttons = keyboard;
            (void)co_await send_text(c.env, admin_id, text, std::move(options), nullptr);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("Notifica auto-approve non inviata ad admin {}", admin_id);
        }
    }
}

} // namespace qv::bot
