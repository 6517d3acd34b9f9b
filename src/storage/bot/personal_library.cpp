/*
 * Keeps a bot user's favourites and watch history in SQLite. Writes start from a content token:
 * the descriptor it resolves to supplies the row's key, title and snapshot, and a transaction
 * upserts the row. Both recording functions end in record_on, which also applies the debounce and
 * trims old entries. Reads go through store_call with Lock::none and return JSON rows or a page of
 * them. The upserts name conflict columns, so the unique indexes on (user_id, target_key) and
 * (user_id, media_key) must exist before the first write.
 */
#include "storage/bot/personal_library.h"

#include <algorithm>
#include <chrono>

#include <SQLiteCpp/Statement.h>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "storage/bot/detail/content_refs_on.h"
#include "storage/bot/detail/store_call.h"
#include "storage/sqlite/reader_cache.h"
#include "storage/sqlite/unsynced_commit.h"

namespace qv::storage::bot {

namespace {

using detail::Lock;
using detail::row_json;
using detail::store_call;

// Counted in code points, so cutting a long source name cannot split a UTF-8 character.
constexpr std::size_t kSourceChars = 32;

std::string now_seconds()
{
    return pyforms::iso_seconds(std::chrono::system_clock::now());
}

// Order is priority: the first non-empty text wins, and the fallback is used when all are empty.
std::string first_of(std::initializer_list<std::string> texts, const char* fallback)
{
    for (const auto& t : texts)
        if (!t.empty())
            return t;
    return fallback;
}

// A missing key or a value of another type, such as 1 or "true", counts as false; testing the type
// first keeps get<bool> from throwing.
bool is_true(const Descriptor& d, const char* key)
{
    const auto it = d.find(key);
    return it != d.end() && it->is_boolean() && it->get<bool>();
}

// The unique index on these two columns means at most one row can match, so a single step is
// enough.
std::optional<Row> history_row(sqlite::Database& db, std::int64_t user_id, const std::string& media_key)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db, "SELECT * FROM bot_watch_history WHERE user_id = ? AND media_key = ?");
    auto& query = *query_use;
    query.bind(1, user_id);
    query.bind(2, media_key);
    if (query.executeStep())
        return row_json(query);
    return std::nullopt;
}

/// The row itself when the event must not change it: a repeat of its content within the debounce, or an
/// event older than its last play.
bool leaves_row(const Row& row,
                const std::string& token,
                const std::string& debounce_limit,
                const std::string& now)
{
    // Times are compared as text, which relies on iso_seconds strings sorting in time order. With
    // a play at 12:01:30 and 90 seconds of debounce the limit is 12:00:00: the same token last
    // played at 12:00:10 is left alone, at 11:59:50 it is counted again. A row without a time
    // reads as "" and so never blocks an event.
    const std::string last = row.value("last_played_at", std::string());
    if (row.value("ref_token", std::string()) == token && last >= debounce_limit)
        return true;
    // Strictly later only: another episode of the same series played in the same second still
    // replaces the row.
    return last > now;
}

