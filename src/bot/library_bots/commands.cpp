/*
 * Answers one message sent to a library bot with a support ticket, an access request or the
 * delivery of a media item. on_new_message wraps dispatch so that a failed update ends there.
 * Dispatch resolves the requested item first, then looks for an open support prompt, then for the
 * commands, and hands what is left to send_item_to_user. Database work is packed into jobs for
 * env.db that report storage errors by throwing, while replies are sent from the coroutine itself.
 * The state kept from one message to the next is env.support_pending, keyed by bot and user.
 */
#include "bot/library_bots/commands.h"

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/help_scope.h"
#include "bot/library/delivery_markers.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/users.h"
#include "storage/index/index_db.h"
#include "storage/index/tv_admin.h"
#include "storage/media/media_requests.h"

namespace qv::bot::library_bots {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

// Shared by three cases: a new /login request, the app word from someone not admitted yet, and the
// app word inside a file request. A change of wording reaches all three.
constexpr const char* kPendingReply = "Richiesta inviata. Attendi approvazione dall'amministratore.";
constexpr const char* kBlockedReply = "Il tuo accesso a questo bot risulta bloccato.";

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot");
}

// Compares single bytes with the ASCII blanks. In UTF-8 the bytes of a longer character are all
// above 0x7F, so a cut made here never splits one.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// What follows the first run of whitespace, trimmed; empty without one.
std::string after_first_word(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && !is_space(text[i]))
        ++i;
    // Only a command and no blank: "/login" gives an empty string, while "/login  per casa" gives
    // "per casa".
    if (i == text.size())
        return {};
    return text::trimmed_unicode(text.substr(i));
}

// Text that begins with a blank gives an empty word, so the caller trims beforehand: "42 qvapk"
// gives "42".
std::string first_word(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && !is_space(text[i]))
        ++i;
    return std::string(text.substr(0, i));
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        const auto start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        // Trailing blanks cause one last round in which start already equals the end; without this
        // test it would add an empty word.
        if (i > start)
            out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

struct Names
{
    std::string first_name, last_name, username;

    // Falls back step by step: the trimmed full name, then "@" and the username, then the numeric
    // id. With first name "Anna" and no last name the joined "Anna " is trimmed to "Anna"; with
    // nothing set, user 123 shows as "123". The result is therefore never empty.
    [[nodiscard]] std::string display(std::int64_t user_id) const
    {
        auto name = text::trimmed_unicode(first_name + " " + last_name);
        if (name.empty() && !username.empty())
            name = "@" + username;
        return name.empty() ? std::to_string(user_id) : name;
    }
};

Names names_of(const mtproto::NewMessage& update)
{
    return Names{update.sender.first_name, update.sender.last_name, update.sender.username};
}

/// A user the administrator already admitted: approved for the main bot and not banned, or a TV-app user
/// of the store who is not banned. Blocking.
bool admitted_elsewhere(const LibraryBotEnv& env, std::int64_t user_id)
{
    // A failed read is treated like a missing user: it does not end the check but leaves the
    // decision to the TV users below.
    if (auto user = storage::bot::get_user(user_id); user.ok() && user.value()) {
        const auto& row = *user.value();
        // The fallbacks are 0, so a row without "status" is not approved and a row without
        // "banned" is not banned.
        if (pyforms::safe_int(row.value("status", json(0)), 0) == 1 &&
            !pyforms::truthy(row.value("banned", json(0))))
            return true;
    }
    // An empty path in the environment means the default index database.
    const auto index = env.index_db.empty() ? storage::index::get_db_name() : env.index_db;
    auto tv = storage::index::tv_admin::find_user_by_telegram_id(index, std::to_string(user_id));
    if (!tv.ok() || !tv.value())
        return false;
    const auto& row = *tv.value();
    // The row is const, and operator[] of a const json with a missing key is undefined behaviour,
    // so contains() has to come first. A status that is missing or not text becomes "", which
    // counts as not banned.
    const auto status =
        row.contains("status") && row["status"].is_string() ? row["status"].get<std::string>() : "";
    return status != "banned";
}

