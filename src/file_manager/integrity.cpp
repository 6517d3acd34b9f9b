#include "file_manager/integrity.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/logging.h"
#include "file_manager/duplicates.h"
#include "file_manager/navigation.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "file_manager/sort_units.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/folder_counters.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {
namespace {

namespace sq = storage::sqlite;
namespace idx = storage::index;
using nlohmann::ordered_json;

constexpr std::size_t kFolderIdsPerQuery = 500;
constexpr std::string_view kDeleteTable = "_qv_integrity_delete_rowids";
constexpr std::size_t kMaxMissingListed = 10000;
constexpr std::int64_t kNoMoreParts = std::numeric_limits<std::int64_t>::max();

bool is_virtual_ref(std::string_view channel_id, std::string_view message_id)
{
    return channel_id == storage::VIRTUAL_CHANNEL_ID || storage::is_virtual_message_id(message_id);
}

struct PartBucket
{
    std::string parent_id;
    std::string base_name;
    std::int64_t expected_total = 0;
    std::vector<IntegrityPart> parts;
};

/// The active files of the folders, in row order within each batch of folder ids.
std::vector<IntegrityPart> read_parts(sq::Database& db,
                                      const IndexRef& index,
                                      const std::vector<std::string>& folders,
                                      const std::string& scanned)
{
    const auto columns = FileColumns::probe(db);
    std::vector<IntegrityPart> out;
    for (std::size_t begin = 0; begin < folders.size(); begin += kFolderIdsPerQuery) {
        const std::size_t end = std::min(folders.size(), begin + kFolderIdsPerQuery);
        const bool has_root = std::find(folders.begin() + static_cast<std::ptrdiff_t>(begin),
                                        folders.begin() + static_cast<std::ptrdiff_t>(end),
                                        ROOT_FOLDER_ID) != folders.begin() + static_cast<std::ptrdiff_t>(end);
        SQLite::Statement query(
            db,
            "SELECT rowid, " + grouping_select_list(columns) +
                " FROM files WHERE status = 'active' AND (parent_id IN (" + sq::placeholders(end - begin) +
                ")" + (has_root ? " OR COALESCE(parent_id, '') = ''" : "") + ") ORDER BY rowid");
        for (std::size_t i = begin; i < end; ++i)
            query.bind(static_cast<int>(i - begin + 1), folders[i]);
        while (query.executeStep()) {
            const auto row = read_grouping_row(query, index.keys, 1);
            IntegrityPart part;
            part.rowid = query.getColumn(0).getInt64();
            part.message_id = row.message_id;
            part.channel_id = row.channel_id;
            part.file_name = row.file_name;
            part.size = storage::sql_value_to_size(row.peso);
            const auto parent = row.parent_id.value_or("");
            part.parent_id = parent.empty() ? scanned : parent;
            part.date = row.date;
            part.ext = row.ext;
            part.caption = row.caption;
            out.push_back(std::move(part));
        }
    }
    return out;
}

/// Payloads of every bucket of two rows or more, the latest date (then row) first.
std::vector<DuplicateTelegramRef> duplicate_refs(const std::vector<IntegrityPart>& parts)
{
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, std::vector<const IntegrityPart*>> buckets;
    for (const auto& part : parts) {
        if (part.channel_id.empty() || part.message_id.empty() ||
            is_virtual_ref(part.channel_id, part.message_id))
            continue;
        auto [it, fresh] = buckets.try_emplace({part.channel_id, part.message_id});
        if (fresh)
            order.push_back(it->first);
        it->second.push_back(&part);
    }
    std::vector<DuplicateTelegramRef> out;
    for (const auto& key : order) {
        auto rows = buckets[key];
        if (rows.size() < 2)
            continue;
        std::sort(rows.begin(), rows.end(), [](const IntegrityPart* a, const IntegrityPart* b) {
            return std::tie(a->date, a->rowid) > std::tie(b->date, b->rowid);
        });
        DuplicateTelegramRef ref;
        ref.channel_id = key.first;
        ref.message_id = key.second;
        ref.count = static_cast<std::int64_t>(rows.size());
        ref.keep = *rows.front();
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ref.duplicates.push_back(*rows[i]);
            ref.discard_rowids.push_back(rows[i]->rowid);
        }
        out.push_back(std::move(ref));
    }
    return out;
}

