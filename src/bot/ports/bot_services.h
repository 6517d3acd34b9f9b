#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The services the bot's runtime and conversation call in the subsystems built on them, declared here by
// the caller and implemented by the owner; the composition root hands them over.
namespace qv::bot {

/// Premium for Telegram Stars.
class PremiumServices
{
public:
    virtual ~PremiumServices() = default;
    /// The product table of an older configuration's `stars_products` (a list or an object), for
    /// sync_payment_products_from_config; none when nothing can be imported. Blocking-free.
    [[nodiscard]] virtual std::optional<nlohmann::ordered_json>
    normalize_config_products(const nlohmann::json& products) = 0;
};

/// TMDB cards and their poster cache.
class TmdbCardServices
{
public:
    virtual ~TmdbCardServices() = default;
    /// Sizes the poster cache (clamped to 64..102400 MB by the cache). Blocking: runs through db_call.
    virtual void configure_poster_cache(std::int64_t megabytes) = 0;
    /// The season number (0 or more) a folder name gives (Season 1, Stagione 02, S3, a bare number), none
    /// when it names no season; an Error when the parser cannot be used, so that callers take their own
    /// patterns. Blocking-free.
    [[nodiscard]] virtual Result<std::optional<std::int64_t>> parse_season_number(std::string_view name) = 0;
};

/// What the composition root hands the bot; a null member is a service not in this build.
struct BotServices
{
    PremiumServices* premium = nullptr;
    TmdbCardServices* tmdb_cards = nullptr;
};

} // namespace qv::bot
