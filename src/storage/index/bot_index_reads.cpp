#include "storage/index/bot_index_reads.h"

#include <algorithm>
#include <deque>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "storage/index/index_names.h"
#include "storage/index/table_columns.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {

namespace {

constexpr std::size_t kIdGroup = 500;

std::string text_of(SQLite::Statement& query, int column)
{
    return sqlite::column_text(query.getColumn(column));
}

void bind_ids(SQLite::Statement& query,
              const std::vector<std::string>& ids,
              std::size_t from,
              std::size_t count,
              int first = 1)
{
    for (std::size_t i = 0; i < count; ++i)
        query.bind(first + static_cast<int>(i), ids[from + i]);
}

/// SELECT list of a file row: message id, name, size, date, channel, ext, parent, caption.
std::string file_columns(sqlite::Database& db)
{
    const auto exprs = main_files_exprs(db);
    return "COALESCE(message_id, ''), COALESCE(file_name, ''), " + exprs.at("peso") + ", " +
           exprs.at("date") + ", COALESCE(channel_id, ''), " + exprs.at("ext") +
           ", COALESCE(parent_id, ''), " + exprs.at("caption");
}

MultipartRow file_row(SQLite::Statement& query)
{
    MultipartRow row;
    row.message_id = text_of(query, 0);
    row.file_name = text_of(query, 1);
    row.peso = query.getColumn(2).getInt64();
    row.date = text_of(query, 3);
    row.channel_id = text_of(query, 4);
    row.ext = text_of(query, 5);
    row.parent_id = text_of(query, 6);
    row.caption = text_of(query, 7);
    return row;
}

std::int64_t counter(sqlite::Database& db,
                     const std::set<std::string, std::less<>>& columns,
                     const std::string& id,
                     std::string_view first,
                     std::string_view second)
{
    const bool has_first = columns.contains(first);
    const bool has_second = columns.contains(second);
    if (!has_first && !has_second)
        return 0;
    std::string expr = "COALESCE(";
    if (has_first)
        expr += quote_ident(first) + ", ";
    if (has_second)
        expr += quote_ident(second) + ", ";
    expr += "0)";
    auto query_use = qv::storage::sqlite::kept_statement(
        db, "SELECT CAST(" + expr + " AS INTEGER) FROM folders WHERE id = ?");
    auto& query = *query_use;
    query.bind(1, id);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

} // namespace

std::map<std::string, std::string> main_files_exprs(sqlite::Database& db)
{
    const auto columns = table_columns(db, "files");
    std::map<std::string, std::string> out;
    out["peso"] = columns.contains("peso") ? "CAST(COALESCE(peso, 0) AS INTEGER)" : "0";
    for (const char* name : {"date", "ext", "caption"})
        out[name] = columns.contains(name) ? "COALESCE(" + std::string(name) + ", '')" : "''";
    return out;
}

std::optional<MainFolder> active_folder(sqlite::Database& db, const std::string& id)
{
    // Every walk up a chain runs it once per level: prepared once for a kept connection.
    auto query = sqlite::kept_statement(
        db,
        "SELECT id, COALESCE(name, ''), COALESCE(parent_folders, '') FROM folders WHERE id = ? "
        "AND status = 'active'");
    query->bind(1, id);
    if (!query->executeStep())
        return std::nullopt;
    return MainFolder{text_of(*query, 0), text_of(*query, 1), text_of(*query, 2)};
}

std::map<std::string, MainFolder> active_folders(sqlite::Database& db, const std::vector<std::string>& ids)
{
    constexpr std::size_t kChunk = 250;
    std::map<std::string, MainFolder> out;
    for (std::size_t start = 0; start < ids.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, ids.size() - start);
        // A page asks for the same number of folders each time: kept per size.
        auto query =
            sqlite::kept_statement(db,
                                   "SELECT id, COALESCE(name, ''), COALESCE(parent_folders, '') FROM "
                                   "folders WHERE id IN (" +
                                       sqlite::placeholders(n) + ") AND status = 'active'");
        for (std::size_t i = 0; i < n; ++i)
            query->bind(static_cast<int>(i + 1), ids[start + i]);
        while (query->executeStep()) {
            MainFolder folder{text_of(*query, 0), text_of(*query, 1), text_of(*query, 2)};
            out.try_emplace(folder.id, std::move(folder));
        }
    }
    return out;
}

