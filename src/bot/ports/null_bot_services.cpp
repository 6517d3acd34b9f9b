/*
 * Supplies the fallback answers of bot subsystems and wires together the services the bot runs on.
 * Fallback methods return at once with an empty, false or error value, and several log a notice
 * the first time they run; bodies written on PremiumServices and TelegraphServices themselves are
 * what a derived class inherits when it does not override them. DeliveryBridge converts the
 * conversation's requests into the delivery's own types, awaits the delivery and converts the ids
 * back. bot_services() builds the process-wide objects in dependency order and returns pointers to
 * them, and bot_config_options() puts that set into the configuration reader's options.
 */
#include "bot/ports/null_bot_services.h"

#include <atomic>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/admin/bot_paths.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/delivery/premium_services.h"
#include "bot/delivery/delivery_services.h"
#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "bot/library/library_bots_source.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/update_context.h"
#include "storage/bot/bot_tree.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

// Logs one notice per flag, not per text. Each caller keeps its own static flag, so on_message and
// on_callback, which pass the same words, can each write the line once.
void missing_once(std::atomic<bool>& said, const char* what)
{
    // exchange sets the flag and returns its old value in one atomic step, so of several threads
    // arriving together exactly one sees false and logs. A separate load and store would let two
    // of them through.
    if (!said.exchange(true))
        log::get("bot.core")->info("{}: non presente in questa build", what);
}

} // namespace

boost::asio::awaitable<void>
PremiumServices::poll_updates_loop(BotEnv&, std::string, std::shared_ptr<RunContext>)
{
    // The lone co_return is what makes this a coroutine: it finishes as soon as it is awaited, so
    // no polling loop runs.
    co_return;
}

boost::asio::awaitable<void> PremiumServices::process_premium_subscription_events(BotEnv&)
{
    co_return;
}

// Builds the offer from the configured text and buttons alone, with no products added.
boost::asio::awaitable<PremiumOffer> PremiumServices::premium_offer(
    BotEnv&, std::string response, std::vector<std::vector<mtproto::InlineButton>> configured)
{
    PremiumOffer offer;
    offer.text = text::trimmed_unicode(response);
    offer.keyboard.rows = std::move(configured);
    // Appended last so that the configured rows keep their order above it: two configured rows
    // give three, and an empty configuration still gives this one.
    offer.keyboard.rows.push_back(back_close_row());
    co_return offer;
}

// Sends nothing: false reports that no invoice went out, and the string carries the reason as
// text.
boost::asio::awaitable<std::pair<bool, std::string>>
PremiumServices::send_premium_invoice(BotEnv&, PremiumBuyer, std::string)
{
    co_return std::pair<bool, std::string>{false, "Premium non disponibile su questo bot"};
}

std::optional<nlohmann::ordered_json> NullPremiumServices::normalize_config_products(const nlohmann::json&)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Prodotti Premium della configurazione precedente");
    return std::nullopt;
}

void NullTmdbCardServices::configure_poster_cache(std::int64_t megabytes)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Cache poster TMDB");
    // Outside the once-only notice, so each call leaves its requested size in the debug log.
    log::get("bot.core")->debug("core: cache poster TMDB {} MB", megabytes);
}

Result<std::optional<std::int64_t>> NullTmdbCardServices::parse_season_number(std::string_view)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Riconoscimento stagioni TMDB");
    // An error, not a successful empty optional, so a caller can tell "the parser is unavailable"
    // from a parser that ran and returned no number.
    return Error(ErrorCode::unavailable, "season parser not in this build");
}

// The name comes back whole, with no year split off: "Dune (2021)" gives {"Dune (2021)", nullopt}.
std::pair<std::string, std::optional<int>>
NullTmdbCardServices::parse_folder_title_year(std::string_view name)
{
    return {std::string(name), std::nullopt};
}

std::string NullTmdbCardServices::poster_url(std::string_view, std::string_view)
{
    return {};
}

std::shared_ptr<const nlohmann::json>
NullTmdbCardServices::enrich_folder(std::string_view, std::string_view, const TmdbLookup&)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Schede TMDB");
    return nullptr;
}

