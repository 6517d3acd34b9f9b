/*
 * Keeps reports of missing episodes as snapshots, one run row plus one row for each episode, and
 * separately keeps the set of episodes marked as added. Input is loosely typed JSON, which small
 * converters turn into column values, while the whole row is also stored as a JSON payload that
 * takes precedence when read back. Snapshots and marks are tied together by the accounting key:
 * both writers use the key given in the row or derive it with the same function, so a change to
 * its format would separate new rows from marks already stored.
 */
#include "storage/media/missing_episodes_store.h"

#include <algorithm>
#include <cmath>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text/unicode.h"
#include "storage/media/media_call.h"

namespace qv::storage::media {

namespace {

using nlohmann::ordered_json;

/// Sorted keys, raw UTF-8: the store's JSON columns.
std::string sorted_json(const ordered_json& value)
{
    // Sorting makes the stored text independent of the order in which the caller filled the
    // object.
    qv::json::Style style;
    style.sort_keys = true;
    style.ensure_ascii = false;
    return qv::json::write(value, style);
}

// Gives a field as text whatever its JSON type, so the number 1399 and the string "1399" yield the
// same column value and the same key. A non-object row, a missing field and null give empty text;
// booleans become "True" or "False"; other values, such as 1.5 or an array, become compact JSON.
std::string text_of(const ordered_json& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned())
        return std::to_string(it->get<std::int64_t>());
    if (it->is_boolean())
        return it->get<bool>() ? "True" : "False";
    return qv::json::write(*it, qv::json::compact());
}

// Gives a field as an integer, with 0 standing for missing or unusable. Floats are cut toward
// zero, so 2.9 gives 2 and -2.9 gives -2, and NaN or infinity gives 0. Callers cannot tell a real
// 0 from an absent field.
std::int64_t int_of(const ordered_json& row, const char* key)
{
    if (!row.is_object())
        return 0;
    const auto it = row.find(key);
    if (it == row.end())
        return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        return std::isfinite(d) ? static_cast<std::int64_t>(std::trunc(d)) : 0;
    }
    if (auto whole = qv::json::whole_number(nlohmann::json(*it)))
        return *whole;
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    return 0;
}

std::string trimmed(const std::string& text)
{
    return std::string(text::trim_unicode(text));
}

// The numbers are padded to a minimum width, not cut: library 3, identity "tmdb:1399", season 1,
// episode 5 give "3|tmdb:1399|S01|E0005", and episode 12345 gives "E12345". These texts are stored
// as keys, so the padding is part of the data format.
std::string
key_of(std::int64_t library_id, const std::string& identity, std::int64_t season, std::int64_t episode)
{
    return fmt::format("{}|{}|S{:02d}|E{:04d}", library_id, identity, season, episode);
}

void bind_int_or_null(SQLite::Statement& q, int index, std::int64_t value)
{
    // Zero is what int_of returns for an absent field, so it is stored as NULL. A bind with only
    // an index sets the parameter to NULL, which also clears the value left from the previous row.
    if (value == 0)
        q.bind(index);
    else
        q.bind(index, value);
}

std::vector<std::int64_t> ids_of(const ordered_json& value)
{
    std::vector<std::int64_t> out;
    if (!value.is_array())
        return out;
    for (const auto& v : value) {
        // Each element is wrapped in a one-field object so that int_of can apply its conversion
        // rules to it. Zeros are dropped: [4, 0, 7.9] becomes [4, 7]. Order and duplicates are
        // kept.
        const auto id = int_of(ordered_json{{"v", v}}, "v");
        if (id != 0)
            out.push_back(id);
    }
    return out;
}

// The fallback also sets the expected type: with an empty object as fallback, a stored "[1]" is
// refused and the empty object returned. Callers can therefore use the result as that type without
// checking it again.
ordered_json parsed_or(const std::optional<std::string>& text, const ordered_json& fallback)
{
    if (!text || text->empty())
        return fallback;
    auto parsed = qv::json::parse_ordered(*text);
    if (!parsed || parsed->type() != fallback.type())
        return fallback;
    return *parsed;
}

std::optional<std::string> optional_text(SQLite::Statement& q, int column)
{
    const auto c = q.getColumn(column);
    if (c.isNull())
        return std::nullopt;
    return c.getString();
}

} // namespace

