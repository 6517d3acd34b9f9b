#include "file_manager/listings.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "file_manager/sql_values.h"
#include "storage/formats/text_scan.h"
#include "storage/index/index_names.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/failure.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::file_manager {

namespace {

using storage::MultipartRow;
using storage::sqlite::Database;

std::string sort_name(std::string_view text)
{
    return qv::text::to_lower_ascii(qv::text::trim_unicode(text));
}

bool descending(const std::optional<std::string>& order, bool fallback_descending)
{
    if (!order)
        return fallback_descending;
    return qv::text::to_lower_ascii(*order) == "desc";
}

// The Ext column's sort: scans store "mkv" and uploads ".mkv", and both are one extension to the user.
// The expression of idx_files_parent_extkey_mid_chid, so a page is still a range of an index.
constexpr const char* kExtSortKey = "lower(ltrim(ext, '.'))";

// A keyset order: the sort expression, whether it can be NULL (a raw column), and the unique tie-breakers.
struct KeysetOrder
{
    std::string expr;
    bool nullable = false;
    std::vector<std::string> ties;
};

// The condition that starts a page after a cursor. NULL sorts first ascending and last descending, so a
// NULL cursor value continues among the NULL rows by the tie-breakers and then (ascending) reaches every
// non-NULL row, and a non-NULL descending cursor also reaches the NULL rows after the others. `inclusive`
// (the cursor's row is gone and its tie-breakers are unknown) starts at the cursor's value itself: rows
// sharing it may come again, none is skipped. Placeholders: the value (unless null), then the ties.
// `without_null_tail` leaves out the NULL rows that follow a non-NULL descending cursor, for a caller that
// reads them apart: with the OR, SQLite cannot seek the index to the cursor and walks the folder from its
// first row.
std::string keyset_condition(
    const KeysetOrder& order, bool null_value, bool ascending, bool inclusive, bool without_null_tail = false)
{
    const std::string op = ascending ? ">" : "<";
    std::string lhs;
    std::string rhs;
    for (const auto& tie : order.ties) {
        lhs += (lhs.empty() ? "" : ", ") + tie;
        rhs += std::string(rhs.empty() ? "" : ", ") + "?";
    }
    std::string cond;
    if (!null_value) {
        cond = inclusive ? order.expr + " " + op + "= ?"
                         : "(" + order.expr + ", " + lhs + ") " + op + " (?, " + rhs + ")";
        if (!ascending && order.nullable && !without_null_tail)
            cond = "(" + cond + " OR " + order.expr + " IS NULL)";
    } else {
        cond = inclusive ? order.expr + " IS NULL"
                         : "(" + order.expr + " IS NULL AND (" + lhs + ") " + op + " (" + rhs + "))";
        if (ascending)
            cond = "(" + cond + " OR " + order.expr + " IS NOT NULL)";
    }
    return cond;
}

std::string order_by(const KeysetOrder& order, bool ascending)
{
    const std::string dir = ascending ? " ASC" : " DESC";
    std::string out = order.expr + dir;
    for (const auto& tie : order.ties)
        out += ", " + tie + dir;
    return out;
}

KeysetOrder folder_order(std::string_view sort_by, const FolderColumns& columns)
{
    const auto name = sort_name(sort_by);
    KeysetOrder out{"name", true, {"id"}};
    if (name == "id") {
        out = {"id", false, {"id"}};
    } else if (name == "files_active_count" || name == "filescount" || name == "count" || name == "files") {
        if (columns.files_active_count)
            out = {counter_sql("files_active_count"), false, {"id"}};
        else if (columns.subtree_files_active_count)
            out = {counter_sql("subtree_files_active_count"), false, {"id"}};
    } else if (name == "files_active_bytes" || name == "bytes" || name == "size") {
        if (columns.files_active_bytes)
            out = {counter_sql("files_active_bytes"), false, {"id"}};
        else if (columns.subtree_files_active_bytes)
            out = {counter_sql("subtree_files_active_bytes"), false, {"id"}};
    } else if (name == "subtree_files_active_count" || name == "subtree_count") {
        if (columns.subtree_files_active_count)
            out = {counter_sql("subtree_files_active_count"), false, {"id"}};
    } else if (name == "subtree_files_active_bytes" || name == "subtree_bytes") {
        if (columns.subtree_files_active_bytes)
            out = {counter_sql("subtree_files_active_bytes"), false, {"id"}};
    }
    if (out.expr == "id")
        out.ties.clear(); // the id is its own tie-breaker
    return out;
}

KeysetOrder file_order(std::string_view sort_by, const FileColumns& columns)
{
    const auto name = sort_name(sort_by);
    const std::vector<std::string> ties{"message_id", "channel_id"};
    // The expressions are those of the listing indexes (idx_files_parent_date_mid_chid, ..._peso_mid_chid),
    // so a page is a range of the index, not a sort of the whole folder.
    if (name == "date" || name == "data")
        return columns.date ? KeysetOrder{"date", true, ties} : KeysetOrder{"message_id", false, ties};
    if (name == "ext" || name == "estensione")
        return columns.ext ? KeysetOrder{kExtSortKey, true, ties} : KeysetOrder{"file_name", true, ties};
    if (name == "peso" || name == "size" || name == "bytes")
        return columns.peso ? KeysetOrder{"CAST(peso AS INTEGER)", true, ties}
                            : KeysetOrder{"message_id", false, ties};
    return {"file_name", true, ties};
}

// A page's entries carry 0 for a missing date, a whole number when the value reads as one.
storage::SqlValue normalised_date(const storage::SqlValue& value)
{
    if (std::holds_alternative<std::monostate>(value))
        return std::int64_t{0};
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (text->empty())
            return std::int64_t{0};
        if (const auto whole = qv::parse_int64(*text))
            return *whole;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        if (std::isfinite(*real) && std::trunc(*real) == *real && std::fabs(*real) < 9.2e18)
            return static_cast<std::int64_t>(*real);
    }
    return value;
}