// Callers pass the user id as the chat, which holds because dispatch accepts private chats only.
// The sent message is dropped; a send that fails for good throws through the caller up to
// on_new_message.
asio::awaitable<void>
reply(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot, std::int64_t chat, std::string text)
{
    auto task = send_text(env, std::move(bot), chat, std::move(text));
    (void)co_await std::move(task);
}

// Records the request first, whatever the text, and then answers by the state the storage gives
// back. The ban is tested before the app word, so the app word cannot lead a banned user to the
// approval below.
asio::awaitable<void> handle_login(LibraryBotEnv& env,
                                   std::shared_ptr<RuntimeBot> bot,
                                   const mtproto::NewMessage& update,
                                   std::int64_t user_id,
                                   std::string text)
{
    const std::string request_text = after_first_word(text);
    // Tests the start of the request text regardless of case: "/login QVAPK salotto" is an app
    // request, "/login per qvapk" an ordinary one.
    const bool app = text::to_lower(request_text).starts_with("qvapk");
    const Names names = names_of(update);
    const std::string bot_key = bot->bot_key;

    struct Answer
    {
        std::string state;
        bool admitted = false;
    };

    // Runs on the blocking runner. The names and strings are copied into the job; env is borrowed,
    // so it has to outlive the wait for the result.
    std::function<Answer()> job = [&env, names, user_id, bot_key, request_text] {
        storage::bot::AccessRequest request{
            names.first_name,
            names.last_name,
            names.username,
            request_text.empty() ? "Richiesta accesso " + names.display(user_id) : request_text};
        auto state = storage::bot::request_bot_user_access(user_id, bot_key, request);
        if (!state.ok())
            throw std::runtime_error(state.error().message);
        // A reply without "state" gives an empty string, which further down ends in the general
        // "request sent" answer.
        Answer out{state.value().value("state", std::string()), false};
        // An approved state settles the question, so the two lookups of admitted_elsewhere are
        // skipped then.
        out.admitted = out.state == "approved" || admitted_elsewhere(env, user_id);
        return out;
    };
    Answer answer;
    // A coroutine cannot co_await inside a catch block. The handler therefore only keeps the text,
    // and the log line and the reply follow after it.
    std::string failed;
    try {
        answer = co_await run_blocking<Answer>(*env.db, std::move(job));
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (!failed.empty()) {
        logger()->error("Richiesta login Bot Librerie fallita user={} bot={}: {}", user_id, bot_key, failed);
        {
            auto awaited1 =
                reply(env, bot, user_id, "Richiesta non salvata per un errore interno. Riprova più tardi.");
            co_await std::move(awaited1);
        }
        co_return;
    }
    if (answer.state == "banned") {
        {
            auto awaited2 = reply(env, bot, user_id, kBlockedReply);
            co_await std::move(awaited2);
        }
        co_return;
    }
    if (app) {
        // The app word approves only someone the administrator admitted already; anyone else waits.
        if (!answer.admitted) {
            {
                auto awaited3 = reply(env, bot, user_id, kPendingReply);
                co_await std::move(awaited3);
            }
            co_return;
        }
        // A second trip to the runner, taken only for admitted users. If it fails, the request
        // recorded before stays in place, which is what the reply then tells the user.
        std::function<void()> approve = [user_id, bot_key] {
            auto set = storage::bot::set_bot_user_access(user_id, bot_key, 1, 0);
            if (!set.ok())
                throw std::runtime_error(set.error().message);
        };
        try {
            co_await env.db->run(std::move(approve));
        } catch (const std::exception& e) {
            failed = e.what();
        }
        if (!failed.empty()) {
            logger()->error("Auto-approvazione APK fallita user={} bot={}: {}", user_id, bot_key, failed);
            {
                auto awaited4 =
                    reply(env,
                          bot,
                          user_id,
                          "Richiesta salvata ma non approvata automaticamente. Riprova più tardi.");
                co_await std::move(awaited4);
            }
            co_return;
        }
        logger()->info("Accesso APK auto-approvato user={} bot={}", user_id, bot_key);
        {
            auto awaited5 =
                reply(env, bot, user_id, "Accesso Quiverly TV autorizzato. Ora puoi richiedere il file.");
            co_await std::move(awaited5);
        }
        co_return;
    }
    // Reached by ordinary requests only. States other than "approved" and "pending" share the last
    // branch.
    if (answer.state == "approved") {
        auto awaited6 = reply(env, bot, user_id, "Sei già autorizzato su questo bot.");
        co_await std::move(awaited6);
    } else if (answer.state == "pending") {
        auto awaited7 = reply(env, bot, user_id, "La tua richiesta è già in attesa di approvazione.");
        co_await std::move(awaited7);
    } else {
        auto awaited8 = reply(env, bot, user_id, kPendingReply);
        co_await std::move(awaited8);
    }
}

/// (approved, refusal) of the app word inside a file request.
asio::awaitable<Outcome> approve_qvapk_user(LibraryBotEnv& env,
                                            std::shared_ptr<RuntimeBot> bot,
                                            const mtproto::NewMessage& update,
                                            std::int64_t user_id,
                                            std::int64_t item_id)
{
    const Names names = names_of(update);
    const std::string bot_key = bot->bot_key;
    // Request, check and approval run in one job, so the user needs no separate /login before the
    // file. It returns one of four words: "banned" and "approved" straight from the storage,
    // "pending" when nobody admitted the user, "admitted" when the approval was written just now.
    std::function<std::string()> job = [&env, names, user_id, bot_key, item_id] {
        storage::bot::AccessRequest request{
            names.first_name, names.last_name, names.username, "qvapk media=" + std::to_string(item_id)};
        auto state = storage::bot::request_bot_user_access(user_id, bot_key, request);
        if (!state.ok())
            throw std::runtime_error(state.error().message);
        const auto value = state.value().value("state", std::string());
        if (value == "banned" || value == "approved")
            return value;
        // The request stays recorded for the administrator even when this returns "pending".
        if (!admitted_elsewhere(env, user_id))
            return std::string("pending");
        auto set = storage::bot::set_bot_user_access(user_id, bot_key, 1, 0);
        if (!set.ok())
            throw std::runtime_error(set.error().message);
        return std::string("admitted");
    };
    std::string state;
    try {
        state = co_await run_blocking<std::string>(*env.db, std::move(job));
    } catch (const std::exception& e) {
        logger()->error("Autorizzazione APK atomica fallita user={} bot={} item={}: {}",
                        user_id,
                        bot_key,
                        item_id,
                        e.what());
        co_return Outcome{false, "Non riesco ad autorizzare Quiverly TV. Riprova tra poco."};
    }
    if (state == "banned")
        co_return Outcome{false, kBlockedReply};
    if (state == "pending")
        co_return Outcome{false, kPendingReply};
    if (state == "admitted")
        logger()->info("Accesso APK atomico autorizzato user={} bot={} item={}", user_id, bot_key, item_id);
    // Approved and admitted both arrive here. The empty message is never shown, since dispatch
    // goes straight on to the delivery, which reads the user's row again and needs the approval
    // already written.
    co_return Outcome{true, {}};
}

// Builds the bot's description before the job starts, so the worker thread does not touch the
// RuntimeBot. When the scope cannot be read the answer is true and help stays available.
asio::awaitable<bool> help_enabled_for_entry(LibraryBotEnv& env, std::shared_ptr<RuntimeBot> bot)
{
    HelpBot described{bot->bot_key, "library", bot->label, bot->username, bot->token_id};
    std::function<bool()> job = [described] {
        return bot_allows_help(described);
    };
    try {
        co_return co_await run_blocking<bool>(*env.db, std::move(job));
    } catch (const std::exception& e) {
        logger()->debug("Impossibile verificare scope /help per {}: {}", bot->display_name(), e.what());
        co_return true;
    }
}

// The order of the steps decides the meaning of a text: an open support prompt takes it before any
// command does, exact commands come next, and the rest is read as an item request. Failures that
// are not turned into a reply here leave as exceptions.
asio::awaitable<void> dispatch(LibraryBotEnv& env, std::string bot_key, mtproto::NewMessage update)
{
    if (!is_private_user_event(update))
        co_return;
    const std::string text = text::trimmed_unicode(update.message.text.text);
    const std::int64_t user_id = update.message.sender;
    if (user_id == 0)
        co_return;
    // Resolved for every private text, since a bare id or a wrapped one such as "qvfile_42" is a
    // request even without a command.
    std::function<std::optional<std::int64_t>()> resolve = [&env, text, bot_key] {
        return parse_item_request_now(env, text, bot_key);
    };
    const auto item_id = co_await run_blocking<std::optional<std::int64_t>>(*env.db, std::move(resolve));
    const std::string tag = parse_delivery_request_tag(text);
    // Looked up after the wait above, so a bot that stopped meanwhile gives null and the message
    // is left unanswered. From here on the shared pointer keeps the bot alive through the sends.
    auto bot = env.find_bot ? env.find_bot(bot_key) : nullptr;
    if (!bot)
        co_return;

    const auto pending = std::make_pair(bot_key, user_id);
    // Erasing is also the test: the prompt is used up by the next message, be it a cancel, a
    // ticket text or a command. A ticket that fails to open therefore needs a new /help.
    if (env.support_pending.erase(pending) > 0) {
        const auto lowered = text::to_lower(text);
        if (lowered == "/cancel" || lowered == "annulla") {
            {
                auto awaited9 = reply(env, bot, user_id, "Richiesta supporto annullata.");
                co_await std::move(awaited9);
            }
            co_return;
        }
        std::function<std::int64_t()> open = [user_id, text, bot_key] {
            auto ticket = storage::bot::create_help_ticket(user_id, text, bot_key);
            if (!ticket.ok())
                throw std::runtime_error(ticket.error().message);
            return ticket.value();
        };
        std::string failed;
        std::int64_t ticket = 0;
        try {
            ticket = co_await run_blocking<std::int64_t>(*env.db, std::move(open));
        } catch (const std::exception& e) {
            failed = e.what();
        }
        if (!failed.empty()) {
            logger()->error("Apertura ticket supporto fallita user={} bot={}: {}", user_id, bot_key, failed);
            {
                auto awaited10 =
                    reply(env, bot, user_id, "Non sono riuscito ad aprire il ticket. Riprova più tardi.");
                co_await std::move(awaited10);
            }
            co_return;
        }
        {
            auto awaited11 =
                reply(env,
                      bot,
                      user_id,
                      "Ticket #" + std::to_string(ticket) + " aperto per " +
                          names_of(update).display(user_id) + ". Ti risponderemo appena possibile.");
            co_await std::move(awaited11);
        }
        co_return;
    }
    // With help switched off for this bot nothing is returned here, and the text goes on to the
    // item check below.
    if (text == "/help") {
        auto scope = help_enabled_for_entry(env, bot);
        if (co_await std::move(scope)) {
            env.support_pending.insert(pending);
            {
                auto awaited12 = reply(
                    env,
                    bot,
                    user_id,
                    "Supporto attivo per questo bot.\nScrivi il problema in un unico messaggio, oppure invia "
                    "/cancel per annullare.");
                co_await std::move(awaited12);
            }
            co_return;
        }
    } else if (text == "/start") {
        {
            auto awaited13 = reply(
                env,
                bot,
                user_id,
                "Bot Librerie attivo.\nApri un file da Quiverly oppure usa /login per richiedere accesso.");
            co_await std::move(awaited13);
        }
        co_return;
    } else if (text.starts_with("/login")) {
        {
            auto awaited14 = handle_login(env, bot, update, user_id, text);
            co_await std::move(awaited14);
        }
        co_return;
    }
    if (!item_id) {
        {
            auto awaited15 =
                reply(env,
                      bot,
                      user_id,
                      "Bot Librerie attivo.\nApri un file da Quiverly oppure usa /file <id media>.");
            co_await std::move(awaited15);
        }
        co_return;
    }
    // The access has to be in place before the delivery, whose checks refuse a user who is not
    // approved for this bot.
    if (is_atomic_qvapk_file_request(text)) {
        auto approve = approve_qvapk_user(env, bot, update, user_id, *item_id);
        const auto approved = co_await std::move(approve);
        if (!approved.ok) {
            {
                auto awaited16 = reply(env, bot, user_id, approved.message);
                co_await std::move(awaited16);
            }
            co_return;
        }
    }
    auto deliver = send_item_to_user(env, bot_key, user_id, *item_id, tag);
    const auto delivered = co_await std::move(deliver);
    // Only a refusal or failure is answered. On success the files are the answer, and the
    // outcome's own message is not sent.
    if (!delivered.ok) {
        auto awaited17 =
            reply(env,
                  bot,
                  user_id,
                  delivered.message.empty() ? "Impossibile inviare il file richiesto." : delivered.message);
        co_await std::move(awaited17);
    }
}

} // namespace

