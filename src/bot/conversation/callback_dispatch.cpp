#include "bot/conversation/callback_dispatch.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/admin_panel.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/catalogue_lists.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/conversation_state.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/file_delivery.h"
#include "bot/conversation/library_callbacks.h"
#include "bot/conversation/membership_gate.h"
#include "bot/conversation/message_dispatch.h"
#include "bot/conversation/search_scope.h"
#include "bot/conversation/support.h"
#include "bot/conversation/send_all.h"
#include "bot/ports/conversation_delivery.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "bot/runtime/update_guards.h"
#include "mtproto/client.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/payments.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using Status = ParsedCallback::Status;

// std::string constants: coroutines take them by copy, never a literal inside a co_await expression.
const std::string kStaleButton = "Pulsante non più valido: riapri il menu.";
const std::string kChecking = "Controllo accesso...";
const std::string kTooFast = "Attendi qualche secondo prima di premere di nuovo.";
const std::string kStarsOff = "Pagamenti Stars non abilitati.";
const std::string kPreparingPayment = "Preparo il pagamento...";
const std::string kNotOnThisBot = "Comando non disponibile su questo bot.";
const std::string kStartCommand = "/start";
const std::string kNotInCatalogue = "Cartella non più disponibile nel catalogo.";
const std::string kAdminPanelError = "Errore pannello admin.";
const std::string kExpiredButton = "Pulsante scaduto: riapri la cartella e riprova.";
const std::string kPreparingFiles = "Preparo i file...";
const std::string kCheckingFile = "Controllo il file...";
const std::string kCheckingForApp = "Controllo il contenuto per l'App...";
const std::string kFileGone = "File non più disponibile.";
const std::string kChoosingFolder = "Scelgo la cartella...";
const std::string kOpeningList = "Apro la lista...";

bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

std::string first_chars(std::string_view text, std::size_t n)
{
    return text::first_code_points(text, n);
}

mtproto::InlineKeyboard menu_close_keyboard()
{
    mtproto::InlineKeyboard keyboard;
    keyboard.rows.push_back(
        {direct_inline_button("🏠 Menu", "cmd:/start"), direct_inline_button("✖️ Chiudi", "close")});
    return keyboard;
}

/// The product codes a cfg:p: token may name: the enabled products, none while Stars are off.
asio::awaitable<std::vector<std::string>> payment_codes(Conversation& c, const BotConfigView& cfg)
{
    if (!cfg.stars_payments_enabled)
        co_return std::vector<std::string>{};
    std::function<std::vector<std::string>()> read = [] {
        std::vector<std::string> codes;
        auto products = storage::bot::list_payment_products(true);
        if (!products.ok())
            throw std::runtime_error(products.error().message);
        for (const auto& row : products.value())
            if (row.contains("code") && row["code"].is_string())
                if (auto code = text::trimmed_unicode(row["code"].get<std::string>()); !code.empty())
                    codes.push_back(std::move(code));
        return codes;
    };
    co_return co_await db_call<std::vector<std::string>>(*c.env.state, std::move(read));
}

/// The user's continue-watching previews, taken out of the map.
std::vector<std::int32_t> take_previews(Conversation& c, std::int64_t user)
{
    auto& previews = c.env.state->conversation().continue_previews;
    const auto it = previews.find(user);
    if (it == previews.end())
        return {};
    auto ids = std::move(it->second);
    previews.erase(it);
    return ids;
}

