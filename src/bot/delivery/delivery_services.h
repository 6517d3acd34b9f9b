#pragma once

#include <memory>
#include <mutex>

#include "bot/delivery/source_read.h"
#include "bot/ports/bot_services.h"

// The real DeliveryServices: stored files copied into the user's chat under the daily quota, each
// reference re-checked live, sources read through other clients when the bot cannot see the channel, and
// the TV app's requests and the personal app packages.
namespace qv::bot {

class BackgroundTasks;

/// Thread: the bot loop for the delivery calls; set_stream_side from any thread.
class BotDeliveryServices final : public DeliveryServices
{
public:
    explicit BotDeliveryServices(LibraryBotsSource* library_bots = nullptr);
    ~BotDeliveryServices() override;

    /// Where source reads and provisioning go (the streaming server, once the account is logged in).
    void set_stream_side(DeliveryStreamSideSource side);

    boost::asio::awaitable<std::vector<std::int32_t>>
    send_file_ref_with_quota(DeliveryCall call, FileDeliveryRequest request) override;
    boost::asio::awaitable<std::vector<std::int32_t>>
    copy_source_messages_batch(DeliveryCall call,
                               std::int64_t chat_id,
                               std::vector<DeliveryRef> refs,
                               std::optional<std::vector<std::string>> caption_overrides) override;
    [[nodiscard]] std::vector<DeliveryRef> expand_file_source_refs(const std::string& message_id,
                                                                   const std::string& channel_id,
                                                                   const std::string& file_name) override;
    boost::asio::awaitable<void> post_delivery_accounting(DeliveryCall call,
                                                          DeliveryAccounting what) override;
    boost::asio::awaitable<bool> ensure_delivery_source_access(DeliveryCall call,
                                                               std::string channel_id) override;
    boost::asio::awaitable<bool> on_app_message(DeliveryCall call,
                                                const mtproto::NewMessage& message) override;
    boost::asio::awaitable<void> send_app_package_for_folder(DeliveryCall call,
                                                             AppPackageOrder order) override;
    boost::asio::awaitable<void> send_app_package_for_file(DeliveryCall call, AppPackageOrder order) override;
    boost::asio::awaitable<void> cancel_run_tasks(Clock& clock) override;

private:
    struct Deps;
    [[nodiscard]] DeliveryStreamSideSource stream_side() const;
    [[nodiscard]] std::unique_ptr<Deps> deps_for(DeliveryCall call);

    LibraryBotsSource* m_library_bots;
    mutable std::mutex m_mutex;
    DeliveryStreamSideSource m_side;
    /// The registry of background work for callers that bring none; emptied at each run's end.
    std::unique_ptr<BackgroundTasks> m_tasks;
};

} // namespace qv::bot
