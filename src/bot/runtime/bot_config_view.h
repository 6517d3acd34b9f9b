#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bot/ports/bot_services.h"

namespace qv {
class BlockingRunner;
}

// The bot's one normalised view of plugin/bot/config.json. Every reader gets the same immutable view,
// loaded again only when the file's time changes.
namespace qv::bot {

class BotTexts;

inline constexpr std::string_view kAccessDisabled = "disabled";
inline constexpr std::string_view kAccessApproved = "approved";
inline constexpr std::string_view kAccessPremium = "premium";

/// Never changed once made. `usable` false is the empty view: the bot cannot start and every reader
/// takes its own defaults.
struct BotConfigView
{
    bool usable = false;
    std::string bot_token;
    std::int64_t api_id = 0;
    std::string api_hash;
    std::string bot_name;
    bool auto_start = false;
    std::string mode = "private";
    bool allow_registration = false;
    bool auto_approve_registration = false;
    std::vector<std::string> required_membership_channels;
    bool required_membership_enabled = false;
    std::string app_package_access_mode = std::string(kAccessPremium);
    /// `app_package_token_ttl_days` (1..365, default 180) in seconds: how long a sent package streams.
    std::int64_t app_package_token_ttl_seconds = 180 * 86400;
    std::string tmdb_api_key;
    std::int64_t tmdb_match_threshold = 75;
    std::int64_t tmdb_poster_cache_mb = 1024;
    bool browse_tmdb_enrichment = false;
    bool stars_payments_enabled = false;
    nlohmann::json stars_eur_per_star = 0.01; // as found
    bool daily_download_limit_enabled = false;
    std::int64_t daily_download_limit = 0;
    double rate_global_per_sec = 25.0;
    double rate_per_chat_per_sec = 0.8;
    std::int64_t rate_per_group_per_min = 18;
    std::int64_t jitter_ms_min = 120;
    std::int64_t jitter_ms_max = 420;
    std::int64_t max_consecutive_retries = 3;
    std::int64_t user_window_seconds = 30;
    std::int64_t user_max_hits = 10;
    std::int64_t adaptive_decay_secs = 60;
    double adaptive_min_rate = 0.3;
    double adaptive_step_down = 0.8;
    double adaptive_step_up = 1.05;
    double adaptive_max_rate = 0.8;
    /// The legacy product table found under `stars_products`, normalised (none without one).
    std::optional<nlohmann::ordered_json> legacy_products;

    /// The view as JSON, in the table's order; the token as mask_token.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

/// The channel-list rule: texts split at commas and line breaks, blanks collapsed, trimmed; empties and
/// repeats dropped, first occurrence kept.
[[nodiscard]] std::vector<std::string> normalize_required_membership_channels(const nlohmann::json& value);
/// `disabled`, `approved` or `premium`.
[[nodiscard]] std::string normalize_app_package_access_mode(const nlohmann::json& value);

/// A bot user row's approval and role (9.130's `status`, `banned`, `role`; whole-number rule, 0 default).
[[nodiscard]] bool user_is_approved(const nlohmann::json* user);
[[nodiscard]] bool user_is_premium_or_above(const nlohmann::json* user);
[[nodiscard]] bool app_package_feature_enabled(const BotConfigView& view);
[[nodiscard]] bool user_can_use_app_package(const nlohmann::json* user, const BotConfigView& view);

/// An API id and hash, as the saved login of the user account holds them.
struct ApiPair
{
    std::int64_t api_id = 0;
    std::string api_hash;
};

/// The view's source and its cache (`_get_cfg`, `_load_config`).
/// Thread: any. One reader loads at a time; the others wait for that load and then get the same view.
class BotConfigSource
{
public:
    struct Options
    {
        /// The file; get_config_path() when empty.
        std::function<std::filesystem::path()> path;
        /// The media library's TMDB key, the fallback of an empty bot key (blocking); none: no fallback.
        std::function<std::optional<std::string>()> media_tmdb_key;
        /// The saved account's pair (decrypted, kept in memory only), the fallback of a file without one
        /// (blocking); none: no fallback. The file is never written with it: with the identifier cipher on,
        /// the pair stays out of the plain file.
        std::function<std::optional<ApiPair>()> account_api_pair;
        BotServices services;
        /// Where the load's database work goes (the bot's share of the pool); null: the reader's thread.
        BlockingRunner* db_runner = nullptr;
        /// The bot texts, for the line of a missing file; null: a fixed line.
        const BotTexts* texts = nullptr;
    };

    explicit BotConfigSource(Options options);

    /// The current view; an empty one while the file is unusable. Loads only when the file's time changed.
    [[nodiscard]] std::shared_ptr<const BotConfigView> get();
    /// A fresh view with the side effects of a load (poster cache, Premium products on the db runner).
    [[nodiscard]] std::shared_ptr<const BotConfigView> load();
    /// How many loads ran (tests: two readers of one change cause one).
    [[nodiscard]] std::size_t loads() const;

private:
    [[nodiscard]] std::filesystem::path path() const;
    void side_effects(const BotConfigView& view, std::int64_t raw_poster_mb);

    Options m_options;
    mutable std::mutex m_lock; // _CFG_LOCK
    std::shared_ptr<const BotConfigView> m_view;
    double m_mtime = 0.0;
    std::size_t m_loads = 0;
};

/// The media library's `tmdb_api_key` (decrypted), the fallback of an empty bot key; none without a media
/// database or an empty key. Blocking.
[[nodiscard]] std::optional<std::string> media_library_tmdb_key();

/// The API pair of the saved login (TelegramSessionStore::current()); none without one. Blocking.
[[nodiscard]] std::optional<ApiPair> saved_account_api_pair();

/// The view built from a parsed document (no side effects, no fallback): the table's normalisations.
/// `raw_poster_mb` receives `tmdb_poster_cache_mb` before the clamp.
[[nodiscard]] BotConfigView normalize_config(const nlohmann::json& document,
                                             PremiumServices* premium,
                                             std::int64_t* raw_poster_mb = nullptr);

} // namespace qv::bot