// 1 for a row whose content is kept in the database: flagged, with a blob or a local copy's path.
std::string saved_copy_sql(const std::set<std::string, std::less<>>& columns)
{
    namespace col = storage::index::files_col;
    if (!columns.contains(col::kSaveOnDb))
        return "0";
    const std::string blob = columns.contains(col::kSavedBlob) ? "COALESCE(LENGTH(saved_blob), 0) > 0" : "0";
    const std::string path =
        columns.contains(col::kSavedLocalPath) ? "COALESCE(saved_local_path, '') <> ''" : "0";
    return "CASE WHEN COALESCE(save_on_db, 0) <> 0 AND (" + blob + " OR " + path + ") THEN 1 ELSE 0 END";
}

std::string parent_text(const FolderId& parent)
{
    return folder_or_root(parent).value;
}

template <class T> Result<T> guarded(const char* what, const std::function<Result<T>()>& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        auto error = storage::sqlite::to_error(e);
        error.message = std::string(what) + ": " + error.message;
        return error;
    }
}

} // namespace

std::int64_t listing_limit(std::int64_t requested, std::int64_t fallback)
{
    return std::clamp<std::int64_t>(requested == 0 ? fallback : requested, 1, kMaxListingLimit);
}

Result<std::vector<TreeChild>>
list_tree_children(const IndexRef& index, const FolderId& parent, std::int64_t limit, std::int64_t offset)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    return guarded<std::vector<TreeChild>>("list_tree_children", [&]() -> Result<std::vector<TreeChild>> {
        const auto columns = FolderColumns::probe(*db);
        const std::string any_child =
            "EXISTS (SELECT 1 FROM folders c WHERE c.parent_folders = fo.id AND c.status = 'active')";
        const std::string flag =
            columns.child_folders_active_count
                ? "CASE WHEN COALESCE(fo.child_folders_active_count, 0) > 0 THEN 1 WHEN " + any_child +
                      " THEN 1 ELSE 0 END"
                : "CASE WHEN " + any_child + " THEN 1 ELSE 0 END";
        SQLite::Statement query(*db,
                                "SELECT CAST(fo.id AS TEXT), COALESCE(fo.name, ''), " + flag +
                                    " FROM folders fo WHERE fo.parent_folders = ? AND fo.status = 'active'"
                                    " ORDER BY fo.name, fo.id LIMIT ? OFFSET ?");
        query.bind(1, parent_text(parent));
        query.bind(2, listing_limit(limit, kDefaultOffsetLimit));
        query.bind(3, std::max<std::int64_t>(offset, 0));
        std::vector<TreeChild> out;
        while (query.executeStep())
            out.push_back(TreeChild{FolderId{query.getColumn(0).getString()},
                                    query.getColumn(1).getString(),
                                    query.getColumn(2).getInt() != 0});
        return out;
    });
}