/// Part sets keyed by folder and base name, in the order first met.
std::vector<PartBucket> part_buckets(const std::vector<IntegrityPart>& parts)
{
    const auto patterns = storage::current_part_patterns();
    std::vector<PartBucket> out;
    std::map<std::pair<std::string, std::string>, std::size_t> where;
    for (const auto& part : parts) {
        const auto name = storage::parse_part_name(part.file_name, part.caption, part.ext, *patterns);
        if (!name)
            continue;
        const std::string base = name->base_name.empty() ? part.file_name : name->base_name;
        auto [it, fresh] = where.try_emplace({part.parent_id, base}, out.size());
        if (fresh)
            out.push_back(PartBucket{part.parent_id, base, 0, {}});
        auto& bucket = out[it->second];
        bucket.expected_total = std::max(bucket.expected_total, name->total.value_or(0));
        auto payload = part;
        payload.index = name->index;
        bucket.parts.push_back(std::move(payload));
    }
    return out;
}

void judge_buckets(std::vector<PartBucket>& buckets, IntegrityReport& report)
{
    std::set<std::tuple<std::string, std::string, std::int64_t>> listed;
    const auto add_orphan = [&](const IntegrityPart& part,
                                const PartBucket& bucket,
                                std::int64_t expected,
                                const char* reason,
                                const std::vector<std::int64_t>& missing) {
        if (!listed.emplace(part.channel_id, part.message_id, part.rowid).second)
            return;
        report.orphan_parts.push_back(OrphanPart{part, reason, bucket.base_name, expected, missing});
    };
    for (auto& bucket : buckets) {
        std::map<std::int64_t, int> held;
        for (const auto& part : bucket.parts)
            ++held[*part.index];
        std::vector<std::int64_t> present;
        std::vector<std::int64_t> repeated;
        for (const auto& [number, rows] : held) {
            present.push_back(number);
            if (rows > 1)
                repeated.push_back(number);
        }
        const std::int64_t start = held.contains(0) ? 0 : 1;
        std::int64_t expected = bucket.expected_total;
        if (expected == 0)
            expected = start == 0 && present.back() < kNoMoreParts ? present.back() + 1 : present.back();
        // Names and captions are outside input: a part number of 10^12 must not list 10^12 numbers.
        std::vector<std::int64_t> missing;
        for (std::int64_t n = start; n - start < expected && missing.size() < kMaxMissingListed; ++n)
            if (!held.contains(n))
                missing.push_back(n);
        if (!missing.empty() || !repeated.empty()) {
            MultipartGroupIssue issue;
            issue.reason = missing.empty() ? "duplicate_part_indexes" : "missing_parts";
            issue.base_name = bucket.base_name;
            issue.parent_id = bucket.parent_id;
            issue.folder_path = bucket.parts.front().folder_path;
            issue.expected_total = expected;
            issue.present_indexes = present;
            issue.missing_indexes = missing;
            issue.duplicate_indexes = repeated;
            issue.parts = bucket.parts;
            report.issues.push_back(std::move(issue));
        }
        if (!missing.empty()) {
            for (const auto& part : bucket.parts)
                add_orphan(part, bucket, expected, "missing_parts", missing);
        } else if (bucket.parts.size() == 1 && expected <= 1) {
            add_orphan(bucket.parts.front(), bucket, expected, "single_orphan_part", {});
        }
    }
}

ordered_json part_json(const IntegrityPart& part)
{
    ordered_json j{{"rowid", part.rowid},
                   {"message_id", part.message_id},
                   {"channel_id", part.channel_id},
                   {"file_name", part.file_name},
                   {"size", part.size},
                   {"parent_id", part.parent_id},
                   {"folder_path", part.folder_path},
                   {"date", part.date},
                   {"ext", part.ext},
                   {"caption", part.caption}};
    if (part.index)
        j["index"] = *part.index;
    return j;
}

template <typename T, typename F> ordered_json array_of(const std::vector<T>& items, F&& each)
{
    auto out = ordered_json::array();
    for (const auto& item : items)
        out.push_back(each(item));
    return out;
}

std::vector<std::int64_t> clean_rowids(const std::vector<std::int64_t>& rowids)
{
    std::vector<std::int64_t> out;
    std::set<std::int64_t> seen;
    for (const auto id : rowids)
        if (id > 0 && seen.insert(id).second)
            out.push_back(id);
    return out;
}

std::vector<idx::FilePair> clean_pairs(const std::vector<idx::FilePair>& pairs)
{
    std::vector<idx::FilePair> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& pair : pairs)
        if (!pair.channel_id.value.empty() && !pair.message_id.value.empty() &&
            seen.emplace(pair.channel_id.value, pair.message_id.value).second)
            out.push_back(pair);
    return out;
}

/// Active rows of the pair, its stored texts or (with the cipher) its lookup hash.
std::int64_t active_rows_of(sq::Database& db,
                            const idx::IdentifierKeys& keys,
                            const std::string& channel_id,
                            const std::string& message_id)
{
    const auto rowids = idx::find_file_rowids(db, keys, channel_id, message_id);
    if (rowids.empty())
        return 0;
    SQLite::Statement count(db,
                            "SELECT COUNT(*) FROM files WHERE status = 'active' AND rowid IN (" +
                                sq::placeholders(rowids.size()) + ")");
    for (std::size_t i = 0; i < rowids.size(); ++i)
        count.bind(static_cast<int>(i + 1), rowids[i]);
    return count.executeStep() ? count.getColumn(0).getInt64() : 0;
}

