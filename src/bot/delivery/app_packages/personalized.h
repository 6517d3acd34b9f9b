#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

// User-bound copies of a base package: every playable item carries a stream identity token for one user,
// bound to that item's own route and sharing one expiry. A copy lives in app_packages/stream_identity
// (0700, made private on every use) only while it is sent: the bot deletes it right after the upload, the
// next personalisation deletes copies older than a day, and the bot's start deletes every copy a crash
// left behind. Blocking: on the pool.
namespace qv::bot::app_packages {

inline constexpr std::string_view kPersonalizedDirName = "stream_identity";
inline constexpr std::string_view kPersonalizedPrefix = "qvstreamauth-";
inline constexpr std::size_t kPruneCandidates = 512;
inline constexpr std::int64_t kPruneAgeSeconds = 86400;

/// The copies folder beside the base packages, created when missing and set to 0700.
[[nodiscard]] Result<std::filesystem::path>
personalized_package_dir(const std::filesystem::path& config_path);

/// The personalised info (path of the copy, its bytes, stream_personalization_id,
/// stream_identity_expires_at, stream_identity_items, personalized_ephemeral, personalized_dir,
/// base_path). `now` defaults to the current time, `ttl_seconds` to default_ttl_seconds(). Errors carry
/// the texts of the failure table (invalid_argument, not_found) or pass those of signing and writing.
[[nodiscard]] Result<nlohmann::json>
personalize_app_package(const std::filesystem::path& config_path,
                        const nlohmann::json& info,
                        const nlohmann::json& user_id,
                        std::optional<std::int64_t> now = std::nullopt,
                        std::optional<std::int64_t> ttl_seconds = std::nullopt);

/// Deletes the copy a personalised info names, and nothing else; never fails.
void cleanup_personalized_app_package(const nlohmann::json& info);

/// Deletes the copies older than a day (at most 512 looked at); the number deleted.
std::int64_t prune_personalized_packages(const std::filesystem::path& config_path, std::int64_t now);

/// Deletes every copy last changed before `started` (the bot's start): a copy a crash left keeps valid
/// tokens, so none outlives the run it was made for. The number deleted.
std::int64_t remove_personalized_packages_before(const std::filesystem::path& config_path,
                                                 std::filesystem::file_time_type started);

/// The copies folder and its copies (names), for qvctl.
[[nodiscard]] nlohmann::json list_personalized_packages(const std::filesystem::path& config_path);

/// Each signed item's token checked against the item's own identity: {"items", "valid", "expiries"} (the
/// last the number of distinct expiries). An error for a file that is no package.
[[nodiscard]] Result<nlohmann::json> verify_personalized_package(const std::filesystem::path& path,
                                                                 std::int64_t now);

/// The content identity of one item record ("m:<token>" or "s:<channel>:<message>"); the route token of
/// a multi-part item in `route` when given.
[[nodiscard]] Result<std::string> item_content_identity(const nlohmann::json& item,
                                                        std::string* route = nullptr);

} // namespace qv::bot::app_packages
