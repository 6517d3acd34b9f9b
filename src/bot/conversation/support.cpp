#include "bot/conversation/support.h"

#include <charconv>
#include <functional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/action_logs.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/help_messages.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
namespace sb = storage::bot;
using Values = std::vector<std::pair<std::string, std::string>>;
using Rows = std::vector<std::vector<mtproto::InlineButton>>;

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

/// The job's Result as a value, or its error thrown, for db_call. Built outside the co_await expression and
/// moved in (GCC 12 destroys a temporary with captures inside a co_await expression twice).
template <class T, class F> std::function<T()> unwrapped(F job)
{
    return [job = std::move(job)] {
        auto result = job();
        if (!result.ok())
            throw ErrorException(result.error());
        if constexpr (!std::is_void_v<T>)
            return std::move(result).value();
    };
}

/// A database step whose failure the handler goes past (notices, read marks, the action log).
template <class F> std::function<bool()> quiet_job(const char* what, F job)
{
    return [job = std::move(job), what] {
        auto result = job();
        if (!result.ok())
            log::get("bot")->warn("supporto: {} non riuscito: {}", what, result.error().message);
        return result.ok();
    };
}

asio::awaitable<void> run_quietly(Conversation& c, std::function<bool()> job)
{
    try {
        (void)co_await db_call<bool>(*c.env.state, std::move(job));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("supporto: passo non riuscito: {}", e.what());
    }
}

/// The HTML a conversation may fill, leaving the rest of a message to the signature.
constexpr std::size_t kConversationRoom = 3800;

bool private_event(std::int64_t chat, std::int64_t sender)
{
    return chat > 0 && chat == sender;
}

std::string fill(std::string_view key, const Values& values = {})
{
    return BotTexts::shipped().fill(key, values);
}

mtproto::InlineButton button(std::string_view key, std::string data)
{
    return direct_inline_button(fill(key), data);
}

mtproto::InlineKeyboard keyboard_of(Rows rows)
{
    mtproto::InlineKeyboard keyboard;
    keyboard.rows = std::move(rows);
    return keyboard;
}

std::vector<mtproto::InlineButton> close_row()
{
    return {button("buttons.close", "help:close")};
}

std::optional<std::int64_t> number_of(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string> split_fields(std::string_view data)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = data.find(':', start);
        out.emplace_back(data.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos)
            return out;
        start = colon + 1;
    }
}

std::string first19(const std::string& time)
{
    return text::first_code_points(time, 19);
}

std::string username_of(const mtproto::User& user)
{
    std::string name = text::trimmed_unicode(user.username);
    if (name.starts_with('@'))
        name.erase(0, 1);
    return name;
}

/// The sender's name as stored and shown: the username, else the id (a user) or "admin" (staff).
std::string sender_name(const mtproto::User& user, bool staff)
{
    std::string name = username_of(user);
    if (!name.empty())
        return name;
    return staff ? std::string("admin") : std::to_string(user.id);
}

std::string notice_message(std::int64_t user, const std::string& text)
{
    std::string cut = text::first_code_points(text, kHelpNoticeChars);
    if (cut.size() < text.size())
        cut += "...";
    return "Utente " + std::to_string(user) + ": " + cut;
}

/// A Markdown text, converted for Telegram (user text inside it escaped by the caller), through the queue.
asio::awaitable<void> send_markdown(
    Conversation& c, std::int64_t chat, std::string markdown, mtproto::InlineKeyboard keyboard, bool answer)
{
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::html;
    options.buttons = std::move(keyboard);
    auto html = markdown_to_html(markdown);
    (void)co_await send_text(
        c.env, chat, std::move(html), std::move(options), answer ? c.context() : nullptr);
}

/// The same where a failure only costs that one message (another person's chat, a confirmation).
asio::awaitable<void> send_markdown_quietly(
    Conversation& c, std::int64_t chat, std::string markdown, mtproto::InlineKeyboard keyboard, bool answer)
{
    try {
        co_await send_markdown(c, chat, std::move(markdown), std::move(keyboard), answer);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("supporto: invio a {} non riuscito: {}", chat, e.what());
    }
}

asio::awaitable<void> delete_message(Conversation& c, std::int64_t chat, std::int32_t id)
{
    if (id <= 0)
        co_return;
    std::vector<std::int32_t> ids(1, id);
    co_await delete_quietly(c, chat, std::move(ids), false);
}

