#include "bot/ports/null_bot_services.h"

#include <atomic>

#include "base/logging.h"
#include "bot/admin/bot_paths.h"
#include "bot/conversation/conversation_handlers.h"
#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "bot/library/library_bots_source.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/update_context.h"
#include "storage/bot/bot_tree.h"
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
        state["root_name"] = !root.display_name.empty() ? root.display_name : root.name;
    }
    return state;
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

BotServices bot_services()
{
    static NullPremiumServices premium;
    static tmdb::TmdbCards cards;
    static NullTelegraphServices telegraph;
    static admin::PluginBotPaths paths;
    static MediaLibraryBotsSource library_bots;
    static BotConversation conversation(
        BotServices{&premium, &cards, &telegraph, nullptr, &paths, &library_bots});
    return BotServices{&premium, &cards, &telegraph, &conversation, &paths, &library_bots};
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
