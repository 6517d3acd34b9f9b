#include "bot/conversation/message_dispatch.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/admin_panel.h"
#include "bot/conversation/background_tasks.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/catalogue_lists.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/deep_links.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/membership_gate.h"
#include "bot/conversation/personal_pages.h"
#include "bot/conversation/renderers.h"
#include "bot/conversation/search_scope.h"
#include "bot/conversation/start_menu.h"
#include "bot/conversation/support.h"
#include "bot/conversation/stat_command.h"
#include "bot/conversation/system_commands.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/content_refs.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

const std::string kPrivateBot = "Bot Privato";
const std::string kSearchNeedsLogin = "Devi essere registrato per cercare nel catalogo. Usa /login";

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

/// Gates of /file and /search: the private bot's text for a user not approved, errors.banned for a banned
/// one, in the command's order. True when the command may go on.
asio::awaitable<bool> catalogue_command_allowed(Conversation& c,
                                                std::int64_t chat,
                                                std::int64_t user_id,
                                                const BotConfigView& cfg,
                                                std::string private_text)
{
    const auto user = co_await bot_user_row(c, user_id);
    if (cfg.mode == "private" && !user_is_approved(user ? &*user : nullptr)) {
        co_await send_notice(c.env, chat, std::move(private_text), c.context());
        co_return false;
    }
    if (user && user->value("banned", 0) != 0) {
        auto banned = bot_text("errors.banned");
        co_await send_notice(c.env, chat, std::move(banned), c.context());
        co_return false;
    }
    co_return true;
}

/// Step 11: the text is the words of the pending search.
asio::awaitable<void>
run_pending_search(Conversation& c, std::int64_t chat, std::int64_t user_id, std::string text)
{
    auto& state = c.env.state->conversation();
    std::string folder;
    if (const auto it = state.search_results.find(user_id); it != state.search_results.end())
        folder = it->second.folder_id;
    std::int32_t prompt = 0;
    if (const auto it = state.search_prompts.find(user_id); it != state.search_prompts.end()) {
        prompt = it->second;
        state.search_prompts.erase(it);
    }
    if (prompt > 0) {
        std::vector<std::int32_t> ids(1, prompt);
        co_await delete_quietly(c, chat, std::move(ids), false);
    }
    set_operation_progress(
        c.context(), "Ricerca nel catalogo…", {{"⏳", "Catalogo"}, {"○", "Preparazione risultati"}});
    std::function<std::vector<library::SearchResult>()> search =
        [folder, text, cards = c.services.tmdb_cards] {
            auto found = library::search_content_folders(folder, text, 30, cards);
            if (!found.ok()) {
                log::get("bot")->error("search db error: {}", found.error().message);
                return std::vector<library::SearchResult>{};
            }
            return std::move(found).value();
        };
    std::vector<library::SearchResult> rows;
    try {
        rows = co_await db_call<std::vector<library::SearchResult>>(*c.env.state, std::move(search));
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->error("search db error: {}", e.what());
    }
    set_operation_progress(c.context(), {}, {{"✓", "Catalogo"}, {"⏳", "Preparazione risultati"}});
    state.search_results[user_id] = SearchRecord{folder, rows};
    co_await show_search_results(c, chat, user_id, folder, std::move(rows), 0, 0);
}

std::string first_chars(std::string_view text, std::size_t n)
{
    return text::first_code_points(text, n);
}

