/*
 * Finds catalogue items with the same TMDB id in different libraries, and trashes or uncatalogues
 * the ones chosen. One SQL statement reads the candidates; they are cut to keys seen in several
 * libraries, reduced to the best one per library, sorted into groups and turned into a JSON
 * report. The actions start again from item ids: rows are read fresh, widened to whole series, and
 * resolved to folders or single files for the file manager. Trashing takes its targets from the
 * catalogue rows, so it has to run before those rows are deleted. Catalogue and file-manager index
 * are separate databases, and a batch folder in the index is tracked by a note in the media
 * database.
 */
#include "media/health/tmdb_duplicates.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "base/clock.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/text/unicode.h"
#include "file_manager/deletes.h"
#include "file_manager/duplicates.h"
#include "file_manager/folder_ops.h"
#include "file_manager/moves.h"
#include "media/catalog/alignment.h"
#include "media/health/health_report_file.h"
#include "media/inspector/inspector_format.h"
#include "storage/index/folder_names.h"
#include "storage/index/library_tree.h"
#include "storage/media/duplicate_trash_batches_store.h"
#include "storage/media/media_call.h"

namespace qv::media::health {

namespace fs = std::filesystem;
namespace sm = storage::media;
namespace sq = storage::sqlite;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Id of the file manager's root folder. The recursive query in active_subtree spells the same id
// out, so the two have to change together.
constexpr std::string_view kRoot = "0000000000";

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string lower(std::string_view text)
{
    return text::to_lower(text);
}

// A missing key, a null and a row that is not an object all read as empty text, so callers need a
// single test. Integers come back in decimal, and other values such as booleans as their compact
// JSON.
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

// Zero stands for absent as well as unreadable, which is why the callers treat an id of 0 as no id
// at all.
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

// The set drops repeats and sorts ascending, and 0 is left out: {5, 0, 3, 5} becomes {3, 5}. The
// `requested` counts in the results are taken after this step.
std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ids)
{
    std::set<std::int64_t> set;
    for (const auto id : ids)
        if (id != 0)
            set.insert(id);
    return {set.begin(), set.end()};
}

// A slice of the values as JSON array text, bound to one SQL parameter and opened there by
// json_each, so the number of ids does not change the statement. The slice stops at the end of the
// list: {1, 2, 3, 4, 5} from 3 with count 4 gives [4,5].
template <class T> std::string json_list(const std::vector<T>& values, std::size_t from, std::size_t count)
{
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = from; i < values.size() && i < from + count; ++i)
        list.push_back(values[i]);
    return list.dump();
}

// ---- Algorithm 1, step 2

constexpr const char* kImageOrderPoster =
    "CASE lower(img.type) WHEN 'poster' THEN 0 WHEN 'cover' THEN 0 WHEN 'thumb' THEN 1 ELSE 2 END";
// The lowest number wins. A poster still ranks 2 here instead of being excluded, so an item whose
// one selected image is a poster shows it as backdrop too.
constexpr const char* kImageOrderBackdrop =
    "CASE lower(img.type) WHEN 'backdrop' THEN 0 WHEN 'thumb' THEN 1 ELSE 2 END";

} // namespace

// The column order is a contract with read_candidates, which reads by position from 0 to 23. A new
// column goes at the end, or the positions there have to move with it.
std::string tmdb_duplicate_candidate_sql(bool filtered)
{
    const auto image = [](const char* order) {
        // ORDER BY picks one selected image first, the newest among equals, and just then is its
        // address chosen: local path, original URL, remote URL. If the chosen image has none of
        // them the result is empty; the next image is not tried.
        return std::string("(SELECT COALESCE(NULLIF(img.local_path, ''), NULLIF(img.url_original, ''), "
                           "NULLIF(img.remote_url, ''), '') FROM media_images img WHERE img.item_id = i.id "
                           "AND img.selected = 1 AND lower(img.type) IN ('poster', 'cover', 'thumb', "
                           "'backdrop') ORDER BY ") +
               order + ", img.id DESC LIMIT 1)";
    };
    // The TMDB id comes from the newest external id row; when that is blank, the metadata rows are
    // asked, a provider spelled exactly 'tmdb' first. An item whose channel and message are listed
    // as a part in media_item_parts is left out, so the parts of one film do not appear as films
    // of their own. Items with a null channel or message match no part and stay in.
    std::string sql =
        "SELECT i.id, i.library_id, COALESCE(l.name, ''), COALESCE(l.root_folder_id, ''), i.type, i.title, "
        "i.original_title, i.year, COALESCE(i.folder_id, ''), i.file_channel_id, i.file_message_id, "
        "i.file_name, i.original_filename, i.path, i.source_path, i.ext, i.size, i.duration, i.series_key, "
        "i.updated_at, " +
        image(kImageOrderPoster) + ", " + image(kImageOrderBackdrop) +
        ", COALESCE(NULLIF(trim((SELECT e.provider_id FROM media_external_ids e WHERE e.item_id = i.id AND "
        "lower(e.provider) IN ('tmdb', 'tmdb-series') ORDER BY e.id DESC LIMIT 1)), ''), (SELECT "
        "mm.provider_id FROM media_metadata mm WHERE mm.item_id = i.id AND lower(mm.provider) IN ('tmdb', "
        "'tmdb-series') AND COALESCE(trim(mm.provider_id), '') <> '' ORDER BY CASE WHEN mm.provider = "
        "'tmdb' THEN 0 ELSE 1 END, mm.id DESC LIMIT 1)), (SELECT COUNT(*) FROM media_item_parts p WHERE "
        "p.item_id = i.id) FROM media_items i LEFT JOIN media_libraries l ON l.id = i.library_id WHERE "
        "i.type IN ('movie', 'video', 'series') AND NOT EXISTS (SELECT 1 FROM media_item_parts mp WHERE "
        "mp.channel_id = i.file_channel_id AND mp.message_id = i.file_message_id)";
    // The parameter ?1 exists just in the filtered form, so the caller binds it under the same
    // condition.
    if (filtered)
        sql += " AND i.library_id IN (SELECT value FROM json_each(?1))";
    return sql + " ORDER BY i.id";
}