std::int64_t int_of(const sb::Row& row, const char* key, std::int64_t fallback)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    if (it->is_string())
        return number_of(text::trim_unicode(it->get<std::string>())).value_or(fallback);
    return fallback;
}

/// Role 3 or more and not banned, read now (every press and prompted text asks again).
asio::awaitable<bool> is_staff(Conversation& c, std::int64_t user)
{
    auto job = [user]() -> Result<bool> {
        QV_TRY(auto row, sb::get_user(user));
        if (!row)
            return false;
        return int_of(*row, "role", sb::kRoleUser) >= sb::kRoleModerator && int_of(*row, "banned", 0) == 0;
    };
    auto query = unwrapped<bool>(std::move(job));
    co_return co_await db_call<bool>(*c.env.state, std::move(query));
}

asio::awaitable<std::optional<sb::Row>> ticket_row(Conversation& c, std::int64_t ticket)
{
    auto job = unwrapped<std::optional<sb::Row>>([ticket] { return sb::get_help_ticket(ticket); });
    co_return co_await db_call<std::optional<sb::Row>>(*c.env.state, std::move(job));
}

asio::awaitable<void> mark_ticket_read(Conversation& c, std::int64_t ticket)
{
    auto step = quiet_job("la lettura del ticket", [ticket]() -> Result<void> {
        QV_TRY_VOID(sb::mark_admin_notifications_read_by_ref("ticket", std::to_string(ticket)));
        return sb::mark_help_ticket_admin_read(ticket);
    });
    co_await run_quietly(c, std::move(step));
}

asio::awaitable<void> log_action(Conversation& c, std::int64_t actor, std::int64_t ticket, std::string action)
{
    auto step = quiet_job("il registro azioni",
                          [actor, ticket, action] { return sb::log_user_action(actor, ticket, action); });
    co_await run_quietly(c, std::move(step));
}

asio::awaitable<void> add_notice(
    Conversation& c, std::string title, std::int64_t user, std::int64_t ticket, const std::string& text)
{
    std::string message = notice_message(user, text);
    auto step = quiet_job("la notifica admin", [title, message, ticket] {
        return sb::create_admin_notification("ticket", title, message, std::to_string(ticket));
    });
    co_await run_quietly(c, std::move(step));
}

/// Every staff member gets the text with the staff's buttons of the ticket; one failed send is skipped.
asio::awaitable<void> tell_staff(Conversation& c, std::string markdown, std::int64_t ticket)
{
    std::vector<std::int64_t> staff;
    try {
        auto job2 = unwrapped<std::vector<std::int64_t>>([] { return sb::list_help_staff_ids(); });
        staff = co_await db_call<std::vector<std::int64_t>>(*c.env.state, std::move(job2));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->warn("supporto: staff non leggibile: {}", e.what());
        co_return;
    }
    const std::string t = std::to_string(ticket);
    for (const auto id : staff) {
        auto keyboard = keyboard_of({{button("buttons.reply", "help:adm:reply:" + t),
                                      button("buttons.close_ticket", "help:adm:close:" + t),
                                      button("buttons.close", "help:close")}});
        std::string text = markdown;
        co_await send_markdown_quietly(c, id, std::move(text), std::move(keyboard), false);
    }
}

/// The owner's rows of an open ticket: reply and close, then close.
Rows owner_ticket_rows(std::int64_t ticket)
{
    const std::string t = std::to_string(ticket);
    return {{button("buttons.reply", "help:user:reply:" + t),
             button("buttons.close_ticket", "help:user:close:" + t)},
            close_row()};
}

// --- views ---

std::string owner_line(const sb::HelpTicketOwner& owner)
{
    const std::string name = owner.username.empty() ? std::to_string(owner.user_id) : owner.username;
    return "👤 " + escape_markdown(name) + " (`" + std::to_string(owner.user_id) + "`) | 🔢 Totale: 🟢" +
           std::to_string(owner.open) + " 🔴" + std::to_string(owner.closed);
}