// Runs inside the caller's store_call. Everything that needs no write comes first (resolving,
// validating, testing the debounce); only then does it lock, test again, upsert, trim and read the
// row back.
Row record_on(sqlite::Database& db,
              std::int64_t user_id,
              const std::string& token,
              const WatchOptions& options)
{
    if (user_id <= 0)
        return Row::object();
    const Descriptor d = detail::resolve_content_ref_on(db, token);
    // The key decides what shares an entry: episodes of one series normally get the same key, so a
    // new episode updates the row instead of adding one.
    const std::string media_key = watch_media_key(d);
    if (d.empty() || media_key.empty() || !is_true(d, "is_video"))
        return Row::object();
    const std::string type = descriptor_text(d, "content_type");
    const bool episode = type == "episode";
    // The entry of an episode stands for its series and so shows the series name; the episode's
    // own title and then the file name are used only when that is empty.
    const std::string title =
        first_of({episode ? descriptor_text(d, "series_name") : descriptor_text(d, "title"),
                  descriptor_text(d, "title"),
                  descriptor_text(d, "file_name")},
                 "Contenuto");
    // Cut to whole seconds before both strings are made, so the play time and the debounce limit
    // come from the same instant.
    const auto when = std::chrono::floor<std::chrono::seconds>(
        options.played_at.value_or(std::chrono::system_clock::now()));
    const std::string now = pyforms::iso_seconds(when);
    // A negative debounce counts as 0. The limit then equals the play time, so a repeat within the
    // same second is still left out.
    const std::string debounce_limit =
        pyforms::iso_seconds(when - std::chrono::seconds(std::max(0, options.debounce_seconds)));
    // 0 or less means the default of 200; other values are forced into 4..1000, so 1 becomes 4 and
    // 5000 becomes 1000.
    const int cap = options.max_items <= 0 ? kWatchHistoryCap : std::clamp(options.max_items, 4, 1000);

    // Answers the frequent case, a repeated request of one playback, without opening a write
    // transaction.
    if (auto row = history_row(db, user_id, media_key); row && leaves_row(*row, token, debounce_limit, now))
        return *row;
    // Takes the write lock at once, so no other connection can change the row between the second
    // test and the upsert.
    detail::ImmediateTransaction transaction(db);
    // Tested again under the write lock: another thread or process may have recorded this event.
    if (auto row = history_row(db, user_id, media_key); row && leaves_row(*row, token, debounce_limit, now))
        return *row;
    // A new row starts with play_count 1; a conflict adds 1 to the stored count. first_played_at
    // is missing from the update list on purpose of meaning: it must keep the time of the first
    // play.
    auto upsert_use = qv::storage::sqlite::kept_statement(
        db,
        "INSERT INTO bot_watch_history (user_id, media_key, ref_token, category, content_type, title, "
        "subtitle, snapshot_json, play_count, last_source, first_played_at, last_played_at) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT(user_id, media_key) DO UPDATE SET ref_token = "
        "excluded.ref_token, category = excluded.category, content_type = excluded.content_type, title = "
        "excluded.title, subtitle = excluded.subtitle, snapshot_json = excluded.snapshot_json, last_source "
        "= excluded.last_source, last_played_at = excluded.last_played_at, play_count = play_count + 1");
    auto& upsert = *upsert_use;
    upsert.bind(1, user_id);
    upsert.bind(2, media_key);
    upsert.bind(3, token);
    upsert.bind(4, episode ? "series" : "movies");
    upsert.bind(5, type.empty() ? std::string("file") : type);
    upsert.bind(6, title);
    upsert.bind(7, descriptor_subtitle(d));
    upsert.bind(8, descriptor_json(d));
    // Shortened on code points before storing; the caller's text may have any length.
    upsert.bind(9, text::first_code_points(options.source, kSourceChars));
    upsert.bind(10, now);
    upsert.bind(11, now);
    upsert.exec();
    // Keeps the newest `cap` rows of this user, with id deciding between equal times. Every id
    // must be filled: a NULL inside the subquery would make NOT IN true for no row, and nothing
    // would be trimmed.
    auto trim_use = qv::storage::sqlite::kept_statement(
        db,
        "DELETE FROM bot_watch_history WHERE user_id = ? AND id NOT IN (SELECT id FROM "
        "bot_watch_history WHERE user_id = ? ORDER BY last_played_at DESC, id DESC LIMIT ?)");
    auto& trim = *trim_use;
    trim.bind(1, user_id);
    trim.bind(2, user_id);
    trim.bind(3, cap);
    trim.exec();
    // Read after the trim, so the result is what really remains. A play dated earlier than all the
    // kept entries of a full history is trimmed straight away, and the caller then gets an empty
    // object.
    auto row = history_row(db, user_id, media_key);
    transaction.commit();
    return row.value_or(Row::object());
}

Row page(std::int64_t offset, std::int64_t limit, std::int64_t total, std::vector<Row> items)
{
    Row out = Row::object();
    out["offset"] = offset;
    out["limit"] = limit;
    out["total"] = total;
    // Set as an array before the loop, so an empty page yields [] and not null.
    out["items"] = Row::array();
    for (auto& item : items)
        out["items"].push_back(std::move(item));
    return out;
}