namespace {

constexpr const char* kCandidateFields[] = {"item_id",
                                            "library_id",
                                            "library_name",
                                            "library_root_folder_id",
                                            "type",
                                            "title",
                                            "original_title",
                                            "year",
                                            "folder_id",
                                            "file_channel_id",
                                            "file_message_id",
                                            "file_name",
                                            "original_filename",
                                            "path",
                                            "source_path",
                                            "ext",
                                            "size",
                                            "duration",
                                            "series_key",
                                            "updated_at",
                                            "poster_source",
                                            "backdrop_source",
                                            "tmdb_id",
                                            "part_count"};

using Candidate = DuplicateCandidate;

std::string column_or_empty(SQLite::Statement& q, int i)
{
    const auto c = q.getColumn(i);
    return c.isNull() ? std::string() : c.getString();
}

// Smaller is better, compared from left to right: a folder of its own, then a known year, then the
// lower item id. So (0, 1, 90) beats (1, 0, 12): the folder outweighs both the missing year and
// the higher id. duplicate_candidate_rank applies the same order to records, and the two have to
// stay in step.
std::tuple<int, int, std::int64_t> rank_of(const Candidate& c)
{
    const std::string folder = trimmed(c.folder_id);
    int own = 1;
    if (c.type == "series") {
        const std::string effective = c.effective_folder_id.value_or(std::string());
        // Without a resolved series folder the item's folder is compared with itself, so a
        // non-empty one ranks 0. With one resolved, a series row that points at a season folder
        // below it ranks 1.
        own = !folder.empty() && folder == (effective.empty() ? folder : effective) ? 0 : 1;
    } else {
        own = !folder.empty() && folder != kRoot && folder != c.library_root_folder_id ? 0 : 1;
    }
    return {own, c.year ? 0 : 1, c.item_id};
}

// Builds just the label that tells the person what would go to the trash; the real choice is made
// in trash_duplicate_item_ids. A series with no folder, or whose folder is the root or the
// library's root, is labelled by its episode files, since such a folder is not trashed whole.
std::string trash_target_of(const Candidate& c)
{
    if (c.type == "series") {
        const std::string folder =
            c.effective_folder_id && !c.effective_folder_id->empty() ? *c.effective_folder_id : c.folder_id;
        if (!folder.empty() && folder != kRoot && folder != c.library_root_folder_id)
            return "Cartella Quiverly: " + folder;
        return "File episodi collegati";
    }
    if (c.part_count > 0)
        return "Multipart: " + std::to_string(c.part_count) + " parti";
    return "File: " + (c.file_name.empty() ? std::string("-") : c.file_name);
}

/// The candidates with a usable TMDB id, read in one statement.
std::vector<Candidate> read_candidates(const sm::MediaDb& media, const std::vector<std::int64_t>& libraries)
{
    auto rows = sm::on_media_db(media, [&](sq::Database& db) {
        std::vector<Candidate> out;
        SQLite::Statement q(db, tmdb_duplicate_candidate_sql(!libraries.empty()));
        if (!libraries.empty())
            q.bind(1, json_list(libraries, 0, libraries.size()));
        while (q.executeStep()) {
            std::string tmdb = trimmed(column_or_empty(q, 22));
            // The key built below joins kind and id with a colon, so an id that holds one itself
            // is passed over, like a blank one.
            if (tmdb.empty() || tmdb.find(':') != std::string::npos)
                continue;
            Candidate c;
            c.item_id = q.getColumn(0).getInt64();
            c.library_id = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
            c.library_name = column_or_empty(q, 2);
            c.library_root_folder_id = column_or_empty(q, 3);
            c.type = column_or_empty(q, 4);
            // Movies and videos share one kind, so a video with id 603 in one library matches a
            // movie with id 603 in another. A series with id 603 gets the key "series:603" and
            // stays apart, because TMDB numbers films and series separately.
            c.media_kind = c.type == "series" ? "series" : "movie";
            c.title = column_or_empty(q, 5);
            c.original_title = column_or_empty(q, 6);
            // SQLite may hold the year as an integer or as text. Text goes through the tolerant
            // parser, and a value it cannot read leaves the year unset, which lowers the rank.
            if (const auto y = q.getColumn(7); y.isInteger())
                c.year = y.getInt64();
            else if (!y.isNull())
                if (const auto parsed = inspector::int_or_none(Record(y.getString())))
                    c.year = *parsed;
            c.folder_id = column_or_empty(q, 8);
            c.file_channel_id = column_or_empty(q, 9);
            c.file_message_id = column_or_empty(q, 10);
            c.file_name = column_or_empty(q, 11);
            c.original_filename = column_or_empty(q, 12);
            c.path = column_or_empty(q, 13);
            c.source_path = column_or_empty(q, 14);
            c.ext = column_or_empty(q, 15);
            c.size = q.getColumn(16).isNull() ? 0 : q.getColumn(16).getInt64();
            if (!q.getColumn(17).isNull())
                c.duration = q.getColumn(17).getDouble();
            c.series_key = column_or_empty(q, 18);
            c.updated_at = column_or_empty(q, 19);
            c.poster_source = column_or_empty(q, 20);
            c.backdrop_source = column_or_empty(q, 21);
            c.part_count = q.getColumn(23).getInt64();
            // The key has to be built before the next line moves the id text away.
            c.duplicate_key = c.media_kind + ":" + tmdb;
            c.tmdb_id = std::move(tmdb);
            c.display_title = trimmed(c.title);
            if (c.display_title.empty())
                c.display_title = trimmed(c.file_name);
            if (c.display_title.empty())
                c.display_title = "Senza titolo";
            c.display_year = c.year ? std::to_string(*c.year) : std::string();
            // The series folder is not resolved yet, so for a series this label rests on the
            // item's own folder. find_tmdb_duplicate_groups rebuilds it once the effective folder
            // is known.
            c.trash_target = trash_target_of(c);
            out.push_back(std::move(c));
        }
        return out;
    });
    // The failure leaves as an exception; find_tmdb_duplicate_groups catches it and turns it back
    // into an io error.
    if (!rows.ok())
        throw std::runtime_error(rows.error().message);
    return std::move(rows).value();
}

// The record keeps its keys in the order they are set here, which is the order seen in the report.
// An unknown year or duration is written as null, while the two effective keys are left out when
// the folder was not resolved; text_of reads both forms as empty.
Record candidate_record(const Candidate& c)
{
    Record r = Record::object();
    r["item_id"] = c.item_id;
    r["library_id"] = c.library_id;
    r["library_name"] = c.library_name;
    r["library_root_folder_id"] = c.library_root_folder_id;
    r["type"] = c.type;
    r["media_kind"] = c.media_kind;
    r["title"] = c.title;
    r["original_title"] = c.original_title;
    r["year"] = c.year ? Record(*c.year) : Record(nullptr);
    r["folder_id"] = c.folder_id;
    r["file_channel_id"] = c.file_channel_id;
    r["file_message_id"] = c.file_message_id;
    r["file_name"] = c.file_name;
    r["original_filename"] = c.original_filename;
    r["path"] = c.path;
    r["source_path"] = c.source_path;
    r["ext"] = c.ext;
    r["size"] = c.size;
    r["duration"] = c.duration ? Record(*c.duration) : Record(nullptr);
    r["series_key"] = c.series_key;
    r["updated_at"] = c.updated_at;
    r["poster_source"] = c.poster_source;
    r["backdrop_source"] = c.backdrop_source;
    r["tmdb_id"] = c.tmdb_id;
    r["part_count"] = c.part_count;
    r["duplicate_key"] = c.duplicate_key;
    r["display_title"] = c.display_title;
    r["display_year"] = c.display_year;
    r["trash_target"] = c.trash_target;
    if (c.effective_folder_id)
        r["effective_folder_id"] = *c.effective_folder_id;
    if (c.effective_path)
        r["effective_path"] = *c.effective_path;
    r["group_index"] = c.group_index;
    r["group_count"] = c.group_count;
    r["recommended_keep"] = c.recommended_keep;
    return r;
}

// ---- index reads

std::string effective_folder_id(const DuplicateContext& ctx, const Record& row)
{
    // A folder already resolved in the row wins. Rows from duplicate_action_rows carry none, so on
    // the trash path each series costs one index lookup.
    const std::string effective = text_of(row, "effective_folder_id");
    if (!effective.empty())
        return effective;
    const std::string folder = text_of(row, "folder_id");
    if (folder.empty())
        return {};
    try {
        auto db = sm::connect_main_db(ctx.index.db_path);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        const auto anchors = storage::index::series_hierarchy_folders(**db, folder);
        // When the index finds no series folder above this one, the item's own folder stands for
        // the series.
        return anchors.series_folder_id.empty() ? folder : anchors.series_folder_id;
    } catch (const std::exception&) {
        logger()->debug("Impossibile risolvere cartella serie effettiva per {}", folder);
        return folder;
    }
}

/// The folder and its active descendants (a null status counts as active), each once.
std::vector<std::string> active_subtree(sq::Database& db, std::string_view folder)
{
    // UNION drops ids that were already found, so the recursion ends even if folders form a loop
    // of parents. The starting folder is returned without a check of its status or existence. An
    // inactive folder cuts its branch: active folders below it are not reached.
    SQLite::Statement q(
        db,
        "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN tree t "
        "ON f.parent_folders = t.id WHERE COALESCE(f.status, 'active') = 'active' AND f.id <> "
        "'0000000000') SELECT id FROM tree");
    q.bind(1, std::string(folder));
    std::vector<std::string> out;
    while (q.executeStep())
        out.push_back(q.getColumn(0).getString());
    return out;
}

// Call it on a failed result; the bare error can then be returned from a function with another
// result type.
Error failure_of(const Result<void>& r)
{
    return r.error();
}

} // namespace

