#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/delivery/batch_copy.h"

// One press of a file: its references, the user's lock, the quota, the copy, the counting.
namespace qv::bot {

struct DeliveryState;

/// What a delivery runs with: the caller, the process's delivery state, the copy's hooks and the registry
/// of background work.
struct DeliveryDeps
{
    DeliveryCall call;
    DeliveryState* state = nullptr;
    BatchCopyHooks hooks;
    BackgroundTasks* tasks = nullptr;
};

/// The user's name in the statistics: the username, else first and last name joined and trimmed.
[[nodiscard]] std::string delivery_user_name(const nlohmann::json& user);

/// The references of a stored file: one, or one per part of a multi-part file in part order (a part
/// without a name takes the file's). Blocking; a failing read of the parts gives none.
[[nodiscard]] std::vector<DeliveryRef> expand_file_source_refs_now(const std::string& message_id,
                                                                   const std::string& channel_id,
                                                                   const std::string& file_name);

/// The daily counter and the file's statistics. Blocking; failures are logged.
void register_download_delivery_now(std::int64_t user_id,
                                    const nlohmann::json& user,
                                    const std::string& message_id,
                                    const std::string& channel_id,
                                    std::int64_t count,
                                    const std::string& day);

/// The optional counting, then the optional watch history; failures are only logged.
boost::asio::awaitable<void> post_delivery_accounting(BotEnv& env, DeliveryAccounting what);

/// The copy plus, with `with_deleter`, the delete-options message in the background.
boost::asio::awaitable<std::vector<std::int32_t>>
send_file_ref(DeliveryDeps& deps, std::int64_t chat_id, std::vector<DeliveryRef> refs, bool with_deleter);

/// The whole delivery under the user's lock; the sent ids.
boost::asio::awaitable<std::vector<std::int32_t>> send_file_ref_with_quota(DeliveryDeps& deps,
                                                                           FileDeliveryRequest request);

/// The monotonic seconds the locks are stamped with.
[[nodiscard]] double delivery_monotonic_now(const BotEnv& env);

} // namespace qv::bot