/// The clicked message first, then the previews, each id once.
std::vector<std::int32_t> clicked_and(std::int32_t clicked, const std::vector<std::int32_t>& previews)
{
    std::vector<std::int32_t> ids{clicked};
    for (const auto id : previews)
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

asio::awaitable<void> on_close(Conversation& c, const mtproto::CallbackQuery& query)
{
    co_await answer_toast(c, query);
    const auto previews = take_previews(c, query.sender.id);
    co_await delete_quietly(c, query.chat, clicked_and(query.message_id, previews), true);
}

asio::awaitable<Flow> on_cmd(Conversation& c, const mtproto::CallbackQuery& query, const std::string& command)
{
    co_await answer_toast(c, query);
    const auto previews = take_previews(c, query.sender.id);
    co_await delete_quietly(c, query.chat, clicked_and(query.message_id, previews), false);
    const auto table = co_await current_commands(c);
    const auto view = c.env.state->config();
    if (const auto* record = table->find_exact(command);
        record != nullptr && !command_allowed_for_bot(*record, current_bot_key(*view))) {
        co_await send_notice(c.env, query.chat, kNotOnThisBot, c.context());
        co_return Flow::next;
    }
    // /login is the registration handlers'; they see the press after this handler.
    if (command == "/login")
        co_return Flow::next;
    co_return co_await dispatch_message(c, synthetic_message(query.sender, command));
}

asio::awaitable<void>
on_custom_text(Conversation& c, const mtproto::CallbackQuery& query, const std::string& text)
{
    co_await answer_toast(c, query);
    try {
        SendTextOptions options;
        options.buttons = menu_close_keyboard();
        options.parse_mode = mtproto::ParseMode::html;
        (void)co_await send_text(c.env, query.chat, markdown_to_html(text), std::move(options), c.context());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->error("Errore invio testo custom: {}", e.what());
    }
}

asio::awaitable<void>
on_custom_media(Conversation& c, const mtproto::CallbackQuery& query, const std::string& path)
{
    co_await answer_toast(c, query);
    auto media = co_await resolve_command_media(c, path);
    if (media) {
        try {
            SendFileOptions options;
            options.buttons = menu_close_keyboard();
            (void)co_await send_file(c.env, query.chat, *media, std::move(options), c.context());
            co_return;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->error("Errore invio media custom: {}", e.what());
        }
    }
    try {
        SendTextOptions options;
        options.buttons = menu_close_keyboard();
        auto missing = bot_text("errors.file_not_found");
        (void)co_await send_text(c.env, query.chat, std::move(missing), std::move(options), c.context());
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        log::get("bot")->error("Errore invio media custom: {}", e.what());
    }
}

asio::awaitable<void> on_pay(Conversation& c, const mtproto::CallbackQuery& query, const std::string& code)
{
    const auto view = c.env.state->config();
    if (!view->stars_payments_enabled) {
        co_await answer_alert(c, query, kStarsOff);
        co_return;
    }
    co_await answer_toast(c, query, kPreparingPayment);
    PremiumBuyer buyer;
    buyer.chat_id = query.chat;
    buyer.user_id = query.sender.id;
    buyer.first_name = query.sender.first_name;
    buyer.last_name = query.sender.last_name;
    buyer.username = query.sender.username;
    std::pair<bool, std::string> sent{false, "Premium non disponibile su questo bot"};
    if (c.services.premium != nullptr)
        sent = co_await c.services.premium->send_premium_invoice(c.env, std::move(buyer), code);
    if (sent.first)
        co_return;
    std::string refused = "Pagamento non disponibile: " + sent.second + "\n\nApri /help per assistenza.";
    co_await send_notice(c.env, query.chat, std::move(refused), c.context());
}

asio::awaitable<void> on_cleanup(Conversation& c, const mtproto::CallbackQuery& query)
{
    co_await answer_toast(c, query);
    auto& records = c.env.state->conversation().cleanup;
    std::vector<std::int32_t> ids(1, query.message_id);
    if (const auto it = records.find(query.message_id); it != records.end()) {
        ids = it->second.ids;
        records.erase(it);
    }
    co_await delete_quietly(c, query.chat, std::move(ids), true);
}

/// The catalogue gate of browse:, search: and searchopen:; false when it refused (and said so).
asio::awaitable<bool> catalogue_allowed(Conversation& c, std::int64_t chat, std::int64_t user_id)
{
    const auto user = co_await bot_user_row(c, user_id);
    if (user && user->value("banned", 0) != 0) {
        auto banned = bot_text("errors.banned");
        co_await send_notice(c.env, chat, std::move(banned), c.context());
        co_return false;
    }
    const auto view = c.env.state->config();
    if (view->mode == "private" && !user_is_approved(user ? &*user : nullptr)) {
        auto refused =
            status_message("🔐", "Accesso richiesto", "Registrati con /login per aprire il catalogo.");
        co_await send_notice(c.env, chat, std::move(refused), c.context());
        co_return false;
    }
    co_return true;
}

/// A virtual folder that still has its record, or an index folder inside a monitored library now.
asio::awaitable<bool> folder_in_catalogue(Conversation& c, std::string folder, bool allow_virtual)
{
    std::function<bool()> check = [folder, allow_virtual] {
        if (allow_virtual && storage::bot::is_bot_virtual_folder_id(folder)) {
            auto record = storage::bot::get_bot_folder_record(folder);
            return record.ok() && !record.value().empty();
        }
        return folder_in_live_library(folder);
    };
    co_return co_await db_call<bool>(*c.env.state, std::move(check));
}

/// The user's search results deleted and his search forgotten.
asio::awaitable<void> end_search(Conversation& c, std::int64_t chat, std::int64_t user_id)
{
    co_await delete_search_result_messages(c, user_id, chat);
    c.env.state->conversation().forget_search(user_id);
}

asio::awaitable<void> on_browse(Conversation& c,
                                const mtproto::CallbackQuery& query,
                                std::string folder,
                                std::int64_t offset,
                                bool search_open)
{
    co_await answer_toast(c, query);
    const auto allowed = co_await catalogue_allowed(c, query.chat, query.sender.id);
    if (!allowed)
        co_return;
    if (folder != "monitored" || search_open) {
        const auto present = co_await folder_in_catalogue(c, folder, !search_open);
        if (!present) {
            co_await send_notice(c.env, query.chat, kNotInCatalogue, c.context());
            co_return;
        }
    }
    // The pressed message (a results message, say) is replaced in place, not deleted with the results.
    if (auto it = c.env.state->conversation().search_result_messages.find(query.sender.id);
        it != c.env.state->conversation().search_result_messages.end())
        std::erase(it->second, query.message_id);
    co_await end_search(c, query.chat, query.sender.id);
    const auto pressed = co_await pressed_view(c, query.chat, query.message_id);
    std::optional<ViewMessage> replace = pressed;
    co_await send_browse_list(c, query.chat, query.sender.id, std::move(replace), std::move(folder), offset);
}

asio::awaitable<void> on_search(Conversation& c, const mtproto::CallbackQuery& query, std::string folder)
{
    co_await answer_toast(c, query);
    const auto allowed = co_await catalogue_allowed(c, query.chat, query.sender.id);
    if (!allowed)
        co_return;
    std::function<bool()> check = [folder] {
        return folder_in_live_library(folder);
    };
    const bool live = co_await db_call<bool>(*c.env.state, std::move(check));
    if (!live) {
        co_await send_notice(c.env, query.chat, kNotInCatalogue, c.context());
        co_return;
    }
    remember_reply_navigation(c, query.sender.id, folder);
    (void)co_await begin_folder_search(c, query.chat, query.sender.id, std::move(folder));
}

asio::awaitable<void> on_search_nav(Conversation& c, const mtproto::CallbackQuery& query, std::int64_t offset)
{
    auto& searches = c.env.state->conversation().search_results;
    const auto it = searches.find(query.sender.id);
    if (it == searches.end()) {
        auto invalid = bot_text("errors.data_invalid");
        co_await answer_alert(c, query, std::move(invalid));
        co_return;
    }
    const SearchRecord record = it->second;
    co_await answer_toast(c, query);
    co_await show_search_results(
        c, query.chat, query.sender.id, record.folder_id, record.results, offset, query.message_id);
}

/// sendfile: and sendvfile:: approval, then the delivery of the live file.
asio::awaitable<void> on_send_file(Conversation& c,
                                   const mtproto::CallbackQuery& query,
                                   std::string message,
                                   std::string channel,
                                   std::string error_log)
{
    const auto user = co_await bot_user_row(c, query.sender.id);
    if (!user_is_approved(user ? &*user : nullptr)) {
        co_await answer_toast(c, query);
        auto refused =
            status_message("🔐", "Accesso richiesto", "Per scaricare devi prima registrarti con /login.");
        co_await send_notice(c.env, query.chat, std::move(refused), c.context());
        co_return;
    }
    co_await answer_toast(c, query, kCheckingFile);
    FileToDeliver file;
    file.chat_id = query.chat;
    file.user_id = query.sender.id;
    file.user = *user;
    file.message_id = std::move(message);
    file.channel_id = std::move(channel);
    FileDeliveryTexts texts;
    texts.error_log = std::move(error_log);
    (void)co_await deliver_live_file(c, std::move(file), std::move(texts));
}

/// The app-package buttons: the key's (or the wire's) folder and file checked against the live catalogue
/// before the claim, so that a forged or stale button builds nothing.
asio::awaitable<void>
on_app_package(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    const bool file =
        parsed.is(CallbackFamily::app_package_file) || parsed.is(CallbackFamily::app_package_file_key);
    const auto& maps = c.env.state->conversation().keys;
    AppPackageRequest request;
    request.chat_id = query.chat;
    request.user_id = query.sender.id;
    if (file) {
        const auto named = resolve_app_package_file_callback(maps, parsed.data);
        request.folder_id = named.folder_id;
        request.message_id = named.mid;
        request.channel_id = named.cid;
        request.file_name = named.file_name;
    } else {
        request.folder_id = resolve_app_package_callback(maps, parsed.data);
    }
    const auto user = co_await bot_user_row(c, query.sender.id);
    if (!user_is_approved(user ? &*user : nullptr)) {
        co_await answer_toast(c, query);
        auto refused =
            status_message("🔐", "Accesso richiesto", "Registrati con /login per usare questa funzione.");
        co_await send_notice(c.env, query.chat, std::move(refused), c.context());
        co_return;
    }
    if (request.folder_id.empty() || (file && (request.message_id.empty() || request.channel_id.empty()))) {
        co_await answer_toast(c, query);
        co_await send_notice(c.env, query.chat, kExpiredButton, c.context());
        co_return;
    }
    if (file) {
        Descriptor probe;
        probe["message_id"] = request.message_id;
        probe["channel_id"] = request.channel_id;
        auto live = co_await refresh_live_descriptor(c, std::move(probe), false);
        const bool inside =
            !live.empty() && (storage::bot::descriptor_text(live, "folder_id") == request.folder_id ||
                              storage::bot::descriptor_text(live, "parent_folder_id") == request.folder_id);
        if (!inside) {
            co_await answer_toast(c, query);
            co_await send_notice(c.env, query.chat, kFileGone, c.context());
            co_return;
        }
        if (request.file_name.empty())
            request.file_name = storage::bot::descriptor_text(live, "file_name");
        request.descriptor = live;
    } else {
        std::function<bool()> check = [folder = request.folder_id] {
            return folder_in_live_library(folder);
        };
        if (!co_await db_call<bool>(*c.env.state, std::move(check))) {
            co_await answer_toast(c, query);
            co_await send_notice(c.env, query.chat, kNotInCatalogue, c.context());
            co_return;
        }
    }
    const auto target =
        file ? file_action_target(request.message_id, request.channel_id) : "folder:" + request.folder_id;
    const auto key = claim_user_action(*c.env.state, *c.env.clock, query.sender.id, "app", target);
    if (!key) {
        CallbackAnswerer answer =
            [&c](std::int64_t id, std::string text, bool alert) -> asio::awaitable<void> {
            if (c.env.run && c.env.run->client)
                co_await c.env.run->client->answer_callback(id, std::move(text), alert);
        };
        co_await answer_action_in_progress(query, answer, "Preparazione App");
        co_return;
    }
    try {
        co_await answer_toast(c, query, kCheckingForApp);
        AnsweredCallbackProxy press(query,
                                    [&c](std::int64_t chat, std::string text) -> asio::awaitable<void> {
                                        co_await send_notice(c.env, chat, std::move(text), c.context());
                                    });
        request.cards = c.services.tmdb_cards;
        request.paths = c.services.paths;
        if (c.services.conversation_delivery != nullptr) {
            if (file) {
                auto task = c.services.conversation_delivery->send_app_package_for_file(
                    c.env, c.update, press, std::move(request));
                co_await std::move(task);
            } else {
                auto task = c.services.conversation_delivery->send_app_package_for_folder(
                    c.env, c.update, press, std::move(request));
                co_await std::move(task);
            }
        }
    } catch (...) {
        finish_user_action(*c.env.state, *c.env.clock, key);
        throw;
    }
    finish_user_action(*c.env.state, *c.env.clock, key);
}

asio::awaitable<void>
on_list_scope(Conversation& c, const mtproto::CallbackQuery& query, std::string parent, std::int64_t offset)
{
    co_await answer_toast(c, query, kChoosingFolder);
    const auto access = co_await catalog_access_allowed(c, query.chat, query.sender.id);
    if (!access)
        co_return;
    const auto pressed = co_await pressed_view(c, query.chat, query.message_id);
    std::optional<ViewMessage> replace = pressed;
    co_await show_catalog_scope(
        c, query.chat, query.sender.id, std::move(parent), offset, std::move(replace));
}

/// cat:, listcat: (a reference token, re-checked live) and catalog:, fulllist: (a folder id, which must lie
/// in a monitored library now).
asio::awaitable<void>
on_open_list(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    co_await answer_toast(c, query, kOpeningList);
    const bool by_token =
        parsed.is(CallbackFamily::catalog_ref) || parsed.is(CallbackFamily::list_catalog_ref);
    std::string folder;
    if (by_token) {
        std::string token = parsed.fields[0];
        const auto live = co_await resolve_live_content_ref(c, std::move(token), false);
        folder = storage::bot::descriptor_text(live, "folder_id");
    } else {
        folder = text::trimmed_unicode(parsed.fields[0]);
    }
    const auto access = co_await catalog_access_allowed(c, query.chat, query.sender.id);
    if (!access)
        co_return;
    if (folder.empty()) {
        auto gone = status_message(
            "⚠️", "Lista non disponibile", "La cartella non esiste più o il pulsante è scaduto.");
        co_await send_notice(c.env, query.chat, std::move(gone), c.context());
        co_return;
    }
    if (!by_token) {
        std::function<bool()> inside = [folder] {
            auto context = storage::bot::get_monitored_folder_context(folder);
            return context.ok() && !context.value().empty();
        };
        const bool in_library = co_await db_call<bool>(*c.env.state, std::move(inside));
        if (!in_library) {
            auto outside = status_message("⚠️",
                                          "Lista non disponibile",
                                          "La cartella non appartiene più a una libreria monitorata.");
            co_await send_notice(c.env, query.chat, std::move(outside), c.context());
            co_return;
        }
    }
    std::optional<ViewMessage> replace;
    if (parsed.is(CallbackFamily::list_catalog_ref))
        replace = co_await pressed_view(c, query.chat, query.message_id);
    co_await open_telegraph_catalog(c, query.chat, query.sender.id, std::move(folder), std::move(replace));
}

} // namespace