// Null like enrich_folder, but without a notice of its own.
std::shared_ptr<const nlohmann::json>
NullTmdbCardServices::enrich_season(std::string_view, std::string_view, const TmdbLookup&)
{
    return nullptr;
}

std::string NullTmdbCardServices::download_best_poster(std::string_view)
{
    return {};
}

std::string NullTmdbCardServices::normalize_poster_image(std::string_view)
{
    return {};
}

std::optional<LocalMediaPath> NullTmdbCardServices::poster_media(std::string_view)
{
    return std::nullopt;
}

boost::asio::awaitable<bool> TelegraphServices::start_catalog_generation(std::string)
{
    co_return false;
}

// Starts from a complete "missing" state and fills in the library only when one is found. A failed
// lookup throws std::runtime_error, while a lookup that succeeds with an empty root returns the
// defaults, so callers must be ready for both outcomes.
nlohmann::ordered_json TelegraphServices::inspect_monitored_catalog(const std::string& folder_id)
{
    // Without a publisher: the library holding the folder and its public name, no list, nothing pending.
    nlohmann::ordered_json state{{"root_folder_id", ""},
                                 {"status", "missing"},
                                 {"ready", false},
                                 {"dirty", false},
                                 {"refresh_due", false},
                                 {"retry_after", 0},
                                 {"url", ""},
                                 {"item_count", 0},
                                 {"mode", "elementi"}};
    auto context = storage::bot::get_monitored_folder_context(folder_id);
    if (!context.ok())
        throw std::runtime_error(context.error().message);
    if (const auto& root = context.value(); !root.empty()) {
        state["root_folder_id"] = root.id;
        // The display name wins and the plain name is used when it is empty. The root_name key
        // exists only on this path; without a root it is absent, not empty, so readers must not
        // assume it.
        state["root_name"] = !root.display_name.empty() ? root.display_name : root.name;
    }
    return state;
}

// Every token gets the same not_found answer, since the argument is not looked at.
Result<std::string> TelegraphServices::resolve_catalog_folder_token(const std::string&)
{
    return Error(ErrorCode::not_found, "Link catalogo non piu' valido");
}

Result<std::pair<std::string, std::string>> TelegraphServices::resolve_catalog_file_token(const std::string&)
{
    return Error(ErrorCode::not_found, "Link file catalogo non piu' valido");
}

boost::asio::awaitable<bool> NullTelegraphServices::schedule_catalog_recovery()
{
    static std::atomic<bool> said{false};
    missing_once(said, "Recovery cataloghi Telegraph");
    co_return false;
}

boost::asio::awaitable<void> TelegraphServices::ensure_monitored_catalog(std::string, std::string)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Cataloghi Telegraph");
    co_return;
}

boost::asio::awaitable<void> NullTelegraphServices::cancel_catalog_tasks()
{
    co_return;
}

boost::asio::awaitable<Flow> NullConversationHandlers::on_message(const mtproto::NewMessage&,
                                                                  std::shared_ptr<UpdateContext>)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Conversazione del bot");
    co_return Flow::next;
}

boost::asio::awaitable<Flow> NullConversationHandlers::on_callback(const mtproto::CallbackQuery&,
                                                                   std::shared_ptr<UpdateContext>)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Conversazione del bot");
    co_return Flow::next;
}

std::vector<ChainEntry> NullConversationHandlers::registration_handlers(BotEnv& /*env*/)
{
    return {};
}

boost::asio::awaitable<void> NullConversationHandlers::cancel_run_tasks()
{
    co_return;
}

std::filesystem::path NullMediaBotPaths::get_config_path()
{
    return storage::settings::get_config_path();
}

std::filesystem::path NullMediaBotPaths::get_commands_path()
{
    return storage::settings::get_commands_path();
}

std::optional<LocalMediaPath> NullMediaBotPaths::resolve_media_path(std::string_view value)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Media dei comandi del bot");
    log::get("bot.core")->debug("core: media comando non risolto {}", value);
    return std::nullopt;
}