bool active_chain_to_root(sqlite::Database& db,
                          const std::string& folder_id,
                          const std::set<std::string>& roots)
{
    std::set<std::string> seen;
    std::string current = folder_id;
    for (std::size_t level = 0; level <= kMaxFolderDepth && !current.empty(); ++level) {
        if (!seen.insert(current).second)
            return false;
        const auto folder = active_folder(db, current);
        if (!folder)
            return false;
        if (roots.contains(current))
            return true;
        current = folder->parent_id;
    }
    return false;
}

bool active_file_in(sqlite::Database& db,
                    const std::string& message_id_raw,
                    const std::string& channel_raw,
                    const std::string& parent)
{
    const std::string message_id = text::trimmed_unicode(message_id_raw);
    const std::string channel = text::trimmed_unicode(channel_raw);
    if (message_id.empty())
        return false;
    const bool by_channel = !channel.empty() && channel != "0";
    // The plain comparisons beside the CASTs let a key find the row (parent_id, message_id or the primary
    // key); a CAST alone scans every file, once per file asked. The CASTs still decide what matches.
    std::string sql = "SELECT 1 FROM files WHERE CAST(message_id AS TEXT) = ?1 AND message_id = ?1 AND "
                      "status = 'active' AND parent_id = ?2";
    if (by_channel)
        sql += " AND CAST(channel_id AS TEXT) IN (?3, ?4) AND channel_id IN (?3, ?4)";
    auto query_use = qv::storage::sqlite::kept_statement(db, sql + " LIMIT 1");
    auto& query = *query_use;
    query.bind(1, message_id);
    query.bind(2, parent);
    if (by_channel) {
        query.bind(3, channel);
        query.bind(4, channel.starts_with("-100") ? channel.substr(4) : "-100" + channel);
    }
    return query.executeStep();
}

std::vector<std::pair<std::string, std::string>>
active_file_parents(sqlite::Database& db, const std::string& message_id_raw, const std::string& channel_raw)
{
    const std::string message_id = text::trimmed_unicode(message_id_raw);
    const std::string channel = text::trimmed_unicode(channel_raw);
    std::vector<std::pair<std::string, std::string>> out;
    if (message_id.empty())
        return out;
    const bool by_channel = !channel.empty() && channel != "0";
    // As in active_file_in: the plain comparisons seek by the primary key, the CASTs decide.
    std::string sql = "SELECT COALESCE(parent_id, ''), COALESCE(file_name, '') FROM files WHERE "
                      "CAST(message_id AS TEXT) = ?1 AND message_id = ?1 AND status = 'active'";
    if (by_channel)
        sql += " AND CAST(channel_id AS TEXT) IN (?2, ?3) AND channel_id IN (?2, ?3)";
    auto query_use = qv::storage::sqlite::kept_statement(db, sql);
    auto& query = *query_use;
    query.bind(1, message_id);
    if (by_channel) {
        query.bind(2, channel);
        query.bind(3, channel.starts_with("-100") ? channel.substr(4) : "-100" + channel);
    }
    while (query.executeStep())
        out.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
    return out;
}

std::vector<FolderPair>
active_child_folders(sqlite::Database& db, const std::string& parent, std::int64_t offset, std::int64_t limit)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT id, COALESCE(name, '') FROM folders WHERE parent_folders = ? AND status = "
        "'active' ORDER BY name LIMIT ? OFFSET ?");
    auto& query = *query_use;
    query.bind(1, parent);
    query.bind(2, limit < 0 ? std::int64_t{-1} : limit);
    query.bind(3, offset < 0 ? std::int64_t{0} : offset);
    std::vector<FolderPair> out;
    while (query.executeStep())
        out.emplace_back(text_of(query, 0), text_of(query, 1));
    return out;
}

std::int64_t count_active_child_folders(sqlite::Database& db, const std::string& parent)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db, "SELECT COUNT(*) FROM folders WHERE parent_folders = ? AND status = 'active'");
    auto& query = *query_use;
    query.bind(1, parent);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

std::int64_t count_active_files(sqlite::Database& db, const std::string& parent)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db, "SELECT COUNT(*) FROM files WHERE parent_id = ? AND status = 'active'");
    auto& query = *query_use;
    query.bind(1, parent);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

std::vector<MultipartRow> active_file_rows(sqlite::Database& db, const std::string& parent)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db,
        "SELECT " + file_columns(db) +
            " FROM files WHERE parent_id = ? AND status = 'active' ORDER BY file_name COLLATE "
            "NOCASE, CAST(message_id AS TEXT)");
    auto& query = *query_use;
    query.bind(1, parent);
    std::vector<MultipartRow> out;
    while (query.executeStep())
        out.push_back(file_row(query));
    return out;
}