// `table` is pasted into the SQL because a table name cannot be bound; pass only fixed names from
// the code. Matching user_id together with id makes another user's row look the same as a missing
// one.
std::optional<Row> owned_row(sqlite::Database& db, const char* table, std::int64_t user_id, std::int64_t id)
{
    auto query_use = qv::storage::sqlite::kept_statement(
        db, std::string("SELECT * FROM ") + table + " WHERE id = ? AND user_id = ?");
    auto& query = *query_use;
    query.bind(1, id);
    query.bind(2, user_id);
    if (query.executeStep())
        return row_json(query);
    return std::nullopt;
}

} // namespace

// The type is casefolded first, so "Episode" and "episode" give the same key. The prefixes keep
// series and films with equal folder ids apart.
std::string watch_media_key(const Descriptor& d)
{
    const std::string type = text::casefold(descriptor_text(d, "content_type"));
    if (type == "episode") {
        // The folder identifies the series best, so it is tried before the series key.
        if (auto series = descriptor_text(d, "series_folder_id"); !series.empty())
            return "series:" + series;
        if (auto key = descriptor_text(d, "series_key"); !key.empty()) {
            const std::int64_t library = pyforms::safe_int(d.value("library_id", Descriptor()), 0);
            // Library 3 with key "dark" gives "series-media:3:dark"; with no positive library id
            // the part stays empty, "series-media::dark", and the number of colons does not
            // change.
            return "series-media:" + (library > 0 ? std::to_string(library) : std::string()) + ":" + key;
        }
        // Nothing ties this episode to a series, so it gets an entry of its own.
        return descriptor_text(d, "target_key");
    }
    if (type == "movie") {
        // A folder stands for one film only when it is not the library root. Films lying directly
        // in the root would otherwise all share one entry, so they are keyed by target, as in
        // "movie:file:12:34".
        const std::string folder = descriptor_text(d, "folder_id");
        if (!folder.empty() && folder != descriptor_text(d, "root_folder_id"))
            return "movie:" + folder;
        return "movie:" + descriptor_text(d, "target_key");
    }
    // The empty key tells record_on to record nothing for other content types.
    return {};
}

Result<bool> is_favorite(std::int64_t user_id, const std::string& target_key)
{
    // SQL compares the key exactly, so it is brought to its canonical form first.
    const std::string key = canonical_target_key(target_key);
    return store_call(
        "a favourite",
        [&](sqlite::Database& db) {
            auto query = sqlite::kept_statement(
                db, "SELECT 1 FROM bot_favorites WHERE user_id = ? AND target_key = ?");
            query->bind(1, user_id);
            query->bind(2, key);
            return query->executeStep();
        },
        Lock::none);
}

// Resolves the token first and answers an unusable request with ok false inside a successful
// Result; a storage failure is reported through the Result itself.
Result<Row> set_favorite(std::int64_t user_id, const std::string& token, bool enabled)
{
    return store_call("a favourite", [&](sqlite::Database& db) -> Row {
        Row out = Row::object();
        const Descriptor d = detail::resolve_content_ref_on(db, token);
        if (d.empty() || user_id <= 0) {
            out["ok"] = false;
            out["enabled"] = false;
            // When both the reference and the user are missing, the reference is the one reported.
            out["error"] = d.empty() ? "reference_missing" : "user_missing";
            return out;
        }
        const std::string key = descriptor_text(d, "target_key");
        const std::string now = now_seconds();
        detail::ImmediateTransaction transaction(db);
        if (enabled) {
            const std::string type = descriptor_text(d, "content_type");
            // Adding an existing favourite again refreshes its token and snapshot but keeps
            // created_at. The new updated_at moves it to the top of list_favorites.
            auto upsert_use = qv::storage::sqlite::kept_statement(
                db,
                "INSERT INTO bot_favorites (user_id, target_key, ref_token, category, content_type, title, "
                "subtitle, snapshot_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
                "CONFLICT(user_id, target_key) DO UPDATE SET ref_token = excluded.ref_token, category = "
                "excluded.category, content_type = excluded.content_type, title = excluded.title, subtitle = "
                "excluded.subtitle, snapshot_json = excluded.snapshot_json, updated_at = "
                "excluded.updated_at");
            auto& upsert = *upsert_use;
            upsert.bind(1, user_id);
            upsert.bind(2, key);
            upsert.bind(3, text::trimmed_unicode(token));
            upsert.bind(4, canonical_library_category(descriptor_text(d, "category"), type));
            upsert.bind(5, type.empty() ? std::string("file") : type);
            upsert.bind(
                6, first_of({descriptor_text(d, "title"), descriptor_text(d, "file_name")}, "Contenuto"));
            upsert.bind(7, descriptor_subtitle(d));
            upsert.bind(8, descriptor_json(d));
            upsert.bind(9, now);
            upsert.bind(10, now);
            upsert.exec();
        } else {
            // Deletes by target and not by token, so a favourite saved under an earlier token of
            // the same content goes too. Removing one that does not exist still ends with ok true.
            auto remove_use = qv::storage::sqlite::kept_statement(
                db, "DELETE FROM bot_favorites WHERE user_id = ? AND target_key = ?");
            auto& remove = *remove_use;
            remove.bind(1, user_id);
            remove.bind(2, key);
            remove.exec();
        }
        transaction.commit();
        // Filled in only after the commit has succeeded, so ok never describes a change that was
        // lost.
        out["ok"] = true;
        out["enabled"] = enabled;
        out["descriptor"] = d;
        return out;
    });
}