namespace {

// A function-local static is built on first use, under the language's thread-safe initialization,
// so every caller shares one object whatever the start-up order.
MediaLibraryBotsSource& library_bots_source()
{
    static MediaLibraryBotsSource library_bots;
    return library_bots;
}

/// The conversation's press as the delivery takes it.
AppPackageOrder app_package_order(AnsweredCallbackProxy& press, AppPackageRequest request)
{
    // The strings and the descriptor are moved out of the by-value request, but press, cards and
    // paths travel as plain pointers. Their objects must outlive the awaited package task; cards
    // and paths may be null, as they are by default in the request.
    AppPackageOrder order;
    order.chat_id = request.chat_id;
    order.user_id = request.user_id;
    order.folder_id = std::move(request.folder_id);
    order.message_id = std::move(request.message_id);
    order.channel_id = std::move(request.channel_id);
    order.file_name = std::move(request.file_name);
    order.descriptor = std::move(request.descriptor);
    order.press = &press;
    order.cards = request.cards;
    order.paths = request.paths;
    return order;
}

} // namespace

BotDeliveryServices& bot_delivery_services()
{
    // library_bots_source() runs before this constructor, so the source it points to is complete
    // first and is destroyed after the delivery at exit.
    static BotDeliveryServices delivery(&library_bots_source());
    return delivery;
}

boost::asio::awaitable<DeliveryResult> DeliveryBridge::send_file_ref_with_quota(
    BotEnv& env, std::shared_ptr<UpdateContext> context, DeliveryRequest request)
{
    FileDeliveryRequest file;
    file.chat_id = request.chat_id;
    file.user_id = request.user_id;
    file.user = std::move(request.user);
    file.message_id = std::move(request.message_id);
    file.channel_id = std::move(request.channel_id);
    file.file_name = std::move(request.file_name);
    file.with_deleter = request.with_deleter;
    // Unset and empty stay distinct: without references file.source_refs is left unset, which asks
    // for expansion, while a present but empty list is passed on as an empty list.
    if (request.source_refs) {
        std::vector<DeliveryRef> refs;
        for (auto& r : *request.source_refs)
            refs.push_back(DeliveryRef{std::move(r.message_id), std::move(r.file_name), std::move(r.channel_id)});
        file.source_refs = std::move(refs);
    }
    DeliveryResult result;
    // The delivery sends its own refusals and "nothing arrived" notice.
    // Tasks are made before they are awaited: GCC 12 may destroy a temporary of an awaited expression
    // twice, and a call's context must not lose a reference that way.
    DeliveryCall call{&env, std::move(context), nullptr};
    auto task = m_delivery->send_file_ref_with_quota(std::move(call), std::move(file));
    const auto sent = co_await std::move(task);
    // Zero ids are dropped and the order kept, so {11, 0, 13} becomes {11, 13}. Positions
    // therefore no longer match the references; copy_source_messages_batch keeps them instead.
    for (const auto id : sent)
        if (id != 0)
            result.sent.push_back(id);
    co_return result;
}

std::vector<DeliverySourceRef> DeliveryBridge::expand_file_source_refs(const std::string& message_id,
                                                                       const std::string& channel_id,
                                                                       const std::string& file_name)
{
    std::vector<DeliverySourceRef> out;
    // Both reference types are filled by position with three strings: message id, file name,
    // channel id. Swapping two of them would still compile, so keep this order in every conversion
    // here.
    for (auto& r : m_delivery->expand_file_source_refs(message_id, channel_id, file_name))
        out.push_back(DeliverySourceRef{std::move(r.message_id), std::move(r.file_name), std::move(r.channel_id)});
    return out;
}