/// The deletion's transaction body: the chosen rows that may go, deleted; their parents noted.
std::int64_t delete_chosen_rows(sq::Database& conn,
                                const idx::IdentifierKeys& keys,
                                const std::vector<std::int64_t>& rowids,
                                std::set<std::string>& parents)
{
    const std::string table = "temp." + std::string(kDeleteTable);
    conn.exec("DROP TABLE IF EXISTS " + table);
    conn.exec("CREATE TEMP TABLE " + std::string(kDeleteTable) +
              " (rowid INTEGER PRIMARY KEY) WITHOUT ROWID");
    {
        SQLite::Statement insert(conn, "INSERT OR IGNORE INTO " + table + " (rowid) VALUES (?)");
        for (const auto id : rowids) {
            insert.reset();
            insert.bind(1, id);
            insert.exec();
        }
    }
    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> by_ref;
    {
        SQLite::Statement chosen(
            conn,
            "SELECT f.rowid, COALESCE(f.channel_id, ''), COALESCE(f.message_id, '') FROM files f"
            " JOIN " +
                table + " t ON t.rowid = f.rowid WHERE f.status = 'active'");
        while (chosen.executeStep()) {
            const auto channel = idx::plain_identifier(keys, chosen.getColumn(1).getString());
            const auto message = idx::plain_identifier(keys, chosen.getColumn(2).getString());
            if (channel.empty() || message.empty())
                continue;
            by_ref[{channel, message}].push_back(chosen.getColumn(0).getInt64());
        }
    }
    conn.exec("DELETE FROM " + table);
    SQLite::Statement keep(conn, "INSERT INTO " + table + " (rowid) VALUES (?)");
    for (const auto& [ref, ids] : by_ref) {
        if (active_rows_of(conn, keys, ref.first, ref.second) <= static_cast<std::int64_t>(ids.size()))
            continue; // the message would keep no active row
        for (const auto id : ids) {
            keep.reset();
            keep.bind(1, id);
            keep.exec();
        }
    }
    SQLite::Statement noted(conn,
                            "SELECT DISTINCT COALESCE(NULLIF(parent_id, ''), '" +
                                std::string(ROOT_FOLDER_ID) +
                                "') FROM files WHERE rowid IN (SELECT rowid FROM " + table + ")");
    while (noted.executeStep())
        parents.insert(noted.getColumn(0).getString());
    return conn.exec("DELETE FROM files WHERE status = 'active' AND rowid IN (SELECT rowid FROM " + table +
                     ")");
}

} // namespace

std::int64_t IntegrityReport::exact_duplicate_rows_count() const
{
    std::int64_t rows = 0;
    for (const auto& ref : exact_duplicate_refs)
        rows += static_cast<std::int64_t>(ref.discard_rowids.size());
    return rows;
}

std::int64_t IntegrityReport::problem_count() const
{
    return static_cast<std::int64_t>(issues.size() + exact_duplicate_refs.size() + orphan_parts.size());
}

std::int64_t IntegrityCleanup::db_duplicate_rows_skipped() const
{
    return std::max<std::int64_t>(0, db_duplicate_rows_requested - db_duplicate_rows_deleted);
}

std::int64_t IntegrityCleanup::deleted() const
{
    return db_duplicate_rows_deleted + orphan_parts_marked_deleted;
}

