#include "bot/conversation/library_callbacks.h"

#include <algorithm>

#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/search_scope.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/content_refs.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using F = CallbackFamily;
using storage::bot::descriptor_text;

// std::string constants: coroutines take them by copy, never a literal inside a co_await expression.
const std::string kOpeningContent = "Apro il contenuto...";
const std::string kOpeningFolder = "Apro la cartella...";
const std::string kOpeningPage = "Apro la pagina...";
const std::string kOpeningSearch = "Apro la ricerca...";
const std::string kFolderGone = "Cartella non più disponibile.";

bool is_catalogue_family(const ParsedCallback& parsed)
{
    return parsed.is(F::lib_open) || parsed.is(F::lib_browse) || parsed.is(F::browse_ref) ||
           parsed.is(F::search_root) || parsed.is(F::scope);
}

/// The folder a token names now: a live folder, never a file (a file's token carries its parent's id).
asio::awaitable<std::string> live_folder_of(Conversation& c, std::string token)
{
    const auto descriptor = co_await resolve_live_content_ref(c, std::move(token), false);
    const bool file = !descriptor_text(descriptor, "message_id").empty() &&
                      !descriptor_text(descriptor, "channel_id").empty();
    co_return file ? std::string() : descriptor_text(descriptor, "folder_id");
}

asio::awaitable<void> notice(Conversation& c, std::int64_t chat, std::string text)
{
    co_await send_notice(c.env, chat, std::move(text), c.context());
}

} // namespace

bool is_library_callback(const ParsedCallback& parsed)
{
    if (parsed.info == nullptr)
        return false;
    const auto prefix = parsed.info->prefix;
    return prefix.starts_with("lib:") || prefix.starts_with("fav:") || prefix.starts_with("cw:") ||
           prefix == "br" || prefix == "sr" || prefix == "sa" || prefix == "scope" ||
           prefix == "profile:recent";
}

asio::awaitable<void>
handle_library_callback(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    const auto chat = query.chat;
    const auto user_id = query.sender.id;
    // profile:recent: comes with the profile page.
    if (parsed.is(F::profile_recent))
        co_return;

    // Gates: banned, then a private bot's catalogue, then registration for everything else.
    const auto user = co_await bot_user_row(c, user_id);
    if (user && user->value("banned", 0) != 0) {
        co_await answer_toast(c, query);
        auto banned = bot_text("errors.banned");
        co_await notice(c, chat, std::move(banned));
        co_return;
    }
    const bool approved = user_is_approved(user ? &*user : nullptr);
    const auto view = c.env.state->config();
    if (is_catalogue_family(parsed)) {
        if (view->mode == "private" && !approved) {
            co_await answer_toast(c, query);
            auto refused =
                status_message("🔐", "Accesso richiesto", "Registrati con /login per aprire il catalogo.");
            co_await notice(c, chat, std::move(refused));
            co_return;
        }
    } else if (!approved) {
        co_await answer_toast(c, query);
        auto refused =
            status_message("🔐", "Accesso richiesto", "Registrati con /login per usare questa funzione.");
        co_await notice(c, chat, std::move(refused));
        co_return;
    }

    if (parsed.is(F::scope)) {
        co_await answer_toast(c, query);
        const auto offset = std::max<std::int64_t>(0, parsed.integer(0));
        co_await show_search_scope(c, chat, user_id, offset, query.message_id);
        co_return;
    }
    if (parsed.is(F::lib_open)) {
        co_await answer_toast(c, query, kOpeningContent);
        auto descriptor = co_await resolve_live_content_ref(c, parsed.fields[0], true);
        if (descriptor.empty()) {
            auto gone =
                status_message("⚠️",
                               "Contenuto non disponibile",
                               "Il file o la cartella non esiste più, oppure non appartiene più a una "
                               "libreria monitorata.");
            co_await notice(c, chat, std::move(gone));
            co_return;
        }
        const auto pressed = co_await pressed_view(c, chat, query.message_id);
        std::optional<ViewMessage> replace = pressed;
        co_await send_content_card(c, chat, user_id, std::move(descriptor), false, std::move(replace));
        co_return;
    }
    if (parsed.is(F::lib_browse) || parsed.is(F::browse_ref)) {
        const bool page = parsed.is(F::browse_ref);
        const std::string& opening = page ? kOpeningPage : kOpeningFolder;
        co_await answer_toast(c, query, opening);
        const auto folder = co_await live_folder_of(c, parsed.fields[0]);
        if (folder.empty()) {
            co_await notice(c, chat, kFolderGone);
            co_return;
        }
        const std::int64_t offset = page ? std::max<std::int64_t>(0, parsed.integer(1)) : 0;
        const auto pressed = co_await pressed_view(c, chat, query.message_id);
        std::optional<ViewMessage> replace = pressed;
        co_await send_browse_list(c, chat, user_id, std::move(replace), folder, offset);
        co_return;
    }
    if (parsed.is(F::search_root)) {
        co_await answer_toast(c, query, kOpeningSearch);
        const auto folder = co_await live_folder_of(c, parsed.fields[0]);
        if (folder.empty()) {
            co_await notice(c, chat, kFolderGone);
            co_return;
        }
        remember_reply_navigation(c, user_id, folder);
        (void)co_await begin_folder_search(c, chat, user_id, folder);
        co_return;
    }
    // sa:, lib:c:, lib:a:, lib:f:, fav: and cw: come with send-all, the delivery and the favourites.
}

} // namespace qv::bot
