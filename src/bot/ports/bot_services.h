#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mtproto {
struct NewMessage;
struct CallbackQuery;
} // namespace mtproto

// The services the bot's runtime and conversation call in the subsystems built on them, declared here by
// the caller and implemented by the owner; the composition root hands them over.
namespace qv::bot {

enum class Flow;
struct UpdateContext;
struct ChainEntry;

/// Premium for Telegram Stars.
class PremiumServices
{
public:
    virtual ~PremiumServices() = default;

    /// The Stars payment poller of one run, until `stopped` answers true or the task is cancelled; on the
    /// bot loop. False: no poller in this build (nothing was started).
    virtual bool has_payment_poller() { return false; }

    virtual boost::asio::awaitable<void> poll_updates_loop(std::string bot_token,
                                                           std::shared_ptr<const bool> stopped);
    /// The Premium expiry notices of one housekeeping pass; on the bot loop.
    virtual boost::asio::awaitable<void> process_premium_subscription_events();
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

/// Telegraph catalogues of the bot.
class TelegraphServices
{
public:
    virtual ~TelegraphServices() = default;
    /// Starts one background recovery of at most one due catalogue unless one still runs; true when it
    /// started one. On the bot loop.
    virtual boost::asio::awaitable<bool> schedule_catalog_recovery() = 0;
    /// Cancels and awaits the recovery and catalogue refresh tasks of the run, then forgets them.
    virtual boost::asio::awaitable<void> cancel_catalog_tasks() = 0;
    /// Starts one background generation of the root unless one runs for it; true when it started one. On
    /// the bot loop.
    virtual boost::asio::awaitable<bool> start_catalog_generation(std::string root_folder_id);
    /// The catalogue state of the folder's monitored root (url, ready, dirty, refresh_due, retry_after,
    /// item_count, mode, ...), from the records alone. Blocking: through db_call.
    [[nodiscard]] virtual nlohmann::ordered_json inspect_monitored_catalog(const std::string& folder_id);
    /// The folder a "qvc_" deep-link token names; an Error with the stale-link text otherwise. Blocking.
    [[nodiscard]] virtual Result<std::string> resolve_catalog_folder_token(const std::string& token);
    /// (message id, channel id) that a "qvf_" token names; an Error otherwise. Blocking. The caller hands
    /// the pair to the delivery, which refuses a file no longer in a monitored library.
    [[nodiscard]] virtual Result<std::pair<std::string, std::string>>
    resolve_catalog_file_token(const std::string& token);
};

/// The conversation: the dispatchers of private messages and callback queries (inside the wait
/// indicator) and the registration handlers after them. On the bot loop.
class ConversationHandlers
{
public:
    virtual ~ConversationHandlers() = default;
    virtual boost::asio::awaitable<Flow> on_message(const mtproto::NewMessage& message,
                                                    std::shared_ptr<UpdateContext> context) = 0;
    virtual boost::asio::awaitable<Flow> on_callback(const mtproto::CallbackQuery& query,
                                                     std::shared_ptr<UpdateContext> context) = 0;
    /// The last slots of the chain (login command, registration replies and callbacks).
    [[nodiscard]] virtual std::vector<ChainEntry> registration_handlers() = 0;
    /// Cancels and awaits the run's post-delivery and chat clean-up tasks, then forgets them.
    virtual boost::asio::awaitable<void> cancel_run_tasks() = 0;
};

/// What the composition root hands the bot; a null member is a service not in this build.
struct BotServices
{
    PremiumServices* premium = nullptr;
    TmdbCardServices* tmdb_cards = nullptr;
    TelegraphServices* telegraph = nullptr;
    ConversationHandlers* conversation = nullptr;
};

} // namespace qv::bot