// ---- Algorithm 1

std::tuple<int, int, std::int64_t> duplicate_candidate_rank(const Record& c)
{
    // Record form of rank_of. If the two orders drift apart, collapsing records and finding groups
    // would keep different items of the same library.
    const std::string folder = trimmed(text_of(c, "folder_id"));
    // A missing key, a null and an empty text all count as an unknown year.
    const int year = c.contains("year") && !c["year"].is_null() && !text_of(c, "year").empty() ? 0 : 1;
    int own = 1;
    if (text_of(c, "type") == "series") {
        const std::string effective = text_of(c, "effective_folder_id");
        own = !folder.empty() && folder == (effective.empty() ? folder : effective) ? 0 : 1;
    } else {
        own = !folder.empty() && folder != kRoot && folder != text_of(c, "library_root_folder_id") ? 0 : 1;
    }
    return {own, year, int_of(c, "item_id")};
}

// Record form of trash_target_of, with the same texts and the same fallbacks. A multipart item is
// labelled by its number of parts before its file name is considered.
std::string trash_target_for_duplicate(const Record& row)
{
    if (text_of(row, "type") == "series") {
        std::string folder = text_of(row, "effective_folder_id");
        if (folder.empty())
            folder = text_of(row, "folder_id");
        if (!folder.empty() && folder != kRoot && folder != text_of(row, "library_root_folder_id"))
            return "Cartella Quiverly: " + folder;
        return "File episodi collegati";
    }
    if (const auto parts = int_of(row, "part_count"); parts > 0)
        return "Multipart: " + std::to_string(parts) + " parti";
    const std::string name = text_of(row, "file_name");
    return "File: " + (name.empty() ? std::string("-") : name);
}

// Keeps one record per library and key. The winner takes the place of the first one seen, so the
// output follows first appearance: if item 7 ranks (1, 0, 7) and item 12 of the same library and
// key ranks (0, 0, 12), item 12 lands where item 7 stood. Records without a library or key are
// dropped.
Records
collapse_duplicate_candidates_by_library(Records candidates, const HierarchyMap& cache, const fs::path& index)
{
    std::map<std::pair<std::int64_t, std::string>, std::size_t> kept_at;
    Records kept;
    for (auto& original : candidates) {
        const std::int64_t library = int_of(original, "library_id");
        const std::string key = text_of(original, "duplicate_key");
        if (library == 0 || key.empty())
            continue;
        Record c = std::move(original);
        // The series folder has to be attached before the ranks are compared, because the rank of
        // a series depends on whether its own folder is the resolved one.
        if (text_of(c, "type") == "series")
            attach_effective_series_folder(c, cache, index);
        // kept.size() is the index the record gets if the key is new. For a known key the map
        // stays as it is, and the record replaces the kept one just when its rank is strictly
        // better.
        const auto [it, fresh] = kept_at.try_emplace({library, key}, kept.size());
        if (fresh)
            kept.push_back(std::move(c));
        else if (duplicate_candidate_rank(c) < duplicate_candidate_rank(kept[it->second]))
            kept[it->second] = std::move(c);
    }
    return kept;
}

