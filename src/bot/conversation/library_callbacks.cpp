/*
 * Routes a press of a library button to the code that answers it. handle_library_callback reads
 * the user's row, applies the gates, then goes down a chain of family tests in which the matching
 * branch does its work and returns; short families are handled in place, longer ones by the on_
 * coroutines above it. Storage calls are wrapped in closures and run through db_call, with
 * failures folded into an empty value that the caller turns into a message. A press is answered
 * once, by toast or alert, so anything learnt after that answer reaches the user as a chat notice.
 */
#include "bot/conversation/library_callbacks.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/file_delivery.h"
#include "bot/conversation/personal_pages.h"
#include "bot/conversation/search_scope.h"
#include "bot/conversation/send_all.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_guards.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/personal_library.h"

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
const std::string kPreparingFiles = "Preparo i file...";
const std::string kSendingToChat = "Invio in chat...";
const std::string kCheckingForApp = "Controllo il contenuto per l'App...";
const std::string kUpdatingProfile = "Aggiorno il profilo...";
const std::string kRemovingFavourite = "Rimuovo il preferito...";
const std::string kOpeningFavourite = "Apro il preferito...";
const std::string kContentGone = "Contenuto non più disponibile.";
const std::string kFileGone = "File non più disponibile.";

// Asio reports a cancelled operation as a system_error with operation_aborted. The keyboard
// refresh in on_favourite_toggle uses this to let cancellation through while it swallows other
// failures.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

// The families that an unregistered user may press as long as the bot's mode is not "private". A
// family left out of this list needs an approved user in every mode, sending all files and copying
// one included.
bool is_catalogue_family(const ParsedCallback& parsed)
{
    return parsed.is(F::lib_open) || parsed.is(F::lib_browse) || parsed.is(F::browse_ref) ||
           parsed.is(F::search_root) || parsed.is(F::scope);
}

/// The folder a token names now: a live folder, never a file (a file's token carries its parent's id).
/// `remember` false: the caller's view remembers the folder's descriptor itself.
asio::awaitable<std::string> live_folder_of(Conversation& c, std::string token, bool remember = true)
{
    // The short path returns the folder id straight from the storage check. The token moves into
    // the closure, which therefore owns it for as long as the call runs.
    if (!remember) {
        std::function<std::string()> check = [token = std::move(token)] {
            return live_ref_folder_now(token);
        };
        co_return co_await db_call<std::string>(*c.env.state, std::move(check));
    }
    const auto descriptor = co_await resolve_live_content_ref(c, std::move(token), false);
    // Both ids together mark a file. Its folder_id is the parent's, so returning it would open a
    // folder the token never named; a file gives the empty string instead, which callers report as
    // a folder that is gone. Example: folder_id 7 with no message_id gives "7", while folder_id 7
    // with message 3 and a channel gives "".
    const bool file = !descriptor_text(descriptor, "message_id").empty() &&
                      !descriptor_text(descriptor, "channel_id").empty();
    co_return file ? std::string() : descriptor_text(descriptor, "folder_id");
}

// The text is taken by value and moved on, so it lives in the coroutine's own frame while the send
// is awaited.
asio::awaitable<void> notice(Conversation& c, std::int64_t chat, std::string text)
{
    co_await send_notice(c.env, chat, std::move(text), c.context());
}

// An absent row and a row that is not approved both come back as none, so the caller has a single
// refusal to handle.
std::optional<nlohmann::json> approved_row(const std::optional<nlohmann::json>& user)
{
    if (user && user_is_approved(&*user))
        return user;
    return std::nullopt;
}

/// The approval test of the profile switch: the user's row, or none after the refusal was said.
asio::awaitable<std::optional<nlohmann::json>> library_user_or_notice(Conversation& c,
                                                                      const mtproto::CallbackQuery& query)
{
    auto user = approved_row(co_await bot_user_row(c, query.sender.id));
    if (!user) {
        // The press gets an empty answer first, which ends the button's waiting state in the
        // client; the explanation is too long for a toast and follows as a message.
        co_await answer_toast(c, query);
        auto refused =
            status_message("🔐", "Accesso richiesto", "Registrati con /login per usare questa funzione.");
        co_await notice(c, query.chat, std::move(refused));
    }
    co_return user;
}

