#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/ports/bot_services.h"

namespace qv {
class Clock;
}

// "Guarda su App" in the chat: who may press it, the quota pre-test against the package's items, the
// cached or built package, its personal copy sent as a document and removed whatever the send did. Runs on
// the bot loop; every package operation and database call on the pool.
namespace qv::bot {

struct BotConfigView;

/// The package size shown to the user: bytes / 1024 rounded up, at least 1.
[[nodiscard]] std::int64_t package_size_kb(std::int64_t bytes);

/// (allowed, refusal text) for `required` items (at least 1) on the clock's UTC day. Blocking.
[[nodiscard]] std::pair<bool, std::string> check_app_package_download_quota_now(std::int64_t user_id,
                                                                                const nlohmann::json& user,
                                                                                const BotConfigView& cfg,
                                                                                std::int64_t required,
                                                                                const std::string& subject,
                                                                                const Clock& clock);

/// The summary of a sent package (`file`: the one-episode form), with the tokens' expiry date.
[[nodiscard]] std::string
app_package_summary(const nlohmann::json& info, const std::string& title, bool file);

boost::asio::awaitable<void> send_app_package_for_folder(DeliveryCall call, AppPackageOrder order);
boost::asio::awaitable<void> send_app_package_for_file(DeliveryCall call, AppPackageOrder order);

} // namespace qv::bot