Result<std::vector<FolderTotalsRow>> list_folders(const IndexRef& index,
                                                  const FolderId& parent,
                                                  const OffsetRequest& request,
                                                  bool recursive_totals)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    return guarded<std::vector<FolderTotalsRow>>(
        "list_folders", [&]() -> Result<std::vector<FolderTotalsRow>> {
            const auto folders = FolderColumns::probe(*db);
            const auto files = FileColumns::probe(*db);
            std::string count;
            std::string bytes;
            if (recursive_totals && folders.subtree_files_active_count &&
                folders.subtree_files_active_bytes) {
                count = counter_sql("fo.subtree_files_active_count");
                bytes = counter_sql("fo.subtree_files_active_bytes");
            } else if (folders.files_active_count && folders.files_active_bytes) {
                count = counter_sql("fo.files_active_count");
                bytes = counter_sql("fo.files_active_bytes");
            } else {
                const std::string direct = " FROM files f WHERE f.parent_id = fo.id AND f.status = 'active')";
                count = "(SELECT COUNT(*)" + direct;
                bytes = files.peso ? "(SELECT CAST(COALESCE(SUM(f.peso), 0) AS INTEGER)" + direct : "0";
            }
            const auto key = sort_name(request.sort_key.value_or("name"));
            std::string sort = "name";
            if (key == "count" || key == "files")
                sort = "total_files";
            else if (key == "peso" || key == "size" || key == "bytes")
                sort = "total_bytes";
            const std::string dir = descending(request.sort_order, false) ? " DESC" : " ASC";
            SQLite::Statement query(*db,
                                    "SELECT CAST(fo.id AS TEXT) AS id, COALESCE(fo.name, '') AS shown, " +
                                        count + " AS total_files, " + bytes +
                                        " AS total_bytes, fo.name AS name FROM folders fo"
                                        " WHERE fo.parent_folders = ? AND fo.status = 'active'"
                                        " ORDER BY " +
                                        sort + dir + ", fo.name ASC, fo.id ASC LIMIT ? OFFSET ?");
            query.bind(1, parent_text(parent));
            query.bind(2, listing_limit(request.limit, kDefaultOffsetLimit));
            query.bind(3, std::max<std::int64_t>(request.offset, 0));
            std::vector<FolderTotalsRow> out;
            while (query.executeStep())
                out.push_back(FolderTotalsRow{FolderId{query.getColumn(0).getString()},
                                              query.getColumn(1).getString(),
                                              std::max<std::int64_t>(0, query.getColumn(2).getInt64()),
                                              std::max<std::int64_t>(0, query.getColumn(3).getInt64())});
            return out;
        });
}

