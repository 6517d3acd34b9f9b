/*
 * Answers the text of a "/start" link by working out its kind, testing the user and then showing a
 * card, a folder list or sending a file. Control runs through one function, a branch per kind, and
 * each branch ends with an answer and true; false is returned only before anything has been sent.
 * Catalogue tokens are resolved through the Telegraph service inside db_call, and both file kinds
 * meet in deliver, which hands over to deliver_live_file.
 */
#include "bot/conversation/deep_links.h"

#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/catalogue_lists.h"
#include "bot/conversation/chat_messages.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/file_delivery.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
using Kind = StartPayload::Kind;

const std::string kSourceChannel =
    "Il bot non gestisce il canale sorgente. Aggiungilo come amministratore e riprova.";
const std::string kFileGone = "Questo file non è più disponibile nel catalogo.";

asio::awaitable<void> notice(Conversation& c, std::int64_t chat, std::string text)
{
    co_await send_notice(c.env, chat, std::move(text), c.context());
}

// A user without a row, or a row without the field, counts as not banned.
bool banned(const std::optional<nlohmann::json>& user)
{
    return user && user->value("banned", 0) != 0;
}

// Common end of the two file links. The file name is left empty, so deliver_live_file takes the
// one from the live catalogue, and its outcome is dropped because the user has already been told
// of any failure there.
asio::awaitable<void> deliver(Conversation& c,
                              std::int64_t chat,
                              std::int64_t user_id,
                              const std::optional<nlohmann::json>& user,
                              std::string message,
                              std::string channel,
                              std::string error_log)
{
    FileToDeliver file;
    file.chat_id = chat;
    file.user_id = user_id;
    // An unknown user becomes an empty object, since the delivery takes a JSON value and not an
    // optional.
    file.user = user ? *user : nlohmann::json::object();
    file.message_id = std::move(message);
    file.channel_id = std::move(channel);
    FileDeliveryTexts texts;
    texts.gone = kFileGone;
    texts.source_channel = kSourceChannel;
    texts.error_log = std::move(error_log);
    (void)co_await deliver_live_file(c, std::move(file), std::move(texts));
}

} // namespace