asio::awaitable<void>
show_overview(Conversation& c, std::int64_t chat, std::int64_t user, std::int64_t offset)
{
    auto job3 = unwrapped<void>([] { return sb::ensure_help_tables(); });
    co_await db_call<void>(*c.env.state, std::move(job3));
    if (!co_await is_staff(c, user)) {
        std::string text = fill("help.user_header") + "\n" + fill("help.user_subheader");
        auto keyboard = keyboard_of({{button("buttons.open_ticket", "help:start")},
                                     {button("buttons.my_tickets", "help:user:list")},
                                     close_row()});
        co_await send_markdown(c, chat, std::move(text), std::move(keyboard), true);
        co_return;
    }
    offset = std::max<std::int64_t>(offset, 0);
    auto job4 = unwrapped<sb::HelpOwnersPage>(
        [offset] { return sb::help_ticket_owners(offset, kHelpOwnersPageSize); });
    auto page = co_await db_call<sb::HelpOwnersPage>(*c.env.state, std::move(job4));
    if (page.owners.empty() && page.total > 0) {
        // Past the end (owners closed or gone since the button was drawn): the last page.
        offset = (page.total - 1) / kHelpOwnersPageSize * kHelpOwnersPageSize;
        auto job5 = unwrapped<sb::HelpOwnersPage>(
            [offset] { return sb::help_ticket_owners(offset, kHelpOwnersPageSize); });
        page = co_await db_call<sb::HelpOwnersPage>(*c.env.state, std::move(job5));
    }
    std::string text = fill("help.admin_header") + "\n" + fill("help.admin_subheader") + "\n";
    Rows rows;
    for (const auto& owner : page.owners) {
        text += "\n" + owner_line(owner);
        const std::string name = owner.username.empty() ? std::to_string(owner.user_id) : owner.username;
        const char* mark = owner.open > 0 ? "🟢" : owner.closed > 0 ? "🔴" : "⚪";
        rows.push_back(
            {direct_inline_button(name + " " + mark, "help:adm:user:" + std::to_string(owner.user_id))});
    }
    std::vector<mtproto::InlineButton> nav;
    if (offset > 0)
        nav.push_back(direct_inline_button(
            "⬅️",
            "help:help:" + std::to_string(std::max<std::int64_t>(0, offset - kHelpOwnersPageSize))));
    if (offset + kHelpOwnersPageSize < page.total)
        nav.push_back(
            direct_inline_button("➡️", "help:help:" + std::to_string(offset + kHelpOwnersPageSize)));
    if (!nav.empty())
        rows.push_back(std::move(nav));
    rows.push_back(close_row());
    auto keyboard = keyboard_of(std::move(rows));
    co_await send_markdown(c, chat, std::move(text), std::move(keyboard), true);
}

asio::awaitable<void> show_ticket_list(Conversation& c, std::int64_t chat, std::int64_t target, bool staff)
{
    auto job6 = unwrapped<std::vector<sb::HelpTicketSummary>>(
        [target] { return sb::list_user_help_tickets(target); });
    auto tickets = co_await db_call<std::vector<sb::HelpTicketSummary>>(*c.env.state, std::move(job6));
    std::string text = staff ? fill("help.admin_view_user_header", {{"target", std::to_string(target)}})
                             : fill("help.user_tickets_header");
    Rows rows;
    for (const auto& ticket : tickets) {
        const std::string label = std::string(ticket.status == "open" ? "🟢" : "🔴") + " #" +
                                  std::to_string(ticket.id) + " (" + first19(ticket.created_at) + ")";
        rows.push_back({direct_inline_button(
            label, std::string(staff ? "help:adm:view:" : "help:user:view:") + std::to_string(ticket.id))});
    }
    if (staff)
        rows.push_back({button("buttons.back", "help:help"), button("buttons.close", "help:close")});
    else
        rows.push_back(close_row());
    auto keyboard = keyboard_of(std::move(rows));
    co_await send_markdown(c, chat, std::move(text), std::move(keyboard), true);
}

std::string render_conversation(const sb::HelpConversation& conversation, bool staff_view)
{
    const auto& ticket = *conversation.ticket;
    const std::string owner_name =
        ticket.owner_username.empty() ? std::to_string(ticket.user_id) : ticket.owner_username;
    std::vector<std::string> blocks;
    blocks.push_back(fill("help.conv_user_line",
                          {{"uname", escape_markdown(owner_name)},
                           {"uid", std::to_string(ticket.user_id)},
                           {"timestamp", first19(ticket.created_at)},
                           {"txt", escape_markdown(ticket.text)}}));
    for (const auto& message : conversation.messages) {
        if (message.sender_id == ticket.user_id) {
            blocks.push_back(fill("help.conv_user_line",
                                  {{"uname", escape_markdown(message.sender)},
                                   {"uid", std::to_string(message.sender_id)},
                                   {"timestamp", first19(message.timestamp)},
                                   {"txt", escape_markdown(message.text)}}));
            continue;
        }
        Values values{{"timestamp", first19(message.timestamp)}, {"txt", escape_markdown(message.text)}};
        if (staff_view)
            values.emplace_back("uname", escape_markdown(message.sender));
        blocks.push_back(fill("help.conv_admin_line", values));
    }
    // A message holds 4096 characters and the send cuts a longer one at its end, which would hide the
    // newest messages: the first block stays, then as many of the newest as fit.
    const auto joined = [&blocks](std::size_t from) {
        std::string out = blocks.front();
        if (from > 1)
            out += "\n\n…";
        for (std::size_t i = from; i < blocks.size(); ++i)
            out += "\n\n" + blocks[i];
        return out;
    };
    std::size_t from = 1;
    while (from < blocks.size() && text::code_point_count(markdown_to_html(joined(from))) > kConversationRoom)
        ++from;
    return joined(from);
}