Result<std::vector<storage::ListingRow>>
list_files(const IndexRef& index, const FolderId& parent, const OffsetRequest& request)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    return guarded<
        std::vector<storage::ListingRow>>("list_files", [&]() -> Result<std::vector<storage::ListingRow>> {
        const auto columns = FileColumns::probe(*db);
        const auto key = sort_name(request.sort_key.value_or("date"));
        std::string expr = columns.date ? "date" : "message_id";
        std::string hint = columns.date ? "idx_files_parent_date_mid_chid" : "";
        if (key == "file_name" || key == "name") {
            expr = "file_name COLLATE NOCASE";
            hint = "idx_files_parent_name_mid_chid";
        } else if (key == "ext") {
            expr = columns.ext ? kExtSortKey : "file_name COLLATE NOCASE";
            hint = columns.ext ? "idx_files_parent_extkey_mid_chid" : "";
        } else if (key == "peso" || key == "size") {
            expr = columns.peso ? "CAST(peso AS INTEGER)" : "0";
            hint = columns.peso ? "idx_files_parent_peso_mid_chid" : "";
        }
        const std::string dir = descending(request.sort_order, true) ? " DESC" : " ASC";
        const std::string parent_id = parent_text(parent);
        const auto read = [&](bool with_hint) {
            SQLite::Statement query(*db,
                                    "SELECT " + grouping_select_list(columns) + " FROM files" +
                                        (with_hint ? " INDEXED BY " + hint : std::string()) +
                                        " WHERE parent_id = ? AND status = 'active' ORDER BY " + expr + dir +
                                        ", message_id" + dir + ", channel_id" + dir + " LIMIT ? OFFSET ?");
            query.bind(1, parent_id);
            query.bind(2, listing_limit(request.limit, kDefaultOffsetLimit));
            query.bind(3, std::max<std::int64_t>(request.offset, 0));
            std::vector<MultipartRow> rows;
            while (query.executeStep())
                rows.push_back(read_grouping_row(query, index.keys));
            return rows;
        };
        std::vector<MultipartRow> rows;
        if (hint.empty()) {
            rows = read(false);
        } else {
            try {
                rows = read(true);
            } catch (const SQLite::Exception&) {
                rows = read(false); // the hinted index is missing or refused
            }
        }
        try {
            return storage::collapse_file_rows(rows, parent_id, *storage::current_part_patterns());
        } catch (const std::exception&) {
            std::vector<storage::ListingRow> plain;
            for (const auto& row : rows)
                plain.push_back({row.message_id, row.file_name, row.peso, row.date, row.channel_id, row.ext});
            return plain;
        }
    });
}