/// Step 14's commands; true when one answered (or refused).
asio::awaitable<bool> fixed_command(Conversation& c,
                                    const std::string& key,
                                    std::int64_t chat,
                                    std::int64_t user,
                                    const BotConfigView& cfg,
                                    const CommandTable& table)
{
    if (key == "/start") {
        if (!cfg.usable) {
            auto invalid = bot_text("errors.config_invalid");
            co_await send_notice(c.env, chat, std::move(invalid), c.context());
            co_return true;
        }
        co_await send_start_menu(c, chat, user, cfg, table);
        co_return true;
    }
    if (key == "/preferiti" || key == "/continua") {
        const auto row = co_await bot_user_row(c, user);
        if (!user_is_approved(row ? &*row : nullptr)) {
            std::string refused = key == "/preferiti"
                                      ? "Devi essere registrato per usare i preferiti. Usa /login"
                                      : "Devi essere registrato per usare Continua a guardare. Usa /login";
            co_await send_notice(c.env, chat, std::move(refused), c.context());
        } else if (key == "/preferiti") {
            co_await show_favorites_root(c, chat, user, 0);
        } else {
            co_await show_continue_page(c, chat, user, 0, 0);
        }
        co_return true;
    }
    if (key == "/lista") {
        const auto access = co_await catalog_access_allowed(c, chat, user);
        if (access) {
            std::string folder = reply_navigation_folder(c, user);
            co_await open_contextual_catalog(c, chat, user, std::move(folder));
        }
        co_return true;
    }
    if (key == "/search") {
        const auto allowed = co_await catalogue_command_allowed(c, chat, user, cfg, kSearchNeedsLogin);
        if (!allowed)
            co_return true;
        const auto folder = reply_navigation_folder(c, user);
        const auto prompted = co_await begin_folder_search(c, chat, user, folder);
        if (!prompted)
            co_await show_search_scope(c, chat, user, 0, 0);
        co_return true;
    }
    if (key == "/premium") {
        const auto* record = table.find_lower("/premium");
        if (record != nullptr && !command_allowed_for_bot(*record, current_bot_key(cfg))) {
            std::string refused = "Comando non disponibile su questo bot.";
            co_await send_notice(c.env, chat, std::move(refused), c.context());
            co_return true;
        }
        if (record != nullptr)
            co_await send_premium_message(c, chat, cfg, *record);
        co_return true;
    }
    if (key == "/app") {
        const auto* record = table.find_lower("/app");
        if (record != nullptr && !command_allowed_for_bot(*record, current_bot_key(cfg))) {
            std::string refused = "Comando non disponibile su questo bot.";
            co_await send_notice(c.env, chat, std::move(refused), c.context());
            co_return true;
        }
        if (!app_package_feature_enabled(cfg)) {
            auto off =
                render_status("📲",
                              "App Streaming disattivato",
                              "La funzione App Streaming e' disattivata dalla configurazione del bot.");
            co_await send_notice(c.env, chat, std::move(off), c.context());
            co_return true;
        }
        co_await send_app_message(c, chat);
        co_return true;
    }
    if (key == "/file") {
        const auto allowed = co_await catalogue_command_allowed(c, chat, user, cfg, kPrivateBot);
        if (!allowed)
            co_return true;
        c.env.state->conversation().forget_search(user);
        bool failed = false;
        try {
            std::optional<ViewMessage> none;
            std::string root = "monitored";
            co_await send_browse_list(c, chat, user, std::move(none), std::move(root), 0);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->error("/file browse error user={}: {}", user, e.what());
            failed = true;
        }
        if (failed) {
            auto text =
                status_message("⚠️",
                               "Catalogo non disponibile",
                               "Non sono riuscito ad aprire le cartelle monitorate. Riprova tra poco o "
                               "avvisa un admin.");
            co_await send_notice(c.env, chat, std::move(text), c.context());
        }
        co_return true;
    }
    if (key == "/profilo") {
        const auto row = co_await bot_user_row(c, user);
        if (row && row->value("banned", 0) != 0) {
            auto banned = bot_text("errors.banned");
            co_await send_notice(c.env, chat, std::move(banned), c.context());
        } else if (cfg.mode == "private" && !user_is_approved(row ? &*row : nullptr)) {
            std::string refused = "Devi essere registrato per vedere il profilo. Usa /login";
            co_await send_notice(c.env, chat, std::move(refused), c.context());
        } else {
            co_await show_profile(c, chat, user, 0);
        }
        co_return true;
    }
    if (key == "/stat") {
        const auto allowed = co_await catalogue_command_allowed(c, chat, user, cfg, kPrivateBot);
        if (allowed)
            co_await on_stat_command(c, chat);
        co_return true;
    }
    co_return false;
}

} // namespace

mtproto::NewMessage synthetic_message(const mtproto::User& sender, std::string text)
{
    mtproto::NewMessage message;
    message.sender = sender;
    message.message.id = 0;
    message.message.chat = sender.id;
    message.message.sender = sender.id;
    message.message.text.text = std::move(text);
    return message;
}

