#include "file_manager/duplicates.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/logging.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "file_manager/sort_units.h"
#include "storage/formats/caption_format.h"
#include "storage/index/counter_layout.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_rows.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/failure.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;
namespace idx = storage::index;

constexpr std::size_t kFolderIdsPerQuery = 500;

auto logger()
{
    return log::get("file_manager");
}

struct Candidate
{
    std::int64_t size = 0;
    std::string message_id;
    std::string channel_id;
    std::string parent_id;
    std::string sha256; // "" when unknown
};

struct Cluster
{
    std::string sha256;
    std::vector<const Candidate*> members;
};

/// Entries of equal content together, in read order: an unknown hash joins the first cluster of its size,
/// a known one the first of its hash or else the first whose hash is unknown.
std::vector<Cluster> clusters_of(const std::vector<Candidate>& bucket)
{
    std::vector<const Candidate*> ordered;
    for (const auto& c : bucket)
        ordered.push_back(&c);
    std::stable_sort(
        ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->size > b->size; });
    std::vector<Cluster> clusters;
    for (const auto* c : ordered) {
        Cluster* home = nullptr;
        for (auto& cluster : clusters) {
            if (cluster.members.front()->size != c->size)
                continue;
            if (c->sha256.empty() || cluster.sha256 == c->sha256) {
                home = &cluster;
                break;
            }
            if (!home && cluster.sha256.empty())
                home = &cluster;
        }
        if (!home)
            home = &clusters.emplace_back();
        if (home->sha256.empty())
            home->sha256 = c->sha256;
        home->members.push_back(c);
    }
    return clusters;
}

/// The pair condition between `files` f and a temporary table t of plain pairs (and their lookup hashes
/// when the cipher is on).
std::string pair_match(bool hashed, std::string_view t)
{
    auto plain = fmt::format("(f.channel_id = {0}.channel_id AND f.message_id = {0}.message_id)", t);
    return hashed ? fmt::format("({} OR f.lookup_hash = {}.lookup_hash)", plain, t) : plain;
}

bool uses_hashes(sq::Database& db, const idx::IdentifierKeys& keys)
{
    return keys.on() && sq::has_column(db, "files", idx::kLookupHashColumn);
}

std::vector<FolderId> as_folder_ids(const std::set<std::string>& ids)
{
    std::vector<FolderId> out;
    for (const auto& id : ids)
        out.push_back(FolderId{id});
    return out;
}

} // namespace

