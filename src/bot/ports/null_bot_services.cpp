#include "bot/ports/null_bot_services.h"

#include <atomic>

#include "base/logging.h"
#include "bot/admin/bot_paths.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "bot/library/library_bots_source.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/update_context.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

void missing_once(std::atomic<bool>& said, const char* what)
{
    if (!said.exchange(true))
        log::get("bot.core")->info("{}: non presente in questa build", what);
}

} // namespace

boost::asio::awaitable<void> PremiumServices::poll_updates_loop(std::string, std::shared_ptr<const bool>)
{
    co_return;
}

boost::asio::awaitable<void> PremiumServices::process_premium_subscription_events()
{
    co_return;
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
    log::get("bot.core")->debug("core: cache poster TMDB {} MB", megabytes);
}

Result<std::optional<std::int64_t>> NullTmdbCardServices::parse_season_number(std::string_view)
{
    static std::atomic<bool> said{false};
    missing_once(said, "Riconoscimento stagioni TMDB");
    return Error(ErrorCode::unavailable, "season parser not in this build");
}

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

nlohmann::ordered_json TelegraphServices::inspect_monitored_catalog(const std::string&)
{
    return {{"root_folder_id", ""},
            {"status", "missing"},
            {"ready", false},
            {"dirty", false},
            {"refresh_due", false},
            {"retry_after", 0},
            {"url", ""},
            {"item_count", 0},
            {"mode", "elementi"}};
}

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

std::atomic<bool> g_delivery_said{false};

/// The stand-in's one answer to a delivery: the text of a source that could not be sent.
boost::asio::awaitable<void> orig_not_found(BotEnv& env, std::int64_t chat_id, UpdateContext* context)
{
    missing_once(g_delivery_said, "Consegna file");
    std::string text = "errors.orig_not_found";
    try {
        text = BotTexts::shipped().text(text);
    } catch (const std::exception& e) {
        log::get("bot.core")->warn("testo mancante errors.orig_not_found: {}", e.what());
    }
    co_await send_notice(env, chat_id, std::move(text), context);
}

} // namespace

boost::asio::awaitable<DeliveryResult> NullDeliveryServices::send_file_ref_with_quota(
    BotEnv& env, std::shared_ptr<UpdateContext> context, DeliveryRequest request)
{
    co_await orig_not_found(env, request.chat_id, context.get());
    co_return DeliveryResult{};
}

std::vector<DeliverySourceRef> NullDeliveryServices::expand_file_source_refs(const std::string& message_id,
                                                                             const std::string& channel_id,
                                                                             const std::string& file_name)
{
    return {DeliverySourceRef{message_id, file_name, channel_id}};
}

boost::asio::awaitable<BatchCopyResult> NullDeliveryServices::copy_source_messages_batch(
    BotEnv&, std::shared_ptr<UpdateContext>, std::int64_t, std::vector<DeliverySourceRef> refs)
{
    missing_once(g_delivery_said, "Consegna file");
    BatchCopyResult result;
    result.slots.resize(refs.size());
    co_return result;
}

void NullDeliveryServices::post_delivery_accounting(
    std::int64_t, const nlohmann::json&, const std::string&, const std::string&, std::int64_t, bool, bool)
{}

boost::asio::awaitable<void> NullDeliveryServices::send_app_package_for_file(
    BotEnv& env, std::shared_ptr<UpdateContext> context, AnsweredCallbackProxy&, AppPackageRequest request)
{
    co_await orig_not_found(env, request.chat_id, context.get());
}

boost::asio::awaitable<void> NullDeliveryServices::send_app_package_for_folder(
    BotEnv& env, std::shared_ptr<UpdateContext> context, AnsweredCallbackProxy&, AppPackageRequest request)
{
    co_await orig_not_found(env, request.chat_id, context.get());
}

std::optional<std::int64_t> NullDeliveryServices::qvapk_login_media_id(std::string_view)
{
    return std::nullopt;
}

boost::asio::awaitable<void> NullDeliveryServices::ack_qvapk_login_probe(BotEnv&,
                                                                         std::shared_ptr<UpdateContext>,
                                                                         std::int64_t,
                                                                         std::int64_t)
{
    co_return;
}

bool NullDeliveryServices::looks_like_app_file_request(std::string_view)
{
    return false;
}

std::string NullDeliveryServices::app_delivery_request_tag(std::string_view)
{
    return {};
}

std::optional<std::int64_t> NullDeliveryServices::resolve_app_media_item_request(std::string_view)
{
    return std::nullopt;
}

boost::asio::awaitable<void>
NullDeliveryServices::send_media_item_delivery_to_app(BotEnv& env,
                                                      std::shared_ptr<UpdateContext> context,
                                                      std::int64_t chat_id,
                                                      std::int64_t,
                                                      std::int64_t,
                                                      std::string)
{
    co_await orig_not_found(env, chat_id, context.get());
}

boost::asio::awaitable<void>
NullDeliveryServices::send_stable_source_delivery_to_app(BotEnv& env,
                                                         std::shared_ptr<UpdateContext> context,
                                                         std::int64_t chat_id,
                                                         std::int64_t,
                                                         std::vector<std::pair<std::string, std::string>>,
                                                         std::string,
                                                         std::int64_t)
{
    co_await orig_not_found(env, chat_id, context.get());
}

BotServices bot_services()
{
    static NullPremiumServices premium;
    static tmdb::TmdbCards cards;
    static NullTelegraphServices telegraph;
    static admin::PluginBotPaths paths;
    static MediaLibraryBotsSource library_bots;
    static NullDeliveryServices delivery;
    static BotConversation conversation(
        BotServices{&premium, &cards, &telegraph, nullptr, &paths, &library_bots, &delivery});
    return BotServices{&premium, &cards, &telegraph, &conversation, &paths, &library_bots, &delivery};
}

BotConfigSource::Options bot_config_options(BlockingRunner* db)
{
    BotConfigSource::Options options;
    options.media_tmdb_key = media_library_tmdb_key;
    options.services = bot_services();
    options.db_runner = db;
    try {
        options.texts = &BotTexts::shipped();
    } catch (const std::exception& e) {
        log::get("bot.core")->debug("{}", e.what()); // the fixed line stands in for the missing-file text
    }
    return options;
}

} // namespace qv::bot
