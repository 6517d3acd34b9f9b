/*
 * Writes one log row per library alignment and reads the log back as rows or as totals. An insert
 * first settles the library's fields, the default texts and the statistics, then stores the
 * statistics twice: whole as JSON, and as one column per counter. The counter key list drives the
 * insert's columns, its bound values and the sums, so they stay in step with one another. Listing
 * and totals share one filter builder, whose WHERE text and bound values must keep the same order.
 */
#include "storage/media/sync_events.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text/unicode.h"
#include "storage/media/media_call.h"
#include "storage/sqlite/row_json.h"

namespace qv::storage::media {

namespace {

using nlohmann::json;

// The library fields as they are copied into the event's row.
struct LibrarySnapshot
{
    // Empty is stored as NULL.
    std::optional<std::int64_t> id;
    std::string name;
    std::string type;
    std::string root_folder_id;
    std::string root_path;
};

// An id of 0 counts as no id, both in a filter and in a stored event.
std::optional<std::int64_t> non_zero(const std::optional<std::int64_t>& value)
{
    return value && *value != 0 ? value : std::nullopt;
}

// A library passed in the event wins and saves the read; otherwise it is looked up by a non-zero
// library_id.
LibrarySnapshot library_snapshot(const MediaDb& media, const SyncEventInput& event)
{
    std::optional<MediaLibrary> row = event.library;
    if (!row && non_zero(event.library_id)) {
        // A library that cannot be read leaves the event with empty library fields.
        if (auto read = get_library(media, *event.library_id); read.ok())
            row = *read;
    }
    LibrarySnapshot out;
    if (!row) {
        // The id is kept even though the library could not be read, so the event can still be
        // found by the library filter.
        out.id = non_zero(event.library_id);
        return out;
    }
    // A passed library with id 0 takes the event's id instead: 0 with library_id 7 gives 7, and 0
    // with library_id 0 gives no id.
    out.id = non_zero(row->id != 0 ? std::optional<std::int64_t>(row->id) : event.library_id);
    out.name = row->name;
    out.type = row->type;
    out.root_folder_id = row->root_folder_id;
    out.root_path = row->root_path;
    return out;
}

/// " WHERE a AND b" for the filters given, and their values in order.
struct Filters
{
    std::string where;
    std::optional<std::int64_t> library_id;
    std::string operation;
};

// A blank operation and a library id of 0 both mean no filter, so the whole log matches.
Filters filters_of(std::optional<std::int64_t> library_id, std::string_view operation)
{
    Filters f;
    f.library_id = non_zero(library_id);
    f.operation = std::string(text::trim_unicode(operation));
    std::vector<std::string> parts;
    if (f.library_id)
        parts.emplace_back("library_id = ?");
    if (!f.operation.empty())
        parts.emplace_back("operation = ?");
    // The first part gets WHERE and later ones AND, so both filters give " WHERE library_id = ?
    // AND operation = ?" and no filter gives an empty text.
    for (std::size_t i = 0; i < parts.size(); ++i)
        f.where += (i ? " AND " : " WHERE ") + parts[i];
    return f;
}

// Returns the next free parameter index, 1 without filters and 3 with both, so that a caller can
// bind what follows the WHERE clause.
int bind_filters(SQLite::Statement& q, const Filters& f)
{
    int i = 1;
    if (f.library_id)
        q.bind(i++, *f.library_id);
    if (!f.operation.empty())
        q.bind(i++, f.operation);
    return i;
}

// Binding an index without a value stores NULL.
void bind_text_or_null(SQLite::Statement& q, int index, const std::optional<std::int64_t>& value)
{
    if (value)
        q.bind(index, *value);
    else
        q.bind(index);
}

} // namespace

std::int64_t sync_event_int(const json& stats, std::string_view key)
{
    if (!stats.is_object())
        return 0;
    const auto found = stats.find(key);
    if (found == stats.end())
        return 0;
    const json& value = *found;
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2.9 gives 2 and -2.9 gives -2; NaN and the infinities have no whole number and give 0.
        return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
    }
    // The entire trimmed text must be a number: " +12 " gives 12, but "12.5" stops at the point
    // and gives 0, as does a number too large for 64 bits. The plus sign is removed by hand
    // because std::from_chars does not accept one.
    if (value.is_string()) {
        const std::string_view text = text::trim_unicode(value.get_ref<const std::string&>());
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            return n;
    }
    return 0;
}

std::string default_sync_summary(const json& stats)
{
    // The logical count is preferred; when it is missing or 0 the plain file count stands in for
    // it.
    std::int64_t files = sync_event_int(stats, "logical_filesystem_files");
    if (files == 0)
        files = sync_event_int(stats, "filesystem_files");
    // Removed multi-part entries are already among the removed items.
    const std::int64_t removed = sync_event_int(stats, "removed_items") +
                                 sync_event_int(stats, "removed_orphan_seasons") +
                                 sync_event_int(stats, "removed_orphan_series");
    return fmt::format("FS logici {}, aggiunti {}, aggiornati {}, spostati {}, rinominati {}, rimossi {}, "
                       "metadata in coda {}.",
                       files,
                       sync_event_int(stats, "added_items"),
                       sync_event_int(stats, "updated_items"),
                       sync_event_int(stats, "moved_items"),
                       sync_event_int(stats, "renamed_items"),
                       removed,
                       sync_event_int(stats, "queued_scrape"));
}

