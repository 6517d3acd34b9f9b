#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// File delivery as the conversation's buttons call it: a stored file copied from its channel into a user's
// chat under the daily quota, the ordered copy of many files, the accounting after a delivery and app
// packages, in the conversation's own terms (DeliveryBridge maps them onto DeliveryServices). Every method
// that sends runs on the bot loop.
namespace qv::bot {

struct BotEnv;
struct UpdateContext;
class AnsweredCallbackProxy;
class BotPaths;
class TmdbCardServices;

/// One Telegram message to copy: (message id, file name, channel id) as texts.
struct DeliverySourceRef
{
    std::string message_id, file_name, channel_id;
    bool operator==(const DeliverySourceRef&) const = default;
};

/// How a delivery failed, for the caller's own texts.
enum class DeliveryFailure
{
    none,
    source_channel, // Telegram refused the bot the source channel (private to it, admin rights required)
    not_writable,   // the bot may not write in the chat
    other,
};

struct DeliveryRequest
{
    std::int64_t chat_id = 0, user_id = 0;
    /// The user's row (role, username, names).
    nlohmann::json user = nlohmann::json::object();
    std::string message_id, channel_id, file_name;
    bool with_deleter = false;
    /// The references to copy when the caller has them (a plain file's own message); none: expanded.
    std::optional<std::vector<DeliverySourceRef>> source_refs;
};

struct DeliveryResult
{
    /// Ids of the messages that reached the chat, in order.
    std::vector<std::int32_t> sent;
    DeliveryFailure failure = DeliveryFailure::none;
    std::string error;
};

struct BatchCopyResult
{
    /// One slot per reference, in order: the copy's id, none where that copy failed.
    std::vector<std::optional<std::int32_t>> slots;
    DeliveryFailure failure = DeliveryFailure::none;
    std::string error;
};

struct AppPackageRequest
{
    std::int64_t chat_id = 0, user_id = 0;
    std::string folder_id, message_id, channel_id, file_name;
    /// The live descriptor of the content (files), when the caller has it.
    nlohmann::json descriptor = nlohmann::json::object();
    /// The conversation's TMDB cards and paths, for the package's metadata and folder.
    TmdbCardServices* cards = nullptr;
    BotPaths* paths = nullptr;
};

class ConversationDelivery
{
public:
    virtual ~ConversationDelivery() = default;

    /// The whole delivery of one file under the user's lock and daily quota, with the delete button when
    /// asked. The quota's refusal and "nothing was sent" (errors.orig_not_found) are sent here; a refused
    /// source channel and any other failure come back for the caller's texts. The file has passed the
    /// caller's live re-check; the delivery checks again before it copies.
    virtual boost::asio::awaitable<DeliveryResult> send_file_ref_with_quota(
        BotEnv& env, std::shared_ptr<UpdateContext> context, DeliveryRequest request) = 0;

    /// The references of a stored file: its parts for a multi-part group, else itself. Blocking.
    [[nodiscard]] virtual std::vector<DeliverySourceRef> expand_file_source_refs(
        const std::string& message_id, const std::string& channel_id, const std::string& file_name) = 0;

    /// Every reference copied into the chat in one ordered batch, through the send queue's delivery lane.
    virtual boost::asio::awaitable<BatchCopyResult>
    copy_source_messages_batch(BotEnv& env,
                               std::shared_ptr<UpdateContext> context,
                               std::int64_t chat_id,
                               std::vector<DeliverySourceRef> refs) = 0;

    /// The accounting of a delivered file (download counters and statistics, the watch history). On the bot
    /// loop; its database work through db_call.
    virtual boost::asio::awaitable<void> post_delivery_accounting(BotEnv& env,
                                                                  std::int64_t user_id,
                                                                  nlohmann::json user,
                                                                  std::string message_id,
                                                                  std::string channel_id,
                                                                  std::int64_t count,
                                                                  bool register_download,
                                                                  bool record_watch) = 0;

    /// An app package of one file or of a folder; refusals go through the answered press as notices.
    virtual boost::asio::awaitable<void> send_app_package_for_file(BotEnv& env,
                                                                   std::shared_ptr<UpdateContext> context,
                                                                   AnsweredCallbackProxy& press,
                                                                   AppPackageRequest request) = 0;
    virtual boost::asio::awaitable<void> send_app_package_for_folder(BotEnv& env,
                                                                     std::shared_ptr<UpdateContext> context,
                                                                     AnsweredCallbackProxy& press,
                                                                     AppPackageRequest request) = 0;
};

} // namespace qv::bot