asio::awaitable<Flow> dispatch_callback(Conversation& c, const mtproto::CallbackQuery& query)
{
    const mtproto::Update update = query;
    auto parsed = parse_callback(query.data);
    const auto user = query.sender.id;

    // 1. Private chat.
    if (!is_private_chat_event(update)) {
        log::get("bot")->warn("core: callback ignorata fuori chat privata chat_id={} sender_id={} data={}",
                              query.chat,
                              user,
                              first_chars(parsed.data, 48));
        co_return Flow::next;
    }
    // 2. Duplicate.
    if (callback_already_handled(*c.env.state, *c.env.clock, update)) {
        co_await answer_toast(c, query);
        log::get("bot")->warn(
            "core: callback duplicata ignorata user={} data={}", user, first_chars(parsed.data, 48));
        co_return Flow::stop; // nor the registration handlers after this one
    }
    // 3. The heading of the menu's recent row.
    if (parsed.is(CallbackFamily::ui_start_recent)) {
        co_await answer_toast(c, query);
        co_return Flow::next;
    }
    // 4. The membership check.
    if (parsed.is(CallbackFamily::membership_check)) {
        co_await answer_toast(c, query, kChecking);
        GateOptions gate;
        gate.force_refresh = true;
        gate.force_prompt = true;
        gate.answer_event = false;
        if (!co_await ensure_required_membership(c.env, update, gate, c.context()))
            co_return Flow::stop;
        c.env.state->conversation().membership.last_prompt.erase(user);
        std::vector<std::int32_t> prompt(1, query.message_id);
        co_await delete_quietly(c, query.chat, std::move(prompt), false);
        mtproto::NewMessage start = synthetic_message(query.sender, kStartCommand);
        co_return co_await dispatch_message(c, start);
    }
    // 5. Required channels.
    if (!callback_is_membership_exempt(parsed.data)) {
        if (!co_await ensure_required_membership(c.env, update, GateOptions{}, c.context()))
            co_return Flow::stop;
    }
    // 6. Flood: exempt presses count as well.
    if (too_fast(*c.env.state, *c.env.clock, user)) {
        co_await answer_alert(c, query, kTooFast);
        co_return Flow::stop;
    }
    if (parsed.status == Status::foreign)
        co_return Flow::next; // the registration handlers' families, or nobody's
    if (parsed.status == Status::invalid) {
        auto invalid = bot_text("errors.data_invalid");
        co_await answer_alert(c, query, std::move(invalid));
        co_return Flow::next;
    }
    // 7. Configured buttons: the token is resolved against the configuration of now, and only that
    // resolution makes the families that name a text, a file or a payment.
    if (parsed.is(CallbackFamily::cfg)) {
        const auto& kind = parsed.fields[0];
        const auto& token = parsed.fields[1];
        const auto view = c.env.state->config();
        std::string value;
        if (kind == "p") {
            const auto codes = co_await payment_codes(c, *view);
            value = resolve_token_among(codes, "p", token);
        } else {
            const auto table = co_await current_commands(c);
            value = resolve_config_callback_value(*table, current_bot_key(*view), kind, token);
        }
        if (value.empty()) {
            co_await answer_alert(c, query, kStaleButton);
            co_return Flow::next;
        }
        const auto family = kind == "p"   ? CallbackFamily::pay
                            : kind == "c" ? CallbackFamily::cmd
                            : kind == "t" ? CallbackFamily::cust_text
                                          : CallbackFamily::cust_media;
        parsed = rewritten_callback(family, std::move(value));
    }

    // Families, in order. 1. Payments.
    if (parsed.is(CallbackFamily::pay)) {
        co_await on_pay(c, query, std::string(text::trim_unicode(parsed.fields[0])));
        co_return Flow::next;
    }
    // 2. The admin panel.
    if (parsed.is(CallbackFamily::admin)) {
        bool failed = false;
        try {
            (void)co_await on_admin_callback(c, query);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->error("Errore pannello admin: {}", e.what());
            failed = true;
        }
        if (failed)
            co_await answer_alert(c, query, kAdminPanelError);
        co_return Flow::next;
    }
    // 3. Support: only its own handler answers help: data.
    if (parsed.is(CallbackFamily::help)) {
        try {
            (void)co_await on_help_callback(c, query);
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            log::get("bot")->debug("supporto: pulsante non gestito: {}", e.what());
        }
        co_return Flow::next;
    }
    // 4. The library families.
    if (is_library_callback(parsed)) {
        co_await handle_library_callback(c, query, parsed);
        co_return Flow::next;
    }
    // 5. Close.
    if (parsed.is(CallbackFamily::close) || parsed.is(CallbackFamily::card_close)) {
        co_await on_close(c, query);
        co_return Flow::next;
    }
    // 6. A command chosen by a button.
    if (parsed.is(CallbackFamily::cmd))
        co_return co_await on_cmd(c, query, parsed.fields[0]);
    // 7-8. Configured texts and media.
    if (parsed.is(CallbackFamily::cust_text)) {
        co_await on_custom_text(c, query, parsed.fields[0]);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::cust_media)) {
        co_await on_custom_media(c, query, parsed.fields[0]);
        co_return Flow::next;
    }
    // 9-13. Browse and search.
    if (parsed.is(CallbackFamily::browse)) {
        co_await on_browse(c, query, parsed.fields[0], std::max<std::int64_t>(0, parsed.integer(1)), false);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::search)) {
        co_await on_search(c, query, parsed.fields[0]);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::search_open)) {
        co_await on_browse(c, query, parsed.fields[0], 0, true);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::search_close)) {
        co_await answer_toast(c, query);
        co_await end_search(c, query.chat, user);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::search_nav)) {
        co_await on_search_nav(c, query, parsed.integer(0));
        co_return Flow::next;
    }
    // 14-15. App packages.
    if (parsed.is(CallbackFamily::app_package_file) || parsed.is(CallbackFamily::app_package_file_key) ||
        parsed.is(CallbackFamily::app_package) || parsed.is(CallbackFamily::app_package_key)) {
        co_await on_app_package(c, query, parsed);
        co_return Flow::next;
    }
    // 16-17. File buttons.
    if (parsed.is(CallbackFamily::send_file)) {
        std::string error_log = "sendfile error: {}";
        co_await on_send_file(c, query, parsed.fields[0], parsed.fields[1], std::move(error_log));
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::send_virtual_file)) {
        const auto& files = c.env.state->conversation().keys.virtual_files;
        const auto it = files.find(parsed.fields[0]);
        if (it == files.end()) {
            co_await answer_alert(c, query, kExpiredButton);
            co_return Flow::next;
        }
        const auto key = it->second;
        std::string error_log = "sendvfile error: {}";
        co_await on_send_file(c, query, key.mid, key.cid, std::move(error_log));
        co_return Flow::next;
    }
    // 18-19. Send-all.
    if (parsed.is(CallbackFamily::send_all)) {
        std::optional<std::int64_t> start, end;
        if (parsed.fields.size() == 3) {
            start = parsed.integer(1);
            end = parsed.integer(2);
        }
        co_await send_all_callback(c, query, parsed.fields[0], start, end, false);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::forward_all)) {
        co_await answer_toast(c, query, kPreparingFiles);
        co_await send_all_callback(c, query, parsed.fields[0], std::nullopt, std::nullopt, true);
        co_return Flow::next;
    }
    // 20. Delete buttons.
    if (parsed.is(CallbackFamily::cleanup)) {
        co_await on_cleanup(c, query);
        co_return Flow::next;
    }
    // 21-22. Catalogue lists.
    if (parsed.is(CallbackFamily::list_scope)) {
        std::string parent = parsed.fields[0];
        const std::int64_t offset = std::max<std::int64_t>(0, parsed.integer(1));
        co_await on_list_scope(c, query, std::move(parent), offset);
        co_return Flow::next;
    }
    if (parsed.is(CallbackFamily::catalog_ref) || parsed.is(CallbackFamily::list_catalog_ref) ||
        parsed.is(CallbackFamily::catalog) || parsed.is(CallbackFamily::full_list)) {
        co_await on_open_list(c, query, parsed);
        co_return Flow::next;
    }
    // 23. Any other data is left alone.
    co_return Flow::next;
}

} // namespace qv::bot
