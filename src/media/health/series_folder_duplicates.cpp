/*
 * Finds series whose files are spread over two or more active folders, stores them as groups and
 * merges a group's folders on request. Detection reads series items and episode rows from the
 * media catalogue, resolves each to an effective folder, drops the folders the file manager's
 * index does not show as active, and groups the rest by TMDB id and by normalised title. The
 * report goes to a file and then to the catalogue, where later loads check it against the index
 * again. A merge changes the index: it checks the selection, renames the target, moves the other
 * folders into it, repairs the counters, and only then is the group's status written. The context
 * passed to the public functions carries the catalogue, the index path and the sleep function used
 * between retries.
 */
#include "media/health/series_folder_duplicates.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/folder_merge.h"
#include "file_manager/folder_ops.h"
#include "media/health/effective_series_folder.h"
#include "media/health/health_report_file.h"
#include "media/inspector/inspector_format.h"
#include "storage/index/folder_counters.h"
#include "storage/media/media_call.h"
#include "storage/media/media_name_parser.h"
#include "storage/media/series_folder_duplicates_store.h"
#include "storage/sqlite/failure.h"

namespace qv::media::health {

namespace fs = std::filesystem;
namespace sm = storage::media;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Id of the root folder in the index. Walks up the parent chain end here, a blank parent is read
// as this id, and the root itself is not accepted as a series folder.
constexpr std::string_view kRoot = "0000000000";

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string lower(std::string_view text)
{
    return text::to_lower(text);
}

// Gives one text form for a field whatever its JSON type, so that ids and titles can be compared
// and used as map keys. A missing key, a null or a row that is not an object gives an empty
// string, the integer 12 gives "12", and other types give their compact JSON.
std::string text_of(const Record& row, const char* key)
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
    return qv::json::write(*it, qv::json::compact());
}

// Returns 0 when the key is absent or its value has no integer reading, so callers take a 0
// library id as "no library" and a 0 episode count as "none".
std::int64_t int_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key))
        return 0;
    return inspector::int_or_none(row[key]).value_or(0);
}

std::string column_text(SQLite::Statement& q, int i)
{
    const auto c = q.getColumn(i);
    return c.isNull() ? std::string() : c.getString();
}

// Keeps the SQL type of the column instead of turning it into text. A NULL year therefore stays a
// JSON null, which display_year tests for.
Record column_value(SQLite::Statement& q, int i)
{
    const auto c = q.getColumn(i);
    if (c.isNull())
        return nullptr;
    if (c.isInteger())
        return c.getInt64();
    if (c.isFloat())
        return c.getDouble();
    return c.getString();
}

// Ids of 0 stand for no library and are dropped. An empty result means no restriction: bind_ids
// turns it into NULL, and the loader skips its library test.
std::vector<std::int64_t> non_zero(const std::vector<std::int64_t>& ids)
{
    std::vector<std::int64_t> out;
    for (const auto id : ids)
        if (id != 0)
            out.push_back(id);
    return out;
}

// Writes up to `count` values starting at `from` as one JSON array, which the statements expand
// with json_each; a single bound parameter can so carry a list of any length. With 5 values,
// `from` 3 and `count` 3 the list holds the last two. Past the end it is "[]", which matches no
// row.
template <class T> std::string json_list(const std::vector<T>& values, std::size_t from, std::size_t count)
{
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = from; i < values.size() && i < from + count; ++i)
        list.push_back(values[i]);
    return list.dump();
}

std::string ids_filter(const std::vector<std::int64_t>& ids)
{
    return json_list(ids, 0, ids.size());
}

// Binding without a value sets ?1 to NULL, which satisfies the "?1 IS NULL OR ..." test of the
// statements and lets all libraries through. An empty JSON list would instead match none.
void bind_ids(SQLite::Statement& q, const std::vector<std::int64_t>& ids)
{
    if (ids.empty())
        q.bind(1);
    else
        q.bind(1, ids_filter(ids));
}

/// The effective folder of an item, else its own folder.
std::string folder_of(const Record& item)
{
    // An effective id made of blanks counts as absent. The result is trimmed, as are the keys of
    // the active-folder map, so the two can be compared directly.
    const std::string effective = trimmed(text_of(item, "effective_folder_id"));
    return effective.empty() ? trimmed(text_of(item, "folder_id")) : effective;
}

// Compares without regard to case or outer blanks. The first two patterns are prefixes, the others
// must be the whole name: ".trashed-12" and "Cestino" match, while "Trash Bin" does not.
bool trash_like(std::string_view name)
{
    const std::string n = lower(trimmed(name));
    return n.rfind("eliminazione_massiva_", 0) == 0 || n.rfind(".trashed-", 0) == 0 || n == ".trash" ||
           n == ".trashed" || n == "trash" || n == "cestino";
}

Error refusal(std::string message)
{
    return Error(ErrorCode::invalid_argument, std::move(message));
}

std::string display_year(const Record& item)
{
    if (!item.contains("year") || item["year"].is_null())
        return {};
    return trimmed(text_of(item, "year"));
}

// Needs the row's `year` to be in place already, because display_year reads it from the same
// record. The normalised title written here is the name key that group_candidates buckets by.
void set_display(Record& c, const std::string& title)
{
    c["display_title"] = title;
    c["display_year"] = display_year(c);
    c["normalized_title"] = inspector::normalize_series_name(title);
}

// ---- step 3: poster and TMDB id of the series items

void attach_item_extras(sm::MediaDb const& media, std::vector<Record>& rows)
{
    // Collects the ids first so that the extras are read in chunks and joined in memory, not with
    // one query for each row.
    std::vector<std::int64_t> ids;
    for (const auto& r : rows)
        ids.push_back(int_of(r, "item_id"));
    std::unordered_map<std::int64_t, std::pair<std::string, std::string>> extras;
    auto done = sm::on_media_db(media, [&](storage::sqlite::Database& db) {
        for (std::size_t from = 0; from < ids.size(); from += kItemIdChunk) {
            // Picks one image and one TMDB id for each item. Among selected images, poster and
            // cover come before thumb and thumb before backdrop, the highest row id deciding a
            // tie; a local path is preferred to the original URL and that to the remote one. The
            // TMDB id comes from the external ids when there is one, otherwise from the metadata
            // rows, where provider 'tmdb' goes before 'tmdb-series'.
            SQLite::Statement q(
                db,
                "SELECT i.id, (SELECT COALESCE(NULLIF(img.local_path, ''), NULLIF(img.url_original, ''), "
                "NULLIF(img.remote_url, ''), '') FROM media_images img WHERE img.item_id = i.id AND "
                "img.selected = 1 "
                "AND lower(img.type) IN ('poster', 'cover', 'thumb', 'backdrop') ORDER BY CASE "
                "lower(img.type) "
                "WHEN 'poster' THEN 0 WHEN 'cover' THEN 0 WHEN 'thumb' THEN 1 ELSE 2 END, img.id DESC LIMIT "
                "1), "
                "COALESCE((SELECT e.provider_id FROM media_external_ids e WHERE e.item_id = i.id "
                "AND lower(e.provider) IN ('tmdb', 'tmdb-series') AND COALESCE(e.provider_id, '') <> '' "
                "ORDER BY e.id DESC LIMIT 1), (SELECT mm.provider_id FROM media_metadata mm WHERE mm.item_id "
                "= i.id "
                "AND lower(mm.provider) IN ('tmdb', 'tmdb-series') AND COALESCE(mm.provider_id, '') <> '' "
                "ORDER BY CASE WHEN lower(mm.provider) = 'tmdb' THEN 0 ELSE 1 END, mm.id DESC LIMIT 1)) "
                "FROM media_items i WHERE i.id IN (SELECT value FROM json_each(?1))");
            q.bind(1, json_list(ids, from, kItemIdChunk));
            while (q.executeStep())
                extras[q.getColumn(0).getInt64()] = {column_text(q, 1), trimmed(column_text(q, 2))};
        }
    });
    // Raised as an exception because the function returns nothing; the finder catches it and turns
    // it into a database error.
    if (!done.ok())
        throw std::runtime_error(done.error().message);
    for (auto& r : rows) {
        const auto found = extras.find(int_of(r, "item_id"));
        // Both keys are set on each row, empty when the item was not found. An empty `tmdb_id`
        // keeps the row out of the TMDB buckets, so it can only be grouped by name.
        r["poster_source"] = found == extras.end() ? std::string() : found->second.first;
        r["tmdb_id"] = found == extras.end() ? std::string() : found->second.second;
    }
}