// Checks the user, then the flag, then saves and shows the profile. handle_library_callback sends
// this family here ahead of its own gates, which is why the approval test is made inside.
asio::awaitable<void>
on_profile_recent(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    const auto user = co_await library_user_or_notice(c, query);
    if (!user)
        co_return;
    const auto flag = parsed.fields.back();
    // Just the exact texts "0" and "1" are accepted. Anything else is refused by alert before the
    // toast, because a press can be answered only once, and nothing is written.
    if (flag != "0" && flag != "1") {
        auto text1 = bot_text("errors.data_invalid");
        co_await answer_alert(c, query, std::move(text1));
        co_return;
    }
    co_await answer_toast(c, query, kUpdatingProfile);
    // False covers both a storage error and a save that reports no success. The id and the flag
    // are captured by value, so the closure needs nothing from this frame.
    std::function<bool()> save = [id = query.sender.id, on = flag == "1"] {
        auto saved = storage::bot::set_show_recent_on_start(id, on);
        return saved.ok() && saved.value();
    };
    if (!co_await db_call<bool>(*c.env.state, std::move(save))) {
        std::string text2 = "Profilo non disponibile.";
        co_await notice(c, query.chat, std::move(text2));
        co_return;
    }
    // Reached only after a successful save, so the profile is built once the new setting is
    // stored.
    co_await show_profile(c, query.chat, query.sender.id, query.message_id);
}