bool is_private_user_event(const mtproto::NewMessage& update)
{
    // In a private chat the chat id is the user's own id: chat 500 with sender 500 passes, chat
    // -900 with sender 500 does not, nor does a message whose sender is someone other than the
    // chat's user.
    const auto chat = static_cast<std::int64_t>(update.message.chat);
    const auto sender = static_cast<std::int64_t>(update.message.sender);
    return chat > 0 && sender > 0 && chat == sender;
}

bool drop_non_private_message(const mtproto::NewMessage& update)
{
    if (is_private_user_event(update))
        return true;
    const auto text = text::trimmed_unicode(update.message.text.text);
    // Ordinary group talk is dropped without a log line. A command is logged with its first 48
    // code points, so a long text cannot fill the log.
    if (text.starts_with("/"))
        logger()->warn("library.firewall: comando canale/gruppo bloccato chat_id={} sender_id={} text={}",
                       update.message.chat,
                       update.message.sender,
                       text::first_code_points(text, 48));
    return false;
}

bool is_atomic_qvapk_file_request(std::string_view text)
{
    // Lower-casing comes first, so both the command and the word match in any case. The blank in
    // each prefix keeps a bare "/file" out.
    const auto lowered = text::to_lower(text::trimmed_unicode(text));
    if (!lowered.starts_with("/file ") && !lowered.starts_with("/get ") && !lowered.starts_with("/start "))
        return false;
    // Whole words only: "/file 42 qvapk" matches, "/file 42 qvapk2" does not.
    for (const auto& word : words(lowered))
        if (word == "qvapk")
            return true;
    return false;
}

