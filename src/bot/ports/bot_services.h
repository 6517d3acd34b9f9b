#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bot/runtime/local_media.h"
#include "mtproto/types.h"

namespace qv {
class Clock;
} // namespace qv

namespace mtproto {
struct NewMessage;
struct CallbackQuery;
} // namespace mtproto

// The services the bot's runtime and conversation call in the subsystems built on them, declared here by
// the caller and implemented by the owner; the composition root hands them over.
namespace qv::bot {

enum class Flow;
struct BotEnv;
struct UpdateContext;
struct ChainEntry;
class BackgroundTasks;

struct RunContext;

/// The /premium message: its Markdown text and keyboard.
struct PremiumOffer
{
    std::string text;
    mtproto::InlineKeyboard keyboard;
};

/// Who asks for an invoice, in which chat.
struct PremiumBuyer
{
    std::int64_t chat_id = 0;
    std::int64_t user_id = 0;
    std::string first_name, last_name, username;
};
class ConversationDelivery;

/// Premium for Telegram Stars.
class PremiumServices
{
public:
    virtual ~PremiumServices() = default;

    /// The Stars payment poller of one run, until the run's stop event is set or the task is cancelled; on
    /// the bot loop. False: no poller in this build (nothing was started).
    virtual bool has_payment_poller() { return false; }

    virtual boost::asio::awaitable<void>
    poll_updates_loop(BotEnv& env, std::string bot_token, std::shared_ptr<RunContext> run);
    /// The Premium expiry notices of one housekeeping pass; on the bot loop.
    virtual boost::asio::awaitable<void> process_premium_subscription_events(BotEnv& env);
    /// The product table of an older configuration's `stars_products` (a list or an object), for
    /// sync_payment_products_from_config; none when nothing can be imported. Blocking-free.
    [[nodiscard]] virtual std::optional<nlohmann::ordered_json>
    normalize_config_products(const nlohmann::json& products) = 0;
    /// The /premium offer from the command's own text and configured button rows (the default: those, then
    /// back and close). On the bot loop.
    virtual boost::asio::awaitable<PremiumOffer> premium_offer(
        BotEnv& env, std::string response, std::vector<std::vector<mtproto::InlineButton>> configured);
    /// (sent, reason) of a Stars invoice for `product_code`; the default: not in this build. On the bot loop.
    virtual boost::asio::awaitable<std::pair<bool, std::string>>
    send_premium_invoice(BotEnv& env, PremiumBuyer buyer, std::string product_code);
};

/// Who asks TMDB for a card, and how: the configuration's key (else the media library's) and threshold.
struct TmdbLookup
{
    std::string api_key;
    std::int64_t threshold = 75;
    std::string language = "it";
    std::string country = "IT";
};

/// TMDB cards and their poster cache. The card and poster methods answer "no card, no poster" unless
/// overridden, so that a fake needs only what its test uses.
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

    /// Title and year of a folder name ("Matrix (1999)"); the whole name and none without a bracketed year.
    /// Blocking-free.
    [[nodiscard]] virtual std::pair<std::string, std::optional<int>>
    parse_folder_title_year(std::string_view name)
    {
        return {std::string(name), std::nullopt};
    }

    /// The public address of a TMDB image path at `size` ("w342"); a full address as it is; else empty.
    [[nodiscard]] virtual std::string poster_url(std::string_view, std::string_view) { return {}; }

    /// The card of a film or series folder ("movie" or "series"); null without a match. Blocking (TMDB, the
    /// cache file): through db_call on the bot's HTTP share.
    [[nodiscard]] virtual std::shared_ptr<const nlohmann::json>
    enrich_folder(std::string_view /*folder_name*/, std::string_view /*media_type*/, const TmdbLookup&)
    {
        return nullptr;
    }

    /// The card of a season folder; the series' when TMDB has nothing for the season; null without a
    /// match. Blocking, as enrich_folder.
    [[nodiscard]] virtual std::shared_ptr<const nlohmann::json>
    enrich_season(std::string_view /*series_folder*/, std::string_view /*season_folder*/, const TmdbLookup&)
    {
        return nullptr;
    }