asio::awaitable<Flow> dispatch_message(Conversation& c, const mtproto::NewMessage& message)
{
    const mtproto::Update update = message;
    const auto chat = chat_id_of(update);
    const auto user = sender_id_of(update);
    std::string text = text::trimmed_unicode(message.message.text.text);

    // 1. Private chat.
    if (!is_private_chat_event(update)) {
        if (text.starts_with('/'))
            log::get("bot")->warn("core: comando ignorato fuori chat privata chat_id={} sender_id={} text={}",
                                  chat,
                                  user,
                                  first_chars(text, 32));
        co_return Flow::next;
    }

    // 2. Shortcut of the reply keyboard; a pending search takes the label as its words.
    const bool search_pending = c.env.state->conversation().search_prompts.contains(user);
    if (const auto command = search_pending ? std::string_view() : shortcut_command(text); !command.empty()) {
        text = std::string(command);
        if (message.message.id > 0)
            (void)c.tasks.schedule_ui_message_cleanup(
                c.env, chat, std::vector<std::int64_t>(1, message.message.id));
    }

    // 3. Duplicate.
    if (private_message_already_handled(*c.env.state, *c.env.clock, update)) {
        log::get("bot")->warn(
            "core: update privato duplicato ignorato user={} text={}", user, first_chars(text, 32));
        co_return Flow::stop; // the registration handlers after this one must not see it twice
    }

    // 4. Required channels: a bare /start always passes.
    {
        mtproto::NewMessage gated = message;
        gated.message.text.text = text;
        GateOptions gate;
        gate.allow_start = true;
        if (!co_await ensure_required_membership(c.env, gated, gate, c.context()))
            co_return Flow::stop;
    }

    // 5. The admin panel's prompts and /admin.
    try {
        if (co_await on_admin_message(c, message))
            co_return Flow::stop;
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->error("Errore pannello admin: {}", e.what());
    }

    // 6. Support: /help exactly, on a bot its /help record targets.
    if (text == "/help") {
        const auto help_view = c.env.state->config();
        const auto help_table = co_await current_commands(c);
        if (help_refused_for_bot(*help_table, current_bot_key(*help_view))) {
            std::string refused(kHelpNotEnabled);
            co_await send_notice(c.env, chat, std::move(refused), c.context());
            co_return Flow::next;
        }
        try {
            co_await ensure_help_tables(c);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
        }
        try {
            co_await on_help(c, message);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->error("/help error: {}", e.what());
        }
        co_return Flow::next;
    }

    // 7. The configuration and this bot's commands.
    const auto view = c.env.state->config();
    const auto table = co_await current_commands(c);
    const BotConfigView& cfg = *view;

    // 8-9. The TV app's login probe and file requests, before every other command.
    if (c.services.delivery != nullptr) {
        mtproto::NewMessage request = message;
        request.message.text.text = text;
        DeliveryCall call{&c.env, c.update, &c.tasks};
        const bool answered = co_await c.services.delivery->on_app_message(std::move(call), request);
        if (answered)
            co_return Flow::next;
    }
    // 10. Support texts: a new ticket, a user's reply, then a staff reply of the same text.
    if (!text.starts_with('/')) {
        mtproto::NewMessage offered = message;
        offered.message.text.text = text;
        try {
            co_await on_help_text(c, offered);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("supporto: testo non gestito: {}", e.what());
        }
        try {
            co_await on_help_reply_text(c, offered);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("supporto: risposta staff non gestita: {}", e.what());
        }
    }
    // 11. A pending search: the text, whatever it is, is its words.
    if (c.env.state->conversation().search_prompts.contains(user)) {
        co_await run_pending_search(c, chat, user, text);
        co_return Flow::next;
    }
    // 12. Deep links; a payload of no form falls through and, as "/start <payload>", gets no answer.
    if (text.starts_with("/start ")) {
        if (co_await handle_start_deep_link(c, chat, user, cfg, text))
            co_return Flow::next;
    }

    // 13. The command key.
    const std::string key =
        text.starts_with('/') ? text::to_lower(normalize_command_trigger(text)) : text::to_lower(text);

    // 14. Fixed commands.
    if (co_await fixed_command(c, key, chat, user, cfg, *table))
        co_return Flow::next;

    // 15. Configured commands.
    for (const auto* command : commands_for_bot(*table, current_bot_key(cfg))) {
        const auto trigger = text::to_lower(normalize_command_trigger(command->trigger));
        if (trigger != key || is_system_trigger(trigger))
            continue;
        co_await send_configured_command(c, chat, *command);
        co_return Flow::next;
    }

    // 16. Anything else gets no answer (/login is the registration handlers').
    co_return Flow::next;
}

} // namespace qv::bot