/// lib:c: the stored source of the token (the read-only fast path), then the same live re-check as the
/// file buttons before anything is claimed or copied.
asio::awaitable<void>
on_lib_copy(Conversation& c, const mtproto::CallbackQuery& query, std::string token, nlohmann::json user)
{
    // The clock starts before the toast is sent, so resolve_ms holds the time of the answer to the
    // press as well as that of the lookup.
    const auto began = std::chrono::steady_clock::now();
    co_await answer_toast(c, query, kSendingToChat);
    // An error result and an exception both become an empty object. The caller then sees no ids
    // and tells the user that the file is gone, instead of letting a storage failure escape the
    // handler.
    std::function<Descriptor()> lookup = [token] {
        try {
            auto found = storage::bot::resolve_content_ref_for_delivery(token);
            return found.ok() ? std::move(found).value() : Descriptor::object();
        } catch (const std::exception&) {
            return Descriptor::object();
        }
    };
    const auto stored = co_await db_call<Descriptor>(*c.env.state, std::move(lookup));
    const auto resolve_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    const auto message = descriptor_text(stored, "message_id");
    const auto channel = descriptor_text(stored, "channel_id");
    // A file needs both ids. A descriptor of a folder, or the empty object of a failed lookup,
    // stops here with no delivery started.
    if (message.empty() || channel.empty()) {
        co_await notice(c, query.chat, kFileGone);
        co_return;
    }
    FileToDeliver file;
    file.chat_id = query.chat;
    file.user_id = query.sender.id;
    file.user = std::move(user);
    file.message_id = message;
    file.channel_id = channel;
    file.file_name = descriptor_text(stored, "file_name");
    // The title stands in for a missing file name. This has to be settled before the source
    // reference below is built, since that copies the name.
    if (file.file_name.empty())
        file.file_name = descriptor_text(stored, "title");
    // A virtual file gets no source reference. For any other the list has one entry, with its
    // values in the order message, name, channel; all three are strings, so a swap would compile
    // unnoticed.
    if (!is_virtual_file_ref(message, channel))
        file.source_refs = std::vector<DeliverySourceRef>{{message, file.file_name, channel}};
    FileDeliveryTexts texts;
    texts.source_channel =
        status_message("⚠️", "Canale non disponibile", "Il bot non ha accesso al canale sorgente.");
    texts.error_log = "Invio card libreria fallito: {}";
    const auto outcome = co_await deliver_live_file(c, std::move(file), std::move(texts));
    // Written for every outcome that returns, sent or not; an exception from the delivery skips
    // it. elapsed_ms counts from the same start as resolve_ms and contains it: 40 ms to resolve
    // and 460 ms to deliver are logged as 40.0 and 500.0.
    log::get("bot.performance")
        ->info("delivery_callback ref={}:{} user={} sent={} resolve_ms={:.1f} elapsed_ms={:.1f}",
               channel,
               message,
               query.sender.id,
               outcome.sent,
               resolve_ms,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
}

// Prepares a file or a folder for the App: toast, live check, claim of the action, delivery,
// release of the claim. The claim comes after the live check, so a press on vanished content
// claims nothing.
asio::awaitable<void> on_lib_app(Conversation& c, const mtproto::CallbackQuery& query, std::string token)
{
    co_await answer_toast(c, query, kCheckingForApp);
    // The toast has used up the answer to the query, so the proxy is given a sender that puts
    // texts in the chat. The sender refers to the conversation by reference; the proxy is a local
    // of this coroutine, which awaits each use of it before it ends.
    AnsweredCallbackProxy press(query, [&c](std::int64_t chat, std::string text) -> asio::awaitable<void> {
        co_await send_notice(c.env, chat, std::move(text), c.context());
    });
    auto descriptor = co_await resolve_live_content_ref(c, std::move(token), true);
    if (descriptor.empty()) {
        co_await press.answer(kContentGone, true);
        co_return;
    }
    const auto message = descriptor_text(descriptor, "message_id");
    const auto channel = descriptor_text(descriptor, "channel_id");
    // Both ids are needed to take the file path; with one of them missing the descriptor is
    // treated as a folder.
    const bool file = !message.empty() && !channel.empty();
    const auto folder = descriptor_text(descriptor, "folder_id");
    // The target names what is claimed, so that different contents do not block each other. A
    // folder with id 42 is claimed as "folder:42"; a file's target is built from its message and
    // channel.
    const auto target = file ? file_action_target(message, channel) : "folder:" + folder;
    // The claim is made per user, action and target. No key means that the same preparation is
    // already claimed, and the press ends with a message instead of a second package.
    const auto key = claim_user_action(*c.env.state, *c.env.clock, query.sender.id, "app", target);
    if (!key) {
        std::string text3 = "La preparazione per l'App è già in corso o appena completata.";
        co_await press.answer(std::move(text3), true);
        co_return;
    }
    // From here the claim is held, so both ways out must finish it: the end of the function and
    // the handler below. A new early return inside this block would leave it unfinished.
    try {
        AppPackageRequest request;
        request.chat_id = query.chat;
        request.user_id = query.sender.id;
        // Set for a file as well, where it is the id of the folder that holds it. The message,
        // channel, name and descriptor are added for a file only.
        request.folder_id = folder;
        if (file) {
            request.message_id = message;
            request.channel_id = channel;
            request.file_name = descriptor_text(descriptor, "file_name");
            if (request.file_name.empty())
                request.file_name = descriptor_text(descriptor, "title");
            request.descriptor = descriptor;
        }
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
        // Catches everything, cancellation included, so that the key is finished before the
        // exception goes on. An await is not allowed inside a handler; this is a plain call and
        // may stand here.
        finish_user_action(*c.env.state, *c.env.clock, key);
        throw;
    }
    finish_user_action(*c.env.state, *c.env.clock, key);
}

// Adds or removes a favourite, then brings the card's star up to date. Unlike most handlers here
// it answers the press late, after the storage call, because the answer itself carries the result.
asio::awaitable<void>
on_favourite_toggle(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    const auto flag = parsed.fields[0];
    if (flag != "0" && flag != "1") {
        auto text4 = bot_text("errors.data_invalid");
        co_await answer_alert(c, query, std::move(text4));
        co_return;
    }
    const bool adding = flag == "1";
    auto token = parsed.fields[1];
    Descriptor known;
    // Adding demands live content, and the press is still unanswered at this point, so the failure
    // can be shown as an alert.
    if (adding) {
        known = co_await resolve_live_content_ref(c, token, true);
        if (known.empty()) {
            co_await answer_alert(c, query, kContentGone);
            co_return;
        }
        // The favourite is stored under the token of the resolved descriptor when it has one. A
        // button with token A whose content resolves with ref_token B saves B.
        if (auto ref = descriptor_text(known, "ref_token"); !ref.empty())
            token = ref;
    } else {
        // No live check: content that has vanished can still leave the favourites.
        std::function<Descriptor()> read = [token] {
            // A failed read does not stop the removal. It only leaves no fallback descriptor for
            // the keyboard refresh further down.
            try {
                auto found = storage::bot::resolve_content_ref(token);
                return found.ok() ? std::move(found).value() : Descriptor::object();
            } catch (const std::exception&) {
                return Descriptor::object();
            }
        };
        known = co_await db_call<Descriptor>(*c.env.state, std::move(read));
    }
    // An error, an exception and a refusal all end the same way: the empty object has no "ok",
    // which reads as false below.
    std::function<nlohmann::json()> toggle = [id = query.sender.id, token, adding] {
        try {
            auto result = storage::bot::set_favorite(id, token, adding);
            if (result.ok())
                return nlohmann::json(result.value());
        } catch (const std::exception&) {
        }
        return nlohmann::json::object();
    };
    const auto result = co_await db_call<nlohmann::json>(*c.env.state, std::move(toggle));
    if (!result.value("ok", false)) {
        std::string text5 = "Preferito non aggiornato: riapri il contenuto.";
        co_await answer_alert(c, query, std::move(text5));
        co_return;
    }
    // The new state comes from the storage's reply and not from the flag of the button, so the
    // toast tells what was really saved.
    const bool enabled = result.value("enabled", false);
    std::string text6 = enabled ? "Aggiunto ai preferiti ⭐" : "Rimosso dai preferiti.";
    // Sent before the keyboard is rebuilt, so the user does not wait for that work and a failure
    // in it cannot change the answer.
    co_await answer_toast(c, query, std::move(text6));
    // Only a content card's keyboard follows the star; a browse list keeps its own.
    const auto keyboard = co_await pressed_keyboard(c, query.chat, query.message_id);
    const auto mode = content_card_mode(keyboard);
    // The descriptor returned by the toggle is preferred; the one read beforehand fills in when
    // the reply has none or an empty one.
    Descriptor descriptor =
        result.contains("descriptor") && result["descriptor"].is_object() && !result["descriptor"].empty()
            ? Descriptor(result["descriptor"])
            : known;
    // No mode means that the pressed message is not a content card, and without a descriptor no
    // buttons can be built. The favourite is already saved in both cases.
    if (!mode || descriptor.empty())
        co_return;
    try {
        const auto view = c.env.state->config();
        auto* cards = c.services.tmdb_cards;
        // The closure carries its own copies of the descriptor and the config pointer. The card's
        // present mode is passed back in, so a card opened from the history stays in that mode.
        std::function<mtproto::InlineKeyboard()> build =
            [id = query.sender.id, descriptor, continue_mode = *mode, view, cards]() mutable {
                return content_card_buttons_now(id, descriptor, continue_mode, *view, cards);
            };
        auto buttons = co_await db_call<mtproto::InlineKeyboard>(*c.env.state, std::move(build));
        co_await edit_message_buttons(c.env, query.chat, query.message_id, std::move(buttons), c.context());
    } catch (const std::exception& e) {
        // The favourite is saved and the press answered, so a failed edit is worth a debug line
        // and no more. Cancellation must still travel up, or a stopping bot would carry on with
        // this coroutine.
        if (is_cancel(e))
            throw;
        log::get("bot")->debug("Tastiera card non aggiornata dopo il preferito: {}", e.what());
    }
}

/// fav:o: and cw:o: open the row's content as a card (continue mode for the history).
asio::awaitable<void>
on_open_personal(Conversation& c, const mtproto::CallbackQuery& query, const ParsedCallback& parsed)
{
    // One flag selects the storage call, the texts and the mode of the card, so both families
    // share the rest.
    const bool history = parsed.is(F::cw_open);
    auto text7 = history ? kOpeningContent : kOpeningFavourite;
    co_await answer_toast(c, query, std::move(text7));
    // The row number comes from the button, so the user's own id goes into the lookup with it. A
    // missing row, an error and an exception all return an empty object.
    std::function<nlohmann::json()> read = [id = query.sender.id, row = parsed.integer(0), history] {
        try {
            auto found =
                history ? storage::bot::get_watch_history_item(id, row) : storage::bot::get_favorite(id, row);
            if (found.ok())
                return nlohmann::json(found.value());
        } catch (const std::exception&) {
        }
        return nlohmann::json::object();
    };
    const auto row = co_await db_call<nlohmann::json>(*c.env.state, std::move(read));
    if (row.empty()) {
        std::string text8 = history ? "Elemento non trovato nello storico." : "Preferito non trovato.";
        co_await notice(c, query.chat, std::move(text8));
        co_return;
    }
    auto token = row.value("ref_token", std::string());
    auto descriptor = co_await resolve_live_content_ref(c, std::move(token), true);
    // The row exists but its content does not, which is a different message from the missing row
    // above. The row is left in place; for a favourite the text tells the user that it can still
    // be removed.
    if (descriptor.empty()) {
        auto gone =
            history
                ? status_message("⚠️",
                                 "Contenuto non disponibile",
                                 "Il contenuto visto non esiste più o non è più in una libreria monitorata.")
                : status_message("⚠️",
                                 "Preferito non disponibile",
                                 "Il contenuto è stato rimosso o non è più in una libreria monitorata. "
                                 "Puoi comunque eliminarlo dai preferiti.");
        co_await notice(c, query.chat, std::move(gone));
        co_return;
    }
    // Fetched after the live check, so the pressed message is handed over for replacement only
    // when there is a card to put there.
    const auto pressed = co_await pressed_view(c, query.chat, query.message_id);
    std::optional<ViewMessage> replace = pressed;
    co_await send_content_card(
        c, query.chat, query.sender.id, std::move(descriptor), history, std::move(replace));
}

} // namespace