asio::awaitable<bool> handle_start_deep_link(
    Conversation& c, std::int64_t chat, std::int64_t user_id, const BotConfigView& cfg, std::string text)
{
    const auto parsed = parse_start_payload(text);
    if (!parsed)
        co_return false;
    // The lower-case copy serves only the prefix test, so "F_" counts like "f_"; the values used
    // further down come from parsed, not from this copy.
    const auto lower = text::to_lower_ascii(parsed->payload);
    // A direct link whose fields are not integers is still a direct link: it is refused, not ignored.
    const bool bad_direct = parsed->kind == Kind::none && lower.starts_with("f_");
    // Any other payload that was not recognised goes back to the dispatch unanswered.
    if (parsed->kind == Kind::none && !bad_direct)
        co_return false;
    if (parsed->kind == Kind::tv_app)
        co_return false; // the TV app's forms are the delivery's, tested before this step
    // Read only after the early exits, so a text that is no deep link costs no user lookup.
    const auto user = co_await bot_user_row(c, user_id);
    const bool approved = user_is_approved(user ? &*user : nullptr);
    // The mode matters for cards and folders only. With a mode other than "private", a user who is
    // neither approved nor banned can open a card, but a file link still gets the /login notice,
    // because the file branches test approval whatever the mode.
    const bool private_bot = cfg.mode == "private";

    if (bad_direct) {
        // Texts are put in a named local and moved, here and below, to keep temporaries out of the
        // co_await expression, which GCC 12 mishandles.
        auto text1 = bot_text("errors.data_invalid");
        co_await notice(c, chat, std::move(text1));
        co_return true;
    }
    if (parsed->kind == Kind::content) {
        // Approval comes before the ban here, so on a private bot a banned user who is also not
        // approved reads the /login text.
        if (private_bot && !approved) {
            std::string text2 = "Devi essere registrato per aprire questo contenuto. Usa /login";
            co_await notice(c, chat, std::move(text2));
            co_return true;
        }
        if (banned(user)) {
            auto text3 = bot_text("errors.banned");
            co_await notice(c, chat, std::move(text3));
            co_return true;
        }
        auto descriptor = co_await resolve_live_content_ref(c, parsed->value, true);
        // An empty descriptor is how a reference that leads to no live content shows up, so no
        // card is built from it.
        if (descriptor.empty()) {
            auto text4 = status_message(
                "⚠️", "Link non disponibile", "Il contenuto è stato rimosso oppure il link è scaduto.");
            co_await notice(c, chat, std::move(text4));
            co_return true;
        }
        co_await send_content_card(c, chat, user_id, std::move(descriptor), false, std::nullopt);
        co_return true;
    }
    if (parsed->kind == Kind::catalog) {
        if (private_bot && !approved) {
            std::string text5 = "Devi essere registrato per accedere al catalogo. Usa /login";
            co_await notice(c, chat, std::move(text5));
            co_return true;
        }
        if (banned(user)) {
            auto text6 = bot_text("errors.banned");
            co_await notice(c, chat, std::move(text6));
            co_return true;
        }
        auto* telegraph = conversation_telegraph(c);
        // The pointer and a copy of the token are captured by value, so the function handed to
        // db_call does not refer back to this coroutine's locals.
        std::function<Result<std::string>()> resolve = [telegraph,
                                                        token = parsed->value]() -> Result<std::string> {
            // A missing service is turned into an ordinary error, so it takes the same path as a
            // bad token: a warning in the log and the "link no longer valid" notice.
            if (telegraph == nullptr)
                return Error(ErrorCode::not_found, "cataloghi non disponibili");
            return telegraph->resolve_catalog_folder_token(token);
        };
        auto folder = co_await db_call<Result<std::string>>(*c.env.state, std::move(resolve));
        // The order matters: value() is read only once ok() holds. An empty folder id is refused
        // as well, and the log line tells the two cases apart.
        if (!folder.ok() || folder.value().empty()) {
            log::get("bot")->warn("deep-link catalogo non valido: {}",
                                  folder.ok() ? std::string("cartella vuota") : folder.error().message);
            std::string text7 = "Questo link catalogo non e' piu' valido. Apri /file e rigenera la lista.";
            co_await notice(c, chat, std::move(text7));
            co_return true;
        }
        // A token can still resolve after its folder has left the monitored libraries, so the
        // folder itself is checked again before it is listed.
        std::function<bool()> live = [folder_id = folder.value()] {
            return folder_in_live_library(folder_id);
        };
        if (!co_await db_call<bool>(*c.env.state, std::move(live))) {
            std::string text8 = "Questa cartella non è più disponibile in una libreria monitorata.";
            co_await notice(c, chat, std::move(text8));
            co_return true;
        }
        co_await send_browse_list(c, chat, user_id, std::nullopt, folder.value(), 0);
        co_return true;
    }
    if (parsed->kind == Kind::file) {
        // The ban is tested first here, so a banned user is not invited to register.
        if (banned(user)) {
            auto text9 = bot_text("errors.banned");
            co_await notice(c, chat, std::move(text9));
            co_return true;
        }
        if (!approved) {
            std::string text10 = "Devi essere registrato per scaricare il file. Usa /login";
            co_await notice(c, chat, std::move(text10));
            co_return true;
        }
        auto* telegraph = conversation_telegraph(c);
        using Pair = std::pair<std::string, std::string>;
        // The pair holds the message id first and the channel id second, the order in which
        // deliver takes them.
        std::function<Result<Pair>()> resolve = [telegraph, token = parsed->value]() -> Result<Pair> {
            if (telegraph == nullptr)
                return Error(ErrorCode::not_found, "cataloghi non disponibili");
            return telegraph->resolve_catalog_file_token(token);
        };
        auto ids = co_await db_call<Result<Pair>>(*c.env.state, std::move(resolve));
        // Both halves are needed to find the file; one empty half makes the link invalid just like
        // a failed lookup.
        if (!ids.ok() || ids.value().first.empty() || ids.value().second.empty()) {
            log::get("bot")->warn("deep-link file catalogo non valido: {}",
                                  ids.ok() ? std::string("riferimento vuoto") : ids.error().message);
            std::string text11 = "Questo link file non e' piu' valido. Apri /file e rigenera la lista.";
            co_await notice(c, chat, std::move(text11));
            co_return true;
        }
        // The braces stay unfilled here: deliver_live_file uses the string as a log format and
        // puts the delivery's error text in them.
        std::string error_log = "deep-link catalog file error: {}";
        co_await deliver(c, chat, user_id, user, ids.value().first, ids.value().second, std::move(error_log));
        co_return true;
    }
    // f_<message>_<channel>
    if (!approved) {
        std::string text13 = "Devi essere registrato per farlo. Usa /login";
        co_await notice(c, chat, std::move(text13));
        co_return true;
    }
    // No token lookup is needed, since the link itself carries both ids. A file that has since
    // gone is caught by the catalogue check in deliver_live_file.
    std::string error_log = "deep-link sendfile error: {}";
    co_await deliver(c, chat, user_id, user, parsed->value, parsed->channel, std::move(error_log));
    co_return true;
}

} // namespace qv::bot
