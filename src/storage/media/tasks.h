#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The media task queue (`media_pending_tasks`): catalogue work recorded now and done later by a worker
// (metadata look-ups, manual identification, images, caption lines), with the reads the manual
// identification needs. The queue runs nothing by itself. Each MediaDb form initialises the file, opens its
// own connection and commits before it returns; the enqueue also has a form on an open connection that
// writes into the caller's transaction. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

inline constexpr std::int64_t kDefaultTaskPriority = 100;
inline constexpr std::size_t kTaskIdBatch = 250;
inline constexpr std::size_t kTaskErrorLimit = 1000;

/// A `media_pending_tasks` row.
struct MediaTask
{
    std::int64_t id = 0;
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> item_id;
    std::string task_type;
    std::string status;
    std::int64_t priority = kDefaultTaskPriority;
    std::int64_t attempts = 0;
    std::string payload_json;
    std::optional<std::string> result_json;
    std::optional<std::string> error;
    std::optional<std::string> locked_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
};

/// The payload as the queue stores it: sorted keys, ", " and ": ", raw UTF-8; "{}" for null. Equal
/// dictionaries give equal text, so the key (type, item, payload) finds the same task.
[[nodiscard]] std::string task_payload_text(const nlohmann::json& payload);

/// Queues a task, or revives the one with the same type, item and payload: a completed or running task
/// keeps its status, any other becomes queued, and the lower priority wins. Its id (0 when none is found).
/// An item or library id that names no row is refused by the schema and reaches the caller.
[[nodiscard]] Result<std::int64_t> enqueue_media_task(const MediaDb& media,
                                                      std::string_view task_type,
                                                      std::optional<std::int64_t> library_id = {},
                                                      std::optional<std::int64_t> item_id = {},
                                                      const nlohmann::json& payload = nullptr,
                                                      std::int64_t priority = kDefaultTaskPriority);
/// The same inside the caller's transaction; SQL failures throw.
std::int64_t enqueue_media_task(sqlite::Database& conn,
                                std::string_view task_type,
                                std::optional<std::int64_t> library_id,
                                std::optional<std::int64_t> item_id,
                                const nlohmann::json& payload,
                                std::int64_t priority);

/// The same enqueue, prepared once for many calls on one connection (an alignment queues a look-up per
/// file). Without `return_ids` every call answers 0 and saves SQLite the buffer RETURNING needs. SQL
/// failures throw.
class TaskEnqueuer final
{
public:
    explicit TaskEnqueuer(sqlite::Database& conn, bool return_ids = true);
    ~TaskEnqueuer();
    TaskEnqueuer(const TaskEnqueuer&) = delete;
    TaskEnqueuer& operator=(const TaskEnqueuer&) = delete;

    std::int64_t operator()(std::string_view task_type,
                            std::optional<std::int64_t> library_id,
                            std::optional<std::int64_t> item_id,
                            const nlohmann::json& payload,
                            std::int64_t priority);

private:
    struct Prepared;
    std::unique_ptr<Prepared> m_prepared;
};

/// Every open task (queued, failed, running, paused) of that type and item becomes canceled.
[[nodiscard]] Result<void>
cancel_task_type_for_item(const MediaDb& media, std::string_view task_type, std::int64_t item_id);
void cancel_task_type_for_item(sqlite::Database& conn, std::string_view task_type, std::int64_t item_id);
/// Every open task of that type and item becomes completed, its error cleared; how many.
[[nodiscard]] Result<std::int64_t>
complete_task_type_for_item(const MediaDb& media, std::string_view task_type, std::int64_t item_id);

/// Tasks of the type in those statuses (of one library when given); 0 for no status.
[[nodiscard]] Result<std::int64_t> count_tasks(const MediaDb& media,
                                               std::string_view task_type,
                                               std::optional<std::int64_t> library_id = {},
                                               const std::vector<std::string>& statuses = {"queued",
                                                                                           "failed"});