// The folder is made on demand; one that already exists is no error.
Result<fs::path> media_duplicates_report_dir(const sm::MediaDb& media)
{
    const fs::path dir = media.root() / "release" / "reports" / "media_duplicates";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return Error(ErrorCode::io,
                     "Impossibile creare la cartella dei report " + dir.string() + ": " + ec.message());
    return dir;
}

Result<fs::path> save_duplicate_report(const sm::MediaDb& media, const Record& report)
{
    QV_TRY(const fs::path dir, media_duplicates_report_dir(media));
    return write_health_report(
        dir, "quiverly_tmdb_duplicates_", "latest_tmdb_duplicates.json", report, report_stamp());
}

Result<Record> find_tmdb_duplicates(const DuplicateContext& ctx, const std::vector<std::int64_t>& library_ids)
{
    QV_TRY(Record report, compute_tmdb_duplicate_report(ctx, library_ids));
    QV_TRY(const fs::path path, save_duplicate_report(ctx.media, report));
    // Added after the file is written, so the returned record has the path and the saved report
    // does not.
    report["report_path"] = path.string();
    return report;
}

// A group needs two different libraries, so two copies inside one library do not make one, and a
// filter that names a single library yields no groups. The costly folder lookup waits until keys
// seen in one library are gone.
Result<TmdbDuplicateGroups> find_tmdb_duplicate_groups(const DuplicateContext& ctx,
                                                       const std::vector<std::int64_t>& library_ids)
{
    QV_TRY_VOID(ctx.media.init_media_db());
    TmdbDuplicateGroups found;
    found.created_at = sm::now_iso();
    // Zero ids are dropped. If nothing is left, as with an empty list or {0}, the read is not
    // filtered and covers all libraries.
    for (const auto id : library_ids)
        if (id != 0)
            found.library_ids.push_back(id);
    std::vector<Candidate> candidates;
    try {
        candidates = read_candidates(ctx.media, found.library_ids);
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }
    // Only keys found in two libraries go on; their series need the folder resolved, in one bulk read.
    std::unordered_map<std::string, std::pair<std::int64_t, bool>> libraries_of_key; // first library, several
    for (const auto& c : candidates) {
        // The pair holds the first library seen for the key and whether another one followed.
        // Candidates from libraries 1, 1 and 4 leave the flag false, false, then true.
        auto [it, fresh] = libraries_of_key.try_emplace(c.duplicate_key, c.library_id, false);
        if (!fresh && it->second.first != c.library_id)
            it->second.second = true;
    }
    // Items without a library go here, but the pass above has already counted their 0 as a
    // library, so the groups are checked again further down.
    std::erase_if(candidates, [&](const Candidate& c) {
        return c.library_id == 0 || !libraries_of_key[c.duplicate_key].second;
    });
    std::vector<std::string> series_folders;
    for (const auto& c : candidates)
        if (c.type == "series" && !c.folder_id.empty())
            series_folders.push_back(c.folder_id);
    // One read for all series folders, shared by the loop below, in place of one lookup per item.
    const HierarchyMap cache = series_hierarchy_folders_bulk(ctx.index.db_path, series_folders);

    // Step 4: one candidate per library and key, the best-ranked.
    std::unordered_map<std::string, std::size_t> kept_at;
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
        if (c.type == "series" && !c.folder_id.empty()) {
            // attach_effective_series_folder works on records, so the three fields are lent to a
            // small one and the outcome is copied back to the typed candidate.
            Record row{{"folder_id", c.folder_id},
                       {"path", c.path},
                       {"library_root_folder_id", c.library_root_folder_id}};
            attach_effective_series_folder(row, cache, ctx.index.db_path);
            if (row.contains("effective_folder_id")) {
                c.effective_folder_id = text_of(row, "effective_folder_id");
                c.effective_path = text_of(row, "effective_path");
                // The first label was made before the series folder was known and may name a
                // season folder, so it is made again.
                c.trash_target = trash_target_of(c);
            }
        }
        // The slot joins library and key with a control character, so the digits of the library id
        // cannot run into the key. Item copies in libraries 3 and 4 get two slots and both
        // survive; two copies in library 3 compete for one.
        std::string slot = std::to_string(c.library_id);
        slot += '\x1f';
        slot += c.duplicate_key;
        const auto [it, fresh] = kept_at.try_emplace(std::move(slot), kept.size());
        if (fresh)
            kept.push_back(std::move(c));
        else if (rank_of(c) < rank_of(kept[it->second]))
            kept[it->second] = std::move(c);
    }

    // The lowercase sort texts are made once here, not at each comparison. `at` points back into
    // `kept`, which must not be reordered while members exist.
    struct Member
    {
        std::string library;
        std::string title;
        std::int64_t item_id;
        std::size_t at;
    };

    std::map<std::string, std::vector<Member>> by_key; // plain text order of the keys
    for (std::size_t i = 0; i < kept.size(); ++i)
        by_key[kept[i].duplicate_key].push_back(
            {lower(kept[i].library_name), lower(kept[i].display_title), kept[i].item_id, i});
    // Keys compare as text, so "movie:100" comes before "movie:20", and films come before series.
    for (auto& [key, members] : by_key) {
        std::set<std::int64_t> libs;
        for (const auto& m : members)
            libs.insert(kept[m.at].library_id);
        // Still needed after the earlier filter: a key found in library 1 and on an item without a
        // library passed it as seen twice, yet one candidate is left by now.
        if (members.size() < 2 || libs.size() < 2)
            continue;
        // Library name first, then title, then item id, so the same catalogue gives the same
        // member order from run to run. That order also decides which copy is recommended below.
        std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
            return std::tie(a.library, a.title, a.item_id) < std::tie(b.library, b.title, b.item_id);
        });
        DuplicateGroup g;
        g.key = key;
        // The group's fields are copied from the first member before the loop moves the candidates
        // out; read after it, they would come from a moved-from object.
        const Candidate& first = kept[members.front().at];
        g.media_kind = first.media_kind;
        g.tmdb_id = first.tmdb_id;
        g.title = first.display_title;
        for (std::size_t i = 0; i < members.size(); ++i) {
            Candidate& c = kept[members[i].at];
            c.group_index = static_cast<std::int64_t>(i);
            c.group_count = static_cast<std::int64_t>(members.size());
            // The recommended copy is the first in library name order, not the best ranked one:
            // the rank decided just which copy stands for each library.
            c.recommended_keep = i == 0;
            g.items.push_back(std::move(c));
        }
        found.groups.push_back(std::move(g));
    }
    return found;
}