Result<Row> favorite_counts(std::int64_t user_id)
{
    return store_call(
        "the favourite counts",
        [&](sqlite::Database& db) {
            // All four keys start at 0, because GROUP BY returns no row for a category without
            // favourites.
            Row out = {{"series", 0}, {"movies", 0}, {"other", 0}, {"total", 0}};
            auto query_use = qv::storage::sqlite::kept_statement(
                db, "SELECT category, COUNT(*) FROM bot_favorites WHERE user_id = ? GROUP BY category");
            auto& query = *query_use;
            query.bind(1, user_id);
            while (query.executeStep()) {
                std::string category = sqlite::column_text(query.getColumn(0));
                if (category != "series" && category != "movies")
                    category = "other";
                // Adds rather than assigns, since several stored categories can fall into "other":
                // 2 rows of "other" and 1 of "anime" give 3.
                out[category] = out[category].get<std::int64_t>() + query.getColumn(1).getInt64();
            }
            out["total"] = out["series"].get<std::int64_t>() + out["movies"].get<std::int64_t>() +
                           out["other"].get<std::int64_t>();
            return out;
        },
        Lock::none);
}

Result<Row>
list_favorites(std::int64_t user_id, const std::string& category_raw, std::int64_t offset, std::int64_t limit)
{
    // Any unknown or empty category is listed as "other"; the result carries the category really
    // used.
    std::string category = text::trimmed_unicode(category_raw);
    if (category != "series" && category != "movies")
        category = "other";
    offset = std::max<std::int64_t>(0, offset);
    // 0 or less gives 8, and 50 is cut to 20.
    limit = limit <= 0 ? 8 : std::clamp<std::int64_t>(limit, 1, 20);
    return store_call(
        "the favourites",
        [&](sqlite::Database& db) {
            // Counted without the limit, so the caller can work out the number of pages.
            auto count_use = qv::storage::sqlite::kept_statement(
                db, "SELECT COUNT(*) FROM bot_favorites WHERE user_id = ? AND category = ?");
            auto& count = *count_use;
            count.bind(1, user_id);
            count.bind(2, category);
            count.executeStep();
            const std::int64_t total = count.getColumn(0).getInt64();
            // Several rows can share one updated_at second; id as the second key keeps their order
            // the same from page to page.
            auto query_use = qv::storage::sqlite::kept_statement(
                db,
                "SELECT * FROM bot_favorites WHERE user_id = ? AND category = ? ORDER BY "
                "updated_at DESC, id DESC LIMIT ? OFFSET ?");
            auto& query = *query_use;
            query.bind(1, user_id);
            query.bind(2, category);
            query.bind(3, limit);
            query.bind(4, offset);
            std::vector<Row> items;
            while (query.executeStep())
                items.push_back(row_json(query));
            Row out = page(offset, limit, total, std::move(items));
            out["category"] = category;
            return out;
        },
        Lock::none);
}

// An unknown id and an id of another user both give an empty object, not an error.
Result<Row> get_favorite(std::int64_t user_id, std::int64_t favorite_id)
{
    return store_call(
        "a favourite",
        [&](sqlite::Database& db) {
            return owned_row(db, "bot_favorites", user_id, favorite_id).value_or(Row::object());
        },
        Lock::none);
}