namespace {

// With `kept`, the columns and the statement are the connection's kept ones: a page read as the user
// scrolls neither probes the schema nor prepares its statement again.
Result<KeysetPage<FolderPageRow>> folders_page(Database& db,
                                               storage::sqlite::KeptStatements* kept,
                                               const FolderId& parent,
                                               const KeysetRequest& request)
{
    return guarded<KeysetPage<FolderPageRow>>(
        "list_folders_page", [&]() -> Result<KeysetPage<FolderPageRow>> {
            const auto columns = kept != nullptr ? FolderColumns::probe(*kept) : FolderColumns::probe(db);
            const auto order = folder_order(request.sort_by, columns);
            const auto limit = listing_limit(request.limit, kDefaultKeysetLimit);
            const bool counted = columns.files_active_count && columns.files_active_bytes &&
                                 columns.subtree_files_active_count && columns.subtree_files_active_bytes;
            const std::string counters = counted ? ", " + counter_sql("files_active_count") + ", " +
                                                       counter_sql("files_active_bytes") + ", " +
                                                       counter_sql("subtree_files_active_count") + ", " +
                                                       counter_sql("subtree_files_active_bytes")
                                                 : std::string(", 0, 0, 0, 0");
            std::optional<FolderCursor> cursor;
            if (request.cursor)
                cursor = decode_folder_cursor(*request.cursor);
            // A null value can only continue an order whose expression can be null.
            if (cursor && std::holds_alternative<std::monostate>(cursor->v) && !order.nullable)
                cursor.reset();
            std::string sql = "SELECT " + order.expr + ", CAST(id AS TEXT), name, parent_folders" + counters +
                              " FROM folders WHERE parent_folders = ? AND status = 'active'";
            const bool id_only = order.ties.empty();
            if (cursor) {
                if (id_only)
                    sql += std::string(" AND id ") + (request.ascending ? ">" : "<") + " ?";
                else
                    sql += " AND " + keyset_condition(order,
                                                      std::holds_alternative<std::monostate>(cursor->v),
                                                      request.ascending,
                                                      false);
            }
            sql += " ORDER BY " + order_by(order, request.ascending) + " LIMIT ?";
            std::optional<storage::sqlite::StatementUse> kept_query;
            std::optional<SQLite::Statement> own_query;
            SQLite::Statement& query =
                kept != nullptr ? *kept_query.emplace(kept->statement(sql)) : own_query.emplace(db, sql);
            int at = 1;
            query.bind(at++, parent_text(parent));
            if (cursor) {
                if (id_only) {
                    query.bind(at++, cursor->id);
                } else {
                    if (!std::holds_alternative<std::monostate>(cursor->v))
                        bind_value(query, at++, cursor->v);
                    query.bind(at++, cursor->id);
                }
            }
            query.bind(at, limit + 1);
            KeysetPage<FolderPageRow> page;
            SortValue last_v;
            while (query.executeStep()) {
                if (static_cast<std::int64_t>(page.rows.size()) == limit) {
                    page.next_cursor = encode_cursor(FolderCursor{last_v, page.rows.back().id.value});
                    break;
                }
                last_v = read_value(query.getColumn(0));
                page.rows.push_back(FolderPageRow{FolderId{query.getColumn(1).getString()},
                                                  optional_text(query.getColumn(2)),
                                                  optional_text(query.getColumn(3)),
                                                  counted,
                                                  query.getColumn(4).getInt64(),
                                                  query.getColumn(5).getInt64(),
                                                  query.getColumn(6).getInt64(),
                                                  query.getColumn(7).getInt64()});
            }
            return page;
        });
}

} // namespace

Result<KeysetPage<FolderPageRow>>
list_folders_page(const IndexRef& index, const FolderId& parent, const KeysetRequest& request)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    return folders_page(*db, &connection_statements(db), parent, request);
}

Result<KeysetPage<FolderPageRow>>
list_folders_page(Database& db, const FolderId& parent, const KeysetRequest& request)
{
    return folders_page(db, nullptr, parent, request);
}

Result<std::set<std::string>> folders_with_children(Database& db, const std::vector<FolderId>& folders)
{
    return guarded<std::set<std::string>>("folders_with_children", [&]() -> Result<std::set<std::string>> {
        std::set<std::string> out;
        // One statement per 500 ids keeps the list below SQLite's parameter limit.
        constexpr std::size_t kBatch = 500;
        for (std::size_t at = 0; at < folders.size(); at += kBatch) {
            const auto count = std::min(kBatch, folders.size() - at);
            SQLite::Statement query(db,
                                    "SELECT DISTINCT parent_folders FROM folders WHERE status = 'active'"
                                    " AND parent_folders IN (" +
                                        storage::sqlite::placeholders(count) + ")");
            for (std::size_t i = 0; i < count; ++i)
                query.bind(static_cast<int>(i + 1), folders[at + i].value);
            while (query.executeStep())
                out.insert(query.getColumn(0).getString());
        }
        return out;
    });
}