// The identity is the first non-empty one of the series key, "tmdb:" plus the TMDB id, and the
// lower-cased title. A row with library 3, title " Dark ", season 1 and episode 2, and neither of
// the first two, gives "3|dark|S01|E0002". An `accounting_key` already in the row is not looked at
// here; the writers check it before calling.
std::string missing_episode_snapshot_row_key(const ordered_json& row)
{
    std::string identity = trimmed(text_of(row, "series_key"));
    if (identity.empty()) {
        const std::string tmdb = trimmed(text_of(row, "tmdb_id"));
        identity = tmdb.empty() ? text::to_lower(trimmed(text_of(row, "series_title"))) : "tmdb:" + tmdb;
    }
    return key_of(
        int_of(row, "library_id"), identity, int_of(row, "season_number"), int_of(row, "episode_number"));
}

Result<std::int64_t> save_missing_episode_snapshot(const MediaDb& media, const ordered_json& report)
{
    // One timestamp serves the run and all its rows, taken from the report when it has one.
    const std::string created = [&] {
        const std::string given = text_of(report, "created_at");
        return given.empty() ? now_iso() : given;
    }();
    // The rows are copied because the insert loop writes the key into them. Elements that are not
    // objects are left out here, before counting, so `row_count` matches the rows inserted.
    std::vector<ordered_json> rows;
    if (report.is_object() && report.contains("rows") && report["rows"].is_array())
        for (const auto& row : report["rows"])
            if (row.is_object())
                rows.push_back(row);
    ordered_json library_ids = ordered_json::array();
    for (const auto id : ids_of(report.value("library_ids", ordered_json::array())))
        library_ids.push_back(id);
    // Anything but an object is replaced by an empty one, the same type the reader demands when it
    // parses the column.
    const ordered_json summary =
        report.is_object() && report.contains("summary") && report["summary"].is_object()
            ? report["summary"]
            : ordered_json::object();
    const ordered_json alignment =
        report.is_object() && report.contains("alignment") && report["alignment"].is_object()
            ? report["alignment"]
            : ordered_json::object();
    std::int64_t run_id = 0;
    QV_TRY_VOID(immediate_write(media, "Snapshot episodi mancanti", [&](sqlite::Database& db) {
        ensure_missing_episode_schema(db);
        SQLite::Statement run(
            db,
            "INSERT INTO media_missing_episode_runs (created_at, library_ids, summary_json, "
            "alignment_json, report_path, row_count) VALUES (?, ?, ?, ?, ?, ?)");
        run.bind(1, created);
        run.bind(2, qv::json::write(library_ids, qv::json::compact()));
        run.bind(3, sorted_json(summary));
        run.bind(4, sorted_json(alignment));
        run.bind(5, text_of(report, "report_path"));
        run.bind(6, static_cast<std::int64_t>(rows.size()));
        run.exec();
        // Must be read before the episode rows go in, because each of those inserts changes the
        // connection's last row id.
        run_id = db.getLastInsertRowid();
        SQLite::Statement insert(db,
                                 "INSERT INTO media_missing_episode_rows (run_id, accounting_key, "
                                 "library_id, library_name, series_key, "
                                 "series_title, series_year, series_item_id, tmdb_id, season_number, "
                                 "episode_number, episode_title, "
                                 "air_date, status, source, poster_source, payload_json, created_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (auto& row : rows) {
            std::string key = trimmed(text_of(row, "accounting_key"));
            if (key.empty())
                key = missing_episode_snapshot_row_key(row);
            // Set before the row is serialised below, so the payload carries the same key as the
            // column.
            row["accounting_key"] = key;
            std::string status = text_of(row, "status");
            insert.bind(1, run_id);
            insert.bind(2, key);
            bind_int_or_null(insert, 3, int_of(row, "library_id"));
            insert.bind(4, text_of(row, "library_name"));
            insert.bind(5, text_of(row, "series_key"));
            insert.bind(6, text_of(row, "series_title"));
            bind_int_or_null(insert, 7, int_of(row, "series_year"));
            bind_int_or_null(insert, 8, int_of(row, "series_item_id"));
            insert.bind(9, text_of(row, "tmdb_id"));
            // Season and episode are bound directly, without the NULL rule, so season 0 is stored
            // as 0.
            insert.bind(10, int_of(row, "season_number"));
            insert.bind(11, int_of(row, "episode_number"));
            insert.bind(12, text_of(row, "episode_title"));
            insert.bind(13, text_of(row, "air_date"));
            // The default goes into the column only; the payload keeps the status as the row gave
            // it.
            insert.bind(14, status.empty() ? std::string("missing") : status);
            insert.bind(15, text_of(row, "source"));
            insert.bind(16, text_of(row, "poster_source"));
            insert.bind(17, sorted_json(row));
            insert.bind(18, created);
            insert.exec();
            // A finished statement must be reset before it can be bound and run again. Resetting
            // keeps the old bindings, which is why the loop binds every parameter for each row.
            insert.reset();
        }
    }));
    return run_id;
}

