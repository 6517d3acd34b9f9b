/*
 * Runs registration from the user's /login to an administrator's decision. The command handler
 * checks the user's state and puts the id into the shared registration set; the next plain text
 * from that user is taken as the request, stored, and either approved automatically or announced
 * to the administrators with buttons. Presses on those buttons are parsed into a
 * RegistrationPress, carried out by the admin functions on the database pool, and answered by
 * editing the pressed notice. Messages to the user about a decision go through the outbox, which
 * is nudged once the decision is stored.
 */
#include "bot/conversation/registration.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/admin/outbox_sender.h"
#include "bot/admin/user_decisions.h"
#include "bot/conversation/admin_panel.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/users.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
namespace sb = storage::bot;
using admin::Actor;
using admin::Decision;
using admin::DecisionOutcome;
using Kind = RegistrationPress::Kind;

// The longest request kept, in code points, counted after trimming.
constexpr std::size_t kRequestLimit = 1000;
const std::string kNotFound = "Utente non trovato.";
const std::string kRefused = kAdminRefused;

// Lets the catch blocks below log a failed send and carry on, yet still pass on a cancellation,
// which Asio reports as operation_aborted.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// Accepts a number only when it fills the whole text: "42" is read, while "42x", "+42", an empty
// text and a value too large for 64 bits give none. A minus sign is accepted, so callers must test
// the range themselves.
std::optional<std::int64_t> id_of(std::string_view text)
{
    std::int64_t value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

// Empty fields are kept: "approve:" gives "approve" and "", and an empty text gives one empty
// field. The result therefore has at least one element, which parse_registration_press relies on
// when it calls front(). The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        out.push_back(
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            return out;
        start = colon + 1;
    }
}

/// The Result's value, or its error thrown, for db_call.
/// The Result's value, or its error thrown, for db_call. Not a coroutine: the job is moved in here, never
/// converted inside the caller's co_await expression (GCC 12).
template <class T, class F> asio::awaitable<T> blocking(Conversation& c, F job)
{
    // The job returns a Result; a failed one is thrown as ErrorException from inside the pool job,
    // so callers handle plain values and a storage error leaves the handler as an exception.
    std::function<T()> unwrapped = [job = std::move(job)] {
        auto result = job();
        if (!result.ok())
            throw ErrorException(result.error());
        return std::move(result).value();
    };
    return db_call<T>(*c.env.state, std::move(unwrapped));
}

// automatic implies allow: both ways of filling this combine the two settings, so a closed
// registration can't approve anyone automatically.
struct Switches
{
    bool allow = false;
    bool automatic = false;
};

