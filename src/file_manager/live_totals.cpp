/*
 * Counts active files and their bytes per folder straight from the `files` table, either directly
 * inside a folder or through its whole subtree. The single-folder call goes through the
 * many-folder one, which cleans the id list, builds the size expression once for the schema, and
 * runs one grouped statement per chunk, all on one connection. Each chunk writes into a shared
 * result map keyed by folder id. The healing step uses the same path to replace folder rows that
 * read zero, and falls back to the given rows when the count fails.
 */
#include "file_manager/live_totals.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/env.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

using storage::sqlite::Database;

auto logger()
{
    return log::get("file_manager");
}

// Accepts ASCII letters, digits and underscore with no leading digit; empty text is refused. The
// alias is pasted into SQL text, where a bound parameter cannot stand for a name.
bool plain_identifier(std::string_view text)
{
    if (text.empty() || (text.front() >= '0' && text.front() <= '9'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// NULL becomes 0 before the cast, so a row without a size still adds a number to the sum; a stored
// 12.7 counts as 12.
std::string whole(std::string_view alias, std::string_view column)
{
    return fmt::format("CAST(COALESCE({}.{}, 0) AS INTEGER)", alias, column);
}

// The folders below each root: the root itself, the top-level folders for the root folder (an empty
// parent is top-level, as the counters count it), then active children level by level. A parent cycle
// repeats rows until the depth limit, so the totals read DISTINCT pairs.
std::string subtree_pairs(std::size_t roots)
{
    // One bound placeholder per root: three roots give "(?), (?), (?)". The caller must pass at
    // least one, since an empty VALUES list is not valid SQL.
    std::string values;
    for (std::size_t i = 0; i < roots; ++i)
        values += i == 0 ? "(?)" : ", (?)";
    return fmt::format(
        "WITH RECURSIVE roots(root) AS (VALUES {0}),"
        " sub(root, id, depth) AS ("
        "SELECT root, root, 0 FROM roots"
        " UNION ALL SELECT r.root, CAST(c.id AS TEXT), 1 FROM roots r JOIN folders c"
        " ON r.root = '{1}' AND COALESCE(c.parent_folders, '') = '' AND c.status = 'active' AND c.id <> "
        "r.root"
        " UNION ALL SELECT sub.root, CAST(c.id AS TEXT), sub.depth + 1 FROM sub JOIN folders c"
        " ON c.parent_folders = sub.id WHERE c.status = 'active' AND c.id <> sub.root AND sub.depth < {2})",
        values,
        ROOT_FOLDER_ID,
        storage::index::kMaxFolderDepth);
}

std::vector<std::string> distinct_ids(const std::vector<FolderId>& folders)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        // Trimming serves only the blank test; the id is kept exactly as given, so callers can
        // look it up under the same text.
        if (text::trim_unicode(folder.value).empty())
            continue;
        if (seen.insert(folder.value).second)
            out.push_back(folder.value);
    }
    return out;
}

void totals_of_chunk(Database& db,
                     const std::vector<std::string>& ids,
                     bool recursive,
                     const std::string& size,
                     std::map<std::string, FolderTotals>& out)
{
    std::string sql;
    if (recursive) {
        // The LEFT JOIN keeps folders without files, and COUNT(f.message_id) skips the NULL row
        // they produce, so an empty subtree counts 0 rather than 1.
        sql = subtree_pairs(ids.size()) + " SELECT t.root, COUNT(f.message_id), COALESCE(SUM(" + size +
              "), 0) FROM (SELECT DISTINCT root, id FROM sub) t"
              " LEFT JOIN files f ON f.parent_id = t.id AND f.status = 'active' GROUP BY t.root";
    } else {
        sql = "SELECT f.parent_id, COUNT(*), COALESCE(SUM(" + size +
              "), 0) FROM files f WHERE f.status = 'active' AND f.parent_id IN (" +
              storage::sqlite::placeholders(ids.size()) + ") GROUP BY f.parent_id";
    }
    SQLite::Statement query(db, sql);
    // SQLite numbers parameters from 1, and both statement forms hold exactly one per id, in the
    // same order.
    for (std::size_t i = 0; i < ids.size(); ++i)
        query.bind(static_cast<int>(i + 1), ids[i]);
    // The direct form returns no row for a folder without active files, so zeros are put in first
    // and the query then overwrites the ids it finds.
    for (const auto& id : ids)
        out[id] = FolderTotals{};
    while (query.executeStep())
        out[query.getColumn(0).getString()] =
            FolderTotals{query.getColumn(1).getInt64(), query.getColumn(2).getInt64()};
}

} // namespace

