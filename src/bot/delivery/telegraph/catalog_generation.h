#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {
class Clock;
} // namespace qv

// Keeps every monitored root's Telegraph catalogue current. One publisher per root across threads and
// processes (the store's generation lease), one publication at a time per Telegraph account (the
// ".generation.lock" beside the store), each outcome recorded in bot_telegraph_catalogs. A catalogue is
// published again only when forced, not ready, its signature changed or its render version is old.
// Every call blocks (Telegraph is paced): worker threads only. A publication's failure is recorded and
// answered in the state; a failure before it (bot database, store, lock) is thrown once the lease and
// the lock are released. A stop asked on the calling thread (set_thread_stop) ends a generation before its
// next request and records nothing more: a publication already begun stays "generating" until the next
// generation of the root resumes it.
//
// A catalogue state is a dictionary: root_folder_id, root_name, signature, url, item_count, page_count,
// mode, status, error, generated_at, checked_at, next_retry_at, cached, dirty, retry_after, ready, and
// where they apply refresh_due and in_flight.
namespace qv::bot::telegraph {

inline constexpr std::string_view kCatalogRenderVersion = "6";
inline constexpr double kValidationSeconds = 600;
inline constexpr double kHeartbeatSeconds = 60;
inline constexpr int kMaxRecoveryBatch = 10;
inline constexpr double kErrorBackoffFirst = 600;
inline constexpr double kErrorBackoffMax = 21600;

using CatalogState = nlohmann::ordered_json;
using CatalogProgress = std::function<void(const CatalogState&)>;

[[nodiscard]] CatalogState ensure_monitored_catalog(const std::filesystem::path& config_path,
                                                    const std::string& root_folder_id,
                                                    const std::string& bot_username = {},
                                                    bool force = false);
/// The catalogue of the folder's monitored root, with refresh_due; writes nothing, calls no Telegraph.
[[nodiscard]] CatalogState inspect_monitored_catalog(const std::filesystem::path& config_path,
                                                     const std::string& folder_id,
                                                     const std::string& bot_username = {});
/// One state per monitored root, in folder-record order; progress gets {status "checking"} then each state.
[[nodiscard]] std::vector<CatalogState>
ensure_all_monitored_catalogs(const std::filesystem::path& config_path,
                              const std::string& bot_username = {},
                              bool force = false,
                              const CatalogProgress& progress = {});
/// Works on at most min(10, limit) due roots from the stored cursor; often none.
[[nodiscard]] std::vector<CatalogState> recover_due_catalogs(const std::filesystem::path& config_path,
                                                             const std::string& bot_username = {},
                                                             int limit = 1);
/// The folder of a "qvc_" token; TelegraphError "Link catalogo non piu' valido".
[[nodiscard]] std::string resolve_catalog_folder_token(const std::filesystem::path& config_path,
                                                       const std::string& token);
/// (message id, channel id) of a "qvf_" token; TelegraphError "Link file catalogo non piu' valido".
[[nodiscard]] std::pair<std::string, std::string>
resolve_catalog_file_token(const std::filesystem::path& config_path, const std::string& token);

/// Seconds before a new attempt helps: the in-memory block, with a config path the store's cooldown, with
/// a record its next_retry_at (an error's back-off excepted: a changed folder retries at once).
[[nodiscard]] int _retry_remaining(const nlohmann::ordered_json* record,
                                   const std::filesystem::path& config_path);
[[nodiscard]] bool _refresh_due(const nlohmann::ordered_json& record, double ttl = kValidationSeconds);
[[nodiscard]] bool _catalog_schema_current(const std::filesystem::path& config_path, const std::string& root);

namespace testing {
/// The monotonic source of the heartbeat (none: the steady clock).
void set_generation_clock(const Clock* clock);
} // namespace testing

} // namespace qv::bot::telegraph
