#pragma once

#include "bot/ports/bot_services.h"
#include "bot/ports/delivery_services.h"
#include "bot/runtime/bot_config_view.h"

namespace qv {
class BlockingRunner;
}

// The bot's services of subsystems not in this build: each answers what a build without it would, and
// says once that it is missing.
namespace qv::bot {

/// No legacy Premium products are imported.
class NullPremiumServices final : public PremiumServices
{
public:
    [[nodiscard]] std::optional<nlohmann::ordered_json>
    normalize_config_products(const nlohmann::json& products) override;
};

/// The poster cache's size is only logged; the season parser is unavailable; no card and no poster.
class NullTmdbCardServices final : public TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t megabytes) override;
    [[nodiscard]] Result<std::optional<std::int64_t>> parse_season_number(std::string_view name) override;
    [[nodiscard]] std::pair<std::string, std::optional<int>>
    parse_folder_title_year(std::string_view name) override;
    [[nodiscard]] std::string poster_url(std::string_view path, std::string_view size) override;
    [[nodiscard]] std::shared_ptr<const nlohmann::json> enrich_folder(std::string_view folder_name,
                                                                      std::string_view media_type,
                                                                      const TmdbLookup& lookup) override;
    [[nodiscard]] std::shared_ptr<const nlohmann::json> enrich_season(std::string_view series_folder,
                                                                      std::string_view season_folder,
                                                                      const TmdbLookup& lookup) override;
    [[nodiscard]] std::string download_best_poster(std::string_view source) override;
    [[nodiscard]] std::string normalize_poster_image(std::string_view path) override;
    [[nodiscard]] std::optional<LocalMediaPath> poster_media(std::string_view path) override;
};

/// No catalogue is recovered.
class NullTelegraphServices final : public TelegraphServices
{
public:
    boost::asio::awaitable<bool> schedule_catalog_recovery() override;
    boost::asio::awaitable<void> cancel_catalog_tasks() override;
};

/// Dispatches nothing: updates pass the firewalls and reach no dispatcher.
class NullConversationHandlers final : public ConversationHandlers
{
public:
    boost::asio::awaitable<Flow> on_message(const mtproto::NewMessage& message,
                                            std::shared_ptr<UpdateContext> context) override;
    boost::asio::awaitable<Flow> on_callback(const mtproto::CallbackQuery& query,
                                             std::shared_ptr<UpdateContext> context) override;
    [[nodiscard]] std::vector<ChainEntry> registration_handlers(BotEnv& env) override;
    boost::asio::awaitable<void> cancel_run_tasks() override;
};

/// The configuration and command files of storage/settings; no media file resolves yet.
class NullMediaBotPaths final : public BotPaths
{
public:
    [[nodiscard]] std::filesystem::path get_config_path() override;
    [[nodiscard]] std::filesystem::path get_commands_path() override;
    [[nodiscard]] std::optional<LocalMediaPath> resolve_media_path(std::string_view value) override;
};

/// Delivers nothing: a delivery answers errors.orig_not_found, a batch copies nothing, the TV app's texts
/// are not recognised, and the accounting records nothing.
class NullDeliveryServices final : public DeliveryServices
{
public:
    boost::asio::awaitable<DeliveryResult> send_file_ref_with_quota(BotEnv& env,
                                                                    std::shared_ptr<UpdateContext> context,
                                                                    DeliveryRequest request) override;
    [[nodiscard]] std::vector<DeliverySourceRef> expand_file_source_refs(
        const std::string& message_id, const std::string& channel_id, const std::string& file_name) override;
    boost::asio::awaitable<BatchCopyResult>
    copy_source_messages_batch(BotEnv& env,
                               std::shared_ptr<UpdateContext> context,
                               std::int64_t chat_id,
                               std::vector<DeliverySourceRef> refs) override;
    void post_delivery_accounting(std::int64_t user_id,
                                  const nlohmann::json& user,
                                  const std::string& message_id,
                                  const std::string& channel_id,
                                  std::int64_t count,
                                  bool register_download,
                                  bool record_watch) override;
    boost::asio::awaitable<void> send_app_package_for_file(BotEnv& env,
                                                           std::shared_ptr<UpdateContext> context,
                                                           AnsweredCallbackProxy& press,
                                                           AppPackageRequest request) override;
    boost::asio::awaitable<void> send_app_package_for_folder(BotEnv& env,
                                                             std::shared_ptr<UpdateContext> context,
                                                             AnsweredCallbackProxy& press,
                                                             AppPackageRequest request) override;
    [[nodiscard]] std::optional<std::int64_t> qvapk_login_media_id(std::string_view text) override;
    boost::asio::awaitable<void> ack_qvapk_login_probe(BotEnv& env,
                                                       std::shared_ptr<UpdateContext> context,
                                                       std::int64_t chat_id,
                                                       std::int64_t item_id) override;
    [[nodiscard]] bool looks_like_app_file_request(std::string_view text) override;
    [[nodiscard]] std::string app_delivery_request_tag(std::string_view text) override;
    [[nodiscard]] std::optional<std::int64_t> resolve_app_media_item_request(std::string_view text) override;
    boost::asio::awaitable<void> send_media_item_delivery_to_app(BotEnv& env,
                                                                 std::shared_ptr<UpdateContext> context,
                                                                 std::int64_t chat_id,
                                                                 std::int64_t user_id,
                                                                 std::int64_t item_id,
                                                                 std::string tag) override;
    boost::asio::awaitable<void>
    send_stable_source_delivery_to_app(BotEnv& env,
                                       std::shared_ptr<UpdateContext> context,
                                       std::int64_t chat_id,
                                       std::int64_t user_id,
                                       std::vector<std::pair<std::string, std::string>> refs,
                                       std::string tag,
                                       std::int64_t legacy_item_id) override;
};

/// The services this build hands the bot: the real conversation and TMDB cards, the stand-ins above for the
/// rest until their subsystems come.
[[nodiscard]] BotServices bot_services();

/// How the bot reads its configuration: get_config_path(), the media library's TMDB key as the
/// fallback, bot_services(), the shipped texts, the load's database work on `db` (the bot's share of the
/// pool; null: the reader's thread, for a command of its own).
[[nodiscard]] BotConfigSource::Options bot_config_options(BlockingRunner* db);

} // namespace qv::bot