Result<std::vector<DuplicateEntry>>
find_duplicates_under_folder(const IndexRef& index, const FolderId& folder, bool include_subfolders)
{
    try {
        QV_TRY(auto db, get_db_connection(index.db_path, kDuplicatesTimeoutSeconds));
        const auto columns = FileColumns::probe(*db);
        const bool sha_column = sq::has_column(*db, "files", "sha256");
        const std::vector<std::string> folders = include_subfolders
                                                     ? walk_folders(*db, folder)
                                                     : std::vector<std::string>{folder_or_root(folder).value};
        std::vector<storage::MultipartRow> rows;
        std::vector<std::string> hashes;
        for (std::size_t begin = 0; begin < folders.size(); begin += kFolderIdsPerQuery) {
            const std::size_t end = std::min(folders.size(), begin + kFolderIdsPerQuery);
            SQLite::Statement query(*db,
                                    "SELECT " + grouping_select_list(columns) + ", " +
                                        (sha_column ? "COALESCE(sha256, '')" : "''") +
                                        " FROM files WHERE status = 'active' AND parent_id IN (" +
                                        sq::placeholders(end - begin) + ") ORDER BY rowid");
            for (std::size_t i = begin; i < end; ++i)
                query.bind(static_cast<int>(i - begin + 1), folders[i]);
            while (query.executeStep()) {
                auto row = read_grouping_row(query, index.keys);
                if (row.ext.empty())
                    row.ext = idx::file_extension_of(row.file_name);
                std::string sha = query.getColumn(8).getString();
                if (sha.empty())
                    sha = storage::parse_caption(row.caption).row_sha256();
                std::transform(
                    sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
                rows.push_back(std::move(row));
                hashes.push_back(std::move(sha));
            }
        }
        if (rows.empty())
            return std::vector<DuplicateEntry>{};
        std::vector<std::string> order;
        std::map<std::string, std::vector<Candidate>> buckets;
        // A message listed twice is one file: its extra rows are index copies (the integrity tool's), and
        // trashing "one" of them would trash the message itself.
        std::set<std::tuple<std::string, std::string, std::string>> listed;
        const auto add = [&](const std::string& name, Candidate c) {
            if (!listed.emplace(name, c.message_id, c.channel_id).second)
                return;
            auto [it, fresh] = buckets.try_emplace(name);
            if (fresh)
                order.push_back(name);
            it->second.push_back(std::move(c));
        };
        try {
            const auto grouped = storage::group_rows(rows, "");
            std::map<std::pair<std::string, std::string>, std::size_t> first_part;
            for (std::size_t g = 0; g < grouped.groups.size(); ++g)
                if (!grouped.groups[g].parts.empty()) {
                    const auto& p = grouped.groups[g].parts.front();
                    first_part.emplace(std::pair{p.message_id, p.channel_id}, g);
                }
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto& row = rows[i];
                const std::pair key{row.message_id, row.channel_id};
                if (const auto it = first_part.find(key); it != first_part.end()) {
                    const auto& group = grouped.groups[it->second];
                    const auto whole = storage::parse_caption(group.parts.front().caption).sha256();
                    add(group.base_name,
                        Candidate{group.total_size(),
                                  group.virtual_message_id(),
                                  std::string(storage::VIRTUAL_CHANNEL_ID),
                                  group.parent_id,
                                  whole});
                    continue;
                }
                if (grouped.hidden.contains(key) ||
                    storage::parse_part_name(row.file_name, row.caption, row.ext))
                    continue; // another part of a set, or a loose part
                add(row.file_name,
                    Candidate{storage::sql_value_to_size(row.peso),
                              row.message_id,
                              row.channel_id,
                              row.parent_id.value_or(""),
                              hashes[i]});
            }
        } catch (const std::exception& e) {
            logger()->warn("Fallback scansione duplicati senza collasso multipart: {}", e.what());
            order.clear();
            buckets.clear();
            listed.clear();
            for (std::size_t i = 0; i < rows.size(); ++i)
                add(rows[i].file_name,
                    Candidate{storage::sql_value_to_size(rows[i].peso),
                              rows[i].message_id,
                              rows[i].channel_id,
                              rows[i].parent_id.value_or(""),
                              hashes[i]});
        }
        std::vector<DuplicateEntry> out;
        for (const auto& name : order) {
            const auto& bucket = buckets[name];
            if (bucket.size() < 2)
                continue;
            const auto clusters = clusters_of(bucket);
            for (const auto& cluster : clusters) {
                const auto entry = [&](const Candidate* c, DuplicateEntry::Kind kind) {
                    return DuplicateEntry{c->message_id, c->channel_id, c->parent_id, name, kind};
                };
                if (clusters.size() > 1)
                    out.push_back(entry(cluster.members.front(), DuplicateEntry::Kind::same_name));
                for (std::size_t m = 1; m < cluster.members.size(); ++m)
                    out.push_back(entry(cluster.members[m], DuplicateEntry::Kind::duplicate));
            }
        }
        return out;
    } catch (const std::exception& e) {
        return sq::to_error(e);
    }
}