Result<IntegrityReport>
scan_multipart_integrity(const IndexRef& index, const FolderId& folder_arg, bool include_subfolders)
{
    const auto folder = folder_or_root(folder_arg);
    IntegrityReport report;
    report.root_folder_id = folder.value;
    std::vector<IntegrityPart> parts;
    try {
        QV_TRY(auto db, get_db_connection(index.db_path, kIntegrityTimeoutSeconds));
        const auto folders =
            include_subfolders ? walk_folders(*db, folder) : std::vector<std::string>{folder.value};
        parts = read_parts(*db, index, folders, folder.value);
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
    // One path per parent folder, asked once the scan's own connection is back.
    std::map<std::string, std::string> paths;
    for (auto& part : parts) {
        auto [it, fresh] = paths.try_emplace(part.parent_id);
        if (fresh) {
            QV_TRY(auto path, get_folder_navigation_path(index, FolderId{part.parent_id}));
            it->second = std::move(path);
        }
        part.folder_path = it->second;
    }
    report.exact_duplicate_refs = duplicate_refs(parts);
    auto buckets = part_buckets(parts);
    report.total_groups = static_cast<std::int64_t>(buckets.size());
    judge_buckets(buckets, report);
    return report;
}

std::optional<std::int64_t> parse_integrity_rowid(std::string_view text)
{
    const auto value = parse_int_text(text);
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

Result<IntegrityCleanup> cleanup_multipart_integrity(const IndexRef& index,
                                                     const std::vector<std::int64_t>& duplicate_rowids,
                                                     const std::vector<idx::FilePair>& orphan_file_ids)
{
    IntegrityCleanup result;
    const auto rowids = clean_rowids(duplicate_rowids);
    const auto pairs = clean_pairs(orphan_file_ids);
    result.db_duplicate_rows_requested = static_cast<std::int64_t>(rowids.size());
    result.orphan_parts_requested = static_cast<std::int64_t>(pairs.size());
    if (!rowids.empty()) {
        QV_TRY(auto db, get_db_connection(index.db_path, kIntegrityTimeoutSeconds));
        std::set<std::string> parents;
        std::int64_t deleted = 0;
        auto written = sq::write_transaction(*db, [&](sq::Database& conn) {
            parents.clear();
            deleted = delete_chosen_rows(conn, index.keys, rowids, parents);
            // In the same transaction: no commit leaves the counters behind the rows.
            std::vector<FolderId> around;
            for (const auto& id : parents)
                around.push_back(FolderId{id});
            idx::repair_counters_around_in_conn(conn, around);
        });
        drop_temp_table_quietly(*db, kDeleteTable);
        QV_TRY_VOID(std::move(written));
        db.reset();
        result.db_duplicate_rows_deleted = deleted;
    }
    if (!pairs.empty()) {
        QV_TRY(const auto marked, mark_files_deleted(index, pairs));
        result.orphan_parts_marked_deleted = marked;
    }
    return result;
}

ordered_json to_json(const IntegrityReport& report)
{
    const auto issue_json = [](const MultipartGroupIssue& issue) {
        return ordered_json{{"issue_type", "multipart_group"},
                            {"reason", issue.reason},
                            {"base_name", issue.base_name},
                            {"parent_id", issue.parent_id},
                            {"folder_path", issue.folder_path},
                            {"expected_total", issue.expected_total},
                            {"present_count", issue.present_indexes.size()},
                            {"present_indexes", issue.present_indexes},
                            {"missing_indexes", issue.missing_indexes},
                            {"duplicate_indexes", issue.duplicate_indexes},
                            {"parts", array_of(issue.parts, part_json)}};
    };
    const auto ref_json = [](const DuplicateTelegramRef& ref) {
        return ordered_json{{"issue_type", "duplicate_telegram_ref"},
                            {"reason", "duplicate_telegram_ref"},
                            {"channel_id", ref.channel_id},
                            {"message_id", ref.message_id},
                            {"count", ref.count},
                            {"keep", part_json(ref.keep)},
                            {"duplicates", array_of(ref.duplicates, part_json)},
                            {"discard_rowids", ref.discard_rowids}};
    };
    const auto orphan_json = [](const OrphanPart& orphan) {
        ordered_json j{{"issue_type", "orphan_multipart_part"}, {"reason", orphan.reason}};
        j.update(part_json(orphan.part));
        j["base_name"] = orphan.base_name;
        j["expected_total"] = orphan.expected_total;
        j["missing_indexes"] = orphan.missing_indexes;
        return j;
    };
    return ordered_json{{"ok", true},
                        {"root_folder_id", report.root_folder_id},
                        {"total_groups", report.total_groups},
                        {"issues_count", report.issues.size()},
                        {"issues", array_of(report.issues, issue_json)},
                        {"exact_duplicate_refs_count", report.exact_duplicate_refs.size()},
                        {"exact_duplicate_rows_count", report.exact_duplicate_rows_count()},
                        {"exact_duplicate_refs", array_of(report.exact_duplicate_refs, ref_json)},
                        {"orphan_parts_count", report.orphan_parts.size()},
                        {"orphan_parts", array_of(report.orphan_parts, orphan_json)},
                        {"problem_count", report.problem_count()}};
}

ordered_json to_json(const IntegrityCleanup& result)
{
    return ordered_json{{"ok", true},
                        {"db_duplicate_rows_requested", result.db_duplicate_rows_requested},
                        {"db_duplicate_rows_deleted", result.db_duplicate_rows_deleted},
                        {"db_duplicate_rows_skipped", result.db_duplicate_rows_skipped()},
                        {"orphan_parts_requested", result.orphan_parts_requested},
                        {"orphan_parts_marked_deleted", result.orphan_parts_marked_deleted},
                        {"deleted", result.deleted()}};
}

} // namespace qv::file_manager