CachedFolderTotals folder_counters(sqlite::Database& db, const std::string& id)
{
    const auto columns = table_columns(db, "folders");
    CachedFolderTotals out;
    out.files =
        counter(db, columns, id, folders_col::kSubtreeFilesActiveCount, folders_col::kFilesActiveCount);
    out.folders = counter(
        db, columns, id, folders_col::kSubtreeFoldersActiveCount, folders_col::kChildFoldersActiveCount);
    out.bytes =
        counter(db, columns, id, folders_col::kSubtreeFilesActiveBytes, folders_col::kFilesActiveBytes);
    return out;
}

std::vector<std::string> active_subtree_ids(sqlite::Database& db, const std::string& root)
{
    std::vector<std::string> out{root};
    std::set<std::string> seen{root};
    std::deque<std::pair<std::string, int>> queue{{root, 0}};
    auto children_use = qv::storage::sqlite::kept_statement(
        db, "SELECT id FROM folders WHERE parent_folders = ? AND status = 'active'");
    auto& children = *children_use;
    while (!queue.empty()) {
        const auto [id, depth] = queue.front();
        queue.pop_front();
        if (depth >= kMaxFolderDepth)
            continue;
        children.bind(1, id);
        while (children.executeStep()) {
            std::string child = text_of(children, 0);
            if (seen.insert(child).second) {
                out.push_back(child);
                queue.emplace_back(std::move(child), depth + 1);
            }
        }
        children.reset();
    }
    return out;
}

std::vector<MainFolder> active_subtree_rows(sqlite::Database& db, const std::string& root)
{
    // UNION (not UNION ALL) drops a row met again, so a parent cycle ends; the depth ends a long chain.
    auto query_use = qv::storage::sqlite::kept_statement(
        db,
        "WITH RECURSIVE tree(id, name, parent, depth) AS (SELECT id, COALESCE(name, ''), "
        "COALESCE(parent_folders, ''), 0 FROM folders WHERE id = ? AND status = 'active' UNION "
        "SELECT f.id, COALESCE(f.name, ''), COALESCE(f.parent_folders, ''), tree.depth + 1 FROM "
        "folders f JOIN tree ON f.parent_folders = tree.id WHERE f.status = 'active' AND "
        "tree.depth < ?) SELECT id, name, parent, MIN(depth) FROM tree GROUP BY id ORDER BY "
        "MIN(depth)");
    auto& query = *query_use;
    query.bind(1, root);
    query.bind(2, kMaxFolderDepth);
    std::vector<MainFolder> out;
    while (query.executeStep())
        out.push_back({text_of(query, 0), text_of(query, 1), text_of(query, 2)});
    return out;
}

std::string folded_contains_pattern(const std::string& text)
{
    return "%" + text::casefold(text) + "%";
}

std::vector<MainFolder>
matching_folders(sqlite::Database& db, const std::vector<std::string>& ids, const std::string& pattern)
{
    std::vector<MainFolder> out;
    for (std::size_t at = 0; at < ids.size(); at += kIdGroup) {
        const std::size_t count = std::min(kIdGroup, ids.size() - at);
        auto query_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT id, COALESCE(name, ''), COALESCE(parent_folders, '') FROM folders WHERE id "
            "IN (" +
                sqlite::placeholders(count) +
                ") AND status = 'active' AND qv_casefold(name) LIKE ? ORDER BY name COLLATE "
                "NOCASE");
        auto& query = *query_use;
        bind_ids(query, ids, at, count);
        query.bind(static_cast<int>(count) + 1, pattern);
        while (query.executeStep())
            out.push_back({text_of(query, 0), text_of(query, 1), text_of(query, 2)});
    }
    return out;
}