Result<bool> remove_favorite(std::int64_t user_id, std::int64_t favorite_id)
{
    // Ids that cannot match are answered without going to the database.
    if (user_id <= 0 || favorite_id <= 0)
        return false;
    return store_call("a favourite", [&](sqlite::Database& db) {
        auto remove_use =
            qv::storage::sqlite::kept_statement(db, "DELETE FROM bot_favorites WHERE id = ? AND user_id = ?");
        auto& remove = *remove_use;
        remove.bind(1, favorite_id);
        remove.bind(2, user_id);
        // The number of deleted rows tells a real removal from an id that is unknown or belongs to
        // someone else.
        return remove.exec() > 0;
    });
}

Result<Row> record_watch_event(std::int64_t user_id, const std::string& token, const WatchOptions& options)
{
    if (user_id <= 0)
        return Row::object();
    return store_call("a watch event",
                      [&](sqlite::Database& db) { return record_on(db, user_id, token, options); });
}

Result<Row>
record_watch_descriptor(std::int64_t user_id, const Descriptor& descriptor, const WatchOptions& options)
{
    if (user_id <= 0)
        return Row::object();
    return store_call("a watch event", [&](sqlite::Database& db) -> Row {
        // Made after every delivery; a power cut may drop the last entry and its button's token (the user
        // browses again), never a right or a payment.
        const sqlite::UnsyncedCommit unsynced(db);
        // The reference must be stored before the event, because record_on resolves the token from
        // the database again. Both writes happen while `unsynced` is alive.
        const auto remembered = detail::remember_content_refs_on(db, {descriptor});
        const std::string token =
            remembered.empty() ? std::string() : descriptor_text(remembered.front(), "ref_token");
        if (token.empty())
            return Row::object();
        return record_on(db, user_id, token, options);
    });
}

Result<Row> list_watch_history(std::int64_t user_id, std::int64_t offset, std::int64_t limit)
{
    offset = std::max<std::int64_t>(0, offset);
    // 0 or less gives 20, and 80 is cut to 50.
    limit = limit <= 0 ? 20 : std::clamp<std::int64_t>(limit, 1, 50);
    return store_call(
        "the watch history",
        [&](sqlite::Database& db) {
            auto count_use = qv::storage::sqlite::kept_statement(
                db, "SELECT COUNT(*) FROM bot_watch_history WHERE user_id = ?");
            auto& count = *count_use;
            count.bind(1, user_id);
            count.executeStep();
            const std::int64_t total = count.getColumn(0).getInt64();
            // The same order as the trim in record_on, so the entries at the end of the last page
            // are the next to be dropped.
            auto query_use = qv::storage::sqlite::kept_statement(
                db,
                "SELECT * FROM bot_watch_history WHERE user_id = ? ORDER BY last_played_at "
                "DESC, id DESC LIMIT ? OFFSET ?");
            auto& query = *query_use;
            query.bind(1, user_id);
            query.bind(2, limit);
            query.bind(3, offset);
            std::vector<Row> items;
            while (query.executeStep())
                items.push_back(row_json(query));
            return page(offset, limit, total, std::move(items));
        },
        Lock::none);
}

// Returns an empty object when the entry is gone, for example trimmed since the list was shown, or
// belongs to another user.
Result<Row> get_watch_history_item(std::int64_t user_id, std::int64_t history_id)
{
    return store_call(
        "a watch history entry",
        [&](sqlite::Database& db) {
            return owned_row(db, "bot_watch_history", user_id, history_id).value_or(Row::object());
        },
        Lock::none);
}

Result<bool> set_show_recent_on_start(std::int64_t user_id, bool enabled)
{
    return store_call("the recent switch", [&](sqlite::Database& db) {
        auto update_use = qv::storage::sqlite::kept_statement(
            db, "UPDATE users SET show_recent_on_start = ? WHERE telegram_id = ?");
        auto& update = *update_use;
        update.bind(1, enabled ? 1 : 0);
        update.bind(2, user_id);
        // SQLite counts a matched row as changed even when the value stays the same, so repeating
        // the setting still returns true.
        return update.exec() > 0;
    });
}

} // namespace qv::storage::bot
