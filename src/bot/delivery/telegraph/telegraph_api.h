#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/stop_token.h"

namespace qv {
class Clock;
} // namespace qv

// The catalogue publisher's only road to Telegraph and to its local files. Every call is a form POST to
// "<API base>/<method>", paced and serialised: with the bot's config.json path (coordinated) through the
// coordination store and its API lock, shared by every thread and process of the bot folder; without one
// (standalone) through this process's own pace. Short flood waits are waited out inside the call, longer
// ones return at once with the seconds to wait. The access token travels only in form bodies, which are
// never logged. Blocking: call from worker threads (the bot's HTTP share of the pool comes with its
// runtime).
namespace qv::bot::telegraph {

inline constexpr std::string_view kDefaultApiBase = "https://api.telegra.ph";
inline constexpr std::string_view kUserAgent = "Quiverly-Telegraph/1.0";
inline constexpr int kApiAttempts = 4;
inline constexpr std::chrono::seconds kRequestTimeout{18};
inline constexpr std::size_t kMaxReplyBytes = 1048576;
inline constexpr int INLINE_FLOOD_WAIT_LIMIT_SEC = 45;
inline constexpr double MIN_API_INTERVAL_SEC = 1.15; // standalone spacing between call starts
inline constexpr int kDefault429Wait = 60;
inline constexpr std::size_t kPageContentLimit = 61440;
inline constexpr std::string_view kTokenKey = "telegraph_access_token";
inline constexpr std::string_view kCacheFileName = "telegraph_catalog_cache.json";
inline constexpr std::string_view kStoppedText = "Pubblicazione Telegraph interrotta";

/// The publisher's failure: a text and the whole seconds Telegraph asked to wait (0: none).
class TelegraphError : public std::runtime_error
{
public:
    explicit TelegraphError(const std::string& message, int retry_after = 0)
        : std::runtime_error(message)
        , m_retry_after(retry_after)
    {}

    [[nodiscard]] int retry_after() const { return m_retry_after; }