/// Takes up to `limit` tasks (25 for 0, at least 1) in priority then id order and marks them running with
/// one more attempt, inside one BEGIN IMMEDIATE, so concurrent claimers never share a task. No status
/// means queued only. The rows come back as they were read, before the claim.
[[nodiscard]] Result<std::vector<MediaTask>>
claim_media_tasks(const MediaDb& media,
                  std::string_view task_type,
                  std::int64_t limit = 25,
                  std::optional<std::int64_t> library_id = {},
                  const std::vector<std::string>& statuses = {"queued", "failed"});

/// The same claim leaving out the tasks of `excluded` (a run's handled tasks, so that none is taken twice).
[[nodiscard]] Result<std::vector<MediaTask>>
claim_media_tasks_excluding(const MediaDb& media,
                            std::string_view task_type,
                            const std::set<std::int64_t>& excluded,
                            std::int64_t limit = 25,
                            std::optional<std::int64_t> library_id = {},
                            const std::vector<std::string>& statuses = {"queued", "failed"});

/// Claimed tasks a run gave back without working on them (a cancel, a service that is down): running ones
/// become queued, unlocked, the claim's attempt taken back; how many.
[[nodiscard]] Result<std::int64_t> requeue_media_tasks(const MediaDb& media,
                                                       const std::vector<std::int64_t>& task_ids);

/// Ends a claimed task: completed with its result ("{}" for null) or failed with the first 1000
/// characters of the error.
[[nodiscard]] Result<void> finish_media_task(const MediaDb& media,
                                             std::int64_t task_id,
                                             bool ok,
                                             const nlohmann::json& result = nullptr,
                                             std::string_view error = {});

/// Puts the tasks of the type (and library) in those statuses back to queued, unlocked; how many.
[[nodiscard]] Result<std::int64_t>
reset_media_tasks(const MediaDb& media,
                  std::string_view task_type,
                  std::optional<std::int64_t> library_id = {},
                  const std::vector<std::string>& statuses = {"running", "paused"});

/// Status -> number of tasks of the type (and library); statuses without tasks are absent.
[[nodiscard]] Result<std::map<std::string, std::int64_t>>
media_task_status_counts(const MediaDb& media,
                         std::string_view task_type,
                         std::optional<std::int64_t> library_id = {});

/// The items waiting for a person: every queued or failed `manual_identify` task whose item exists, as the
/// item's row plus `task_id`, `payload_json` and `task_error`, oldest task first.
[[nodiscard]] Result<std::vector<nlohmann::json>>
list_manual_identify_items(const MediaDb& media, std::optional<std::int64_t> library_id = {}, std::int64_t limit = 200);

/// The series item of an episode (same library and series key, lowest id); none for anything else.
[[nodiscard]] Result<std::optional<nlohmann::json>> series_for_episode_item(const MediaDb& media,
                                                                            std::int64_t item_id);

/// The series item of the library (none: no library) and series key, lowest id; none for an empty key.
[[nodiscard]] Result<std::optional<nlohmann::json>> series_item_for_key(
    const MediaDb& media, std::optional<std::int64_t> library_id, std::string_view series_key);

/// Every column of the item's row; none for an unknown id.
[[nodiscard]] Result<std::optional<nlohmann::json>> media_item_row(const MediaDb& media,
                                                                   std::int64_t item_id);

/// The item's media_metadata row that an editor opens with: provider tmdb, then providers starting with
/// tmdb, then the highest id; none without metadata.
[[nodiscard]] Result<std::optional<nlohmann::json>> preferred_metadata_row(const MediaDb& media,
                                                                           std::int64_t item_id);

/// The library's episodes of the series key, by season, episode, then title without regard to case.
[[nodiscard]] Result<std::vector<nlohmann::json>>
list_episodes_for_series_key(const MediaDb& media, std::int64_t library_id, std::string_view series_key);

/// Completes, in one statement, the open `manual_identify` tasks of every item of the library with the
/// series key; how many (0 for an empty key).
[[nodiscard]] Result<std::int64_t>
complete_manual_identify_for_series(const MediaDb& media, std::int64_t library_id, std::string_view series_key);
/// Cancels them, kTaskIdBatch task ids a statement; how many.
[[nodiscard]] Result<std::int64_t>
cancel_manual_identify_for_series(const MediaDb& media, std::int64_t library_id, std::string_view series_key);

} // namespace qv::storage::media
