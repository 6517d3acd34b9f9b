/*
 * Turns the JSON report of a duplicate search into rows and rows back into JSON groups. A snapshot
 * reads a group's stored row before it replaces that row, so an ignored mark, the target and the
 * result outlive the next report; the status update writes the fields this merge later reads.
 * Listing and single lookup share one column list and one row reader, which supplies defaults
 * where a column is empty or holds JSON of the wrong type. The four public operations create the
 * schema themselves before their first statement, so they need no set-up call.
 */
#include "storage/media/series_folder_duplicates_store.h"

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "storage/media/media_call.h"

namespace qv::storage::media {

namespace {

using nlohmann::ordered_json;

constexpr const char* kRunsTable = R"(CREATE TABLE IF NOT EXISTS media_series_folder_duplicate_runs (
    run_id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    library_ids_json TEXT NOT NULL DEFAULT '[]',
    series_checked INTEGER NOT NULL DEFAULT 0,
    group_count INTEGER NOT NULL DEFAULT 0,
    folder_count INTEGER NOT NULL DEFAULT 0,
    report_path TEXT
))";

// The row mixes two kinds of columns: title, reasons, items and count come from the latest report,
// while status, target_folder_id, target_name and result_json hold the outcome of a review. A
// column added here must also enter the INSERT OR REPLACE of the snapshot, or a snapshot sets it
// back to its default.
constexpr const char* kGroupsTable = R"(CREATE TABLE IF NOT EXISTS media_series_folder_duplicate_groups (
    group_key TEXT PRIMARY KEY,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    last_run_id TEXT,
    library_ids_json TEXT NOT NULL DEFAULT '[]',
    title TEXT,
    tmdb_id TEXT,
    normalized_title TEXT,
    reasons_json TEXT NOT NULL DEFAULT '[]',
    items_json TEXT NOT NULL DEFAULT '[]',
    item_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'open',
    target_folder_id TEXT,
    target_name TEXT,
    result_json TEXT,
    updated_at TEXT NOT NULL
))";

constexpr const char* kStatusIndex = "CREATE INDEX IF NOT EXISTS idx_series_folder_duplicate_status ON "
                                     "media_series_folder_duplicate_groups(status, updated_at DESC)";

// The order is a contract with group_from_row, which reads by position: group_key is column 0,
// last_run_id column 13. A column inserted in the middle shifts the later indexes there.
constexpr const char* kGroupColumns = "group_key, title, tmdb_id, normalized_title, reasons_json, "
                                      "items_json, item_count, status, target_folder_id, "
                                      "target_name, result_json, first_seen_at, last_seen_at, last_run_id";

// Leaves non-ASCII characters as they are, so a name such as "Größe" stays readable in the stored
// items.
std::string raw_json(const ordered_json& value)
{
    qv::json::Style style;
    style.ensure_ascii = false;
    return qv::json::write(value, style);
}

// A missing key, a null and a value that is no object all give an empty string. A field that is
// not a string is written as JSON, so a numeric tmdb_id of 42 becomes "42" and fits a TEXT column.
std::string text_of(const ordered_json& value, const char* key)
{
    if (!value.is_object() || !value.contains(key) || value[key].is_null())
        return {};
    const auto& v = value[key];
    if (v.is_string())
        return v.get<std::string>();
    return qv::json::write(v, qv::json::compact());
}

std::string column_text(SQLite::Statement& q, int i)
{
    const auto c = q.getColumn(i);
    return c.isNull() ? std::string() : c.getString();
}

// The fallback also states the expected type: with an array as fallback, a column holding {} or
// broken JSON yields the array, so readers can rely on reasons and items being arrays and on
// result being an object.
ordered_json parsed(const std::string& text, const ordered_json& fallback)
{
    if (text.empty())
        return fallback;
    auto read = qv::json::parse_ordered(text);
    if (!read || read->type() != fallback.type())
        return fallback;
    return *read;
}