// ---- Algorithm E

Records group_candidates(const Records& candidates)
{
    // The vectors keep the buckets in the order their first candidate appeared, and the two maps
    // only give a bucket's position. Iterating the unordered maps directly would make the order of
    // the groups depend on hashing.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> tmdb_buckets;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> name_buckets;
    std::unordered_map<std::string, std::size_t> tmdb_at;
    std::unordered_map<std::string, std::size_t> name_at;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string tmdb = trimmed(text_of(candidates[i], "tmdb_id"));
        // A candidate without an id, or with an id holding a colon, joins no TMDB bucket; it can
        // still be grouped by its name below.
        if (!tmdb.empty() && tmdb.find(':') == std::string::npos) {
            auto [it, fresh] = tmdb_at.try_emplace(tmdb, tmdb_buckets.size());
            if (fresh)
                tmdb_buckets.push_back({tmdb, {}});
            tmdb_buckets[it->second].second.push_back(i);
        }
        const std::string name = text_of(candidates[i], "normalized_title");
        // Very short normalised titles would bring unrelated series together, so they are left
        // out: "er" has size 2 and gets no name bucket. Such a series can still be grouped by TMDB
        // id.
        if (name.size() >= 4) { // the normalised form is ASCII
            auto [it, fresh] = name_at.try_emplace(name, name_buckets.size());
            if (fresh)
                name_buckets.push_back({name, {}});
            name_buckets[it->second].second.push_back(i);
        }
    }
    Records groups;
    std::unordered_map<std::string, std::size_t> group_at;
    // Turns one bucket into a group, or adds its reason to a group already made of the same
    // folders. It works on distinct effective folders, since several candidates can point to the
    // same one, for example from two libraries.
    const auto make = [&](const std::vector<std::size_t>& members, std::string_view reason) {
        std::vector<std::string> order;
        std::map<std::string, std::size_t> by_folder;
        for (const auto i : members) {
            const std::string folder = text_of(candidates[i], "effective_folder_id");
            if (!by_folder.count(folder))
                order.push_back(folder);
            // When a folder comes up again the later candidate replaces the earlier one, while
            // `order` keeps the place of the first.
            by_folder[folder] = i;
        }
        // Candidates that all share one folder are not duplicates: there would be nothing to
        // merge.
        if (by_folder.size() < 2)
            return;
        Records items;
        for (const auto& folder : order)
            items.push_back(candidates[by_folder[folder]]);
        // Sorts by library name, then by falling episode count, then by title. The order matters
        // beyond display, because the first item supplies the group's title, TMDB id and
        // normalised title.
        std::stable_sort(items.begin(), items.end(), [](const Record& a, const Record& b) {
            return std::make_tuple(lower(text_of(a, "library_name")),
                                   -int_of(a, "episode_count"),
                                   lower(text_of(a, "display_title"))) <
                   std::make_tuple(lower(text_of(b, "library_name")),
                                   -int_of(b, "episode_count"),
                                   lower(text_of(b, "display_title")));
        });
        std::vector<std::string> keys;
        // `by_folder` is an ordered map, so the key lists the folders sorted: buckets holding B
        // then A or A then B both give "A,B". This is what lets a TMDB bucket and a name bucket
        // with the same folders meet in one group.
        for (const auto& [folder, i] : by_folder)
            keys.push_back(folder);
        std::string key;
        for (const auto& k : keys)
            key += (key.empty() ? "" : ",") + k;
        // The same set of folders was already grouped for another reason, so only `reasons` grows.
        // It is rebuilt through a set, which removes repeats and sorts it; `reason` keeps the
        // value of the bucket that came first.
        if (const auto found = group_at.find(key); found != group_at.end()) {
            Record& g = groups[found->second];
            std::set<std::string> reasons;
            for (const auto& r : g["reasons"])
                reasons.insert(r.get<std::string>());
            reasons.insert(std::string(reason));
            g["reasons"] = Record::array();
            for (const auto& r : reasons)
                g["reasons"].push_back(r);
            return;
        }
        Record g = Record::object();
        g["key"] = key;
        g["reason"] = std::string(reason);
        g["reasons"] = Record::array({std::string(reason)});
        g["tmdb_id"] = text_of(items.front(), "tmdb_id");
        g["normalized_title"] = text_of(items.front(), "normalized_title");
        const std::string title = text_of(items.front(), "display_title");
        g["title"] = title.empty() ? std::string("Serie") : title;
        g["count"] = static_cast<std::int64_t>(items.size());
        g["items"] = std::move(items);
        group_at[key] = groups.size();
        groups.push_back(std::move(g));
    };
    // TMDB buckets go first, so a group found in both ways has the TMDB match as its main
    // `reason`. Swapping the loops would change that value.
    for (const auto& [tmdb, members] : tmdb_buckets)
        make(members, kReasonTmdb);
    for (const auto& [name, members] : name_buckets)
        make(members, kReasonName);
    const auto episodes = [](const Record& g) {
        std::int64_t n = 0;
        for (const auto& item : g["items"])
            n += int_of(item, "episode_count");
        return n;
    };
    // Puts the groups with the most folders first, then those with the most episodes, then sorts
    // by title. The counts are negated so that one ascending tuple comparison covers all three.
    std::stable_sort(groups.begin(), groups.end(), [&](const Record& a, const Record& b) {
        return std::make_tuple(-int_of(a, "count"), -episodes(a), lower(text_of(a, "title"))) <
               std::make_tuple(-int_of(b, "count"), -episodes(b), lower(text_of(b, "title")));
    });
    return groups;
}

// ---- Algorithm D helpers

struct EpisodeRow
{
    // The query that fills these rows replaces NULL with 0 or an empty string. A season or episode
    // of 0 therefore also stands for an unknown number, and an empty text for a missing one.
    std::int64_t season = 0;
    std::int64_t episode = 0;
    std::string title;
    std::string file_name;
    std::string original_filename;
    std::string folder_id;
    std::string path;
    std::string source_path;
};