Result<std::int64_t> add_sync_event(const MediaDb& media, const SyncEventInput& event)
{
    QV_TRY_VOID(media.init_media_db());
    // Statistics that are not an object become an empty one, so the row stores an empty JSON
    // object and 0 in the counters.
    const json stats = event.stats.is_object() ? event.stats : json::object();
    const LibrarySnapshot library = library_snapshot(media, event);
    std::string summary(text::trim_unicode(event.summary));
    if (summary.empty())
        summary = default_sync_summary(stats);
    std::string operation(text::trim_unicode(event.operation));
    if (operation.empty())
        operation = "align";
    std::string status(text::trim_unicode(event.status));
    if (status.empty())
        status = "completed";
    // Sorted keys give equal statistics the same text, and characters outside ASCII are written
    // unescaped.
    qv::json::Style style;
    style.sort_keys = true;
    style.ensure_ascii = false;
    const std::string stats_json = qv::json::write(stats, style);

    return on_media_db(media, [&](sqlite::Database& db) -> std::int64_t {
        std::string columns = "run_id, operation, library_id, library_name, library_type, root_folder_id, "
                              "root_path, status, summary, stats_json";
        // The names are joined into the SQL because a column name cannot be a bound parameter;
        // they come from a constant list, not from the event.
        for (const auto key : SYNC_EVENT_COUNTER_KEYS)
            columns += ", " + std::string(key);
        columns += ", created_at";
        // Eleven counts the ten fixed columns before the counters plus created_at, so twelve
        // counters make 23 placeholders.
        SQLite::Statement insert(db,
                                 "INSERT INTO media_sync_events (" + columns + ") VALUES (" +
                                     sqlite::placeholders(11 + SYNC_EVENT_COUNTER_KEYS.size()) + ")");
        // From here on the values must follow the order of the column list exactly.
        int i = 1;
        insert.bind(i++, event.run_id);
        insert.bind(i++, operation);
        bind_text_or_null(insert, i++, library.id);
        insert.bind(i++, library.name);
        insert.bind(i++, library.type);
        insert.bind(i++, library.root_folder_id);
        insert.bind(i++, library.root_path);
        insert.bind(i++, status);
        insert.bind(i++, summary);
        insert.bind(i++, stats_json);
        for (const auto key : SYNC_EVENT_COUNTER_KEYS)
            insert.bind(i++, sync_event_int(stats, key));
        // By now i is 23, the last placeholder.
        insert.bind(i, now_iso());
        insert.exec();
        return db.getLastInsertRowid();
    });
}

Result<std::vector<json>> list_sync_events(const MediaDb& media,
                                           std::int64_t limit,
                                           std::optional<std::int64_t> library_id,
                                           std::string_view operation)
{
    // A limit of 0 becomes 200, -5 becomes 1 and 5000 becomes 2000.
    const std::int64_t n = std::clamp<std::int64_t>(limit == 0 ? kSyncEventListDefault : limit, 1, kSyncEventListMax);
    const Filters f = filters_of(library_id, operation);
    return on_media_db(media, [&](sqlite::Database& db) {
        // Rows of older files without a time stamp have no date and come after every dated row.
        SQLite::Statement q(db,
                            "SELECT * FROM media_sync_events" + f.where +
                                " ORDER BY datetime(created_at) IS NULL, datetime(created_at) DESC, id DESC "
                                "LIMIT ?");
        // The inner call runs first, binding the filters and yielding the index of LIMIT, which is
        // 3 when both filters are set.
        q.bind(bind_filters(q, f), n);
        std::vector<json> out;
        while (q.executeStep())
            out.push_back(sqlite::row_json(q));
        return out;
    });
}

Result<nlohmann::ordered_json>
sync_events_summary(const MediaDb& media, std::optional<std::int64_t> library_id, std::string_view operation)
{
    const Filters f = filters_of(library_id, operation);
    return on_media_db(media, [&](sqlite::Database& db) {
        std::string sums;
        // SUM over no rows is NULL, so COALESCE makes the total 0 when nothing matches.
        for (const auto key : SYNC_EVENT_COUNTER_KEYS)
            sums += ", COALESCE(SUM(" + std::string(key) + "), 0)";
        SQLite::Statement q(db, "SELECT COUNT(*)" + sums + " FROM media_sync_events" + f.where);
        bind_filters(q, f);
        // An aggregate without GROUP BY yields one row even for an empty table, so there is no
        // check for a missing row.
        q.executeStep();
        // The ordered type keeps the insertion order, with `events` ahead of the counters.
        nlohmann::ordered_json out;
        out["events"] = q.getColumn(0).getInt64();
        // Column 0 holds the row count, so the counter at position i is in column i + 1.
        for (std::size_t i = 0; i < SYNC_EVENT_COUNTER_KEYS.size(); ++i)
            out[std::string(SYNC_EVENT_COUNTER_KEYS[i])] = q.getColumn(static_cast<int>(i + 1)).getInt64();
        return out;
    });
}

} // namespace qv::storage::media