ordered_json group_from_row(SQLite::Statement& q)
{
    ordered_json g = ordered_json::object();
    g["key"] = column_text(q, 0);
    const std::string title = column_text(q, 1);
    g["title"] = title.empty() ? std::string("Serie") : title;
    g["tmdb_id"] = column_text(q, 2);
    g["normalized_title"] = column_text(q, 3);
    g["reasons"] = parsed(column_text(q, 4), ordered_json::array());
    g["items"] = parsed(column_text(q, 5), ordered_json::array());
    const auto count = q.getColumn(6);
    // A stored count of 0 or NULL gives way to the length of the items array, so a row with three
    // items and item_count 0 reports 3.
    g["count"] = !count.isNull() && count.getInt64() != 0 ? count.getInt64()
                                                          : static_cast<std::int64_t>(g["items"].size());
    const std::string status = column_text(q, 7);
    g["status"] = status.empty() ? std::string("open") : status;
    g["target_folder_id"] = column_text(q, 8);
    g["target_name"] = column_text(q, 9);
    g["result"] = parsed(column_text(q, 10), ordered_json::object());
    g["first_seen_at"] = column_text(q, 11);
    g["last_seen_at"] = column_text(q, 12);
    g["last_run_id"] = column_text(q, 13);
    return g;
}

// Takes the fallback for a missing key as well as for a value that does not read as a whole
// number, so a malformed counter in the report does not stop the snapshot.
std::int64_t int_of(const ordered_json& value, const char* key, std::int64_t fallback)
{
    if (!value.is_object() || !value.contains(key))
        return fallback;
    if (auto n = qv::json::whole_number(nlohmann::json(value[key])))
        return *n;
    return fallback;
}

} // namespace

void ensure_series_folder_duplicate_schema(sqlite::Database& conn)
{
    conn.exec(kRunsTable);
    conn.exec(kGroupsTable);
    conn.exec(kStatusIndex);
}

Result<void> store_series_folder_duplicate_snapshot(const MediaDb& media,
                                                    const ordered_json& report,
                                                    std::string_view run_id,
                                                    const std::vector<std::int64_t>& library_ids)
{
    ordered_json ids = ordered_json::array();
    for (const auto id : library_ids)
        ids.push_back(id);
    const std::string ids_text = qv::json::write(ids, qv::json::compact());
    // A report without a usable groups array still gets its run row; the loop below then has
    // nothing to do.
    const ordered_json groups = report.is_object() && report.contains("groups") && report["groups"].is_array()
                                    ? report["groups"]
                                    : ordered_json::array();
    return on_media_db(media, [&](sqlite::Database& db) {
        ensure_series_folder_duplicate_schema(db);
        // The write lock is taken before the first read, so no other connection can change a
        // group's status between the SELECT and the REPLACE that is built from it.
        immediate_transaction(db, [&](sqlite::Database& tx) {
            const std::string now = now_iso();
            SQLite::Statement run(
                tx,
                "INSERT OR REPLACE INTO media_series_folder_duplicate_runs (run_id, created_at, "
                "library_ids_json, series_checked, group_count, folder_count, report_path) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)");
            run.bind(1, std::string(run_id));
            run.bind(2, text_of(report, "created_at").empty() ? now : text_of(report, "created_at"));
            run.bind(3, ids_text);
            run.bind(4, int_of(report, "series_checked", 0));
            run.bind(5, int_of(report, "group_count", static_cast<std::int64_t>(groups.size())));
            run.bind(6, int_of(report, "folder_count", 0));
            run.bind(7, text_of(report, "report_path"));
            run.exec();
            SQLite::Statement stored(
                tx,
                "SELECT status, first_seen_at, target_folder_id, target_name, result_json "
                "FROM media_series_folder_duplicate_groups WHERE group_key = ?");
            SQLite::Statement put(
                tx,
                "INSERT OR REPLACE INTO media_series_folder_duplicate_groups (group_key, first_seen_at, "
                "last_seen_at, "
                "last_run_id, library_ids_json, title, tmdb_id, normalized_title, reasons_json, items_json, "
                "item_count, status, target_folder_id, target_name, result_json, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            for (const auto& group : groups) {
                // The key is also empty for an element that is not an object, so the check below
                // drops those too and group.contains is reached with objects alone.
                const std::string key = text_of(group, "key");
                if (key.empty())
                    continue;
                std::string status = "open";
                std::string first_seen = now;
                std::string target;
                std::string name;
                std::string result;
                stored.bind(1, key);
                // REPLACE deletes the old row and inserts a new one, so whatever should last has
                // to be fetched here and bound again. A stored "error" becomes "open", but its
                // target and result_json survive.
                if (stored.executeStep()) {
                    if (column_text(stored, 0) == "ignored")
                        status = "ignored";
                    first_seen = column_text(stored, 1).empty() ? now : column_text(stored, 1);
                    target = column_text(stored, 2);
                    name = column_text(stored, 3);
                    result = column_text(stored, 4);
                }
                // SQLite refuses new bindings on a statement that still stands on a row; without
                // the reset the next group's bind would fail.
                stored.reset();
                const ordered_json items = group.contains("items") && group["items"].is_array()
                                               ? group["items"]
                                               : ordered_json::array();
                const ordered_json reasons = group.contains("reasons") && group["reasons"].is_array()
                                                 ? group["reasons"]
                                                 : ordered_json::array();
                put.bind(1, key);
                put.bind(2, first_seen);
                put.bind(3, now);
                put.bind(4, std::string(run_id));
                put.bind(5, ids_text);
                put.bind(6, text_of(group, "title"));
                put.bind(7, text_of(group, "tmdb_id"));
                put.bind(8, text_of(group, "normalized_title"));
                put.bind(9, raw_json(reasons));
                put.bind(10, raw_json(items));
                // Counted from the stored array, not taken from the report, so items_json and
                // item_count agree.
                put.bind(11, static_cast<std::int64_t>(items.size()));
                put.bind(12, status);
                put.bind(13, target);
                put.bind(14, name);
                put.bind(15, result);
                put.bind(16, now);
                put.exec();
                put.reset();
            }
        });
    });
}