std::string file_size_expr(Database& db, std::string_view alias)
{
    if (!plain_identifier(alias))
        throw std::invalid_argument("file_size_expr: not an identifier");
    const auto columns = table_columns(db, storage::index::table::kFiles);
    const bool peso = columns.contains(storage::index::files_col::kPeso);
    const bool size_bytes = columns.contains(storage::index::files_col::kSizeBytes);
    // A `peso` of 0 or NULL gives way to `size_bytes`: 0 and 700 yield 700, while 500 and 700
    // yield 500.
    if (peso && size_bytes)
        return fmt::format(
            "CASE WHEN {0} <> 0 THEN {0} ELSE {1} END", whole(alias, "peso"), whole(alias, "size_bytes"));
    if (peso)
        return whole(alias, "peso");
    if (size_bytes)
        return whole(alias, "size_bytes");
    for (const char* other : {"file_size", "size", "bytes"})
        if (columns.contains(other))
            return whole(alias, other);
    // With no size column the byte sum is 0, but the files are still counted.
    return "0";
}

Result<FolderTotals> compute_folder_totals_live(const IndexRef& index, const FolderId& folder, bool recursive)
{
    // The empty id has to become the root here, because the many-folder call drops blank ids and
    // would return nothing for it.
    const std::string id = folder_or_root(folder).value;
    QV_TRY(auto many, compute_folder_totals_live_many(index, {FolderId{id}}, recursive));
    return many[id];
}

Result<std::map<std::string, FolderTotals>>
compute_folder_totals_live_many(const IndexRef& index, const std::vector<FolderId>& folders, bool recursive)
{
    const auto ids = distinct_ids(folders);
    std::map<std::string, FolderTotals> out;
    // Nothing to count, so no connection is opened.
    if (ids.empty())
        return out;
    QV_TRY(auto db, get_db_connection(index.db_path));
    try {
        const std::string size = file_size_expr(*db, "f");
        for (std::size_t at = 0; at < ids.size(); at += kLiveTotalsChunk) {
            // The last chunk may be shorter: 200 ids run as 80, 80 and 40.
            const auto end = std::min(ids.size(), at + kLiveTotalsChunk);
            totals_of_chunk(
                *db, std::vector<std::string>(ids.begin() + at, ids.begin() + end), recursive, size, out);
        }
    } catch (const std::exception& e) {
        auto error = storage::sqlite::to_error(e);
        error.message = "compute_folder_totals_live: " + error.message;
        return error;
    }
    return out;
}

bool live_heal_zero_totals_enabled()
{
    return env_bool(LIVE_HEAL_ZERO_TOTALS_ENV, false);
}

std::vector<FolderTotalsRow>
heal_zero_folder_totals(const IndexRef& index, std::vector<FolderTotalsRow> rows, bool recursive)
{
    if (rows.empty() || !live_heal_zero_totals_enabled())
        return rows;
    std::vector<FolderId> suspects;
    // Only rows with both totals at 0 are recounted; a row with files but 0 bytes keeps its stored
    // values.
    for (const auto& row : rows)
        if (row.files == 0 && row.bytes == 0)
            suspects.push_back(row.id);
    if (suspects.empty())
        return rows;
    const auto live = compute_folder_totals_live_many(index, suspects, recursive);
    // Healing is optional, so a failed count is only logged at debug level and the listing goes
    // out with its stored totals.
    if (!live.ok()) {
        logger()->debug("Totali live non calcolati: {}", live.error().message);
        return rows;
    }
    for (auto& row : rows) {
        if (row.files != 0 || row.bytes != 0)
            continue;
        // A blank id was dropped before counting and has no entry, so its row is left alone.
        const auto found = live->find(row.id.value);
        // Both stored values are 0 at this point, so the row changes as soon as the live count or
        // the live size is above 0; both are then taken together.
        if (found != live->end() && (found->second.files > row.files || found->second.bytes > row.bytes)) {
            row.files = found->second.files;
            row.bytes = found->second.bytes;
        }
    }
    return rows;
}

} // namespace qv::file_manager