Result<KeysetPage<FilePageRow>>
list_files_page(const IndexRef& index, const FolderId& parent, const KeysetRequest& request)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    // The columns and the statements are the connection's kept ones: a page read as the user scrolls
    // neither probes the schema nor prepares its statement again.
    auto& kept = connection_statements(db);
    return guarded<KeysetPage<FilePageRow>>("list_files_page", [&]() -> Result<KeysetPage<FilePageRow>> {
        const auto columns = FileColumns::probe(kept);
        const auto order = file_order(request.sort_by, columns);
        const auto limit = listing_limit(request.limit, kDefaultKeysetLimit);
        const std::string parent_id = parent_text(parent);
        std::optional<FileCursor> cursor;
        if (request.cursor)
            cursor = decode_file_cursor(*request.cursor);
        if (cursor && std::holds_alternative<std::monostate>(cursor->v) && !order.nullable)
            cursor.reset();
        // The cursor names its row by plain identifiers; the order compares the stored ones, which differ
        // when the identifier cipher is on.
        bool inclusive = false;
        std::string stored_mid;
        std::string stored_ch;
        if (cursor) {
            stored_mid = cursor->mid;
            stored_ch = cursor->ch;
            if (index.keys.on()) {
                const auto rowids =
                    storage::index::find_file_rowids(*db, index.keys, cursor->ch, cursor->mid);
                if (rowids.empty()) {
                    inclusive = true;
                } else {
                    SQLite::Statement ids(*db, "SELECT message_id, channel_id FROM files WHERE rowid = ?");
                    ids.bind(1, rowids.front());
                    if (ids.executeStep()) {
                        stored_mid = ids.getColumn(0).getString();
                        stored_ch = ids.getColumn(1).getString();
                    }
                }
            }
        }
        const bool null_cursor = cursor && std::holds_alternative<std::monostate>(cursor->v);
        // After a non-NULL cursor in a descending order the NULL rows, last in that order, are read by a
        // second statement, so that the first one is a seek into the listing index.
        const bool null_tail = cursor && !null_cursor && !request.ascending && order.nullable;
        const std::string select = "SELECT " + order.expr + ", file_name IS NULL, " +
                                   (columns.date ? "date" : "0") + ", " + (columns.ext ? "ext" : "''") +
                                   ", " + saved_copy_sql(kept.columns(storage::index::table::kFiles)) + ", " +
                                   grouping_select_list(columns) +
                                   " FROM files WHERE parent_id = ? AND status = 'active'";
        const std::string ordered = " ORDER BY " + order_by(order, request.ascending) + " LIMIT ?";
        std::string sql = select;
        if (cursor)
            sql += " AND " + keyset_condition(order, null_cursor, request.ascending, inclusive, null_tail);
        const auto kept_query = kept.statement(sql + ordered);
        SQLite::Statement& query = *kept_query;
        int at = 1;
        query.bind(at++, parent_id);
        if (cursor) {
            if (!null_cursor)
                bind_value(query, at++, cursor->v);
            if (!inclusive) {
                query.bind(at++, stored_mid);
                query.bind(at++, stored_ch);
            }
        }
        query.bind(at, limit + 1);

        struct Raw
        {
            MultipartRow row;
            SortValue v;
            bool name_null = false;
            storage::SqlValue date;
            std::optional<std::string> ext;
            bool saved = false;
        };
        std::vector<Raw> raws;
        bool more = false;
        const auto read = [&](SQLite::Statement& statement) {
            while (!more && statement.executeStep()) {
                if (static_cast<std::int64_t>(raws.size()) == limit) {
                    more = true;
                    break;
                }
                Raw raw;
                raw.v = read_value(statement.getColumn(0));
                raw.name_null = statement.getColumn(1).getInt() != 0;
                raw.date = read_value(statement.getColumn(2));
                raw.ext = optional_text(statement.getColumn(3));
                raw.saved = statement.getColumn(4).getInt() != 0;
                raw.row = read_grouping_row(statement, index.keys, 5);
                raws.push_back(std::move(raw));
            }
        };
        read(query);
        if (null_tail && !more) {
            const auto tail = kept.statement(select + " AND " + order.expr + " IS NULL" + ordered);
            tail->bind(1, parent_id);
            tail->bind(2, limit + 1 - static_cast<std::int64_t>(raws.size()));
            read(*tail);
        }

        KeysetPage<FilePageRow> page;
        if (more)
            page.next_cursor = encode_cursor(
                FileCursor{raws.back().v, raws.back().row.message_id, raws.back().row.channel_id});
        // Takes the row's texts: a row is listed once, after its group was looked up.
        const auto own_entry = [&](Raw& raw) {
            return FilePageRow{std::move(raw.row.message_id),
                               std::move(raw.row.channel_id),
                               raw.name_null ? std::nullopt
                                             : std::optional<std::string>(std::move(raw.row.file_name)),
                               std::move(raw.row.parent_id).value_or(""),
                               std::get<std::int64_t>(raw.row.peso),
                               normalised_date(raw.date),
                               std::move(raw.ext).value_or(""),
                               raw.saved};
        };
        std::optional<SiblingGrouping> grouping;
        try {
            std::vector<MultipartRow> rows;
            rows.reserve(raws.size());
            for (const auto& raw : raws)
                rows.push_back(raw.row);
            grouping = group_with_siblings(
                *db, columns, index.keys, rows, parent_id, order_by(order, request.ascending));
        } catch (const std::exception&) {
            grouping.reset(); // listed without grouping
        }
        page.rows.reserve(raws.size());
        std::set<std::size_t> listed;
        for (auto& raw : raws) {
            const std::size_t g = grouping ? grouping->group_index(raw.row) : std::string::npos;
            if (g == std::string::npos) {
                page.rows.push_back(own_entry(raw));
                continue;
            }
            if (!listed.insert(g).second)
                continue;
            const auto& group = grouping->groups[g];
            std::string ext = group.ext();
            if (!ext.empty() && ext.front() == '.')
                ext.erase(0, 1);
            page.rows.push_back(FilePageRow{group.virtual_message_id(),
                                            std::string(storage::VIRTUAL_CHANNEL_ID),
                                            group.base_name,
                                            group.parent_id,
                                            group.total_size(),
                                            normalised_date(storage::SqlValue{group.date()}),
                                            ext,
                                            false});
        }
        return page;
    });
}