Result<std::vector<ordered_json>> list_series_folder_duplicate_groups(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        ensure_series_folder_duplicate_schema(db);
        std::vector<ordered_json> out;
        // An empty or NULL status ranks as open, the same reading group_from_row gives it. An open
        // group with 2 items therefore comes before an error group with 9, and group_key settles
        // the remaining ties so the order is repeatable.
        SQLite::Statement q(
            db,
            std::string("SELECT ") + kGroupColumns +
                " FROM media_series_folder_duplicate_groups ORDER BY CASE COALESCE(NULLIF(status, ''), "
                "'open') WHEN 'open' THEN 0 WHEN 'error' THEN 1 WHEN 'ignored' THEN 2 ELSE 3 END, "
                "item_count DESC, title COLLATE NOCASE, group_key");
        while (q.executeStep())
            out.push_back(group_from_row(q));
        return out;
    });
}

Result<ordered_json> get_series_folder_duplicate_group(const MediaDb& media, std::string_view group_key)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        ensure_series_folder_duplicate_schema(db);
        SQLite::Statement q(db,
                            std::string("SELECT ") + kGroupColumns +
                                " FROM media_series_folder_duplicate_groups WHERE group_key = ?");
        q.bind(1, std::string(group_key));
        return q.executeStep() ? group_from_row(q) : ordered_json::object();
    });
}

Result<void> update_series_folder_duplicate_group_status(const MediaDb& media,
                                                         std::string_view group_key,
                                                         std::string_view status,
                                                         std::string_view target_folder_id,
                                                         std::string_view target_name,
                                                         const ordered_json& result)
{
    return on_media_db(media, [&](sqlite::Database& db) {
        ensure_series_folder_duplicate_schema(db);
        immediate_transaction(db, [&](sqlite::Database& tx) {
            // An UPDATE rather than a REPLACE, so the report's columns and first_seen_at stay as
            // they are. Of the statuses set here only "ignored" lasts through a later snapshot
            // that contains the group; "error" comes back as open.
            SQLite::Statement q(
                tx,
                "UPDATE media_series_folder_duplicate_groups SET status = ?, target_folder_id = ?, "
                "target_name = ?, result_json = ?, updated_at = ? WHERE group_key = ?");
            q.bind(1, status.empty() ? std::string("open") : std::string(status));
            q.bind(2, std::string(target_folder_id));
            q.bind(3, std::string(target_name));
            q.bind(4, result.is_null() ? std::string("{}") : raw_json(result));
            q.bind(5, now_iso());
            q.bind(6, std::string(group_key));
            q.exec();
        });
    });
}

} // namespace qv::storage::media
