#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "identities/library_bot_sync.h"
#include "media/publishing/formats.h"
#include "storage/media/media_db.h"

// Consistent copies of the live media database (the desktop snapshot, complete and published only
// encrypted; the TV-app snapshot of one variant), the incremental patch between two TV-app snapshots of a
// variant, keyed by stable row keys the TV app computes too, and the manifest that describes one
// publication of a variant. Thread: a job's own (every call blocks on files and SQLite).
namespace qv::media::publishing {

inline constexpr const char* INCREMENTAL_PATCH_MAGIC = "Quiverly-Media-DB-Patch-v1";
inline constexpr const char* INCREMENTAL_MANIFEST_MAGIC = "Quiverly-Media-DB-Manifest-v1";

inline constexpr const char* kDesktopSnapshotName = "quiverly_media_index.snapshot.db";

/// The working name of a variant's TV-app snapshot ("full", "no_music", "music_only").
[[nodiscard]] std::string tv_snapshot_file_name(std::string_view variant);

struct SnapshotRequest
{
    std::optional<std::filesystem::path> destination; // none: the desktop name in the working folder
    bool public_for_android = false;
    bool exclude_music = false;
    bool music_only = false; // wins over exclude_music for the pruning
    /// The library bots' getMe for the TV-app snapshot's name refresh (bounded 4 s); none: not refreshed.
    identities::BotGetMe get_me;
    /// The desktop snapshot's bot management tables; none: the bot database's own export.
    std::function<Result<void>(const std::filesystem::path&)> export_bot_management;
};

struct SnapshotResult
{
    std::filesystem::path path;
    SnapshotStats stats;
};

/// Copies the live file with `VACUUM INTO ?` (every committed transaction, the log's included; owner-only
/// file) and makes it the snapshot asked for. Any validation failure is an error with its own text.
[[nodiscard]] Result<SnapshotResult> create_media_db_snapshot(const storage::media::MediaDb& media,
                                                              const SnapshotRequest& request = {});

/// One row as read: its column names (shared by the table's rows) and values (null, integer, real, text;
/// a BLOB as its standard Base64 text).
struct TableRow
{
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<nlohmann::json> values;

    [[nodiscard]] const nlohmann::json* value(std::string_view column) const;
};

/// Column name to value, keys sorted.
[[nodiscard]] nlohmann::json row_payload(const TableRow& row);
/// The row's UTF-8 JSON: keys sorted, "," and ":", non-ASCII as itself, reals as the shortest text.
[[nodiscard]] std::string row_json(const TableRow& row);
/// SHA-256 of row_json, 64 lower-case hex digits.
[[nodiscard]] std::string row_hash(const TableRow& row);
/// The row's name independent of its row id where the table allows it.
[[nodiscard]] std::string stable_row_key(std::string_view table, const TableRow& row);

/// The tables patches cover, in name order.
[[nodiscard]] std::vector<std::string> snapshot_tables(storage::sqlite::Database& conn);

/// Rows of a table keyed by stable key in select order; a repeated key keeps its first place and its last
/// value, and `duplicate` (when given) receives the first repeated key.
struct KeyedRows
{
    std::vector<std::string> order;
    std::map<std::string, TableRow> rows;
    std::vector<std::string> columns;
};

[[nodiscard]] Result<KeyedRows>
read_table_rows(storage::sqlite::Database& conn, const std::string& table, std::string* duplicate = nullptr);

struct PatchCounts
{
    std::int64_t upsert = 0;
    std::int64_t del = 0;
};

struct PatchResult
{
    std::int64_t upsert = 0;
    std::int64_t del = 0;
    std::map<std::string, PatchCounts> tables; // only tables with an operation
    std::filesystem::path path;

    [[nodiscard]] std::int64_t operations() const { return upsert + del; }

    /// {"delete", "tables": {name: {"delete", "upsert"}}, "upsert"}.
    [[nodiscard]] nlohmann::json stats() const;
};

/// The patch from `previous` to `current` at `destination`. None when a snapshot is missing, when no row
/// changed, or when a covered table of either snapshot holds two rows of one stable key (the TV app could
/// not apply it; logged with the table's name). A partial file is left on a failure.
[[nodiscard]] Result<std::optional<PatchResult>>
create_incremental_patch(const std::filesystem::path& previous,
                         const std::filesystem::path& current,
                         const std::filesystem::path& destination,
                         std::string_view variant,
                         std::string_view from_version,
                         std::string_view to_version);

/// The magic and both versions of a patch file.
[[nodiscard]] Result<void> validate_patch_file(const std::filesystem::path& path,
                                               std::string_view from_version,
                                               std::string_view to_version);

/// One document as it landed in a channel.
struct SentDocument
{
    std::string channel_id;
    std::string message_id;
    std::string file_name;
    std::int64_t size = 0;
    std::string sha256;
};

/// A patch the manifest lists.
struct ManifestPatch
{
    SentDocument document;
    std::string from_version;
    std::string to_version;
    std::int64_t operations = 0;
    nlohmann::json stats;
};

/// The manifest of one publication of a variant (keys sorted when written); the last 12 patches.
[[nodiscard]] nlohmann::json build_incremental_manifest(std::string_view variant,
                                                        bool includes_music,
                                                        const SentDocument& snapshot,
                                                        std::string_view version,
                                                        std::int64_t uncompressed_size,
                                                        const std::vector<ManifestPatch>& patches,
                                                        std::string_view created_at);

} // namespace qv::media::publishing