asio::awaitable<void>
show_ticket(Conversation& c, const mtproto::CallbackQuery& query, std::int64_t ticket, bool staff)
{
    co_await delete_message(c, query.chat, query.message_id);
    if (staff)
        co_await mark_ticket_read(c, ticket);
    auto job7 = unwrapped<sb::HelpConversation>([ticket] { return sb::read_help_conversation(ticket); });
    auto conversation = co_await db_call<sb::HelpConversation>(*c.env.state, std::move(job7));
    if (!conversation.ticket)
        co_return; // deleted meanwhile
    std::string text = render_conversation(conversation, staff);
    const std::string t = std::to_string(ticket);
    const std::string side = staff ? "help:adm:" : "help:user:";
    Rows rows;
    if (conversation.ticket->status == "open")
        rows.push_back({button("buttons.reply", side + "reply:" + t),
                        button("buttons.close_ticket", side + "close:" + t)});
    rows.push_back(
        {button("buttons.back",
                staff ? "help:adm:user:" + std::to_string(conversation.ticket->user_id) : "help:user:list"),
         button("buttons.close", "help:close")});
    auto keyboard = keyboard_of(std::move(rows));
    co_await send_markdown(c, query.chat, std::move(text), std::move(keyboard), true);
}

asio::awaitable<void> prompt(Conversation& c, std::int64_t chat, std::string text)
{
    auto keyboard = keyboard_of({close_row()});
    co_await send_markdown(c, chat, std::move(text), std::move(keyboard), true);
}

asio::awaitable<void>
close_ticket(Conversation& c, const mtproto::CallbackQuery& query, std::int64_t ticket, bool staff)
{
    co_await delete_message(c, query.chat, query.message_id);
    const auto row = co_await ticket_row(c, ticket);
    if (!row)
        co_return;
    auto job8 = unwrapped<void>([ticket] { return sb::close_help_ticket(ticket); });
    co_await db_call<void>(*c.env.state, std::move(job8));
    co_await mark_ticket_read(c, ticket);
    std::string action = "help_close";
    co_await log_action(c, query.sender.id, ticket, std::move(action));
    if (!staff)
        co_return;
    const std::int64_t owner = int_of(*row, "user_id", 0);
    std::string text = fill("help.ticket_closed_by_mod", {{"tid", std::to_string(ticket)}});
    auto keyboard = keyboard_of({close_row()});
    co_await send_markdown_quietly(c, owner, std::move(text), std::move(keyboard), false);
}

// --- texts ---

asio::awaitable<void> open_ticket(Conversation& c, const mtproto::NewMessage& message, std::string text)
{
    const std::int64_t user = message.sender.id;
    const std::int64_t chat = message.message.chat;
    co_await delete_message(c, chat, message.message.id);
    const std::string key = current_bot_key(*c.env.state->config());
    auto job9 =
        unwrapped<std::int64_t>([user, text, key] { return sb::create_help_ticket(user, text, key); });
    const auto ticket = co_await db_call<std::int64_t>(*c.env.state, std::move(job9));
    const std::string t = std::to_string(ticket);
    std::string action = "help_open";
    co_await log_action(c, user, ticket, std::move(action));
    std::string title = "Nuovo ticket #" + t;
    co_await add_notice(c, std::move(title), user, ticket, text);
    std::string opened = fill("help.ticket_opened", {{"tid", t}});
    auto keyboard = keyboard_of(owner_ticket_rows(ticket));
    co_await send_markdown_quietly(c, chat, std::move(opened), std::move(keyboard), true);
    std::string staff_text = fill("help.admin_new_ticket",
                                  {{"tid", t},
                                   {"uname", escape_markdown(sender_name(message.sender, false))},
                                   {"uid", std::to_string(user)},
                                   {"text", escape_markdown(text)}});
    co_await tell_staff(c, std::move(staff_text), ticket);
}

