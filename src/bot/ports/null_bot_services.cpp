#include "bot/ports/null_bot_services.h"

#include <atomic>

#include "base/logging.h"
#include "bot/runtime/bot_texts.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/update_context.h"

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

std::vector<ChainEntry> NullConversationHandlers::registration_handlers()
{
    return {};
}

boost::asio::awaitable<void> NullConversationHandlers::cancel_run_tasks()
{
    co_return;
}

BotServices bot_services()
{
    static NullPremiumServices premium;
    static NullTmdbCardServices cards;
    static NullTelegraphServices telegraph;
    static NullConversationHandlers conversation;
    return BotServices{&premium, &cards, &telegraph, &conversation};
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