// Decides by the prefix of the recognised family; a callback with no family is not taken. The
// lib:, fav: and cw: groups match by their beginning, the others by the whole prefix. A new family
// in one of the three groups is therefore accepted here at once, and until the handler has a
// branch for it the press ends in the alert for invalid data.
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
    // Has to come before the gates: it makes its own approval test with its own messages.
    if (parsed.is(F::profile_recent)) {
        co_await on_profile_recent(c, query, parsed);
        co_return;
    }

    // Gates: banned, then a private bot's catalogue, then registration for everything else.
    const auto user = co_await bot_user_row(c, user_id);
    // A user without a row, or a row without the field, does not count as banned. The test comes
    // first so that a banned user is told so and not asked to register.
    if (user && user->value("banned", 0) != 0) {
        co_await answer_toast(c, query);
        auto banned = bot_text("errors.banned");
        co_await notice(c, chat, std::move(banned));
        co_return;
    }
    const bool approved = user_is_approved(user ? &*user : nullptr);
    const auto view = c.env.state->config();
    // The two branches differ in when they refuse. An unregistered user can open a folder in a bot
    // whose mode is not "private", but pressing a favourite button there still leads to the
    // registration notice.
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
        // Offsets come from the button's data and are raised to zero: -5 becomes 0, 20 stays 20.
        // The same clamp is used for the other lists below.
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
    // Two families share one path. Opening a folder starts at offset 0, while a page button
    // carries its offset in the second field.
    if (parsed.is(F::lib_browse) || parsed.is(F::browse_ref)) {
        const bool page = parsed.is(F::browse_ref);
        const std::string& opening = page ? kOpeningPage : kOpeningFolder;
        co_await answer_toast(c, query, opening);
        // The list describes and remembers this folder with its page.
        const auto folder = co_await live_folder_of(c, parsed.fields[0], false);
        if (folder.empty()) {
            co_await notice(c, chat, kFolderGone);
            co_return;
        }
        const std::int64_t offset = page ? std::max<std::int64_t>(0, parsed.integer(1)) : 0;
        const auto pressed = co_await pressed_view(c, chat, query.message_id);
        std::optional<ViewMessage> replace = pressed;
        // The row read for the gates is passed by address. It lives in this coroutine's frame,
        // which stays until the awaited call has ended.
        co_await send_browse_list(c, chat, user_id, std::move(replace), folder, offset, &user);
        co_return;
    }
    if (parsed.is(F::search_root)) {
        co_await answer_toast(c, query, kOpeningSearch);
        const auto folder = co_await live_folder_of(c, parsed.fields[0]);
        if (folder.empty()) {
            co_await notice(c, chat, kFolderGone);
            co_return;
        }
        // Records the folder for the reply navigation before the search starts in it; the empty
        // case has been dealt with, so a folder that is gone is never recorded.
        remember_reply_navigation(c, user_id, folder);
        (void)co_await begin_folder_search(c, chat, user_id, folder);
        co_return;
    }
    if (parsed.is(F::send_all_ref)) {
        co_await answer_toast(c, query, kPreparingFiles);
        const auto folder = co_await live_folder_of(c, parsed.fields[0]);
        if (folder.empty()) {
            co_await notice(c, chat, kFolderGone);
            co_return;
        }
        const auto start = std::max<std::int64_t>(0, parsed.integer(1));
        // The end is never below the start, so the range cannot be reversed. Fields 10 and 4 give
        // 10 and 10; fields -1 and 8 give 0 and 8.
        const auto end = std::max(start, parsed.integer(2));
        co_await send_all_callback(c, query, folder, start, end, true);
        co_return;
    }
    if (parsed.is(F::lib_copy)) {
        // The copy is needed because on_lib_copy takes the row by value and moves it into the
        // delivery request, while user is const here.
        auto row = user ? *user : nlohmann::json::object();
        co_await on_lib_copy(c, query, parsed.fields[0], std::move(row));
        co_return;
    }
    if (parsed.is(F::lib_app)) {
        co_await on_lib_app(c, query, parsed.fields[0]);
        co_return;
    }
    if (parsed.is(F::lib_favourite)) {
        co_await on_favourite_toggle(c, query, parsed);
        co_return;
    }
    if (parsed.is(F::fav_root)) {
        co_await answer_toast(c, query);
        co_await show_favorites_root(c, chat, user_id, query.message_id);
        co_return;
    }
    if (parsed.is(F::fav_list) || parsed.is(F::fav_remove)) {
        // The remove button has the favourite's id in front, which shifts the other fields by one:
        // id, category, offset against category, offset.
        const bool remove = parsed.is(F::fav_remove);
        const auto category = favorite_category_of_code(parsed.fields[remove ? 1 : 0]);
        // Checked before any toast, so the refusal can still be an alert, and before the removal,
        // so a bad category deletes nothing.
        if (!category) {
            auto text11 = bot_text("errors.data_invalid");
            co_await answer_alert(c, query, std::move(text11));
            co_return;
        }
        const auto offset = std::max<std::int64_t>(0, parsed.integer(remove ? 2 : 1));
        if (remove) {
            co_await answer_toast(c, query, kRemovingFavourite);
            const auto id = parsed.integer(0);
            std::function<int()> drop = [user_id, id] {
                // 0: nothing to remove, 1: removed, -1: the removal failed
                auto found = storage::bot::get_favorite(user_id, id);
                // Reading first separates a favourite that is already gone from a removal that
                // failed; remove_favorite's own result is counted as a failure unless it is true.
                if (!found.ok())
                    return -1;
                if (found.value().empty())
                    return 0;
                auto removed = storage::bot::remove_favorite(user_id, id);
                return removed.ok() && removed.value() ? 1 : -1;
            };
            // Only the negative code stops. A second press on a row removed a moment ago returns 0
            // and goes on to redraw the page, which then no longer shows the row.
            if (co_await db_call<int>(*c.env.state, std::move(drop)) < 0) {
                std::string text12 = "Non riesco a rimuovere il preferito.";
                co_await notice(c, chat, std::move(text12));
                co_return;
            }
        } else {
            co_await answer_toast(c, query);
        }
        // Shared by listing and removing: after a removal the user gets the same category at the
        // offset carried by the button.
        co_await show_favorites_page(c, chat, user_id, *category, offset, query.message_id);
        co_return;
    }
    if (parsed.is(F::fav_open) || parsed.is(F::cw_open)) {
        co_await on_open_personal(c, query, parsed);
        co_return;
    }
    if (parsed.is(F::cw_list)) {
        co_await answer_toast(c, query);
        co_await show_continue_page(
            c, chat, user_id, std::max<std::int64_t>(0, parsed.integer(0)), query.message_id);
        co_return;
    }
    // Reached by a family with no branch above. Nothing has answered the press yet, so the alert
    // can be shown.
    auto invalid = bot_text("errors.data_invalid");
    co_await answer_alert(c, query, std::move(invalid));
}

} // namespace qv::bot