    /// As an Error: flood_wait with retry_after when a wait is asked, else telegram.
    [[nodiscard]] Error to_error() const;

private:
    int m_retry_after;
};

/// The whole seconds of an Error from this module (0 when none).
[[nodiscard]] int retry_after_of(const Error& error);

using Payload = std::vector<std::pair<std::string, std::string>>;

/// QUIVERLY_TELEGRAPH_API_URL (without a final "/"), else the public endpoint; read once per process.
[[nodiscard]] std::string api_base();

/// Telegraph's `result` object of `method`.
[[nodiscard]] Result<nlohmann::json>
_api(const std::string& method, const Payload& payload, const std::filesystem::path& config_path = {});

/// The account's access token, created once (createAccount) under the account lock and kept in
/// config.json; only `telegraph_access_token` is written there, and only while the file is as it was read.
[[nodiscard]] Result<std::string> _telegraph_token(const std::filesystem::path& config_path,
                                                   std::string_view bot_username = {});

/// Telegraph's page object (with a non-empty `url`).
[[nodiscard]] Result<nlohmann::json> _create_page_result(std::string_view token,
                                                         std::string_view title,
                                                         const nlohmann::json& nodes,
                                                         std::string_view bot_username,
                                                         const std::filesystem::path& config_path);
[[nodiscard]] Result<nlohmann::json> _edit_page_result(std::string_view token,
                                                       std::string_view path,
                                                       std::string_view title,
                                                       const nlohmann::json& nodes,
                                                       std::string_view bot_username,
                                                       const std::filesystem::path& config_path);
[[nodiscard]] Result<std::string> _create_page(std::string_view token,
                                               std::string_view title,
                                               const nlohmann::json& nodes,
                                               std::string_view bot_username,
                                               const std::filesystem::path& config_path);

/// The URL of one logical page: reused when its content hash is unchanged, else edited in place (created
/// again when Telegraph no longer has it), else created; its checkpoint saved at once.
[[nodiscard]] Result<std::string> _publish_page(std::string_view token,
                                                const std::filesystem::path& config_path,
                                                std::string_view root_folder_id,
                                                std::string_view logical_key,
                                                std::string_view title,
                                                const nlohmann::json& nodes,
                                                std::string_view bot_username);
/// The same for content already serialised (compact JSON, raw UTF-8).
[[nodiscard]] Result<std::string> _publish_page_content(std::string_view token,
                                                        const std::filesystem::path& config_path,
                                                        std::string_view root_folder_id,
                                                        std::string_view logical_key,
                                                        std::string_view title,
                                                        const std::string& content,
                                                        std::string_view bot_username);
/// The same for nodes whose keys keep their order (`tag`, `attrs`, `children`), as Telegraph shows them.
[[nodiscard]] Result<std::string> _publish_page(std::string_view token,
                                                const std::filesystem::path& config_path,
                                                std::string_view root_folder_id,
                                                std::string_view logical_key,
                                                std::string_view title,
                                                const nlohmann::ordered_json& nodes,
                                                std::string_view bot_username);

/// "quiverly-telegraph-page-v1\n<title>\n<bot user name>\n<content>", hex SHA-256.
[[nodiscard]] std::string
page_content_hash(std::string_view title, std::string_view bot_username, std::string_view content);
/// The nodes as Telegraph takes them: compact JSON, raw UTF-8.
[[nodiscard]] std::string serialise_nodes(const nlohmann::json& nodes);
[[nodiscard]] std::string serialise_nodes(const nlohmann::ordered_json& nodes);
/// White space runs as one blank, trimmed, at most `limit` characters.
[[nodiscard]] std::string clean_title(std::string_view title, std::size_t limit = 250);

/// The JSON object of the file; empty for a missing file or another value, and with a warning for an
/// unreadable one.
[[nodiscard]] nlohmann::ordered_json _read_config(const std::filesystem::path& config_path);
/// Replaces the whole document (0600, fsynced, atomic).
[[nodiscard]] Result<void> _write_config(const std::filesystem::path& config_path,
                                         const nlohmann::ordered_json& data);
/// The cache file beside config.json, read under its lock.
[[nodiscard]] nlohmann::ordered_json _read_cache(const std::filesystem::path& config_path);
/// For use inside a held cache lock.
[[nodiscard]] nlohmann::ordered_json _read_cache_unlocked(const std::filesystem::path& config_path);
[[nodiscard]] Result<void> _write_cache_unlocked(const std::filesystem::path& config_path,
                                                 const nlohmann::ordered_json& data);
[[nodiscard]] std::filesystem::path cache_path(const std::filesystem::path& config_path);

/// Moves the legacy cache's folder tokens into the store once; the number imported (0 when done before).
[[nodiscard]] Result<int>
_ensure_legacy_token_migration(const std::filesystem::path& config_path,
                               const std::optional<nlohmann::ordered_json>& cache = {});

/// The seconds of the first "FLOOD_WAIT_n" / "FLOOD_WAIT n" in the text (any case), else 0.
[[nodiscard]] int _flood_wait_seconds(std::string_view text);
/// The text's flood wait, else the Retry-After header's whole seconds, else 0.
[[nodiscard]] int _flood_wait_from_http(std::string_view error_text, std::string_view retry_after);

/// Wall-clock Unix time until which Telegraph is known to be blocked (0: not blocked); only ever raised.
[[nodiscard]] double telegraph_blocked_until();

/// Run before every request of this thread (the catalogue generation's heartbeat); empty: none.
void set_thread_heartbeat(std::function<void()> heartbeat);

/// The stop of this thread's publications (default: none). Once it is asked, the waits of a call end
/// early and no further request is sent: the call fails with kStoppedText.
void set_thread_stop(StopToken stop);
[[nodiscard]] const StopToken& thread_stop();

namespace testing {
/// Time source of the pace and the store, and how waits pass (none: real time and real sleeps).
void set_clock(const Clock* clock, std::function<void(double seconds)> sleeper);
void set_api_base(std::string base);
/// Forgets the in-memory block, the standalone pace and the tokens kept in memory.
void reset_process_state();
} // namespace testing

} // namespace qv::bot::telegraph