    /// The local poster of a TMDB image path or address (smallest size first), empty when none downloads.
    /// Blocking.
    [[nodiscard]] virtual std::string download_best_poster(std::string_view /*source*/) { return {}; }

    /// The 320x480 JPEG copy of a local image, empty when it cannot be made from it. Blocking.
    [[nodiscard]] virtual std::string normalize_poster_image(std::string_view /*path*/) { return {}; }

    /// A file the poster cache made, as something the bot may send; none for anything outside its folder.
    /// Blocking (files).
    [[nodiscard]] virtual std::optional<LocalMediaPath> poster_media(std::string_view /*path*/)
    {
        return std::nullopt;
    }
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
    /// Publishes or refreshes the catalogue of one monitored root (its blocking work on the pool). On the
    /// bot loop; the default: nothing (the catalogues are not in this build).
    virtual boost::asio::awaitable<void> ensure_monitored_catalog(std::string root_folder_id,
                                                                  std::string bot_username);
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

/// The media library's bots: the registry's rows for the bot database's list of bots, and the stable
/// source references of an app request. Blocking: through db_call.
class LibraryBotsSource
{
public:
    virtual ~LibraryBotsSource() = default;
    /// The rows of the library bot table after a best-effort refresh from the configured tokens (each with
    /// bot_key, label, username, token_hint); configured, enabled bots first. A database failure is an Error.
    [[nodiscard]] virtual Result<std::vector<nlohmann::ordered_json>>
    list_library_bots(bool include_unconfigured) = 0;
    /// The (channel id, message id) pairs of a `qvsrc:`/`qvsrcs:` reference; empty when malformed.
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>>
    parse_telegram_source_request(std::string_view text) = 0;
};

/// A stored message to deliver, as the index stores it (texts): message id, file name, channel id.
struct DeliveryRef
{
    std::string message_id;
    std::string file_name;
    std::string channel_id;