// Trimming makes both path styles work: "Show / S01 / a.mkv" and "Show/S01/a.mkv" both give
// "a.mkv". A path that ends in a slash gives an empty string.
std::string last_component(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return trimmed(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds what is displayed for one episode from whatever the row has. The title falls back to the
// file name, the original file name and finally "Episodio N"; the file falls back to the last part
// of the path, and a dash stands for a file or path that is unknown.
Record episode_detail(const EpisodeRow& e)
{
    std::string title = !e.title.empty()               ? e.title
                        : !e.file_name.empty()         ? e.file_name
                        : !e.original_filename.empty() ? e.original_filename
                                                       : "Episodio " + std::to_string(e.episode);
    std::string file = !e.file_name.empty() ? e.file_name : e.original_filename;
    if (file.empty())
        file = last_component(!e.path.empty() ? e.path : e.source_path);
    if (file.empty())
        file = "-";
    std::string path = !e.source_path.empty() ? e.source_path : !e.path.empty() ? e.path : "-";
    // The stored path may name the folder and not the file, and then the file is appended. "Show /
    // S01" with "a.mkv" becomes "Show / S01 / a.mkv", and "/tv/show/" becomes "/tv/show/a.mkv". A
    // path that already ends in the file name is left alone.
    if (path != "-" && file != "-" && last_component(path) != file) {
        const bool spaced = path.find(" / ") != std::string::npos;
        // Trailing slashes and blanks go before the separator is added, otherwise the path would
        // show it twice. The spacing style was noted beforehand, since this trimming may remove
        // the only " / " in the path.
        while (!path.empty() && (path.back() == '/' || path.back() == ' '))
            path.pop_back();
        path += (spaced ? " / " : "/") + file;
    }
    Record d = Record::object();
    d["episode_number"] = e.episode;
    d["title"] = title;
    d["file_name"] = file;
    d["path"] = path;
    d["folder_id"] = e.folder_id;
    return d;
}

} // namespace

// ---- Algorithm H

Result<void> run_sqlite_locked_retry(std::string_view label,
                                     const std::function<Result<void>()>& fn,
                                     const std::function<void(std::chrono::milliseconds)>& sleep,
                                     int attempts)
{
    // Runs `fn` until it succeeds, fails with something other than a busy database, or the
    // attempts run out. The pauses are set to start at 350 ms and double up to 8 s; an attempt
    // count below 1 is raised to 1. Since `fn` may run several times, it must reset what an
    // earlier try left in captured variables, as the merge does with its statistics.
    storage::sqlite::RetryPolicy policy;
    policy.attempts = std::max(1, attempts);
    policy.first_delay = std::chrono::milliseconds(350);
    policy.growth = 2.0;
    policy.max_delay = std::chrono::milliseconds(8000);
    policy.sleep = sleep;
    for (int n = 0; n < policy.attempts; ++n) {
        auto outcome = fn();
        // Waiting only helps against a lock, so any other failure goes back to the caller at once
        // with its own message.
        if (outcome.ok() || storage::sqlite::classify(outcome.error()) != storage::sqlite::FailureKind::busy)
            return outcome;
        const auto wait = policy.delay_after(n + 1);
        logger()->warn("SQLite occupato durante {}, retry {}/{} tra {:.1f}s: {}",
                       label,
                       n + 1,
                       policy.attempts,
                       static_cast<double>(wait.count()) / 1000.0,
                       outcome.error().message);
        policy.wait_after(n + 1);
    }
    // Reached only when each attempt found the database busy. The error carries the label and a
    // fixed text; the messages of the single attempts are in the log.
    return Error(ErrorCode::busy, std::string(label) + ": database is locked");
}

// ---- Algorithm C

std::map<std::string, Record> active_filemanager_folder_records(const FolderDuplicateContext& ctx,
                                                                const std::vector<std::string>& folder_ids)
{
    // Maps each requested id to its record if the folder and all its ancestors are active and
    // outside the trash; other ids are simply absent. It works in two passes: first the folders
    // and their ancestors are loaded, then each chain is checked in memory. When the index cannot
    // be read the map is empty, so the filters return nothing and a merge refuses its target.
    std::set<std::string> requested;
    for (const auto& id : folder_ids) {
        const std::string t = trimmed(id);
        if (!t.empty() && t != kRoot)
            requested.insert(t);
    }
    std::map<std::string, Record> out;
    if (requested.empty())
        return out;
    std::unordered_map<std::string, Record> records;
    try {
        auto conn = file_manager::get_db_connection(ctx.index.db_path, 60);
        if (!conn.ok())
            throw std::runtime_error(conn.error().message);
        // `pending` holds the ids still to load and `asked` those already sent. Each round loads a
        // batch and queues the parents not asked for yet, so the load climbs the tree level by
        // level. It ends even if parents form a loop or an id has no row, because no id is asked
        // for twice.
        std::set<std::string> pending = requested;
        std::set<std::string> asked;
        while (!pending.empty()) {
            std::vector<std::string> batch;
            // Moves ids from `pending` into the batch. Erasing returns the next iterator, so the
            // loop has no increment of its own.
            for (auto it = pending.begin(); it != pending.end() && batch.size() < kFolderIdChunk;)
                batch.push_back(*it), asked.insert(*it), it = pending.erase(it);
            SQLite::Statement q(
                **conn,
                "SELECT id, COALESCE(name, ''), COALESCE(parent_folders, ''), "
                "COALESCE(status, 'active') FROM folders WHERE id IN (SELECT value FROM json_each(?1))");
            q.bind(1, json_list(batch, 0, batch.size()));
            while (q.executeStep()) {
                Record r = Record::object();
                r["id"] = q.getColumn(0).getString();
                r["name"] = q.getColumn(1).getString();
                std::string parent = q.getColumn(2).getString();
                // A blank parent means a top-level folder. Storing the root id in its place gives
                // the check below a single end condition.
                r["parent_folders"] = parent.empty() ? std::string(kRoot) : parent;
                r["status"] = q.getColumn(3).getString();
                if (!parent.empty() && parent != kRoot && !asked.count(parent))
                    pending.insert(parent);
                const std::string id = r["id"].get<std::string>();
                records[id] = std::move(r);
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("Cartelle doppie: verifica cartelle attive non riuscita");
        logger()->debug("{}", e.what());
        return {};
    }
    // Walks from each folder up to the root and gives up at the first ancestor that is unknown,
    // not active or named like a trash folder. An active "Dark" inside "Cestino" is therefore left
    // out, although its own status is fine.
    for (const auto& id : requested) {
        std::set<std::string> seen;
        std::string at = id;
        bool passes = true;
        while (at != kRoot) {
            const auto found = records.find(at);
            // The `seen` test stops the walk when parents form a loop, which would otherwise keep
            // it from ever reaching the root. The test for a missing record must come first, as
            // the ones after it read the record.
            if (found == records.end() || seen.count(at) || found->second["status"] != "active" ||
                trash_like(found->second["name"].get<std::string>())) {
                passes = false;
                break;
            }
            seen.insert(at);
            at = found->second["parent_folders"].get<std::string>();
        }
        if (passes)
            out[id] = records[id];
    }
    return out;
}

// Keeps the items whose effective folder is active. All ids are collected first, so the index is
// consulted once for the whole list and not once for each item.
Records filter_items_with_active_filemanager_folders(const FolderDuplicateContext& ctx, const Records& items)
{
    std::vector<std::string> folders;
    for (const auto& item : items)
        folders.push_back(folder_of(item));
    const auto active = active_filemanager_folder_records(ctx, folders);
    Records out;
    if (active.empty())
        return out;
    for (const auto& item : items)
        if (active.count(folder_of(item)))
            out.push_back(item);
    return out;
}

// Checks groups against the index as it is now, since folders may have been merged, moved or
// trashed after the groups were made. It works on copies and leaves the input as it was.
Records filter_series_folder_duplicate_groups(const FolderDuplicateContext& ctx, const Records& groups)
{
    std::vector<std::string> folders;
    for (const auto& g : groups)
        if (g.contains("items") && g["items"].is_array())
            for (const auto& item : g["items"])
                folders.push_back(folder_of(item));
    const auto active = active_filemanager_folder_records(ctx, folders);
    Records out;
    if (active.empty())
        return out;
    for (const auto& g : groups) {
        Record copy = g;
        copy["items"] = Record::array();
        if (g.contains("items") && g["items"].is_array())
            for (const auto& item : g["items"])
                if (active.count(folder_of(item)))
                    copy["items"].push_back(item);
        // The count is taken again after the filtering, so it matches the items that remain and
        // not those found at the time of the scan.
        copy["count"] = static_cast<std::int64_t>(copy["items"].size());
        // A group without a status counts as open. Open and failed groups need at least two
        // remaining folders, or there is nothing left to merge; with other statuses, such as
        // resolved, a group may keep one item or none and still be listed.
        std::string status = text_of(copy, "status");
        if (status.empty())
            status = "open";
        if ((status == "open" || status == "error") && copy["items"].size() < 2)
            continue;
        out.push_back(std::move(copy));
    }
    return out;
}

// ---- Algorithm D

void attach_series_folder_epilogues(const FolderDuplicateContext& ctx, Records& items, bool force)
{
    // Adds to each item the seasons and episodes its series holds and the other sub-folders of its
    // folder. Without `force`, items that already have a filled epilogue are skipped. The needed
    // keys are gathered first, then the episodes come from the catalogue and the sub-folders from
    // the index, each in bulk, and last the two are joined for each target.
    std::vector<std::size_t> targets;
    std::set<std::pair<std::int64_t, std::string>> wanted;
    std::set<std::int64_t> libraries;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        const bool has = item.contains("season_epilogue") && item["season_epilogue"].is_array() &&
                         !item["season_epilogue"].empty();
        if (has && !force)
            continue;
        targets.push_back(i);
        const auto library = int_of(item, "library_id");
        const auto key = text_of(item, "series_key");
        if (library != 0 && !key.empty()) {
            wanted.insert({library, key});
            libraries.insert(library);
        }
        const auto folder = folder_of(item);
        if (!folder.empty() && folder != kRoot)
            folders.push_back(folder);
    }
    // Without any library and series key no episode can be looked up, so the items are returned
    // unchanged and may lack `season_epilogue` altogether.
    if (wanted.empty())
        return;
    std::map<std::pair<std::int64_t, std::string>, std::vector<EpisodeRow>> episodes;
    auto read = sm::on_media_db(ctx.media, [&](storage::sqlite::Database& db) {
        // The statement narrows by library only; the exact pair of library and series key is
        // checked in memory below. The same key in two libraries thus stays two separate series.
        SQLite::Statement q(
            db,
            "SELECT library_id, COALESCE(series_key, ''), COALESCE(season_number, 0), "
            "COALESCE(episode_number, 0), COALESCE(title, ''), COALESCE(file_name, ''), "
            "COALESCE(original_filename, ''), COALESCE(folder_id, ''), COALESCE(path, ''), "
            "COALESCE(source_path, '') FROM media_items WHERE type = 'episode' "
            "AND COALESCE(series_key, '') <> '' AND library_id IN (SELECT value FROM json_each(?1)) "
            "ORDER BY library_id, series_key, 3, 4, lower(COALESCE(title, ''))");
        q.bind(1,
               json_list(std::vector<std::int64_t>(libraries.begin(), libraries.end()), 0, libraries.size()));
        while (q.executeStep()) {
            std::pair<std::int64_t, std::string> key{q.getColumn(0).getInt64(), q.getColumn(1).getString()};
            if (!wanted.count(key))
                continue;
            episodes[key].push_back({q.getColumn(2).getInt64(),
                                     q.getColumn(3).getInt64(),
                                     column_text(q, 4),
                                     column_text(q, 5),
                                     column_text(q, 6),
                                     column_text(q, 7),
                                     column_text(q, 8),
                                     column_text(q, 9)});
        }
    });
    // An unreadable catalogue does not fail the call. Partly read rows are dropped, and the
    // epilogue is then built from the season folders alone.
    if (!read.ok()) {
        logger()->warn("Cartelle doppie: impossibile caricare epilogo episodi");
        episodes.clear();
    }
    // parent -> its active sub-folders (id, name), by name.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> children;
    try {
        auto db = sm::connect_main_db(ctx.index.db_path);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        // Sorting and removing repeats is needed before the chunks are cut: a parent present in
        // two chunks would have its sub-folders appended twice.
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        for (std::size_t from = 0; from < folders.size(); from += kParentIdChunk) {
            SQLite::Statement q(
                **db,
                "SELECT parent_folders, id, COALESCE(name, '') FROM folders WHERE "
                "COALESCE(status, 'active') = 'active' AND parent_folders IN "
                "(SELECT value FROM json_each(?1)) ORDER BY parent_folders, lower(COALESCE(name, ''))");
            q.bind(1, json_list(folders, from, kParentIdChunk));
            while (q.executeStep())
                children[q.getColumn(0).getString()].emplace_back(q.getColumn(1).getString(),
                                                                  q.getColumn(2).getString());
        }
    } catch (const std::exception& e) {
        // Sub-folder names only improve the labels, so a failure is logged at debug level and the
        // seasons are still listed from the episodes.
        logger()->debug("Cartelle doppie: sotto-cartelle non leggibili: {}", e.what());
        children.clear();
    }
    for (const auto i : targets) {
        Record& item = items[i];
        const auto folder = folder_of(item);
        std::map<std::int64_t, std::vector<std::string>> season_folders;
        std::set<std::string> other;
        std::map<std::string, std::string> name_of_child;
        if (const auto found = children.find(folder); found != children.end())
            for (const auto& [id, name] : found->second) {
                name_of_child[id] = name;
                // A sub-folder whose name gives a season number belongs to that season, and
                // several may share one. The rest end up in `other_subfolders`, sorted and without
                // repeats.
                if (const auto season = sm::season_number_from_folder(name))
                    season_folders[*season].push_back(name);
                else
                    other.insert(name);
            }
        // Holds pointers into the vectors of `episodes`, which must not change from here on.
        // Episodes shared by several items of one series are so listed without being copied.
        std::map<std::int64_t, std::vector<const EpisodeRow*>> by_season;
        if (const auto found = episodes.find({int_of(item, "library_id"), text_of(item, "series_key")});
            found != episodes.end())
            for (const auto& e : found->second)
                by_season[e.season].push_back(&e);
        // A season folder without catalogued episodes still gets an entry, with an episode count
        // of 0. Seasons that already have episodes are not touched by try_emplace.
        for (const auto& [season, names] : season_folders)
            by_season.try_emplace(season);
        Record epilogue = Record::array();
        for (auto& [season, eps] : by_season) {
            std::stable_sort(eps.begin(), eps.end(), [](const EpisodeRow* a, const EpisodeRow* b) {
                const auto ta = lower(a->title.empty() ? a->file_name : a->title);
                const auto tb = lower(b->title.empty() ? b->file_name : b->title);
                return std::tie(a->episode, ta) < std::tie(b->episode, tb);
            });
            std::vector<std::string> names;
            if (const auto found = season_folders.find(season); found != season_folders.end())
                for (const auto& n : found->second)
                    if (!trimmed(n).empty())
                        names.push_back(n);
            // When no folder name gives this season, the names of the sub-folders its episodes lie
            // in are used. If season 2 sits in a folder called "Extras", the label is "Extras";
            // with no matching sub-folder it becomes "Season 02".
            if (names.empty())
                for (const auto* e : eps)
                    if (const auto child = name_of_child.find(e->folder_id); child != name_of_child.end())
                        if (std::find(names.begin(), names.end(), child->second) == names.end())
                            names.push_back(child->second);
            std::string label;
            for (const auto& n : names)
                label += (label.empty() ? "" : " / ") + n;
            if (label.empty())
                label = fmt::format("Season {:02d}", season);
            Record entry = Record::object();
            entry["season_number"] = season;
            entry["label"] = label;
            entry["folder_names"] = names;
            entry["episode_count"] = static_cast<std::int64_t>(eps.size());
            // Distinct episode numbers in rising order, without the unknown ones. They can be
            // fewer than `episode_count`, which counts rows: two files of episode 3 give a count
            // of 2 and the single number 3.
            std::set<std::int64_t> numbers;
            Record samples = Record::array();
            Record details = Record::array();
            for (std::size_t k = 0; k < eps.size(); ++k) {
                const Record d = episode_detail(*eps[k]);
                if (eps[k]->episode != 0)
                    numbers.insert(eps[k]->episode);
                // Only the first four episodes go into the short list, with a closing line for the
                // rest: 7 episodes give four entries and "+3 altri". `episode_details` holds all
                // of them.
                if (k < 4)
                    samples.push_back(
                        eps[k]->episode == 0
                            ? d["title"].get<std::string>()
                            : fmt::format("E{:02d} - {}", eps[k]->episode, d["title"].get<std::string>()));
                details.push_back(d);
            }
            if (eps.size() > 4)
                samples.push_back(fmt::format("+{} altri", eps.size() - 4));
            entry["episode_numbers"] = std::vector<std::int64_t>(numbers.begin(), numbers.end());
            entry["episodes"] = std::move(samples);
            entry["episode_details"] = std::move(details);
            epilogue.push_back(std::move(entry));
        }
        item["season_epilogue"] = std::move(epilogue);
        item["other_subfolders"] = std::vector<std::string>(other.begin(), other.end());
    }
}

// ---- Algorithms A, E, F

Result<Record> find_series_folder_duplicate_candidates(const FolderDuplicateContext& ctx,
                                                       const std::vector<std::int64_t>& library_ids)
{
    // Candidates come from two sources: the series items, and each folder that holds episodes of a
    // series key. The second source brings up folders that have episodes but no series item of
    // their own. The rows are read first, then resolved to effective folders, filtered, given
    // their epilogues and grouped.
    QV_TRY_VOID(ctx.media.init_media_db());
    const auto requested = non_zero(library_ids);
    Records series;
    Records folder_rows;
    std::map<std::pair<std::int64_t, std::string>, std::pair<std::int64_t, std::int64_t>> stats;
    QV_TRY_VOID(sm::on_media_db(ctx.media, [&](storage::sqlite::Database& db) {
        // A library counts as enabled when the flag is 1 or NULL. The ordering also matters,
        // because the first row that reaches a folder claims it in the selection below.
        SQLite::Statement q(
            db,
            "SELECT i.id, i.library_id, COALESCE(l.name, ''), COALESCE(l.root_folder_id, ''), "
            "COALESCE(i.title, ''), COALESCE(i.original_title, ''), COALESCE(i.sort_title, ''), i.year, "
            "COALESCE(i.series_key, ''), COALESCE(i.folder_id, ''), COALESCE(i.path, '') "
            "FROM media_items i JOIN media_libraries l ON l.id = i.library_id "
            "WHERE i.type = 'series' AND l.type = 'series' AND (l.enabled = 1 OR l.enabled IS NULL) "
            "AND (?1 IS NULL OR i.library_id IN (SELECT value FROM json_each(?1))) "
            "ORDER BY lower(COALESCE(l.name, '')), lower(COALESCE(i.sort_title, '')), i.id");
        bind_ids(q, requested);
        // The names follow the order of the selected columns and are assigned by position, so a
        // change to the SELECT must be repeated here and in the loop bound.
        static constexpr const char* kKeys[] = {"item_id",
                                                "library_id",
                                                "library_name",
                                                "library_root_folder_id",
                                                "title",
                                                "original_title",
                                                "sort_title",
                                                "year",
                                                "series_key",
                                                "folder_id",
                                                "path"};
        while (q.executeStep()) {
            Record r = Record::object();
            for (int i = 0; i < 11; ++i)
                r[kKeys[i]] = column_value(q, i);
            series.push_back(std::move(r));
        }
        // Episode and season totals for each library and series key, over all folders. They are
        // used for the series items; folder candidates get the counts of their own folder from the
        // next query.
        SQLite::Statement s(
            db,
            "SELECT library_id, series_key, COUNT(*), COUNT(DISTINCT COALESCE(season_number, 0)) "
            "FROM media_items WHERE type = 'episode' AND COALESCE(series_key, '') <> '' "
            "AND (?1 IS NULL OR library_id IN (SELECT value FROM json_each(?1))) "
            "GROUP BY library_id, series_key");
        bind_ids(s, requested);
        while (s.executeStep())
            stats[{s.getColumn(0).getInt64(), s.getColumn(1).getString()}] = {s.getColumn(2).getInt64(),
                                                                              s.getColumn(3).getInt64()};
        // One row for each folder in which a series has episodes. A series with 8 episodes in
        // folder A and 2 in folder B gives two rows with counts 8 and 2, and each may become a
        // candidate.
        SQLite::Statement f(
            db,
            "SELECT e.library_id, COALESCE(l.name, ''), COALESCE(l.root_folder_id, ''), e.series_key, "
            "COALESCE(e.folder_id, ''), MIN(e.path), COUNT(*), "
            "COUNT(DISTINCT COALESCE(e.season_number, 0)) FROM media_items e "
            "JOIN media_libraries l ON l.id = e.library_id WHERE e.type = 'episode' "
            "AND COALESCE(e.series_key, '') <> '' AND l.type = 'series' "
            "AND (l.enabled = 1 OR l.enabled IS NULL) "
            "AND (?1 IS NULL OR e.library_id IN (SELECT value FROM json_each(?1))) "
            "GROUP BY e.library_id, e.series_key, COALESCE(e.folder_id, '') "
            "ORDER BY lower(COALESCE(l.name, '')), lower(e.series_key), COALESCE(e.folder_id, '')");
        bind_ids(f, requested);
        while (f.executeStep()) {
            Record r = Record::object();
            r["library_id"] = f.getColumn(0).getInt64();
            r["library_name"] = f.getColumn(1).getString();
            r["library_root_folder_id"] = f.getColumn(2).getString();
            r["series_key"] = f.getColumn(3).getString();
            r["folder_id"] = f.getColumn(4).getString();
            r["path"] = column_text(f, 5);
            r["episode_count"] = f.getColumn(6).getInt64();
            r["season_count"] = f.getColumn(7).getInt64();
            folder_rows.push_back(std::move(r));
        }
    }));
    try {
        attach_item_extras(ctx.media, series);
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
    // The folders of both sources are resolved in one bulk call, and the result is passed to each
    // later attach call.
    std::vector<std::string> folder_ids;
    for (const auto& r : series)
        folder_ids.push_back(text_of(r, "folder_id"));
    for (const auto& r : folder_rows)
        folder_ids.push_back(text_of(r, "folder_id"));
    const auto hierarchy = series_hierarchy_folders_bulk(ctx.index.db_path, folder_ids);

    Records candidates;
    // Library and effective folder pairs already claimed. Season folders that resolve to the same
    // series folder thus give one candidate, and as the series items run first they win over the
    // episode rows.
    std::set<std::pair<std::int64_t, std::string>> taken;
    std::map<std::pair<std::int64_t, std::string>, std::size_t> best_of_key;
    // Accepts a candidate if its effective folder is known, is not the root and has not been
    // claimed in this library. On success it also writes the trimmed effective id, which
    // group_candidates reads, and fills a missing effective path from the item's own path.
    const auto take = [&](Record& c) {
        const std::string effective = folder_of(c);
        if (effective.empty() || effective == kRoot)
            return false;
        if (!taken.insert({int_of(c, "library_id"), effective}).second)
            return false;
        c["effective_folder_id"] = effective;
        if (text_of(c, "effective_path").empty())
            c["effective_path"] = text_of(c, "path");
        return true;
    };
    for (auto& row : series) {
        // Must run before `take`, which reads the effective folder that this call may set.
        attach_effective_series_folder(row, hierarchy, ctx.index.db_path);
        if (!take(row))
            continue;
        const auto found = stats.find({int_of(row, "library_id"), text_of(row, "series_key")});
        row["episode_count"] = found == stats.end() ? 0 : found->second.first;
        row["season_count"] = found == stats.end() ? 0 : found->second.second;
        const std::string title = trimmed(text_of(row, "title"));
        set_display(row, title.empty() ? std::string("Senza titolo") : text_of(row, "title"));
        const std::pair<std::int64_t, std::string> key{int_of(row, "library_id"), text_of(row, "series_key")};
        // Remembers which candidate represents a series key, as the source of title, poster and
        // TMDB id for its episode folders. A position is stored and not a pointer, because
        // `candidates` grows and may move its elements; on equal counts the earlier row stays.
        const auto best = best_of_key.find(key);
        if (best == best_of_key.end() ||
            int_of(row, "episode_count") > int_of(candidates[best->second], "episode_count"))
            best_of_key[key] = candidates.size();
        candidates.push_back(row);
    }
    for (const auto& row : folder_rows) {
        const auto library = int_of(row, "library_id");
        const auto key = text_of(row, "series_key");
        const auto folder = text_of(row, "folder_id");
        if (library == 0 || key.empty() || folder.empty())
            continue;
        const auto best = best_of_key.find({library, key});
        // Starts from a copy of the representing series item, so the folder inherits its title,
        // year, poster and TMDB id and can be grouped with it. Without such an item the record
        // starts empty.
        Record c = best == best_of_key.end() ? Record::object() : candidates[best->second];
        // These fields were worked out for the folder of the copied item. If they stayed,
        // folder_of could still return that folder, and `take` would reject the candidate as
        // already claimed.
        for (const auto* stale : {"effective_folder_id", "effective_path", "trash_target"})
            c.erase(stale);
        // A folder without a series item gets a made-up text id, so `item_id` is not always a
        // number. Library 3, key "dark" and folder "ab12" give "episode-folder:3:dark:ab12".
        c["item_id"] = best == best_of_key.end()
                           ? Record(fmt::format("episode-folder:{}:{}:{}", library, key, folder))
                           : candidates[best->second]["item_id"];
        c["library_id"] = library;
        c["library_name"] = text_of(row, "library_name");
        c["library_root_folder_id"] = text_of(row, "library_root_folder_id");
        c["series_key"] = key;
        c["folder_id"] = folder;
        c["path"] = !text_of(row, "path").empty() ? text_of(row, "path") : text_of(c, "path");
        c["episode_count"] = row["episode_count"];
        c["season_count"] = row["season_count"];
        attach_effective_series_folder(c, hierarchy, ctx.index.db_path);
        if (!take(c))
            continue;
        // A copied record has the title keys even if their values are null; a record started empty
        // has none. In the second case the series key is displayed as the title, and its
        // normalised form becomes the name to group by.
        const bool named = c.contains("title") || c.contains("original_title") || c.contains("sort_title");
        const std::string title = trimmed(text_of(c, "title"));
        set_display(c, named ? (title.empty() ? std::string("Senza titolo") : text_of(c, "title")) : key);
        candidates.push_back(std::move(c));
    }
    // The order of these three steps matters. Filtering first avoids building epilogues for
    // folders that are dropped, and grouping comes last because it copies the candidates, which
    // must carry their epilogues by then.
    candidates = filter_items_with_active_filemanager_folders(ctx, candidates);
    attach_series_folder_epilogues(ctx, candidates, true);
    const Records groups = group_candidates(candidates);

    Record report = Record::object();
    report["created_at"] = sm::now_iso();
    report["library_ids"] = requested;
    report["series_checked"] = static_cast<std::int64_t>(candidates.size());
    report["group_count"] = static_cast<std::int64_t>(groups.size());
    // Adds up the groups' sizes, so a folder that belongs to two groups counts twice: one group of
    // A and B by TMDB id and another of A and C by name give 4.
    std::int64_t folders = 0;
    for (const auto& g : groups)
        folders += int_of(g, "count");
    report["folder_count"] = folders;
    report["groups"] = groups;
    QV_TRY(const auto dir, missing_episodes_report_dir(ctx.media));
    const std::string stamp = report_stamp();
    // The report is passed to the writer before `report_path` and `db_run_id` are set. Those two
    // are added afterwards, so they are part of the stored snapshot and of the returned record.
    QV_TRY(const auto path,
           write_health_report(dir,
                               "quiverly_series_folder_duplicates_",
                               "latest_series_folder_duplicates.json",
                               report,
                               stamp));
    report["report_path"] = path.string();
    return save_series_folder_duplicate_snapshot(ctx, std::move(report));
}

Result<Record> save_series_folder_duplicate_snapshot(const FolderDuplicateContext& ctx, Record report)
{
    // A run id already in the report is kept, so saving the same report again uses the same id;
    // otherwise one is made from the current stamp. It has to be in the report before the store
    // call, which receives both.
    std::string run_id = text_of(report, "db_run_id");
    if (run_id.empty())
        run_id = "folder-dupes-" + report_stamp();
    report["db_run_id"] = run_id;
    std::vector<std::int64_t> ids;
    // The ids are read back from the report, as it may come from a caller other than the finder.
    // Entries that are not integers, and zeros, are skipped.
    if (report.contains("library_ids") && report["library_ids"].is_array())
        for (const auto& v : report["library_ids"])
            if (const auto id = inspector::int_or_none(v); id && *id != 0)
                ids.push_back(*id);
    QV_TRY_VOID(run_sqlite_locked_retry(
        "salvataggio report cartelle doppie",
        [&] { return sm::store_series_folder_duplicate_snapshot(ctx.media, report, run_id, ids); },
        ctx.sleep));
    return report;
}

// ---- Algorithm G

Result<Records> load_series_folder_duplicate_groups(const FolderDuplicateContext& ctx,
                                                    const std::vector<std::int64_t>& library_ids,
                                                    bool include_closed)
{
    const auto requested = non_zero(library_ids);
    QV_TRY(const auto rows, sm::list_series_folder_duplicate_groups(ctx.media));
    Records kept;
    // Applies the cheap tests on status and library first, so the index and the epilogues are only
    // read for groups that can be returned.
    for (const auto& g : rows) {
        const std::string status = text_of(g, "status");
        if (!include_closed && (status == "ignored" || status == "resolved"))
            continue;
        if (!requested.empty()) {
            bool any = false;
            // One item in a requested library is enough to keep the group, and it is kept whole.
            // The items from other libraries stay visible, since they are part of the possible
            // merge.
            for (const auto& item : g["items"])
                any = any || std::find(requested.begin(), requested.end(), int_of(item, "library_id")) !=
                                 requested.end();
            if (!any)
                continue;
        }
        kept.push_back(g);
    }
    // The stored groups reflect the time of the scan, so the folders are checked against the index
    // again before they are listed.
    Records out = filter_series_folder_duplicate_groups(ctx, kept);
    for (auto& g : out) {
        // The epilogue function takes a vector of records, so the JSON array is copied out and
        // written back. Stored epilogues are kept; only items without one are completed.
        Records items(g["items"].begin(), g["items"].end());
        attach_series_folder_epilogues(ctx, items, false);
        g["items"] = items;
    }
    return out;
}

Result<Record> get_series_folder_duplicate_group(const FolderDuplicateContext& ctx,
                                                 std::string_view group_key)
{
    return sm::get_series_folder_duplicate_group(ctx.media, group_key);
}

Result<void> update_series_folder_duplicate_group_status(const FolderDuplicateContext& ctx,
                                                         std::string_view group_key,
                                                         std::string_view status,
                                                         std::string_view target_folder_id,
                                                         std::string_view target_name,
                                                         const Record& result)
{
    return run_sqlite_locked_retry(
        "aggiornamento stato cartella doppia",
        [&] {
            return sm::update_series_folder_duplicate_group_status(
                ctx.media, group_key, status, target_folder_id, target_name, result);
        },
        ctx.sleep);
}

// ---- Algorithm I

Result<Record> apply_series_folder_merge(const FolderDuplicateContext& ctx,
                                         const std::vector<std::string>& folder_ids,
                                         std::string_view target_folder_id,
                                         std::string_view target_name)
{
    // Validates everything it can before touching the index, then renames the target and merges
    // the other folders into it one at a time. Up to the first change a problem ends the call with
    // an error; once merging has begun, problems are collected in `errors` and the rest goes on.
    // Repeated ids are removed first, so that one folder given twice does not count as two.
    std::vector<std::string> selected;
    for (const auto& id : folder_ids) {
        const std::string t = trimmed(id);
        if (!t.empty() && std::find(selected.begin(), selected.end(), t) == selected.end())
            selected.push_back(t);
    }
    const std::string target = trimmed(target_folder_id);
    const std::string name = trimmed(target_name);
    if (selected.size() < 2)
        return refusal("Seleziona almeno due cartelle da unificare.");
    if (std::find(selected.begin(), selected.end(), target) == selected.end())
        return refusal("La cartella destinazione deve essere tra quelle selezionate.");
    if (name.empty())
        return refusal("Indica il nome finale della cartella.");
    const auto active = active_filemanager_folder_records(ctx, selected);
    std::vector<std::string> inactive;
    std::vector<std::string> active_selected;
    // Folders that are gone, inactive or in the trash do not stop the merge. They are reported as
    // skipped, and only the active ones are merged.
    for (const auto& id : selected)
        (active.count(id) ? active_selected : inactive).push_back(id);
    const auto target_record = active.find(target);
    // A selected folder beside the target that already holds the final name is merged first, else the
    // rename would make the target "name (2)".
    bool defer_rename = false;
    if (target_record == active.end())
        return refusal("La cartella destinazione non e' piu' disponibile o si trova nel cestino: " + target);
    try {
        auto conn = file_manager::get_db_connection(ctx.index.db_path, 60);
        if (!conn.ok())
            return refusal("La cartella destinazione non e' piu' disponibile o si trova nel cestino: " +
                           target);
        const std::string parent = target_record->second["parent_folders"].get<std::string>();
        // Looks for active folders beside the target that already have the final name. The second
        // half of the parent test is for top-level folders, whose parent may be stored as the root
        // id or left blank, while the record used here gives the root id for both.
        SQLite::Statement q(
            **conn,
            "SELECT id FROM folders WHERE name = ?1 AND COALESCE(status, 'active') = 'active' "
            "AND (parent_folders = ?2 OR (?2 = '0000000000' AND COALESCE(parent_folders, '') = ''))");
        q.bind(1, name);
        q.bind(2, parent);
        while (q.executeStep()) {
            const std::string other = q.getColumn(0).getString();
            // A folder of that name outside the selection would collide with the renamed target,
            // and merging into it was not asked for. The call is refused here, while nothing has
            // been changed yet.
            if (std::find(active_selected.begin(), active_selected.end(), other) == active_selected.end())
                return refusal("Nella stessa posizione esiste gia' una cartella attiva chiamata '" + name +
                               "' fuori dalla selezione.");
            if (other != target)
                defer_rename = true;
        }
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
    Record result = Record::object();
    result["target_folder_id"] = target;
    result["target_name"] = name;
    result["renamed"] = false;
    result["merged_count"] = 0;
    result["merged_folder_ids"] = Record::array();
    result["skipped_folder_ids"] = inactive;
    result["already_resolved"] = false;
    result["warnings"] = Record::array();
    result["renamed_files"] = 0;
    result["renamed_name_collisions"] = 0;
    result["errors"] = Record::array();
    if (!inactive.empty()) {
        std::string listed;
        // The warning names at most 12 ids to stay readable; `skipped_folder_ids` has the complete
        // list.
        for (std::size_t i = 0; i < inactive.size() && i < 12; ++i)
            listed += (i ? ", " : "") + inactive[i];
        result["warnings"].push_back("Cartelle gia' risolte, non attive o nel cestino ignorate: " + listed);
    }
    // Gives the target its final name, and does nothing if it already has it. The old name is the
    // one read before any merge. `renamed` becomes true only after the index accepted the change.
    const auto rename = [&]() -> Result<void> {
        if (target_record->second["name"].get<std::string>() == name)
            return ok_result();
        auto renamed = run_sqlite_locked_retry(
            "rinomina cartella " + target,
            [&]() -> Result<void> {
                QV_TRY_VOID(file_manager::rename_folder(ctx.index, FolderId{target}, name));
                return ok_result();
            },
            ctx.sleep);
        if (!renamed.ok())
            return renamed.error();
        result["renamed"] = true;
        return ok_result();
    };
    // Run before the merges, a failed rename can end the call with the folders as they were. The
    // deferred rename further down runs after merges have taken place, so its failure is added to
    // `errors` instead.
    if (!defer_rename)
        QV_TRY_VOID(rename());
    file_manager::MergeStats totals;
    std::int64_t merged = 0;
    for (const auto& source : active_selected) {
        if (source == target)
            continue;
        file_manager::MergeOptions options;
        // The counters are not repaired after each folder, because one repair after the loop
        // covers all the merges.
        options.repair = false;
        options.target_name = name;
        options.rename_series_file_prefixes = true;
        file_manager::MergeStats stats;
        auto done = run_sqlite_locked_retry(
            "unione cartella " + source,
            [&]() -> Result<void> {
                // Clears what a busy attempt may have counted before it gave up, so that only the
                // last try's numbers reach the totals.
                stats = {};
                QV_TRY_VOID(file_manager::merge_folder_into(
                    ctx.index, FolderId{source}, FolderId{target}, options, &stats));
                return ok_result();
            },
            ctx.sleep);
        // A folder that cannot be merged is noted with its id, and the loop goes on with the next.
        // One call can therefore return both merged folders and errors.
        if (!done.ok()) {
            result["errors"].push_back(source + ": " + done.error().message);
            continue;
        }
        totals.renamed_files += stats.renamed_files;
        totals.renamed_name_collisions += stats.renamed_name_collisions;
        result["merged_folder_ids"].push_back(source);
        ++merged;
    }
    result["merged_count"] = merged;
    result["renamed_files"] = totals.renamed_files;
    result["renamed_name_collisions"] = totals.renamed_name_collisions;
    // True when some selected folders were skipped and nothing was merged. With three folders
    // selected and two of them already in the trash, only the target is left, and the group counts
    // as resolved before.
    result["already_resolved"] = !inactive.empty() && merged == 0;
    if (defer_rename) {
        if (auto renamed = rename(); !renamed.ok())
            result["errors"].push_back(target + ": " + renamed.error().message);
    }
    // Needed only if something was merged, since the merges above left the counters alone. A
    // failed repair is added to `errors`, which makes the caller mark the group as "error" even
    // though the folders were merged.
    if (merged > 0) {
        auto repaired = run_sqlite_locked_retry(
            "riparazione contatori cartelle",
            [&]() -> Result<void> {
                if (!storage::index::repair_folder_counters(ctx.index.db_path, true))
                    return Error(ErrorCode::database, "riparazione contatori non riuscita");
                return ok_result();
            },
            ctx.sleep);
        if (!repaired.ok())
            result["errors"].push_back("conteggi: " + repaired.error().message);
    }
    return result;
}

// ---- Algorithm J

Result<Record> apply_series_folder_duplicate_group(const FolderDuplicateContext& ctx,
                                                   std::string_view group_key,
                                                   std::string_view target_folder_id,
                                                   std::string_view target_name)
{
    QV_TRY(const auto group, sm::get_series_folder_duplicate_group(ctx.media, group_key));
    // An empty record means that no group is stored under this key.
    if (group.empty())
        return refusal("Gruppo cartelle non trovato nel database.");
    std::vector<std::string> folders;
    for (const auto& item : group["items"])
        if (const auto f = folder_of(item); !f.empty())
            folders.push_back(f);
    // A refused merge returns from here, before the status update below. In the batch run it is
    // the loop that then stores the "error" status.
    QV_TRY(const auto result, apply_series_folder_merge(ctx, folders, target_folder_id, target_name));
    // The merge call can succeed and still list single failures. Any entry marks the whole group
    // as "error", which keeps it among the groups that are not closed, so it can be tried again.
    const bool errors = result.contains("errors") && !result["errors"].empty();
    QV_TRY_VOID(update_series_folder_duplicate_group_status(ctx,
                                                            group_key,
                                                            errors ? "error" : "resolved",
                                                            trimmed(target_folder_id),
                                                            trimmed(target_name),
                                                            result));
    return result;
}

// ---- Algorithm K

Record run_series_folder_duplicate_apply(const FolderDuplicateContext& ctx,
                                         const std::vector<FolderMergeTask>& tasks,
                                         const std::function<void(int, const std::string&)>& progress)
{
    // At least 1, so that the divisions for the percentage are defined whatever the list holds.
    // With no tasks the loop does not run and the payload has an empty `results`.
    const std::size_t total = std::max<std::size_t>(1, tasks.size());
    Record results = Record::array();
    for (std::size_t i = 1; i <= tasks.size(); ++i) {
        const auto& task = tasks[i - 1];
        // The percentage before a task counts the finished ones, the one after it includes the
        // task itself. Three tasks report 0 and 33, then 33 and 66, then 66 and 100.
        if (progress)
            progress(static_cast<int>((i - 1) * 100 / total),
                     fmt::format("Unifico gruppo {}/{}: destinazione '{}'.", i, total, task.target_name));
        Record result;
        auto applied =
            apply_series_folder_duplicate_group(ctx, task.key, task.target_folder_id, task.target_name);
        if (applied.ok()) {
            result = std::move(applied).value();
        } else {
            // A failed group does not stop the batch. Its message is put in the same `errors` form
            // that a partly failed merge has, so readers of the payload handle both alike, and it
            // is stored with the group.
            result = Record::object();
            result["errors"] = Record::array({applied.error().message});
            auto stored = update_series_folder_duplicate_group_status(
                ctx, task.key, "error", task.target_folder_id, task.target_name, result);
            // If the status cannot be stored either, that message is added after the first one,
            // and both reach the caller through the payload.
            if (!stored.ok())
                result["errors"].push_back("stato gruppo: " + stored.error().message);
        }
        results.push_back(Record{{"key", task.key}, {"result", std::move(result)}});
        if (progress)
            progress(static_cast<int>(i * 100 / total), fmt::format("Gruppo {}/{} completato.", i, total));
    }
    Record payload = Record::object();
    payload["results"] = std::move(results);
    payload["requested"] = static_cast<std::int64_t>(tasks.size());
    return payload;
}

} // namespace qv::media::health
