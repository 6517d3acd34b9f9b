/*
 * Records finished copies in the index database, a batch at a time. A first transaction finds or
 * creates the folder chain of every record; the file rows are then written one by one under the
 * folder ids it produced, and last the counters of the touched folders are repaired. Rows come
 * after the folders are committed, so a row that fails leaves its folders in place. Each record
 * ends up either registered or counted as an error.
 */
#include "channels/copy/copy_index.h"

#include <algorithm>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/index_access.h"
#include "file_manager/sort_units.h"
#include "storage/index/file_rows.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_tree.h"
#include "storage/sqlite/connection.h"

namespace qv::channels::copy {

namespace {

namespace sq = storage::sqlite;
namespace ix = storage::index;

auto logger()
{
    return log::get("channel_copy");
}

// Strips blanks and slashes from both ends until neither is left, and leaves the inside alone: " /
// Film / 2020/ " becomes "Film / 2020", and a lone "/" becomes empty.
std::string trimmed_path(std::string_view path)
{
    auto text = text::trim_unicode(path);
    while (!text.empty() && (text.front() == '/' || text.back() == '/')) {
        text = text.front() == '/' ? text.substr(1) : text.substr(0, text.size() - 1);
        text = text::trim_unicode(text);
    }
    return std::string(text);
}

/// The record's folder, found or created in the caller's transaction; every folder passed is touched.
std::string resolve_folder(sq::Database& db,
                           const CopyRecord& record,
                           bool has_path,
                           const Clock& clock,
                           std::map<std::pair<std::string, std::string>, std::string>& cache,
                           std::set<std::string>& touched)
{
    // An empty base means the root folder. From here on, current is the parent under which the
    // next segment is looked up.
    std::string current =
        record.base_folder.empty() ? std::string(file_manager::ROOT_FOLDER_ID) : record.base_folder;
    std::vector<std::string> so_far;
    // The base's own path goes in front only on request and never for the root. With base path
    // "Film" and segments "2020" and "Drama", the stored paths are "Film/2020" and
    // "Film/2020/Drama"; without the prefix they are "2020" and "2020/Drama".
    if (has_path && record.prefix_base_path && current != file_manager::ROOT_FOLDER_ID) {
        SQLite::Statement base(db, "SELECT COALESCE(path, '') FROM folders WHERE id = ?");
        base.bind(1, current);
        if (base.executeStep()) {
            auto prefix = trimmed_path(base.getColumn(0).getString());
            // A folder made by hand keeps no path: its place comes from the names above it.
            if (prefix.empty())
                prefix = trimmed_path(ix::path_from_names(db, current));
            if (!prefix.empty())
                so_far.push_back(prefix);
        }
    }
    for (const auto& segment : record.segments) {
        // The parent is part of the key, since the same name may occur under different parents.
        // Records that share a path reuse the ids found earlier in the batch.
        const auto key = std::pair{current, segment};
        auto found = cache.find(key);
        if (found == cache.end())
            found =
                cache.emplace(key, file_manager::find_or_create_folder_in_conn(db, current, segment, clock))
                    .first;
        current = found->second;
        so_far.push_back(segment);
        touched.insert(current);
        if (!has_path)
            continue;
        std::string joined;
        for (const auto& part : so_far)
            joined += (joined.empty() ? "" : "/") + part;
        // COALESCE lets a NULL path be filled in, as a plain comparison with NULL would match no
        // row. The last condition avoids writing a path that is already right.
        SQLite::Statement set_path(db,
                                   "UPDATE folders SET path = ? WHERE id = ? AND COALESCE(path, '') <> ?");
        set_path.bind(1, joined);
        set_path.bind(2, current);
        set_path.bind(3, joined);
        set_path.exec();
    }
    // Matters for a record without segments: the loop did not run, and the base folder itself
    // receives the file.
    touched.insert(current);
    return current;
}

} // namespace

IndexCopyIndex::IndexCopyIndex(std::filesystem::path db_path, ix::IdentifierKeys keys, const Clock& clock)
    : m_db_path(std::move(db_path))
    , m_keys(std::move(keys))
    , m_clock(clock)
{}

RegistrationOutcome IndexCopyIndex::register_copies(const std::vector<CopyRecord>& records)
{
    RegistrationOutcome out;
    // Sized before any return, so done has one entry per record even when the whole batch fails.
    out.done.assign(records.size(), false);
    if (records.empty())
        return out;
    std::vector<std::optional<std::string>> parents(records.size());
    std::set<std::string> touched;
    auto connection = file_manager::get_db_connection(m_db_path, 90);
    if (!connection.ok()) {
        logger()->error("Transazione registrazione copie File Manager fallita: {}",
                        connection.error().message);
        out.errors = static_cast<int>(records.size());
        return out;
    }
    // The folders of the whole batch in one transaction; a record whose folder fails is an error alone.
    const auto folders = sq::write_transaction(**connection, [&](sq::Database& db) {
        // The touched set and the cache start empty on each entry to the body, so ids from an
        // attempt that was rolled back could not leak into another.
        touched.clear();
        std::map<std::pair<std::string, std::string>, std::string> cache;
        const bool has_path = sq::has_column(db, "folders", "path");
        for (std::size_t i = 0; i < records.size(); ++i) {
            parents[i].reset();
            // The exception is stopped here so that it does not leave the transaction body and
            // undo the other records' folders. The record's parent stays empty, which the row loop
            // counts as an error.
            try {
                parents[i] = resolve_folder(db, records[i], has_path, m_clock, cache, touched);
            } catch (const std::exception& e) {
                logger()->error(
                    "Registrazione copia File Manager fallita: {}: {}", records[i].file_name, e.what());
            }
        }
    });
    // Without the transaction no folder id can be relied on, so every record is an error and no
    // row is attempted.
    if (!folders.ok()) {
        logger()->error("Transazione registrazione copie File Manager fallita: {}", folders.error().message);
        out.errors = static_cast<int>(records.size());
        return out;
    }
    ix::FileRowStore rows(m_db_path, m_keys);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        if (!parents[i] || record.message_id.empty()) {
            ++out.errors;
            continue;
        }
        ix::FileRow row;
        row.message_id = record.message_id;
        row.channel_id = record.channel_id;
        row.peso = record.peso;
        row.file_id = record.file_id;
        row.file_name = record.file_name;
        row.date = record.date;
        row.caption = record.caption;
        row.parent_id = parents[i];
        row.type = record.type;
        row.ext = record.ext;
        row.additional_info = record.additional_info;
        row.status = "active";
        const auto written = rows.insert_file(row);
        if (!written.ok()) {
            logger()->error("Registrazione copia File Manager fallita: {}: {}",
                            record.file_name,
                            written.error().message);
            ++out.errors;
            continue;
        }
        out.done[i] = true;
        ++out.registered;
    }
    // Includes folders whose file row failed; the order is sorted because it comes from a set.
    out.touched.assign(touched.begin(), touched.end());
    if (out.registered > 0) {
        std::vector<FolderId> ids;
        for (const auto& folder : out.touched)
            ids.push_back(FolderId{folder});
        // A failed repair is only logged: the rows are already written, so done and the counts
        // stand. The log names at most 20 folders.
        if (!ix::repair_counter_paths(m_db_path, ids)) {
            std::string first;
            for (std::size_t i = 0; i < out.touched.size() && i < 20; ++i)
                first += (i ? "," : "") + out.touched[i];
            logger()->warn("Riparazione contatori locale post copia non completata folders={}", first);
        }
    }
    return out;
}

} // namespace qv::channels::copy
