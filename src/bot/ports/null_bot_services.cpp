#include "bot/ports/null_bot_services.h"

#include <atomic>

#include "base/logging.h"
#include "bot/runtime/bot_texts.h"

namespace qv::bot {
namespace {

void missing_once(std::atomic<bool>& said, const char* what)
{
    if (!said.exchange(true))
        log::get("bot.core")->info("{}: non presente in questa build", what);
}

} // namespace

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

BotServices bot_services()
{
    static NullPremiumServices premium;
    static NullTmdbCardServices cards;
    return BotServices{&premium, &cards};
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