std::vector<MultipartRow> matching_files(sqlite::Database& db,
                                         const std::vector<std::string>& ids,
                                         const std::string& pattern,
                                         std::int64_t cap_per_group,
                                         const std::function<bool(std::vector<MultipartRow>&)>& each_group)
{
    std::vector<MultipartRow> out;
    const std::string columns = file_columns(db);
    for (std::size_t at = 0; at < ids.size(); at += kIdGroup) {
        const std::size_t count = std::min(kIdGroup, ids.size() - at);
        auto query_use = qv::storage::sqlite::kept_statement(
            db,
            "SELECT " + columns + " FROM files WHERE parent_id IN (" + sqlite::placeholders(count) +
                ") AND status = 'active' AND qv_casefold(file_name) LIKE ? ORDER BY file_name "
                "COLLATE NOCASE LIMIT ?");
        auto& query = *query_use;
        bind_ids(query, ids, at, count);
        query.bind(static_cast<int>(count) + 1, pattern);
        query.bind(static_cast<int>(count) + 2, cap_per_group > 0 ? cap_per_group : std::int64_t{-1});
        std::vector<MultipartRow> rows;
        while (query.executeStep())
            rows.push_back(file_row(query));
        if (each_group) {
            if (each_group(rows))
                break;
            continue;
        }
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return out;
}

std::optional<StoredFileRecord>
any_file_record(sqlite::Database& db, const std::string& message_id_raw, const std::string& channel_raw)
{
    const std::string message_id = text::trimmed_unicode(message_id_raw);
    const std::string channel = text::trimmed_unicode(channel_raw);
    if (message_id.empty())
        return std::nullopt;
    // The table's columns read once for the three checks: each check alone reads the schema's version.
    const auto* kept_columns = sqlite::scoped_columns(db, "files");
    const auto has = [&](std::string_view column) {
        if (kept_columns == nullptr)
            return sqlite::has_column(db, "files", column);
        return std::any_of(kept_columns->begin(), kept_columns->end(), [&](const std::string& name) {
            return text::to_lower_ascii(name) == column;
        });
    };
    const bool has_original = has("original_filename");
    const bool has_date = has("date");
    std::string sql = std::string("SELECT message_id, channel_id, file_name, ") +
                      (has_original ? "original_filename" : "''") + ", parent_id, " +
                      (has("peso") ? "peso" : "0") +
                      " FROM files WHERE CAST(message_id AS TEXT) = ?1 AND message_id = ?1";
    const bool by_channel = !channel.empty() && channel != "0" && text::casefold(channel) != "qvmulti";
    std::string other;
    if (by_channel) {
        other = channel.starts_with("-100") ? channel.substr(4) : "-100" + channel;
        // As in active_file_in: the plain comparisons seek by the primary key, the CASTs decide.
        sql += " AND CAST(channel_id AS TEXT) IN (?2, ?3) AND channel_id IN (?2, ?3)";
    }
    sql += has_date ? " ORDER BY date DESC, rowid DESC LIMIT 1" : " ORDER BY rowid DESC LIMIT 1";
    // Every delivery reads its file here: prepared once on a kept connection.
    auto use = sqlite::kept_statement(db, sql);
    auto& query = *use;
    query.bind(1, message_id);
    if (by_channel) {
        query.bind(2, channel);
        query.bind(3, other);
    }
    if (!query.executeStep())
        return std::nullopt;
    StoredFileRecord out;
    out.message_id = sqlite::column_text(query.getColumn(0));
    out.channel_id = sqlite::column_text(query.getColumn(1));
    out.file_name = text::trimmed_unicode(sqlite::column_text(query.getColumn(2)));
    if (out.file_name.empty())
        out.file_name = text::trimmed_unicode(sqlite::column_text(query.getColumn(3)));
    if (out.file_name.empty())
        out.file_name = message_id;
    out.parent_id = text::trimmed_unicode(sqlite::column_text(query.getColumn(4)));
    const auto size = query.getColumn(5);
    out.size = size.isInteger() || size.isFloat() ? static_cast<std::int64_t>(size.getDouble()) : 0;
    return out;
}

std::optional<std::string> any_folder_name(sqlite::Database& db, const std::string& id)
{
    auto query_use = qv::storage::sqlite::kept_statement(db, "SELECT name FROM folders WHERE id = ?");
    auto& query = *query_use;
    query.bind(1, id);
    if (query.executeStep())
        return sqlite::column_text(query.getColumn(0));
    return std::nullopt;
}

std::string folder_path_any(sqlite::Database& db, const std::string& folder_id)
{
    std::string current = text::trimmed_unicode(folder_id);
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto query_use =
        qv::storage::sqlite::kept_statement(db, "SELECT name, parent_folders FROM folders WHERE id = ?");
    auto& query = *query_use;
    while (!current.empty() && seen.insert(current).second &&
           names.size() <= static_cast<std::size_t>(kMaxFolderDepth)) {
        query.reset();
        query.bind(1, current);
        if (!query.executeStep())
            break;
        const std::string name = text::trimmed_unicode(sqlite::column_text(query.getColumn(0)));
        names.push_back(name.empty() ? current : name);
        current = text::trimmed_unicode(sqlite::column_text(query.getColumn(1)));
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += (path.empty() ? "" : "/") + *it;
    return path;
}

} // namespace qv::storage::index