Result<std::int64_t> mark_files_deleted(const IndexRef& index, const std::vector<FilePair>& pairs)
{
    if (pairs.empty())
        return std::int64_t{0};
    QV_TRY(auto db, get_db_connection(index.db_path, kDuplicatesTimeoutSeconds));
    std::vector<FilePair> expanded;
    std::set<std::pair<std::string, std::string>> seen;
    const auto take = [&](FilePair pair) {
        if (seen.emplace(pair.channel_id.value, pair.message_id.value).second)
            expanded.push_back(std::move(pair));
    };
    for (const auto& pair : pairs) {
        if (pair.channel_id.value != storage::VIRTUAL_CHANNEL_ID &&
            !storage::is_virtual_message_id(pair.message_id.value)) {
            take(pair);
            continue;
        }
        auto group = idx::fetch_group_from_db(*db, pair.message_id.value, index.keys.cipher.get());
        if (!group.ok()) {
            if (group.error().code == ErrorCode::not_found)
                logger()->debug(
                    "Multipart non trovato o gia' eliminato: {}/{}", pair.channel_id.value, pair.message_id.value);
            else
                logger()->warn("Impossibile espandere multipart duplicato: {}/{}: {}",
                               pair.channel_id.value,
                               pair.message_id.value,
                               group.error().message);
            continue;
        }
        for (const auto& part : group->parts)
            take(FilePair{ChannelRef{part.channel_id}, MessageRef{part.message_id}});
    }
    if (expanded.empty())
        return std::int64_t{0};
    const bool hashed = uses_hashes(*db, index.keys);
    std::int64_t changed = 0;
    std::set<std::string> parents;
    auto written = sq::write_transaction(*db, [&](sq::Database& conn) {
        changed = 0;
        parents.clear();
        conn.exec("DROP TABLE IF EXISTS temp._qv_mark_delete");
        conn.exec("CREATE TEMP TABLE _qv_mark_delete (channel_id TEXT NOT NULL, message_id TEXT NOT NULL,"
                  " lookup_hash TEXT, PRIMARY KEY (channel_id, message_id)) WITHOUT ROWID");
        SQLite::Statement insert(conn, "INSERT OR IGNORE INTO temp._qv_mark_delete VALUES (?, ?, ?)");
        for (const auto& pair : expanded) {
            insert.reset();
            insert.bind(1, pair.channel_id.value);
            insert.bind(2, pair.message_id.value);
            if (hashed)
                insert.bind(3, idx::pair_lookup_hash(index.keys, pair.channel_id.value, pair.message_id.value));
            else
                insert.bind(3);
            insert.exec();
        }
        // The selection drives (CROSS JOIN keeps it outside): each pair is one key lookup in files.
        const std::string matched = "SELECT f.rowid FROM temp._qv_mark_delete t CROSS JOIN files f ON " +
                                    pair_match(hashed, "t") + " WHERE f.status = 'active'";
        SQLite::Statement noted(conn,
                                "SELECT DISTINCT COALESCE(NULLIF(parent_id, ''), '0000000000') FROM files"
                                " WHERE rowid IN (" +
                                    matched + ")");
        while (noted.executeStep())
            parents.insert(noted.getColumn(0).getString());
        changed = conn.exec("UPDATE files SET status = 'deleted' WHERE status = 'active' AND rowid IN (" +
                            matched + ")");
        // In the same transaction: no commit leaves the counters behind the rows.
        if (!parents.empty())
            idx::repair_counters_around_in_conn(conn, as_folder_ids(parents));
    });
    drop_temp_table_quietly(*db, "_qv_mark_delete");
    QV_TRY_VOID(std::move(written));
    return changed;
}