asio::awaitable<void>
user_reply(Conversation& c, const mtproto::NewMessage& message, std::int64_t ticket, std::string text)
{
    const std::int64_t user = message.sender.id;
    const std::int64_t chat = message.message.chat;
    co_await delete_message(c, chat, message.message.id);
    const std::string name = sender_name(message.sender, false);
    auto job10 = unwrapped<std::int64_t>(
        [ticket, name, user, text] { return sb::store_help_message(ticket, name, user, text); });
    (void)co_await db_call<std::int64_t>(*c.env.state, std::move(job10));
    const std::string t = std::to_string(ticket);
    std::string action = "help_reply";
    co_await log_action(c, user, ticket, std::move(action));
    std::string title = "Nuova risposta ticket #" + t;
    co_await add_notice(c, std::move(title), user, ticket, text);
    std::string sent = fill("help.ticket_sent_support");
    auto keyboard = keyboard_of(owner_ticket_rows(ticket));
    co_await send_markdown_quietly(c, chat, std::move(sent), std::move(keyboard), true);
    std::string staff_text = fill("help.admin_reply_user",
                                  {{"tid", t},
                                   {"uname", escape_markdown(name)},
                                   {"uid", std::to_string(user)},
                                   {"text", escape_markdown(text)}});
    co_await tell_staff(c, std::move(staff_text), ticket);
}

asio::awaitable<void>
staff_reply(Conversation& c, const mtproto::NewMessage& message, std::int64_t ticket, std::string text)
{
    const std::int64_t user = message.sender.id;
    const std::int64_t chat = message.message.chat;
    co_await delete_message(c, chat, message.message.id);
    const std::string name = sender_name(message.sender, true);
    auto job11 = unwrapped<std::int64_t>(
        [ticket, name, user, text] { return sb::store_help_message(ticket, name, user, text); });
    (void)co_await db_call<std::int64_t>(*c.env.state, std::move(job11));
    std::string action = "help_reply";
    co_await log_action(c, user, ticket, std::move(action));
    co_await mark_ticket_read(c, ticket);
    const auto row = co_await ticket_row(c, ticket);
    if (!row) {
        std::string missing = fill("help.ticket_not_found");
        auto keyboard = keyboard_of({close_row()});
        co_await send_markdown(c, chat, std::move(missing), std::move(keyboard), true);
        co_return;
    }
    const std::int64_t owner = int_of(*row, "user_id", 0);
    const std::string t = std::to_string(ticket);
    std::string told = fill("help.notification_reply_to_user", {{"tid", t}, {"text", escape_markdown(text)}});
    auto rows = keyboard_of({{button("buttons.reply", "help:user:reply:" + t),
                              button("buttons.close_ticket", "help:user:close:" + t),
                              button("buttons.close", "help:close")}});
    co_await send_markdown_quietly(c, owner, std::move(told), std::move(rows), false);
    std::string confirmed = fill("help.reply_sent_confirmation");
    auto confirm_keyboard = keyboard_of({close_row()});
    co_await send_markdown(c, chat, std::move(confirmed), std::move(confirm_keyboard), true);
}

/// The text a prompt may take: trimmed, not empty, not a command.
std::optional<std::string> prompt_text(const mtproto::NewMessage& message)
{
    if (!private_event(message.message.chat, message.sender.id))
        return std::nullopt;
    std::string text = text::trimmed_unicode(message.message.text.text);
    if (text.empty() || text.starts_with('/'))
        return std::nullopt;
    return text;
}

} // namespace

bool help_refused_for_bot(const CommandTable& table, std::string_view bot_key)
{
    const auto* record = table.find_exact("/help");
    return record != nullptr && !command_allowed_for_bot(*record, bot_key, kMediaBotType);
}

asio::awaitable<void> ensure_help_tables(Conversation& c)
{
    auto job12 = unwrapped<void>([] { return sb::ensure_help_tables(); });
    co_await db_call<void>(*c.env.state, std::move(job12));
}

asio::awaitable<void> on_help(Conversation& c, const mtproto::NewMessage& message)
{
    if (!private_event(message.message.chat, message.sender.id))
        co_return;
    co_await show_overview(c, message.message.chat, message.sender.id, 0);
}

