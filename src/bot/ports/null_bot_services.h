#pragma once

#include "bot/ports/bot_services.h"
#include "bot/ports/conversation_delivery.h"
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

class BotDeliveryServices;

/// The one delivery of the process (the composition root hands it the streaming server's side).
[[nodiscard]] BotDeliveryServices& bot_delivery_services();

/// The conversation's side of the delivery over the delivery itself: file presses, batches and app packages
/// pass through.
class DeliveryBridge final : public ConversationDelivery
{
public:
    explicit DeliveryBridge(DeliveryServices* delivery)
        : m_delivery(delivery)
    {}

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
    boost::asio::awaitable<void> post_delivery_accounting(BotEnv& env,
                                                          std::int64_t user_id,
                                                          nlohmann::json user,
                                                          std::string message_id,
                                                          std::string channel_id,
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

private:
    DeliveryServices* m_delivery;
};

/// The services this build hands the bot: the real conversation and TMDB cards, the stand-ins above for the
/// rest until their subsystems come.
[[nodiscard]] BotServices bot_services();

/// How the bot reads its configuration: get_config_path(), the media library's TMDB key as the
/// fallback, bot_services(), the shipped texts, the load's database work on `db` (the bot's share of the
/// pool; null: the reader's thread, for a command of its own).
[[nodiscard]] BotConfigSource::Options bot_config_options(BlockingRunner* db);

} // namespace qv::bot