Result<std::int64_t> delete_duplicates(const IndexRef& index,
                                       const std::vector<FilePair>& pairs,
                                       const DuplicateProgress& progress)
{
    if (pairs.empty())
        return std::int64_t{0};
    const auto total = static_cast<std::int64_t>(pairs.size());
    const auto report = [&](std::int64_t value, const std::string& text, bool clamp = true) {
        if (!progress)
            return;
        if (clamp)
            value = std::min(total, std::max<std::int64_t>(1, value));
        try {
            progress(value, total, text);
        } catch (...) {
            // The caller's display must not stop the removal.
        }
    };
    report(0, "Preparo eliminazione duplicati...", false);
    QV_TRY(auto db, get_db_connection(index.db_path, kDuplicatesTimeoutSeconds));
    const bool hashed = uses_hashes(*db, index.keys);
    const bool has_peso = sq::has_column(*db, "files", "peso");
    const auto layout = idx::detect_counter_layout(*db);
    std::int64_t removed = 0;
    std::set<std::string> parents;
    std::set<std::pair<std::string, std::string>> settled;
    auto written = sq::write_transaction(*db, [&](sq::Database& conn) {
        removed = 0;
        parents.clear();
        settled.clear();
        conn.exec("DROP TABLE IF EXISTS temp._qv_duplicate_delete_input");
        conn.exec("DROP TABLE IF EXISTS temp._qv_duplicate_delete_hard");
        conn.exec("CREATE TEMP TABLE _qv_duplicate_delete_input (seq INTEGER PRIMARY KEY, channel_id TEXT NOT"
                  " NULL, message_id TEXT NOT NULL, lookup_hash TEXT)");
        SQLite::Statement insert(conn, "INSERT INTO temp._qv_duplicate_delete_input VALUES (?, ?, ?, ?)");
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            insert.reset();
            insert.bind(1, static_cast<std::int64_t>(i + 1));
            insert.bind(2, pairs[i].channel_id.value);
            insert.bind(3, pairs[i].message_id.value);
            if (hashed)
                insert.bind(4, idx::pair_lookup_hash(index.keys, pairs[i].channel_id.value, pairs[i].message_id.value));
            else
                insert.bind(4);
            insert.exec();
        }
        report(total / 10, "Controllo message_id duplicati...");
        // The oldest row of each (pair, name) always stays; at most as many newer rows go as were asked.
        conn.exec(
            fmt::format("CREATE TEMP TABLE _qv_duplicate_delete_hard AS"
                        " WITH requested AS (SELECT channel_id, message_id, MAX(lookup_hash) AS lookup_hash, "
                        "COUNT(*) AS n"
                        "  FROM temp._qv_duplicate_delete_input WHERE channel_id <> 'qvmulti'"
                        "  AND substr(message_id, 1, 8) <> 'qvmulti:' GROUP BY channel_id, message_id),"
                        " ranked AS (SELECT f.rowid AS rid, r.channel_id, r.message_id, f.file_name,"
                        "  COALESCE(NULLIF(f.parent_id, ''), '0000000000') AS parent_id, {0} AS peso, r.n,"
                        "  ROW_NUMBER() OVER (PARTITION BY r.channel_id, r.message_id, f.file_name ORDER BY "
                        "f.rowid DESC) AS rn,"
                        "  COUNT(*) OVER (PARTITION BY r.channel_id, r.message_id, f.file_name) AS cnt"
                        "  FROM files f JOIN requested r ON {1}"
                        "  WHERE f.status = 'active' AND COALESCE(f.file_name, '') <> '')"
                        " SELECT rid AS rowid, channel_id, message_id, file_name, parent_id, peso FROM ranked"
                        " WHERE cnt > 1 AND rn < cnt AND rn <= n",
                        has_peso ? "CAST(COALESCE(f.peso, 0) AS INTEGER)" : "0",
                        pair_match(hashed, "r")));
        conn.exec("CREATE INDEX temp.idx_qv_duplicate_delete_hard_rowid ON _qv_duplicate_delete_hard(rowid)");
        conn.exec(
            "CREATE INDEX temp.idx_qv_duplicate_delete_hard_key ON _qv_duplicate_delete_hard(channel_id,"
            " message_id)");
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> per_parent;
        {
            SQLite::Statement sums(conn,
                                   "SELECT parent_id, COUNT(*), SUM(peso) FROM temp._qv_duplicate_delete_hard"
                                   " GROUP BY parent_id");
            while (sums.executeStep())
                per_parent.emplace_back(sums.getColumn(0).getString(),
                                        sums.getColumn(1).getInt64(),
                                        sums.getColumn(2).getInt64());
        }
        if (per_parent.empty())
            return;
        {
            SQLite::Statement one(conn, "SELECT file_name FROM temp._qv_duplicate_delete_hard LIMIT 1");
            report(total / 2,
                   "Rimuovo copie solo DB: " + (one.executeStep() ? one.getColumn(0).getString() : ""));
        }
        removed =
            conn.exec("DELETE FROM files WHERE rowid IN (SELECT rowid FROM temp._qv_duplicate_delete_hard)");
        for (const auto& [parent, count, bytes] : per_parent)
            parents.insert(parent);
        logger()->info("Duplicati solo DB eliminati permanentemente in blocco: {}", removed);
        SQLite::Statement keys(conn,
                               "SELECT DISTINCT channel_id, message_id FROM temp._qv_duplicate_delete_hard");
        while (keys.executeStep())
            settled.emplace(keys.getColumn(0).getString(), keys.getColumn(1).getString());
        report(total * 6 / 10, "Aggiorno contatori copie solo DB...");
        idx::repair_counters_around_in_conn(conn, as_folder_ids(parents));
    });
    drop_temp_table_quietly(*db, "_qv_duplicate_delete_input");
    drop_temp_table_quietly(*db, "_qv_duplicate_delete_hard");
    QV_TRY_VOID(std::move(written));
    db.reset();
    std::vector<FilePair> remaining;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& pair : pairs)
        if (!settled.contains({pair.channel_id.value, pair.message_id.value}) &&
            seen.emplace(pair.channel_id.value, pair.message_id.value).second)
            remaining.push_back(pair);
    std::int64_t marked = 0;
    if (!remaining.empty()) {
        report(total * 8 / 10, "Marco duplicati reali per Telegram System...");
        QV_TRY(marked, mark_files_deleted(index, remaining));
    }
    if (removed > 0 || marked > 0)
        logger()->info(
            "Eliminazione duplicati completata: hard_deleted_db_only={} marked_deleted_telegram={}",
            removed,
            marked);
    report(total, "Eliminazione duplicati completata.", false);
    return removed + marked;
}

} // namespace qv::file_manager