// Each item is written twice, inside its group and in the flat `items` list, so a reader can use
// either without joining them.
Record tmdb_duplicate_report(const TmdbDuplicateGroups& found)
{
    Record groups = Record::array();
    Record items = Record::array();
    for (const auto& g : found.groups) {
        Record group = Record::object();
        group["key"] = g.key;
        group["media_kind"] = g.media_kind;
        group["tmdb_id"] = g.tmdb_id;
        group["title"] = g.title;
        group["count"] = static_cast<std::int64_t>(g.items.size());
        group["items"] = Record::array();
        for (const auto& c : g.items) {
            Record r = candidate_record(c);
            group["items"].push_back(r);
            items.push_back(std::move(r));
        }
        groups.push_back(std::move(group));
    }
    Record report = Record::object();
    report["created_at"] = found.created_at;
    report["library_ids"] = found.library_ids;
    // Both counts are taken before the arrays are moved into the report. The item count includes
    // the recommended copies: a group of three adds 3, not 2.
    report["group_count"] = static_cast<std::int64_t>(groups.size());
    report["duplicate_item_count"] = static_cast<std::int64_t>(items.size());
    report["groups"] = std::move(groups);
    report["items"] = std::move(items);
    return report;
}

// Computes without saving; find_tmdb_duplicates is the variant that also writes the report files.
Result<Record> compute_tmdb_duplicate_report(const DuplicateContext& ctx,
                                             const std::vector<std::int64_t>& library_ids)
{
    QV_TRY(const TmdbDuplicateGroups found, find_tmdb_duplicate_groups(ctx, library_ids));
    return tmdb_duplicate_report(found);
}

// ---- the trash batch folder

std::string duplicate_trash_batch_name(std::string_view library_name)
{
    // Turns a library name into a plain ASCII folder name. A run of other bytes becomes one
    // underscore, so an accented letter of two bytes gives one too. "Film & Serie (HD)" becomes
    // "Film_Serie_HD_", and the strip at the end leaves "Film_Serie_HD".
    const std::string name = trimmed(library_name);
    std::string slug;
    bool run = false;
    for (const char ch : name) {
        // isalnum is undefined for negative values, and char may be signed, so the byte is widened
        // as unsigned and limited to ASCII before the call.
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-';
        if (kept) {
            slug += ch;
            run = false;
        } else if (!run) {
            slug += '_';
            run = true;
        }
    }
    const auto strip = [](char c) {
        return c == '.' || c == '_' || c == '-';
    };
    while (!slug.empty() && strip(slug.front()))
        slug.erase(slug.begin());
    while (!slug.empty() && strip(slug.back()))
        slug.pop_back();
    // A name made of nothing but symbols or blanks is empty by now and gets the fixed word
    // instead, so the prefix is always followed by some text.
    return std::string(kTrashBatchPrefix) + (slug.empty() ? std::string("doppioni_tmdb") : slug);
}

// The lock file sits next to the media database, so jobs working on the same database meet at the
// same lock.
fs::path duplicate_delete_lock_path(const sm::MediaDb& media)
{
    return fs::path(media.file().string() + ".duplicate-delete.lock");
}

Result<std::string> create_duplicate_trash_batch_folder(const DuplicateContext& ctx, std::string_view name)
{
    const std::string base = trimmed(name);
    if (base.empty())
        return Error(ErrorCode::invalid_argument, "Nome della cartella cestino vuoto.");
    // The id is made before the folder exists, which is what allows it to be noted ahead of the
    // insert.
    const std::string id = file_manager::new_folder_id();
    // Noted first: a job killed from here on leaves a note the next job finds.
    QV_TRY_VOID(sm::note_duplicate_trash_batch(ctx.media, id));
    auto db = file_manager::get_db_connection(ctx.index.db_path, file_manager::kFolderOpsTimeoutSeconds);
    // Holds either the failure to open the index or the outcome of the transaction, so both reach
    // the one place below that closes the note.
    Result<void> made = db.ok() ? Result<void>(ok_result()) : Result<void>(db.error());
    // The search for a free name and the insert share one write transaction; apart, another writer
    // could take the name in between.
    if (db.ok())
        made = sq::write_transaction(**db, [&](sq::Database& conn) {
            std::string candidate = base;
            // Tries "Name", then "Name 2", "Name 3" and so on, until no active folder in the root
            // has that name.
            for (int n = 2; storage::index::find_active_folder_by_name(conn, kRoot, candidate); ++n)
                candidate = base + " " + std::to_string(n);
            file_manager::insert_folder_row(conn, id, candidate, kRoot, system_clock());
        });
    if (!made.ok()) {
        (void)sm::close_duplicate_trash_batch(ctx.media, id); // nothing was made: no batch to recover
        // The caller gets the reason the folder was not made. Should closing the note have failed
        // as well, the leftover note names a folder that does not exist, and finalizing it later
        // just closes it.
        return failure_of(made);
    }
    return id;
}