Result<ordered_json> latest_missing_episode_snapshot(const MediaDb& media,
                                                     const std::vector<std::int64_t>& library_ids)
{
    // Zeros are ignored, so a list holding nothing else counts as empty and means no filter.
    std::vector<std::int64_t> wanted;
    for (const auto id : library_ids)
        if (id != 0)
            wanted.push_back(id);
    return on_media_db(media, [&](sqlite::Database& db) {
        ensure_missing_episode_schema(db);
        // The newest run is the one with the highest id, not the latest `created_at`, which a
        // report may supply itself.
        SQLite::Statement run(db,
                              "SELECT id, created_at, library_ids, summary_json, alignment_json, report_path "
                              "FROM media_missing_episode_runs ORDER BY id DESC LIMIT 1");
        // With no run stored the result is an empty object; a run without matching rows still has
        // its fields and an empty `rows` array.
        if (!run.executeStep())
            return ordered_json::object();
        const std::int64_t run_id = run.getColumn(0).getInt64();
        ordered_json out = ordered_json::object();
        out["db_run_id"] = run_id;
        out["created_at"] = run.getColumn(1).isNull() ? std::string() : run.getColumn(1).getString();
        out["library_ids"] = ordered_json::array();
        for (const auto id : ids_of(parsed_or(optional_text(run, 2), ordered_json::array())))
            out["library_ids"].push_back(id);
        out["summary"] = parsed_or(optional_text(run, 3), ordered_json::object());
        out["alignment"] = parsed_or(optional_text(run, 4), ordered_json::object());
        out["report_path"] = run.getColumn(5).isNull() ? std::string() : run.getColumn(5).getString();
        ordered_json rows = ordered_json::array();
        SQLite::Statement q(
            db,
            "SELECT accounting_key, library_id, library_name, series_key, series_title, series_year, "
            "series_item_id, tmdb_id, season_number, episode_number, episode_title, air_date, status, "
            "source, poster_source, payload_json FROM media_missing_episode_rows WHERE run_id = ? "
            "ORDER BY library_name COLLATE NOCASE, series_title COLLATE NOCASE, season_number, "
            "episode_number, id");
        q.bind(1, run_id);
        // In the order of the SELECT above, since one index serves both the name and the column.
        // The payload is column 15, just past this list.
        static constexpr const char* kColumns[] = {"accounting_key",
                                                   "library_id",
                                                   "library_name",
                                                   "series_key",
                                                   "series_title",
                                                   "series_year",
                                                   "series_item_id",
                                                   "tmdb_id",
                                                   "season_number",
                                                   "episode_number",
                                                   "episode_title",
                                                   "air_date",
                                                   "status",
                                                   "source",
                                                   "poster_source"};
        while (q.executeStep()) {
            const std::int64_t library_id = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
            // The filter applies within the newest run only: older runs are not searched, and the
            // summary and library ids still describe the whole run. A NULL library reads as 0,
            // which is never in the wanted list, so such rows appear only without a filter.
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), library_id) == wanted.end())
                continue;
            ordered_json row = parsed_or(optional_text(q, 15), ordered_json::object());
            // The columns are used only when the payload is missing, unreadable, not an object or
            // empty. In that case a value saved as NULL, such as an unknown year, comes back as
            // null and not as 0.
            if (row.empty()) {
                for (int i = 0; i < 15; ++i) {
                    const auto c = q.getColumn(i);
                    if (c.isNull())
                        row[kColumns[i]] = nullptr;
                    else if (c.isInteger())
                        row[kColumns[i]] = c.getInt64();
                    else
                        row[kColumns[i]] = c.getString();
                }
            }
            rows.push_back(std::move(row));
        }
        out["rows"] = std::move(rows);
        return out;
    });
}