/// allow_registration and auto_approve_registration from config.json as it is now.
asio::awaitable<Switches> read_switches(Conversation& c)
{
    // Without paths there is no file to read again, and the configuration already in memory is
    // used.
    if (c.services.paths == nullptr) {
        const auto view = c.env.state->config();
        co_return Switches{view->allow_registration,
                           view->allow_registration && view->auto_approve_registration};
    }
    BotPaths* paths = c.services.paths;
    // The file is read on the pool, since disk access would block the coroutine's thread. A file
    // that is missing, isn't valid JSON or isn't an object gives both switches off, so an
    // unreadable configuration closes registration rather than opening it.
    std::function<Switches()> read = [paths] {
        std::ifstream in(paths->get_config_path(), std::ios::binary);
        if (!in)
            return Switches{};
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // The false argument turns parse exceptions off; bad input comes back as a discarded
        // value, tested on the next line.
        const auto doc = nlohmann::json::parse(buffer.str(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return Switches{};
        const auto view = normalize_config(doc, nullptr);
        return Switches{view.allow_registration, view.allow_registration && view.auto_approve_registration};
    };
    co_return co_await db_call<Switches>(*c.env.state, std::move(read));
}

// Sends the bot's Markdown as HTML and logs a failure instead of throwing it. on_request depends
// on this: the request is already stored when the user is answered, and a failed answer must not
// keep the administrators from being told.
asio::awaitable<void>
send_markdown(Conversation& c, std::int64_t chat, std::string text, mtproto::ReplyMarkup buttons)
{
    try {
        SendTextOptions options;
        options.parse_mode = mtproto::ParseMode::html;
        options.buttons = std::move(buttons);
        auto html = markdown_to_html(text);
        (void)co_await send_text(c.env, chat, std::move(html), std::move(options), c.context());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("registrazione: invio a {} non riuscito: {}", chat, e.what());
    }
}

// The key is the part after "login.", so "pending" looks up "login.pending".
asio::awaitable<void> reply_text(Conversation& c, std::int64_t chat, const char* key)
{
    auto text = bot_text(std::string("login.") + key);
    mtproto::ReplyMarkup none;
    co_await send_markdown(c, chat, std::move(text), std::move(none));
}

/// The name linked to the public profile when there is a username (the bot's Markdown links only http(s)).
std::string user_link_markdown(const sb::Row& user)
{
    const std::string name = escape_markdown(admin::display_name(user));
    const std::string link = profile_link(user);
    if (!link.starts_with("https://"))
        return name;
    return "[" + name + "](" + link + ")";
}

// A missing, null or non-string column reads as empty, which request_notice then shows as a dash.
std::string text_field(const sb::Row& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The word before the colon must match a prefix known to parse_registration_press, and the id
// after it is the applicant's, not the administrator's.
mtproto::InlineKeyboard request_buttons(std::int64_t id)
{
    const std::string uid = std::to_string(id);
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back({direct_inline_button("✅ Approva", "approve:" + uid),
                             direct_inline_button("❌ Rifiuta", "reject:" + uid)});
    keyboard.rows.push_back({direct_inline_button("🗑️ Elimina", "delete_pending:" + uid),
                             direct_inline_button("🎭 Ruolo", "change_role:" + uid)});
    return keyboard;
}

// Used for the first notice and again when an administrator comes back from the role menu, so both
// look the same. Username and request are the applicant's own words and are escaped, or their
// characters would be read as Markdown.
std::string request_notice(const sb::Row& user, std::int64_t id)
{
    const std::string username = text::trimmed_unicode(text_field(user, "username"));
    const std::string request = text_field(user, "request_text");
    return BotTexts::shipped().fill("login.admin_request",
                                    {{"user", user_link_markdown(user)},
                                     {"uid", std::to_string(id)},
                                     {"username", username.empty() ? "-" : "@" + escape_markdown(username)},
                                     {"text", request.empty() ? "-" : escape_markdown(request)}});
}

mtproto::InlineKeyboard role_buttons(std::int64_t id)
{
    const std::string uid = std::to_string(id);
    mtproto::InlineKeyboard keyboard;
    // The first entry is spelled out as a pair to give the list its element type; the braced
    // entries after it take the same type.
    for (const auto& [role, label] : {std::pair{1, "1 – Utente normale"},
                                      {2, "2 – Utente premium"},
                                      {3, "3 – Moderatore"},
                                      {4, "4 – Admin"}})
        keyboard.rows.push_back({direct_inline_button(label, "setrole:" + std::to_string(role) + ":" + uid)});
    keyboard.rows.push_back({direct_inline_button("Indietro", "regview:" + uid)});
    return keyboard;
}

// Opened by choosing role 2, which needs a length of time. The codes here must be among those
// parse_registration_press accepts, and the back button returns to the role menu.
mtproto::InlineKeyboard duration_buttons(std::int64_t id)
{
    const std::string uid = std::to_string(id);
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back({direct_inline_button("1 mese", "premiumdur:m1:" + uid),
                             direct_inline_button("3 mesi", "premiumdur:m3:" + uid)});
    keyboard.rows.push_back({direct_inline_button("6 mesi", "premiumdur:m6:" + uid),
                             direct_inline_button("Annuale", "premiumdur:m12:" + uid)});
    keyboard.rows.push_back({direct_inline_button("Lifetime", "premiumdur:life:" + uid)});
    keyboard.rows.push_back({direct_inline_button("Indietro", "change_role:" + uid)});
    return keyboard;
}

// The default branch stands for 4, since the parser lets through roles 1 to 4 and no others.
std::string role_label(int role)
{
    switch (role) {
    case 1:
        return "Utente normale";
    case 2:
        return "Utente premium";
    case 3:
        return "Moderatore";
    default:
        return "Admin";
    }
}

// Falls back from the full name to the username and then to the id, so the notice can name who
// decided even when the account shows no name.
std::string sender_name(const mtproto::User& sender)
{
    std::string name = text::trimmed_unicode(sender.first_name + " " + sender.last_name);
    if (name.empty() && !sender.username.empty())
        name = "@" + sender.username;
    if (name.empty())
        name = std::to_string(sender.id);
    return name;
}

// Rewrites the pressed notice. A failure is logged and not thrown, because by then the decision
// may already be stored and the old text on the screen doesn't undo it.
asio::awaitable<void> edit_notice(Conversation& c,
                                  const mtproto::CallbackQuery& query,
                                  std::string text,
                                  std::optional<mtproto::ReplyMarkup> buttons)
{
    try {
        auto html = markdown_to_html(text);
        (void)co_await edit_text(c.env,
                                 query.chat,
                                 query.message_id,
                                 std::move(html),
                                 std::move(buttons),
                                 mtproto::ParseMode::html,
                                 c.context());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("registrazione: modifica della notifica non riuscita: {}", e.what());
    }
}

/// The outcome line of a change shown in the pressed notice.
std::string outcome_line(const RegistrationPress& press, const sb::Row& user)
{
    const std::string who =
        escape_markdown(admin::display_name(user)) + " (" + std::to_string(press.user) + ")";
    switch (press.kind) {
    case Kind::approve:
        return "✅ Richiesta approvata: " + who;
    case Kind::reject:
        return "❌ Richiesta rifiutata, utente bannato: " + who;
    case Kind::delete_pending:
        return "🗑️ Richiesta eliminata: " + who;
    case Kind::set_role:
        return "🎭 Ruolo " + role_label(press.role) + ": " + who;
    case Kind::premium_duration:
        return "⭐ Premium " + registration_premium_label(press.code) + ": " + who;
    // The two menu presses return from on_press before a decision is reported, so they don't reach
    // this branch from there.
    default:
        return who;
    }
}

/// The answer to a decision's outcome.
asio::awaitable<void> answer_decision(Conversation& c,
                                      const mtproto::CallbackQuery& query,
                                      const RegistrationPress& press,
                                      const Decision& decision)
{
    // Exactly one answer is sent to the press on each path: an alert for a refusal, a toast
    // otherwise. Telegram clients show a button as loading until the press is answered.
    switch (decision.outcome) {
    case DecisionOutcome::refused:
        co_await answer_alert(c, query, kRefused);
        co_return;
    case DecisionOutcome::not_found:
        co_await answer_toast(c, query, kNotFound);
        co_return;
    // Someone else may have dealt with the request first. The notice is left as it is, and no
    // message goes out for a decision that changed nothing.
    case DecisionOutcome::unchanged: {
        auto handled = bot_text("login.handled");
        co_await answer_toast(c, query, std::move(handled));
        co_return;
    }
    case DecisionOutcome::changed:
        break;
    }
    // The press is answered before the edit, so the button stops waiting even if the edit is slow
    // or fails.
    co_await answer_toast(c, query);
    auto decided = BotTexts::shipped().fill("login.decided",
                                            {{"outcome", outcome_line(press, decision.user)},
                                             {"admin", escape_markdown(sender_name(query.sender))}});
    // An optional that holds an empty keyboard, not an empty optional: the edit carries an
    // explicit keyboard without rows, so that the decided notice can't be pressed again.
    std::optional<mtproto::ReplyMarkup> no_buttons = mtproto::ReplyMarkup(mtproto::InlineKeyboard{});
    co_await edit_notice(c, query, std::move(decided), std::move(no_buttons));
    // The user's message was written to the outbox with the decision: the sender delivers it once.
    if (decision.batch != 0)
        admin::nudge_outbox();
}

/// A menu press (roles, durations, back to the request): for admins only, tested now.
asio::awaitable<bool> presser_is_admin(Conversation& c, const mtproto::CallbackQuery& query)
{
    // Menus change nothing and so don't pass through the admin functions, which report a refusal
    // themselves; this test takes that place. It asks the database at each press, so someone who
    // lost the role is turned away even on an old notice. The refusal is answered here, and the
    // caller just returns.
    const auto presser = query.sender.id;
    const bool ok = co_await blocking<bool>(c, [presser] { return sb::is_admin_user(presser); });
    if (!ok)
        co_await answer_alert(c, query, kRefused);
    co_return ok;
}

// Presses that decide something fill decision and meet at answer_decision below; presses that only
// open a menu edit the notice and return from their case. The actor goes along with each decision,
// and a refusal comes back as an outcome.
asio::awaitable<void> on_press(Conversation& c, const mtproto::CallbackQuery& query, RegistrationPress press)
{
    const Actor actor = Actor::chat_user(query.sender.id);
    const auto user = press.user;
    Decision decision;
    switch (press.kind) {
    case Kind::approve:
        decision = co_await blocking<Decision>(c, [actor, user] { return admin::approve(actor, user); });
        break;
    case Kind::reject:
        decision = co_await blocking<Decision>(c, [actor, user] { return admin::reject(actor, user); });
        break;
    case Kind::delete_pending:
        decision =
            co_await blocking<Decision>(c, [actor, user] { return admin::delete_request(actor, user); });
        break;
    case Kind::change_role: {
        if (!co_await presser_is_admin(c, query))
            co_return;
        co_await answer_toast(c, query);
        auto heading = bot_text("login.roles");
        std::optional<mtproto::ReplyMarkup> roles = mtproto::ReplyMarkup(role_buttons(user));
        co_await edit_notice(c, query, std::move(heading), std::move(roles));
        co_return;
    }
    case Kind::view: {
        if (!co_await presser_is_admin(c, query))
            co_return;
        // The row is read again so that the notice shows the applicant as stored now; the request
        // may have been deleted while the menu was open.
        const auto row = co_await blocking<std::optional<sb::Row>>(c, [user] { return sb::get_user(user); });
        if (!row) {
            co_await answer_toast(c, query, kNotFound);
            co_return;
        }
        co_await answer_toast(c, query);
        auto notice = request_notice(*row, user);
        std::optional<mtproto::ReplyMarkup> buttons = mtproto::ReplyMarkup(request_buttons(user));
        co_await edit_notice(c, query, std::move(notice), std::move(buttons));
        co_return;
    }
    case Kind::set_role: {
        // Premium can't be given without a duration, so this press changes no role and opens the
        // duration menu. The change itself comes with the later premiumdur press.
        if (press.role == sb::kRolePremium) {
            if (!co_await presser_is_admin(c, query))
                co_return;
            co_await answer_toast(c, query);
            auto heading = bot_text("login.durations");
            std::optional<mtproto::ReplyMarkup> durations = mtproto::ReplyMarkup(duration_buttons(user));
            co_await edit_notice(c, query, std::move(heading), std::move(durations));
            co_return;
        }
        const int role = press.role;
        decision = co_await blocking<Decision>(
            c, [actor, user, role] { return admin::set_role(actor, user, role); });
        break;
    }
    case Kind::premium_duration: {
        // value() relies on the parser having let through just m1, m3, m6, m12 and life. A new
        // code has to be added to the parser, the term table, the label and the menu together.
        const auto term = admin::PremiumTerm::from_code(press.code).value();
        // The label is part of the action name: m3 gives "promote_premium_3 mesi" and life gives
        // "promote_premium_lifetime". Changing a label therefore changes this name too.
        const std::string action = "promote_premium_" + registration_premium_label(press.code);
        Clock* clock = c.env.clock;
        std::function<Result<Decision>()> grant = [actor, user, term, action, clock] {
            return admin::give_premium(actor, user, term, action, *clock);
        };
        decision = co_await blocking<Decision>(c, std::move(grant));
        break;
    }
    }
    co_await answer_decision(c, query, press, decision);
}

/// The request: the user's text after the prompt.
asio::awaitable<void> on_request(Conversation& c, const mtproto::NewMessage& message, std::string text)
{
    const auto& sender = message.sender;
    const auto chat = message.message.chat;
    // The switches are read again because registration may have been closed after the prompt was
    // sent. The handler has already disarmed the prompt, so a user refused here has to start over
    // with /login.
    const auto switches = co_await read_switches(c);
    if (!switches.allow) {
        co_await reply_text(c, chat, "disabled");
        co_return;
    }
    // Trimmed first and cut afterwards, so that leading blanks don't use up the limit; cutting by
    // code points keeps characters whole.
    text = text::first_code_points(text::trimmed_unicode(text), kRequestLimit);
    const auto id = sender.id;
    // Copied out of the message because the job runs on the pool and should own what it stores.
    const std::string first = sender.first_name, last = sender.last_name, username = sender.username;
    std::function<Result<admin::RequestOutcome>()> submit = [id, first, last, username, text] {
        return admin::submit_request(id, first, last, username, text);
    };
    const auto stored = co_await blocking<admin::RequestOutcome>(c, std::move(submit));
    // Banned and already approved users get their answer here, before the automatic approval and
    // before any administrator is told.
    if (stored == admin::RequestOutcome::banned) {
        co_await reply_text(c, chat, "banned");
        co_return;
    }
    if (stored == admin::RequestOutcome::already_approved) {
        co_await reply_text(c, chat, "registered");
        co_return;
    }
    if (switches.automatic) {
        const auto decision =
            co_await blocking<Decision>(c, [id] { return admin::approve(Actor::system(), id); });
        // Any outcome other than a change falls through to the manual path: the user is told that
        // the request was sent, and the administrators get the notice.
        if (decision.outcome == DecisionOutcome::changed) {
            if (decision.batch != 0)
                admin::nudge_outbox();
            co_await notify_auto_approved_user(c, decision.user);
            co_return;
        }
    }
    co_await reply_text(c, chat, "sent");
    const auto admins = co_await blocking<std::vector<std::int64_t>>(c, [] { return sb::list_admin_ids(4); });
    // Read back after storing, so the notice shows what the database holds. If the row has
    // disappeared meanwhile there is nothing left to decide, and nobody is notified.
    const auto row = co_await blocking<std::optional<sb::Row>>(c, [id] { return sb::get_user(id); });
    if (!row)
        co_return;
    for (const auto admin_id : admins) {
        // The try block is inside the loop so that one administrator who can't be reached doesn't
        // keep the others from getting the notice. Options and text are built anew for each
        // because they are moved into the send.
        try {
            SendTextOptions options;
            options.parse_mode = mtproto::ParseMode::html;
            options.buttons = request_buttons(id);
            auto notice = markdown_to_html(request_notice(*row, id));
            (void)co_await send_text(c.env, admin_id, std::move(notice), std::move(options), nullptr);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->warn("registrazione: notifica all'admin {} non inviata: {}", admin_id, e.what());
        }
    }
}

// The type test makes the std::get in the two message handlers valid; it comes first, before the
// chat is looked at.
bool private_message(const mtproto::Update& update)
{
    return std::holds_alternative<mtproto::NewMessage>(update) && is_private_chat_event(update);
}

} // namespace

// The last line builds the plural from the digits: "m6" becomes "6 mesi". One month and a year
// have wording of their own and must be tested before it. An empty code would make substr throw,
// so the code has to come from the parser.
std::string registration_premium_label(std::string_view code)
{
    if (code == "life")
        return "lifetime";
    if (code == "m12")
        return "annuale";
    if (code == "m1")
        return "1 mese";
    return std::string(code.substr(1)) + " mesi";
}

// Sorts callback data into three cases: not a registration press, a registration press with bad
// fields, or a usable one. "approve:42" is ok with user 42; "approve", "approve:0" and
// "approve:42:7" are invalid; an unknown prefix leaves the status as it was initialised. The press
// may be partly filled when the status is not ok and must not be used then.
ParsedRegistrationPress parse_registration_press(std::string_view data)
{
    ParsedRegistrationPress out;
    const auto fields = split_colons(data);
    static const std::pair<std::string_view, Kind> kSimple[] = {{"approve", Kind::approve},
                                                                {"reject", Kind::reject},
                                                                {"delete_pending", Kind::delete_pending},
                                                                {"change_role", Kind::change_role},
                                                                {"regview", Kind::view}};
    for (const auto& [prefix, kind] : kSimple) {
        if (fields.front() != prefix)
            continue;
        // Set as soon as the prefix matches, so each early return below reports a malformed press
        // instead of passing it to other handlers.
        out.status = ParsedRegistrationPress::Status::invalid;
        const auto id = fields.size() == 2 ? id_of(fields[1]) : std::nullopt;
        if (!id || *id <= 0)
            return out;
        out.status = ParsedRegistrationPress::Status::ok;
        out.press.kind = kind;
        out.press.user = *id;
        return out;
    }
    if (fields.front() == "setrole" || fields.front() == "premiumdur") {
        out.status = ParsedRegistrationPress::Status::invalid;
        if (fields.size() != 3)
            return out;
        const auto id = id_of(fields[2]);
        if (!id || *id <= 0)
            return out;
        out.press.user = *id;
        if (fields.front() == "setrole") {
            // One character from '1' to '4' is accepted, so "12" fails on its length and "0" on
            // its range. Subtracting '0' then gives the role: '3' becomes 3.
            if (fields[1].size() != 1 || fields[1][0] < '1' || fields[1][0] > '4')
                return out;
            out.press.kind = Kind::set_role;
            out.press.role = fields[1][0] - '0';
        } else {
            const auto code = fields[1];
            if (code != "m1" && code != "m3" && code != "m6" && code != "m12" && code != "life")
                return out;
            out.press.kind = Kind::premium_duration;
            // Copied into a string, because the fields are views into data that may be gone when
            // the press is carried out.
            out.press.code = std::string(code);
        }
        out.status = ParsedRegistrationPress::Status::ok;
    }
    return out;
}

// Decides the answer to /login from the stored row, for the typed command and for the menu button
// alike. A user without a row, or with a status other than 0 or 1, is prompted for a request.
asio::awaitable<void> on_login_command(Conversation& c, std::int64_t chat, std::int64_t user)
{
    const auto switches = co_await read_switches(c);
    if (!switches.allow) {
        co_await reply_text(c, chat, "disabled");
        co_return;
    }
    const auto row = co_await blocking<std::optional<sb::Row>>(c, [user] { return sb::get_user(user); });
    if (row) {
        const auto number = [&](const char* key) {
            const auto it = row->find(key);
            // A missing or non-integer column reads as 0, so a row without a status counts as
            // pending.
            return it != row->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
        };
        // The ban is tested before the status, because a banned user must not be told that the
        // request is pending or approved.
        if (number("banned") != 0) {
            co_await reply_text(c, chat, "banned");
            co_return;
        }
        if (number("status") == 0) {
            co_await reply_text(c, chat, "pending");
            co_return;
        }
        if (number("status") == 1) {
            co_await reply_text(c, chat, "registered");
            co_return;
        }
    }
    // Armed before the prompt is sent: sending suspends the coroutine, and a quick reply has to
    // find the id already there. The container holds ids, so a repeated /login asks again without
    // further effect.
    c.env.state->conversation().access.registration.insert(user);
    co_await reply_text(c, chat, "prompt");
}

// Returns the three chain entries. The handlers keep pointers to env and tasks, which must outlive
// them, and their own copy of services. Each handler builds its Conversation in its coroutine
// frame, where it lives until the awaited work is done.
std::vector<ChainEntry> registration_handlers(BotEnv& env, BackgroundTasks& tasks, BotServices services)
{
    BotEnv* e = &env;
    BackgroundTasks* t = &tasks;
    std::vector<ChainEntry> out;
    out.push_back(ChainEntry{"_on_login_command",
                             UpdateKind::message,
                             [](const mtproto::Update& update) {
                                 return private_message(update) &&
                                        std::get<mtproto::NewMessage>(update).message.text.text == "/login";
                             },
                             [e, t, services](const mtproto::Update& update) -> asio::awaitable<Flow> {
                                 const auto& message = std::get<mtproto::NewMessage>(update);
                                 Conversation c{*e, *t, services, nullptr};
                                 co_await on_login_command(c, message.message.chat, message.sender.id);
                                 // The typed command lets the dispatch go on. The same message may
                                 // then reach the reply handler with the prompt just armed, and
                                 // the leading slash is what keeps "/login" from being stored as
                                 // the request.
                                 co_return Flow::next;
                             }});
    out.push_back(ChainEntry{"_on_registration_reply",
                             UpdateKind::message,
                             private_message,
                             [e, t, services](const mtproto::Update& update) -> asio::awaitable<Flow> {
                                 const auto& message = std::get<mtproto::NewMessage>(update);
                                 const std::string& text = message.message.text.text;
                                 auto& armed = e->state->conversation().access.registration;
                                 // A command, or a message without text, leaves the prompt armed.
                                 if (!armed.contains(message.sender.id) ||
                                     text::trimmed_unicode(text).empty() ||
                                     text::trimmed_unicode(text).starts_with('/'))
                                     co_return Flow::next;
                                 // Disarmed before the first suspension, so a second message
                                 // arriving while this one is being stored isn't taken as another
                                 // request.
                                 armed.erase(message.sender.id);
                                 Conversation c{*e, *t, services, nullptr};
                                 co_await on_request(c, message, text);
                                 co_return Flow::stop;
                             }});
    out.push_back(ChainEntry{"_on_registration_callback",
                             UpdateKind::callback,
                             is_private_chat_event,
                             [e, t, services](const mtproto::Update& update) -> asio::awaitable<Flow> {
                                 const auto& query = std::get<mtproto::CallbackQuery>(update);
                                 const std::string data = decode_callback_bytes(std::string_view(
                                     reinterpret_cast<const char*>(query.data.data()), query.data.size()));
                                 Conversation c{*e, *t, services, nullptr};
                                 // The menu's button does what the typed command does, but ends
                                 // the dispatch here.
                                 if (data == "cmd:/login") {
                                     co_await on_login_command(c, query.chat, query.sender.id);
                                     co_return Flow::stop;
                                 }
                                 const auto parsed = parse_registration_press(data);
                                 // Data with another prefix belongs to some other part of the bot,
                                 // so the chain goes on; a malformed press of this family is
                                 // answered and stops here.
                                 if (parsed.status == ParsedRegistrationPress::Status::foreign)
                                     co_return Flow::next;
                                 if (parsed.status == ParsedRegistrationPress::Status::invalid) {
                                     auto invalid = bot_text("errors.data_invalid");
                                     co_await answer_alert(c, query, std::move(invalid));
                                     co_return Flow::stop;
                                 }
                                 co_await on_press(c, query, parsed.press);
                                 co_return Flow::stop;
                             }});
    return out;
}

} // namespace qv::bot