// Moves the batch folder to the trash and then closes its note. On an error the note stays open,
// so finalize_interrupted_trash_batches can try again. A folder that is missing or no longer
// active needs no move and has its note closed at once, so a repeated call does not trash twice.
Result<void> finalize_duplicate_trash_batch_folder(const DuplicateContext& ctx, std::string_view folder_id)
{
    const std::string id = trimmed(folder_id);
    if (id.empty() || id == kRoot)
        return ok_result();
    const std::string status = filemanager_folder_status(ctx, id);
    // An unreadable status must not pass for a missing folder: the note would be closed while the
    // folder may still lie in the root.
    if (status == "unknown")
        return Error(ErrorCode::io, "stato della cartella non leggibile; la cartella resta nella radice.");
    if (status == "active") {
        auto trashed = file_manager::delete_folder_recursive(ctx.index, FolderId{id});
        if (!trashed.ok())
            return Error(trashed.error().code,
                         trashed.error().message + " (la cartella resta attiva nella radice)");
    }
    return sm::close_duplicate_trash_batch(ctx.media, id);
}

// The lock has to be held before the open batches are listed; otherwise the batch a running job is
// still filling would be trashed under it. A caller that already holds the lock says so with
// `held_lock`. Without it, the lock taken here lasts until the function returns.
RecoveredBatches finalize_interrupted_trash_batches(const DuplicateContext& ctx, bool held_lock)
{
    RecoveredBatches out;
    std::unique_ptr<ProcessLock> lock;
    if (!held_lock) {
        try {
            lock = try_process_lock(duplicate_delete_lock_path(ctx.media));
        } catch (const std::exception& e) {
            out.errors.push_back(std::string("Cestino batch: ") + e.what());
            return out;
        }
        if (!lock)
            return out; // a running job owns its batch
    }
    auto open = sm::open_duplicate_trash_batches(ctx.media);
    if (!open.ok()) {
        out.errors.push_back("Cestino batch: " + open.error().message);
        return out;
    }
    // One batch that fails is reported and the loop goes on; its note stays open for the next
    // attempt.
    for (const auto& id : *open) {
        auto done = finalize_duplicate_trash_batch_folder(ctx, id);
        if (done.ok()) {
            logger()->warn(
                "Cartella cestino doppioni lasciata aperta da un job interrotto, ora nel cestino: {}", id);
            out.finalized.push_back(id);
        } else {
            out.errors.push_back("Cestino batch " + id + ": " + done.error().message);
        }
    }
    return out;
}

// Empty text means a blank id, no such folder or a null status; "unknown" means the index could
// not be read. Callers rely on the difference, since an absent folder can be skipped or closed
// while an unreadable one cannot be judged.
std::string filemanager_folder_status(const DuplicateContext& ctx, std::string_view folder_id)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return {};
    try {
        auto db = sm::connect_main_db(ctx.index.db_path);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        SQLite::Statement q(**db, "SELECT COALESCE(status, '') FROM folders WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    } catch (const std::exception& e) {
        logger()->debug("Stato cartella File Manager non leggibile: {}", e.what());
        return "unknown";
    }
}

// ---- Algorithm 7 and 8

Result<Records> duplicate_action_rows(const DuplicateContext& ctx, const std::vector<std::int64_t>& item_ids)
{
    // The rows are read again from the catalogue, not taken from a report that may be old. An id
    // that has gone since then gives no row, so the result can be shorter than the request.
    const auto ids = distinct_ids(item_ids);
    if (ids.empty())
        return Records{};
    return sm::on_media_db(ctx.media, [&](sq::Database& db) {
        Records out;
        SQLite::Statement q(
            db,
            "SELECT i.id, i.library_id, COALESCE(l.root_folder_id, ''), COALESCE(i.type, ''), "
            "COALESCE(i.folder_id, ''), COALESCE(i.file_channel_id, ''), "
            "COALESCE(i.file_message_id, ''), COALESCE(i.series_key, '') FROM media_items i "
            "LEFT JOIN media_libraries l ON l.id = i.library_id WHERE i.id IN (SELECT value "
            "FROM json_each(?1)) ORDER BY i.id");
        q.bind(1, json_list(ids, 0, ids.size()));
        while (q.executeStep()) {
            Record r = Record::object();
            r["item_id"] = q.getColumn(0).getInt64();
            r["library_id"] = q.getColumn(1).isNull() ? 0 : q.getColumn(1).getInt64();
            r["library_root_folder_id"] = column_text(q, 2);
            r["type"] = column_text(q, 3);
            r["folder_id"] = trimmed(column_text(q, 4));
            r["file_channel_id"] = trimmed(column_text(q, 5));
            r["file_message_id"] = trimmed(column_text(q, 6));
            r["series_key"] = column_text(q, 7);
            out.push_back(std::move(r));
        }
        return out;
    });
}

// A series row stands for its series, season and episode rows with the same library and series
// key: item 10 with season 11 and episodes 12 and 13 gives {10, 11, 12, 13}. A row of another
// type, or a series without library or key, stands for itself. A failed read throws, and both
// callers turn that into an io error.
std::set<std::int64_t> expanded_catalog_item_ids(const DuplicateContext& ctx, const Records& action_rows)
{
    std::set<std::int64_t> out;
    for (const auto& row : action_rows) {
        const auto id = int_of(row, "item_id");
        if (id == 0)
            continue;
        const auto library = int_of(row, "library_id");
        const std::string key = text_of(row, "series_key");
        if (text_of(row, "type") == "series" && library != 0 && !key.empty()) {
            auto ids = sm::on_media_db(ctx.media, [&](sq::Database& db) {
                std::vector<std::int64_t> found;
                SQLite::Statement q(
                    db,
                    "SELECT id FROM media_items WHERE library_id = ? AND COALESCE(series_key, "
                    "'') = ? AND type IN ('series', 'season', 'episode')");
                q.bind(1, library);
                q.bind(2, key);
                while (q.executeStep())
                    found.push_back(q.getColumn(0).getInt64());
                return found;
            });
            if (!ids.ok())
                throw std::runtime_error(ids.error().message);
            out.insert(ids->begin(), ids->end());
            out.insert(id);
        } else {
            out.insert(id);
        }
    }
    return out;
}

