#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/index/trash.h"

// The multi-part integrity scan and its cleanup. The scan finds, below a folder, index rows that point at
// one Telegram message (copies that exist only in the index), part sets with missing or repeated part
// numbers, and parts that belong to no complete set. The cleanup removes chosen index-only copies (never
// the last active row of a message) and moves chosen orphan parts to the trash.
namespace qv::file_manager {

inline constexpr double kIntegrityTimeoutSeconds = 120.0;

/// One file row of the report. Identifiers are plain.
struct IntegrityPart
{
    std::int64_t rowid = 0;
    std::string message_id;
    std::string channel_id;
    std::string file_name; // "" for a null name
    std::int64_t size = 0;
    std::string parent_id; // the scanned folder's id when the row has none
    std::string folder_path;
    std::string date;
    std::string ext;
    std::string caption;
    std::optional<std::int64_t> index; // the part number of a recognised part
};

/// Several active rows of one (channel id, message id).
struct DuplicateTelegramRef
{
    std::string channel_id;
    std::string message_id;
    std::int64_t count = 0; // active rows of the reference
    IntegrityPart keep;     // the latest date, then the latest row
    std::vector<IntegrityPart> duplicates;
    std::vector<std::int64_t> discard_rowids;
};

/// A part set with a missing or a repeated part number.
struct MultipartGroupIssue
{
    std::string reason; // "missing_parts" or "duplicate_part_indexes"
    std::string base_name;
    std::string parent_id;
    std::string folder_path;
    std::int64_t expected_total = 0;
    std::vector<std::int64_t> present_indexes;
    std::vector<std::int64_t> missing_indexes; // the first 10000 at most
    std::vector<std::int64_t> duplicate_indexes;
    std::vector<IntegrityPart> parts;
};

/// A part of an incomplete set ("missing_parts") or a lone part of a set of one ("single_orphan_part").
struct OrphanPart
{
    IntegrityPart part;
    std::string reason;
    std::string base_name;
    std::int64_t expected_total = 0;
    std::vector<std::int64_t> missing_indexes; // empty for a lone part
};

struct IntegrityReport
{
    std::string root_folder_id;
    std::int64_t total_groups = 0; // part sets met
    std::vector<MultipartGroupIssue> issues;
    std::vector<DuplicateTelegramRef> exact_duplicate_refs;
    std::vector<OrphanPart> orphan_parts;

    /// Rows to discard over every reference.
    [[nodiscard]] std::int64_t exact_duplicate_rows_count() const;
    [[nodiscard]] std::int64_t problem_count() const;
};

struct IntegrityCleanup
{
    std::int64_t db_duplicate_rows_requested = 0;
    std::int64_t db_duplicate_rows_deleted = 0;
    std::int64_t orphan_parts_requested = 0;
    std::int64_t orphan_parts_marked_deleted = 0;

    [[nodiscard]] std::int64_t db_duplicate_rows_skipped() const;
    [[nodiscard]] std::int64_t deleted() const;
};

/// Scans the folder (empty: the root) and, with `include_subfolders`, its active descendants. A database
/// error is returned.
[[nodiscard]] Result<IntegrityReport>
scan_multipart_integrity(const IndexRef& index, const FolderId& folder, bool include_subfolders = true);

/// Deletes the chosen rows in one transaction (row ids above 0, repeats dropped; a reference keeps at least
/// one active row, else none of its chosen rows goes) and then trashes the chosen parts (pairs with both
/// members set, repeats dropped). A failed deletion is returned and nothing is trashed.
[[nodiscard]] Result<IntegrityCleanup>
cleanup_multipart_integrity(const IndexRef& index,
                            const std::vector<std::int64_t>& duplicate_rowids,
                            const std::vector<storage::index::FilePair>& orphan_file_ids);

/// A row id typed as text: a whole number above 0, else nothing (the cleanup ignores such entries).
[[nodiscard]] std::optional<std::int64_t> parse_integrity_rowid(std::string_view text);

/// The report and the result with the keys the page reads.
[[nodiscard]] nlohmann::ordered_json to_json(const IntegrityReport& report);
[[nodiscard]] nlohmann::ordered_json to_json(const IntegrityCleanup& result);

} // namespace qv::file_manager