std::optional<std::int64_t>
parse_item_request_now(const LibraryBotEnv& env, std::string_view raw, const std::string& bot_key)
{
    std::string text = text::trimmed_unicode(raw);
    if (text.empty())
        return std::nullopt;
    // Drops the command with anything attached to it: "/file@nome 42" leaves "42". A command alone
    // leaves nothing, and the empty word below ends the search.
    if (text.starts_with("/start") || text.starts_with("/file") || text.starts_with("/get"))
        text = after_first_word(text);
    std::string word = first_word(text);
    if (word.empty())
        return std::nullopt;
    // At most one wrapper is removed because of the break: "qvfile_42" becomes "42", while
    // "file_item_7" becomes "item_7".
    for (const char* wrapper : {"qvfile_", "qvfile:", "file_", "file:", "item_", "item:"}) {
        if (word.starts_with(wrapper)) {
            word.erase(0, std::string_view(wrapper).size());
            break;
        }
    }
    auto resolved = storage::media::resolve_media_item_request(env.media, word, bot_key);
    if (!resolved.ok()) {
        logger()->debug("Richiesta file non risolta: {} ({})", word, resolved.error().message);
        return std::nullopt;
    }
    // Ids start at 1, so a resolved 0 or a negative value counts as no item.
    if (!resolved.value() || *resolved.value() <= 0)
        return std::nullopt;
    return resolved.value();
}

asio::awaitable<void> on_new_message(LibraryBotEnv& env, std::string bot_key, mtproto::NewMessage update)
{
    // A reply that cannot be sent ends this update only.
    try {
        auto task = dispatch(env, std::move(bot_key), std::move(update));
        co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        // This handler has to stand before the one for std::exception, the base class of
        // system_error. Cancellation is passed on so that a stopping runtime really ends the
        // coroutine; swallowed here it would look like a handled message.
        if (e.code() == boost::asio::error::operation_aborted)
            throw;
        logger()->warn("Gestione messaggio Bot Librerie fallita: {}", e.what());
    } catch (const std::exception& e) {
        logger()->warn("Gestione messaggio Bot Librerie fallita: {}", e.what());
    }
}

} // namespace qv::bot::library_bots