// Collects the channel and message pair of each item and those of its parts, in batches of
// kFileRefBatch ids. Pairs with a blank half are left out. The same pair can come back twice, once
// from the item and once from a part; trash_duplicate_item_ids removes the repeats.
std::vector<FileRef> file_refs_for_catalog_ids(const DuplicateContext& ctx,
                                               const std::vector<std::int64_t>& item_ids)
{
    const auto ids = distinct_ids(item_ids);
    std::vector<FileRef> out;
    auto read = sm::on_media_db(ctx.media, [&](sq::Database& db) {
        for (std::size_t from = 0; from < ids.size(); from += kFileRefBatch) {
            const std::string batch = json_list(ids, from, kFileRefBatch);
            SQLite::Statement own(
                db,
                "SELECT trim(COALESCE(file_channel_id, '')), trim(COALESCE(file_message_id, "
                "'')) FROM media_items WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY "
                "id");
            own.bind(1, batch);
            while (own.executeStep())
                if (!column_text(own, 0).empty() && !column_text(own, 1).empty())
                    out.emplace_back(column_text(own, 0), column_text(own, 1));
            SQLite::Statement parts(
                db,
                "SELECT trim(COALESCE(channel_id, '')), trim(COALESCE(message_id, '')) FROM "
                "media_item_parts WHERE item_id IN (SELECT value FROM json_each(?1)) ORDER "
                "BY item_id, part_index, id");
            parts.bind(1, batch);
            while (parts.executeStep())
                if (!column_text(parts, 0).empty() && !column_text(parts, 1).empty())
                    out.emplace_back(column_text(parts, 0), column_text(parts, 1));
        }
    });
    if (!read.ok())
        throw std::runtime_error(read.error().message);
    return out;
}

// The files of a series when its folder cannot go whole. Series and season rows are not asked for,
// while films and videos carrying the same series key are. Without library or key there is nothing
// to match on, and the list is empty.
std::vector<FileRef> file_refs_for_series(const DuplicateContext& ctx, const Record& row)
{
    const auto library = int_of(row, "library_id");
    const std::string key = text_of(row, "series_key");
    if (library == 0 || key.empty())
        return {};
    auto ids = sm::on_media_db(ctx.media, [&](sq::Database& db) {
        std::vector<std::int64_t> found;
        SQLite::Statement q(
            db,
            "SELECT id FROM media_items WHERE library_id = ? AND COALESCE(series_key, '') = ? "
            "AND type IN ('episode', 'movie', 'video') ORDER BY id");
        q.bind(1, library);
        q.bind(2, key);
        while (q.executeStep())
            found.push_back(q.getColumn(0).getInt64());
        return found;
    });
    if (!ids.ok())
        throw std::runtime_error(ids.error().message);
    return file_refs_for_catalog_ids(ctx, *ids);
}

// Refuses blank ids, the root and the given protected folders, because trashing one of those would
// take a whole library or more with it. The protected ids must be trimmed already, as the folder
// id is trimmed before the comparison.
bool safe_trash_folder(std::string_view folder_id, const std::set<std::string>& protected_ids)
{
    const std::string id = trimmed(folder_id);
    return !id.empty() && id != kRoot && !protected_ids.count(id);
}

// Answers true just when both databases were read and nothing else was found; a failed read gives
// false, and the caller then moves single files in place of the folder. The active sub-folders
// count as well, since trashing the folder takes them along.
bool folder_has_no_other_catalog_media(const DuplicateContext& ctx,
                                       std::string_view folder_id,
                                       const std::set<std::int64_t>& item_ids)
{
    const std::string id = trimmed(folder_id);
    if (id.empty())
        return false;
    std::vector<std::string> subtree;
    try {
        auto db = sm::connect_main_db(ctx.index.db_path);
        if (!db.ok())
            return false;
        subtree = active_subtree(**db, id);
    } catch (const std::exception& e) {
        logger()->debug("Sottocartelle non leggibili per {}: {}", id, e.what());
        return false;
    }
    const std::vector<std::int64_t> mine(item_ids.begin(), item_ids.end());
    auto other = sm::on_media_db(ctx.media, [&](sq::Database& db) {
        // The folder ids go in batches while the items to disregard are sent whole each time, so a
        // match in one batch is enough to stop. Series and season rows do not count as media here.
        for (std::size_t from = 0; from < subtree.size(); from += kFileRefBatch) {
            SQLite::Statement q(db,
                                "SELECT 1 FROM media_items WHERE folder_id IN (SELECT value FROM "
                                "json_each(?1)) AND type IN ('movie', 'video', 'episode', 'track', 'audio', "
                                "'music') AND id NOT IN (SELECT value FROM json_each(?2)) LIMIT 1");
            q.bind(1, json_list(subtree, from, kFileRefBatch));
            q.bind(2, json_list(mine, 0, mine.size()));
            if (q.executeStep())
                return true;
        }
        return false;
    });
    return other.ok() && !*other;
}