    bool operator==(const DeliveryRef&) const = default;
};

/// Who asks for a delivery: the bot, the update it answers (its sends count as the answer) and the
/// registry its background work joins (null: the delivery's own, ended with the process).
struct DeliveryCall
{
    BotEnv* env = nullptr;
    std::shared_ptr<UpdateContext> update;
    BackgroundTasks* tasks = nullptr;
};

/// One press of a file: the stored file (or its references) for one user's chat.
struct FileDeliveryRequest
{
    std::int64_t chat_id = 0;
    std::int64_t user_id = 0;
    /// The user's row for this bot (role, names); null: unknown (role 1).
    nlohmann::json user;
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    bool with_deleter = false;
    /// Given: delivered as they are (each still passes the live check); else the stored file expanded.
    std::optional<std::vector<DeliveryRef>> source_refs;
};

/// Accounting after a delivery that reached the chat: the logical file and the messages that arrived.
struct DeliveryAccounting
{
    std::int64_t user_id = 0;
    nlohmann::json user;
    std::string message_id;
    std::string channel_id;
    std::int64_t count = 1;
    bool register_download = true;
    bool record_watch = true;
};

class AnsweredCallbackProxy;
class BotPaths;
class TmdbCardServices;

/// One press of an app package button: a folder, or one file of it, for one user's chat.
struct AppPackageOrder
{
    std::int64_t chat_id = 0;
    std::int64_t user_id = 0;
    std::string folder_id;
    std::string message_id;
    std::string channel_id;
    std::string file_name;
    /// The file's live descriptor when the caller has it.
    nlohmann::json descriptor = nlohmann::json::object();
    /// The answered press: its alerts reach the user as notices.
    AnsweredCallbackProxy* press = nullptr;
    /// The TMDB cards a package's metadata may come from (none: the media database alone).
    TmdbCardServices* cards = nullptr;
    /// The bot's configuration file, beside which packages live (none: the installation's).
    BotPaths* paths = nullptr;
};

/// Files reaching a user's chat: copied from storage under the daily quota, each reference re-checked live
/// (an active file inside a monitored library) whatever path reached it. On the bot loop; a slot of a
/// delivery result is the sent message's id, 0 when nothing arrived for that reference.
class DeliveryServices
{
public:
    virtual ~DeliveryServices() = default;
    /// The whole delivery under the user's lock: quota, copy, counting; the sent ids (none when refused).
    virtual boost::asio::awaitable<std::vector<std::int32_t>>
    send_file_ref_with_quota(DeliveryCall call, FileDeliveryRequest request) = 0;
    /// Copies, fallbacks and caption edits, one slot per reference; no quota, no lock, no counting.
    virtual boost::asio::awaitable<std::vector<std::int32_t>>
    copy_source_messages_batch(DeliveryCall call,
                               std::int64_t chat_id,
                               std::vector<DeliveryRef> refs,
                               std::optional<std::vector<std::string>> caption_overrides) = 0;
    /// The references of a stored file (the parts of a multi-part file, in order). Blocking: db_call.
    [[nodiscard]] virtual std::vector<DeliveryRef> expand_file_source_refs(const std::string& message_id,
                                                                           const std::string& channel_id,
                                                                           const std::string& file_name) = 0;
    virtual boost::asio::awaitable<void> post_delivery_accounting(DeliveryCall call,
                                                                  DeliveryAccounting what) = 0;
    /// True when the bot can now resolve the channel (made its admin through the account when needed).
    virtual boost::asio::awaitable<bool> ensure_delivery_source_access(DeliveryCall call,
                                                                       std::string channel_id) = 0;
    /// The TV app's login probe and file requests (a private text, after the gates and /help): true when
    /// the text was one and has been answered.
    virtual boost::asio::awaitable<bool> on_app_message(DeliveryCall call,
                                                        const mtproto::NewMessage& message) = 0;
    /// A personal app package of a folder, or of one file with its series and season; every refusal
    /// and failure is one alert or notice, and the folder and each file pass the live check here.
    virtual boost::asio::awaitable<void> send_app_package_for_folder(DeliveryCall call,
                                                                     AppPackageOrder order) = 0;
    virtual boost::asio::awaitable<void> send_app_package_for_file(DeliveryCall call,
                                                                   AppPackageOrder order) = 0;
    /// The run ends: cancels and awaits the follow-up work of the calls that brought no registry, so none
    /// outlives the loop it runs on.
    virtual boost::asio::awaitable<void> cancel_run_tasks(Clock& clock) = 0;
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
    [[nodiscard]] virtual std::vector<ChainEntry> registration_handlers(BotEnv& env) = 0;
    /// Cancels and awaits the run's post-delivery and chat clean-up tasks, then forgets them.
    virtual boost::asio::awaitable<void> cancel_run_tasks() = 0;
};

/// Where the bot's files are: its configuration, its command table, the media files its commands send.
class BotPaths
{
public:
    virtual ~BotPaths() = default;
    [[nodiscard]] virtual std::filesystem::path get_config_path() = 0;
    [[nodiscard]] virtual std::filesystem::path get_commands_path() = 0;
    /// A command's media file as a checked local file; none when it names none. Blocking: db_call.
    [[nodiscard]] virtual std::optional<LocalMediaPath> resolve_media_path(std::string_view value) = 0;
};

/// What the composition root hands the bot; a null member is a service not in this build.
struct BotServices
{
    PremiumServices* premium = nullptr;
    TmdbCardServices* tmdb_cards = nullptr;
    TelegraphServices* telegraph = nullptr;
    ConversationHandlers* conversation = nullptr;
    BotPaths* paths = nullptr;
    LibraryBotsSource* library_bots = nullptr;
    DeliveryServices* delivery = nullptr;
    /// The conversation's side of the delivery (its file buttons and batches), over `delivery`.
    ConversationDelivery* conversation_delivery = nullptr;
};

} // namespace qv::bot