Result<ChildrenCounts> get_folder_children_counts(const IndexRef& index, const FolderId& folder)
{
    QV_TRY(auto db, get_db_connection(index.db_path));
    return guarded<ChildrenCounts>("get_folder_children_counts", [&]() -> Result<ChildrenCounts> {
        ChildrenCounts out;
        out.folder_id = folder_or_root(folder);
        const auto files = FileColumns::probe(*db);
        SQLite::Statement children(
            *db, "SELECT COUNT(*) FROM folders WHERE parent_folders = ? AND status = 'active'");
        children.bind(1, out.folder_id.value);
        children.executeStep();
        out.child_folders = children.getColumn(0).getInt64();
        SQLite::Statement direct(*db,
                                 std::string("SELECT COUNT(*), ") +
                                     (files.peso ? "CAST(COALESCE(SUM(peso), 0) AS INTEGER)" : "0") +
                                     " FROM files WHERE parent_id = ? AND status = 'active'");
        direct.bind(1, out.folder_id.value);
        direct.executeStep();
        out.files = direct.getColumn(0).getInt64();
        out.bytes = direct.getColumn(1).getInt64();
        if (db_has_folder_counters(*db)) {
            SQLite::Statement stored(
                *db,
                "SELECT subtree_files_active_count, subtree_files_active_bytes FROM folders WHERE id = ?");
            stored.bind(1, out.folder_id.value);
            if (stored.executeStep()) {
                out.subtree_files = optional_int(stored.getColumn(0));
                out.subtree_bytes = optional_int(stored.getColumn(1));
            }
        }
        return out;
    });
}

} // namespace qv::file_manager