asio::awaitable<bool> on_help_callback(Conversation& c, const mtproto::CallbackQuery& query)
{
    const std::string data = parse_callback(query.data).data;
    if (!data.starts_with("help:"))
        co_return false;
    if (!private_event(query.chat, query.sender.id))
        co_return true;
    co_await answer_toast(c, query);
    const auto fields = split_fields(data);
    const std::string& kind = fields[1];
    const std::int64_t user = query.sender.id;
    auto& prompts = c.env.state->conversation().help;

    if (kind == "close") {
        co_await delete_message(c, query.chat, query.message_id);
        co_return true;
    }
    if (kind == "start") {
        prompts.ticket.insert(user);
        std::string text = fill("help.open_ticket_prompt");
        co_await prompt(c, query.chat, std::move(text));
        co_return true;
    }
    if (kind == "help") {
        const std::int64_t offset = fields.size() > 2 ? number_of(fields[2]).value_or(0) : 0;
        co_await delete_message(c, query.chat, query.message_id);
        co_await show_overview(c, query.chat, user, offset);
        co_return true;
    }
    if (fields.size() < 3)
        co_return true;
    const std::string& action = fields[2];
    const std::optional<std::int64_t> number = fields.size() > 3 ? number_of(fields[3]) : std::nullopt;

    if (kind == "user") {
        if (action == "list") {
            co_await delete_message(c, query.chat, query.message_id);
            co_await show_ticket_list(c, query.chat, user, false);
            co_return true;
        }
        if (action != "view" && action != "reply" && action != "close")
            co_return true;
        if (!number)
            co_return true;
        const std::int64_t ticket = *number;
        const auto row = co_await ticket_row(c, ticket);
        if (!row || int_of(*row, "user_id", 0) != user)
            co_return true; // not the sender's ticket
        if (action == "view")
            co_await show_ticket(c, query, ticket, false);
        else if (action == "reply") {
            prompts.user_reply[user] = ticket;
            std::string text = fill("help.reply_prompt_user", {{"tid", std::to_string(ticket)}});
            co_await prompt(c, query.chat, std::move(text));
        } else
            co_await close_ticket(c, query, ticket, false);
        co_return true;
    }
    if (kind != "adm")
        co_return true;
    if (action != "user" && action != "view" && action != "reply" && action != "close")
        co_return true;
    if (!co_await is_staff(c, user) || !number)
        co_return true;
    const std::int64_t target = *number;
    if (action == "user") {
        co_await delete_message(c, query.chat, query.message_id);
        co_await show_ticket_list(c, query.chat, target, true);
    } else if (action == "view") {
        co_await show_ticket(c, query, target, true);
    } else if (action == "reply") {
        prompts.staff_reply[user] = target;
        std::string text = fill("help.reply_prompt_admin", {{"tid", std::to_string(target)}});
        co_await prompt(c, query.chat, std::move(text));
    } else {
        co_await close_ticket(c, query, target, true);
    }
    co_return true;
}

asio::awaitable<void> on_help_text(Conversation& c, const mtproto::NewMessage& message)
{
    auto text = prompt_text(message);
    if (!text)
        co_return;
    const std::int64_t user = message.sender.id;
    auto& prompts = c.env.state->conversation().help;
    if (prompts.ticket.erase(user) > 0) {
        co_await open_ticket(c, message, std::move(*text));
        co_return;
    }
    if (const auto it = prompts.user_reply.find(user); it != prompts.user_reply.end()) {
        const std::int64_t ticket = it->second;
        prompts.user_reply.erase(it);
        co_await user_reply(c, message, ticket, std::move(*text));
    }
}

asio::awaitable<void> on_help_reply_text(Conversation& c, const mtproto::NewMessage& message)
{
    auto text = prompt_text(message);
    if (!text)
        co_return;
    const std::int64_t user = message.sender.id;
    auto& prompts = c.env.state->conversation().help;
    const auto it = prompts.staff_reply.find(user);
    if (it == prompts.staff_reply.end())
        co_return;
    const std::int64_t ticket = it->second;
    prompts.staff_reply.erase(it);
    // The prompt was armed by a staff press; a member demoted or banned since answers nothing.
    if (!co_await is_staff(c, user))
        co_return;
    co_await staff_reply(c, message, ticket, std::move(*text));
}

} // namespace qv::bot