boost::asio::awaitable<BatchCopyResult> DeliveryBridge::copy_source_messages_batch(
    BotEnv& env, std::shared_ptr<UpdateContext> context, std::int64_t chat_id, std::vector<DeliverySourceRef> refs)
{
    std::vector<DeliveryRef> wanted;
    for (auto& r : refs)
        wanted.push_back(DeliveryRef{std::move(r.message_id), std::move(r.file_name), std::move(r.channel_id)});
    DeliveryCall call{&env, std::move(context), nullptr};
    auto task =
        m_delivery->copy_source_messages_batch(std::move(call), chat_id, std::move(wanted), std::nullopt);
    const auto slots = co_await std::move(task);
    BatchCopyResult result;
    // A zero id becomes an empty slot instead of being skipped, so slot i still belongs to
    // reference i: {11, 0, 13} gives {11, none, 13}.
    for (const auto id : slots)
        result.slots.push_back(id != 0 ? std::optional<std::int32_t>(id) : std::nullopt);
    co_return result;
}

boost::asio::awaitable<void> DeliveryBridge::post_delivery_accounting(BotEnv& env,
                                                                      std::int64_t user_id,
                                                                      nlohmann::json user,
                                                                      std::string message_id,
                                                                      std::string channel_id,
                                                                      std::int64_t count,
                                                                      bool register_download,
                                                                      bool record_watch)
{
    DeliveryAccounting what;
    what.user_id = user_id;
    what.user = std::move(user);
    what.message_id = std::move(message_id);
    what.channel_id = std::move(channel_id);
    what.count = count;
    what.register_download = register_download;
    what.record_watch = record_watch;
    // No update context is passed, because the accounting takes none from its caller. env is held
    // by address and must live until the await below ends.
    DeliveryCall call{&env, nullptr, nullptr};
    auto task = m_delivery->post_delivery_accounting(std::move(call), std::move(what));
    co_await std::move(task);
}

boost::asio::awaitable<void> DeliveryBridge::send_app_package_for_file(BotEnv& env,
                                                                       std::shared_ptr<UpdateContext> context,
                                                                       AnsweredCallbackProxy& press,
                                                                       AppPackageRequest request)
{
    DeliveryCall call{&env, std::move(context), nullptr};
    // The task is a named local that is then moved into co_await, since an awaitable can be moved
    // but not copied.
    auto task =
        m_delivery->send_app_package_for_file(std::move(call), app_package_order(press, std::move(request)));
    co_await std::move(task);
}

boost::asio::awaitable<void>
DeliveryBridge::send_app_package_for_folder(BotEnv& env,
                                            std::shared_ptr<UpdateContext> context,
                                            AnsweredCallbackProxy& press,
                                            AppPackageRequest request)
{
    DeliveryCall call{&env, std::move(context), nullptr};
    auto task = m_delivery->send_app_package_for_folder(std::move(call),
                                                        app_package_order(press, std::move(request)));
    co_await std::move(task);
}

// The objects are static and the returned struct holds only pointers to them, so repeated calls
// give the same services. Callers own none of them.
BotServices bot_services()
{
    static StarsPremiumServices premium;
    static tmdb::TmdbCards cards;
    static NullTelegraphServices telegraph;
    static admin::PluginBotPaths paths;
    auto* library_bots = &library_bots_source();
    auto* delivery = &bot_delivery_services();
    static DeliveryBridge conversation_delivery(delivery);
    // Filled by position; the fourth entry, the conversation, is null because that object needs
    // the other services before it can be built.
    BotServices services{&premium, &cards, &telegraph, nullptr, &paths, library_bots, delivery, &conversation_delivery};
    // Constructed on the first call only, from a set whose own conversation pointer is still null.
    // The next line completes the set for the caller.
    static BotConversation conversation(services);
    services.conversation = &conversation;
    return services;
}

BotConfigSource::Options bot_config_options(BlockingRunner* db)
{
    BotConfigSource::Options options;
    options.media_tmdb_key = media_library_tmdb_key;
    options.account_api_pair = saved_account_api_pair;
    options.services = bot_services();
    options.db_runner = db;
    // A failure to load the shipped texts is not fatal: the exception is logged at debug level,
    // options.texts keeps its default and the remaining options are returned as set.
    try {
        options.texts = &BotTexts::shipped();
    } catch (const std::exception& e) {
        log::get("bot.core")->debug("{}", e.what()); // the fixed line stands in for the missing-file text
    }
    return options;
}

} // namespace qv::bot