Result<std::map<std::string, ordered_json>> list_missing_episode_accounting(const MediaDb& media)
{
    return on_media_db(media, [](sqlite::Database& db) {
        ensure_missing_episode_schema(db);
        std::map<std::string, ordered_json> out;
        SQLite::Statement q(db,
                            "SELECT accounting_key, state, updated_at, library_id, library_name, series_key, "
                            "series_title, tmdb_id, season_number, episode_number, episode_title, air_date, "
                            "payload_json FROM media_missing_episode_accounting WHERE state = 'added'");
        // Matches the SELECT by position, like the list in the snapshot reader, with the payload
        // following as column 12.
        static constexpr const char* kColumns[] = {"accounting_key",
                                                   "state",
                                                   "updated_at",
                                                   "library_id",
                                                   "library_name",
                                                   "series_key",
                                                   "series_title",
                                                   "tmdb_id",
                                                   "season_number",
                                                   "episode_number",
                                                   "episode_title",
                                                   "air_date"};
        while (q.executeStep()) {
            const std::string key = q.getColumn(0).getString();
            const auto payload = optional_text(q, 12);
            ordered_json parsed = ordered_json::object();
            // A NULL or empty payload still yields an entry, built from the columns alone; one
            // that does not parse to an object drops the row altogether.
            if (payload && !payload->empty()) {
                auto read = qv::json::parse_ordered(*payload);
                if (!read || !read->is_object())
                    continue; // an unreadable payload adds nothing
                parsed = std::move(*read);
            }
            ordered_json entry = ordered_json::object();
            // Starts at 1 because column 0 is the key of the map.
            for (int i = 1; i < 12; ++i) {
                const auto c = q.getColumn(i);
                if (c.isNull())
                    entry[kColumns[i]] = nullptr;
                else if (c.isInteger())
                    entry[kColumns[i]] = c.getInt64();
                else
                    entry[kColumns[i]] = c.getString();
            }
            // Laid over the columns last, so the payload wins where both have a field and its
            // extra fields are added. It also brings `accounting_key`, which the loop above leaves
            // out.
            for (const auto& [k, v] : parsed.items())
                entry[k] = v;
            out[key] = std::move(entry);
        }
        return out;
    });
}

// Marks rows as added, or removes their marks when `added` is false; there is no stored state for
// "not added". The result counts rows processed, not rows changed: removing a mark that does not
// exist counts, and a key given twice counts twice. Two rows with one key plus one "future" row
// return 2.
Result<std::int64_t>
set_missing_episode_accounting(const MediaDb& media, const std::vector<ordered_json>& rows, bool added)
{
    const std::string now = now_iso();
    std::int64_t handled = 0;
    QV_TRY_VOID(immediate_write(media, "Contabilita' episodi mancanti", [&](sqlite::Database& db) {
        // The count is captured from outside, so it starts afresh with each run of this body.
        handled = 0;
        ensure_missing_episode_schema(db);
        // Marking a key again refreshes its single row with the new details and time and does not
        // fail on the duplicate.
        SQLite::Statement mark(
            db,
            "INSERT INTO media_missing_episode_accounting (accounting_key, state, updated_at, library_id, "
            "library_name, series_key, series_title, tmdb_id, season_number, episode_number, episode_title, "
            "air_date, payload_json) VALUES (?, 'added', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(accounting_key) DO UPDATE SET state = 'added', updated_at = excluded.updated_at, "
            "library_id = excluded.library_id, library_name = excluded.library_name, "
            "series_key = excluded.series_key, series_title = excluded.series_title, tmdb_id = "
            "excluded.tmdb_id, "
            "season_number = excluded.season_number, episode_number = excluded.episode_number, "
            "episode_title = excluded.episode_title, air_date = excluded.air_date, "
            "payload_json = excluded.payload_json");
        SQLite::Statement unmark(db, "DELETE FROM media_missing_episode_accounting WHERE accounting_key = ?");
        // Taken by value, because the key is written into the row and the caller's list is const.
        for (ordered_json row : rows) {
            // Rows with the status "future" are passed over when marking and when unmarking, and
            // are not counted.
            if (!row.is_object() || text_of(row, "status") == "future")
                continue;
            // The same choice as when saving a snapshot: the trimmed key from the row, else the
            // derived one. A mark therefore matches the snapshot row it was made from.
            std::string key = trimmed(text_of(row, "accounting_key"));
            if (key.empty())
                key = missing_episode_snapshot_row_key(row);
            if (key.empty())
                continue;
            row["accounting_key"] = key;
            if (added) {
                mark.bind(1, key);
                mark.bind(2, now);
                bind_int_or_null(mark, 3, int_of(row, "library_id"));
                mark.bind(4, text_of(row, "library_name"));
                mark.bind(5, text_of(row, "series_key"));
                mark.bind(6, text_of(row, "series_title"));
                mark.bind(7, text_of(row, "tmdb_id"));
                mark.bind(8, int_of(row, "season_number"));
                mark.bind(9, int_of(row, "episode_number"));
                mark.bind(10, text_of(row, "episode_title"));
                mark.bind(11, text_of(row, "air_date"));
                mark.bind(12, sorted_json(row));
                mark.exec();
                mark.reset();
            } else {
                unmark.bind(1, key);
                unmark.exec();
                unmark.reset();
            }
            ++handled;
        }
    }));
    return handled;
}

} // namespace qv::storage::media