// Works in two phases. The first reads the catalogue and decides which folders and files go; an
// error there ends the call with nothing moved. The second acts, and a failure on one folder or
// file is added to `errors` while the rest goes on. With a batch folder things are moved into it,
// without one they are trashed directly. Catalogue rows are left as they are.
Result<Record> trash_duplicate_item_ids(const DuplicateContext& ctx,
                                        const std::vector<std::int64_t>& item_ids,
                                        bool trash_single_item_folders,
                                        std::string_view bulk_trash_folder_id,
                                        bool finalize_bulk_trash)
{
    const auto ids = distinct_ids(item_ids);
    Record result = Record::object();
    // The fields are set before the first return, so even an empty request gets a result with the
    // full shape.
    result["requested"] = static_cast<std::int64_t>(ids.size());
    result["folders_trashed"] = 0;
    result["folders_already_trashed"] = 0;
    result["files_trashed"] = 0;
    result["catalog_ids"] = Record::array();
    result["skipped"] = Record::array();
    result["errors"] = Record::array();
    if (ids.empty())
        return result;
    const std::string batch = trimmed(bulk_trash_folder_id);
    std::vector<std::string> folders;
    std::vector<FileRef> refs;
    try {
        QV_TRY(const Records rows, duplicate_action_rows(ctx, ids));
        // `catalog_ids` reports the widened set, so a caller learns which catalogue rows belong to
        // what was trashed.
        const auto expanded = expanded_catalog_item_ids(ctx, rows);
        for (const auto id : expanded)
            result["catalog_ids"].push_back(id);
        // The root folders of the selected items' libraries, which safe_trash_folder then refuses.
        std::set<std::string> protected_roots;
        for (const auto& row : rows)
            if (const std::string root = trimmed(text_of(row, "library_root_folder_id")); !root.empty())
                protected_roots.insert(root);
        const auto queue_refs = [&](const std::vector<FileRef>& more) {
            refs.insert(refs.end(), more.begin(), more.end());
        };
        for (const auto& row : rows) {
            const std::string type = text_of(row, "type");
            const std::int64_t id = int_of(row, "item_id");
            const std::string folder = text_of(row, "folder_id");
            if (type == "series") {
                // A series goes as one folder where possible. If the resolved folder is refused,
                // for instance because the episodes lie straight in the library's root, its files
                // are queued one by one.
                const std::string effective = effective_folder_id(ctx, row);
                if (safe_trash_folder(effective, protected_roots))
                    folders.push_back(effective);
                else
                    queue_refs(file_refs_for_series(ctx, row));
            } else if ((type == "movie" || type == "video") && trash_single_item_folders) {
                const auto own = file_refs_for_catalog_ids(ctx, {id});
                // The folder goes whole when this film is the only media in it. Just this item is
                // disregarded, not the whole selection: with films 5 and 6 both selected in one
                // folder, the check for 5 finds 6 and the check for 6 finds 5, so the folder stays
                // and the two files are moved singly.
                if (safe_trash_folder(folder, protected_roots) &&
                    folder_has_no_other_catalog_media(ctx, folder, {id}))
                    folders.push_back(folder);
                else
                    queue_refs(own);
            } else {
                queue_refs(file_refs_for_catalog_ids(ctx, {id}));
            }
        }
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }

    // Several selected items can resolve to the same folder, and a second move of it would end up
    // in `skipped` or `errors`.
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        if (!seen.insert(folder).second)
            continue;
        // The status is read right before the move, since it may have changed after the plan was
        // made, for instance when a parent folder earlier in this loop went to the trash.
        const std::string status = filemanager_folder_status(ctx, folder);
        if (status != "active") {
            result["folders_already_trashed"] = result["folders_already_trashed"].get<std::int64_t>() + 1;
            result["skipped"].push_back(status.empty() || status == "deleted"
                                            ? "Cartella " + folder + ": gia' nel cestino o non piu' presente."
                                            : "Cartella " + folder + ": stato non attivo (" + status + ").");
            continue;
        }
        Result<void> done = ok_result();
        if (!batch.empty()) {
            auto moved = file_manager::move_folder(ctx.index, FolderId{folder}, FolderId{batch}, "rename");
            if (!moved.ok())
                done = moved.error();
        } else {
            auto trashed = file_manager::delete_folder_recursive(ctx.index, FolderId{folder});
            if (!trashed.ok())
                done = trashed.error();
        }
        if (done.ok())
            result["folders_trashed"] = result["folders_trashed"].get<std::int64_t>() + 1;
        else
            result["errors"].push_back("Cartella " + folder + ": " + done.error().message);
    }

    // unique removes just neighbouring repeats, so the sort has to come first. Repeats arise when
    // a file is both an item's own file and one of its listed parts.
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    std::erase_if(refs, [](const FileRef& r) { return r.first.empty() || r.second.empty(); });
    if (!refs.empty()) {
        if (!batch.empty()) {
            std::int64_t moved = 0;
            for (const auto& [chid, mid] : refs) {
                // move_file takes the message id before the channel id, the reverse of the order
                // in the pair. A false result is neither counted nor reported as an error.
                auto one = file_manager::move_file(ctx.index, mid, chid, FolderId{batch});
                if (!one.ok())
                    result["errors"].push_back("File " + chid + "/" + mid + ": " + one.error().message);
                else if (*one)
                    ++moved;
            }
            result["files_trashed"] = moved;
        } else {
            std::vector<storage::index::FilePair> pairs;
            for (const auto& [chid, mid] : refs)
                pairs.push_back({ChannelRef{chid}, MessageRef{mid}});
            // All files are marked in one call, so a failure here gives a single error for the
            // whole set, unlike the one per file above.
            auto marked = file_manager::mark_files_deleted(ctx.index, pairs);
            if (marked.ok())
                result["files_trashed"] = *marked;
            else
                result["errors"].push_back("File: " + marked.error().message);
        }
    }
    if (folders.empty() && refs.empty())
        result["skipped"].push_back(
            "Nessun file o folder_id spostabile nel cestino Quiverly per gli item selezionati.");
    // Has to come last, once the batch folder is filled. When `finalize_bulk_trash` is false the
    // batch and its note stay open, and the caller finalizes them after its last call with the
    // same folder.
    if (!batch.empty() && finalize_bulk_trash) {
        auto fin = finalize_duplicate_trash_batch_folder(ctx, batch);
        if (!fin.ok())
            result["errors"].push_back("Cestino batch " + batch + ": " + fin.error().message);
    }
    return result;
}

// Deletes catalogue rows and moves no file or folder. `requested` counts the ids asked for and
// `catalog_ids` the widened set, so one series with a season and two episodes gives 1 and four
// ids.
Result<Record> delete_duplicate_catalog_item_ids(const DuplicateContext& ctx,
                                                 const std::vector<std::int64_t>& item_ids)
{
    const auto ids = distinct_ids(item_ids);
    Record out = Record::object();
    out["requested"] = static_cast<std::int64_t>(ids.size());
    out["catalog_ids"] = Record::array();
    out["deleted"] = 0;
    if (ids.empty())
        return out;
    QV_TRY(const Records rows, duplicate_action_rows(ctx, ids));
    std::set<std::int64_t> expanded;
    try {
        expanded = expanded_catalog_item_ids(ctx, rows);
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }
    const std::vector<std::int64_t> list(expanded.begin(), expanded.end());
    for (const auto id : list)
        out["catalog_ids"].push_back(id);
    // The count comes from the delete itself and may differ from the length of `catalog_ids`. On a
    // failure the error is returned and the record filled so far is dropped.
    QV_TRY(const std::int64_t deleted, catalog::delete_media_items_by_ids(ctx.media, list));
    out["deleted"] = deleted;
    return out;
}

} // namespace qv::media::health
