#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"

// The synchronisation log of the media catalogue (`media_sync_events`): one audit row per library each
// time it is realigned with the file manager, with twelve counters, the full statistics and a summary.
// Rows are only ever inserted; each keeps a copy of its library's name and paths. Each call initialises
// the file and uses a connection of its own. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// The counters of an event: keys of the alignment's statistics and columns of the table, in this order.
inline constexpr std::array<std::string_view, 12> SYNC_EVENT_COUNTER_KEYS = {"filesystem_files",
                                                                             "logical_filesystem_files",
                                                                             "added_items",
                                                                             "updated_items",
                                                                             "moved_items",
                                                                             "renamed_items",
                                                                             "removed_items",
                                                                             "removed_multipart_items",
                                                                             "removed_orphan_seasons",
                                                                             "removed_orphan_series",
                                                                             "missing_metadata",
                                                                             "queued_scrape"};

inline constexpr std::int64_t kSyncEventListDefault = 200;
inline constexpr std::int64_t kSyncEventListMax = 2000;

/// What one event records.
struct SyncEventInput
{
    std::string operation;                // "align" when blank
    std::optional<std::int64_t> library_id;
    std::optional<MediaLibrary> library;  // read with get_library when absent and library_id is set
    nlohmann::json stats;                 // an object, or null
    std::string summary;                  // the default summary when blank
    std::string status = "completed";     // "completed" when blank
    std::string run_id;
};

/// A counter of the statistics as a whole number: fractions cut toward zero, the text of a whole number
/// read, true 1; anything else 0.
[[nodiscard]] std::int64_t sync_event_int(const nlohmann::json& stats, std::string_view key);

/// "FS logici <files>, aggiunti <added>, aggiornati <updated>, spostati <moved>, rinominati <renamed>,
/// rimossi <removed>, metadata in coda <queued>."
[[nodiscard]] std::string default_sync_summary(const nlohmann::json& stats);

/// Records one event; its id (0 when the database gives none).
[[nodiscard]] Result<std::int64_t> add_sync_event(const MediaDb& media, const SyncEventInput& event);

/// The stored rows, newest first (then the higher id), each an object keyed by column; `limit` 0 means 200,
/// and it is held between 1 and 2000.
[[nodiscard]] Result<std::vector<nlohmann::json>> list_sync_events(const MediaDb& media,
                                                                   std::int64_t limit = kSyncEventListDefault,
                                                                   std::optional<std::int64_t> library_id = {},
                                                                   std::string_view operation = {});

/// `events` and the sum of each counter over the matching rows, in that order.
[[nodiscard]] Result<nlohmann::ordered_json> sync_events_summary(const MediaDb& media,
                                                                 std::optional<std::int64_t> library_id = {},
                                                                 std::string_view operation = {});

} // namespace qv::storage::media
