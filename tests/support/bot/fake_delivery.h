#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bot/ports/conversation_delivery.h"

// A DeliveryServices that records every request it is handed, and, when asked, copies the source messages
// through the send queue's delivery lane, so that a test sees what a user would receive. A held delivery
// waits (in real time) until released, so that a second press arrives while the first one runs.
namespace qv::test {

class FakeDelivery final : public bot::ConversationDelivery
{
public:
    struct Call
    {
        std::string kind; // file, batch, accounting, app_file, app_folder, app_probe, app_item, app_sources
        std::int64_t chat = 0, user = 0;
        std::string message, channel, file_name, folder;
        std::vector<bot::DeliverySourceRef> refs;
        std::int64_t count = 0;
    };

    /// Copies the references into the chat (forwarded from their channel without author) instead of
    /// answering with ids of its own.
    std::atomic<bool> copy{false};
    /// Without copying: every reference counts as delivered, with an id of its own (nothing is sent).
    std::atomic<bool> pretend_sent{false};
    /// The parts a message id expands to (a multi-part file); any other file is its own reference.
    void set_parts(const std::string& message_id, std::vector<bot::DeliverySourceRef> parts);
    /// Holds every file delivery and batch until release().
    std::atomic<bool> hold{false};
    /// The failure every file delivery reports.
    std::atomic<bot::DeliveryFailure> failure{bot::DeliveryFailure::none};

    void release() { hold = false; }

    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::vector<Call> calls_of(const std::string& kind) const;

    /// Deliveries and batches that started (also while held).
    [[nodiscard]] int started() const { return m_started; }

    boost::asio::awaitable<bot::DeliveryResult> send_file_ref_with_quota(
        bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context, bot::DeliveryRequest request) override;
    [[nodiscard]] std::vector<bot::DeliverySourceRef> expand_file_source_refs(
        const std::string& message_id, const std::string& channel_id, const std::string& file_name) override;
    boost::asio::awaitable<bot::BatchCopyResult>
    copy_source_messages_batch(bot::BotEnv& env,
                               std::shared_ptr<bot::UpdateContext> context,
                               std::int64_t chat_id,
                               std::vector<bot::DeliverySourceRef> refs) override;
    boost::asio::awaitable<void> post_delivery_accounting(bot::BotEnv& env,
                                                          std::int64_t user_id,
                                                          nlohmann::json user,
                                                          std::string message_id,
                                                          std::string channel_id,
                                                          std::int64_t count,
                                                          bool register_download,
                                                          bool record_watch) override;
    boost::asio::awaitable<void> send_app_package_for_file(bot::BotEnv& env,
                                                           std::shared_ptr<bot::UpdateContext> context,
                                                           bot::AnsweredCallbackProxy& press,
                                                           bot::AppPackageRequest request) override;
    boost::asio::awaitable<void> send_app_package_for_folder(bot::BotEnv& env,
                                                             std::shared_ptr<bot::UpdateContext> context,
                                                             bot::AnsweredCallbackProxy& press,
                                                             bot::AppPackageRequest request) override;

private:
    static Call make(std::string kind,
                     std::int64_t chat = 0,
                     std::int64_t user = 0,
                     std::string message = {},
                     std::string channel = {},
                     std::string file_name = {});
    void record(Call call);
    boost::asio::awaitable<void> wait_while_held();
    boost::asio::awaitable<std::vector<std::optional<std::int32_t>>>
    copy_refs(bot::BotEnv& env, std::int64_t chat_id, const std::vector<bot::DeliverySourceRef>& refs);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::map<std::string, std::vector<bot::DeliverySourceRef>> m_parts;
    std::int32_t m_next_id = 900000;
    std::atomic<int> m_started{0};
};

} // namespace qv::test
