/*
 * Finds the season folder at or above a catalogue folder and the series folder one level higher,
 * from the folder rows of the main database. The bulk function first loads all ancestors of the
 * requested ids, level by level, and then climbs the parent links in memory. The map it returns is
 * the cache that the attach function reads to fill in a row. A folder the map lacks costs that
 * function a database connection and a walk of its own.
 */
#include "media/health/effective_series_folder.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/media/media_db.h"
#include "storage/media/media_name_parser.h"

namespace qv::media::health {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Id at which a climb stops. The root is kept out of the chains, and path_of puts its label in
// front instead.
constexpr std::string_view kRoot = "0000000000";

struct FolderRow
{
    std::string name;
    std::string parent;
};

// A missing key, a null or a row that is no object gives an empty text. Other non-text values come
// back as compact JSON, so a numeric id 42 reads as "42".
std::string text_of(const nlohmann::ordered_json& row, const char* key)
{
    if (!row.is_object() || !row.contains(key) || row[key].is_null())
        return {};
    if (row[key].is_string())
        return row[key].get<std::string>();
    return qv::json::write(row[key], qv::json::compact());
}

// Joins the first `upto` names behind the root label, so the chain must already run from top to
// bottom.
std::string path_of(const std::vector<std::pair<std::string, std::string>>& chain, std::size_t upto)
{
    std::string path(storage::index::kRootFolderLabel);
    for (std::size_t i = 0; i < upto; ++i)
        path += " / " + chain[i].second;
    return path;
}

} // namespace

HierarchyMap series_hierarchy_folders_bulk(const fs::path& index, const std::vector<std::string>& folder_ids)
{
    std::set<std::string> requested;
    for (const auto& id : folder_ids) {
        const std::string t(text::trim_unicode(id));
        if (!t.empty() && t != kRoot)
            requested.insert(t);
    }
    HierarchyMap out;
    if (requested.empty())
        return out;
    std::unordered_map<std::string, FolderRow> rows;
    try {
        auto db = storage::media::connect_main_db(index);
        if (!db.ok()) {
            logger()->debug("Cartelle serie in blocco non leggibili: {}", db.error().message);
            return out;
        }
        std::set<std::string> pending = requested;
        // An id enters this set when it is put in a batch, and a parent is queued only while it is
        // not in it. Each id is thus queried at most once, and the loop ends even if parent links
        // form a cycle.
        std::set<std::string> asked;
        while (!pending.empty()) {
            std::vector<std::string> batch;
            for (auto it = pending.begin(); it != pending.end() && batch.size() < kHierarchyFolderBatch;)
                batch.push_back(*it), asked.insert(*it), it = pending.erase(it);
            // The ids travel as one JSON array in a single bound parameter, so the statement text
            // does not depend on the batch size.
            nlohmann::json list = batch;
            SQLite::Statement q(**db,
                                "SELECT id, COALESCE(name, ''), COALESCE(parent_folders, '') FROM folders "
                                "WHERE id IN (SELECT value FROM json_each(?1))");
            q.bind(1, list.dump());
            while (q.executeStep()) {
                FolderRow row{q.getColumn(1).getString(), q.getColumn(2).getString()};
                const std::string id = q.getColumn(0).getString();
                if (!row.parent.empty() && row.parent != kRoot && !asked.count(row.parent))
                    pending.insert(row.parent);
                rows.emplace(id, std::move(row));
            }
        }
    } catch (const std::exception& e) {
        logger()->debug("Cartelle serie in blocco non leggibili: {}", e.what());
        // Rows loaded so far are dropped: a chain cut short could name the wrong series, while an
        // empty map makes attach_effective_series_folder walk each folder itself.
        return {};
    }
    for (const auto& id : requested) {
        std::vector<std::pair<std::string, std::string>> chain; // bottom-up first
        // Stops the climb when parent links form a loop. A parent without a row ends it too, and
        // the folders found so far make the chain.
        std::set<std::string> seen;
        std::string at = id;
        while (!at.empty() && at != kRoot && !seen.count(at)) {
            const auto found = rows.find(at);
            if (found == rows.end())
                break;
            seen.insert(at);
            chain.emplace_back(at, found->second.name.empty() ? at : found->second.name);
            at = found->second.parent;
        }
        std::reverse(chain.begin(), chain.end());
        if (chain.empty()) {
            const std::string root(storage::index::kRootFolderLabel);
            out[id] = {id, root, id, root};
            continue;
        }
        // Without a season name in the chain, both anchors stay on the requested folder. Otherwise
        // the deepest season wins: for Serie, Lost, Stagione 1 season_at is 2 and series_at is 1.
        // A season at index 0 has no folder above it and serves as both.
        std::size_t season_at = chain.size() - 1;
        std::size_t series_at = season_at;
        for (std::size_t i = chain.size(); i-- > 0;) {
            if (storage::media::season_number_from_folder(chain[i].second)) {
                season_at = i;
                series_at = i == 0 ? 0 : i - 1;
                break;
            }
        }
        out[id] = {chain[series_at].first,
                   path_of(chain, series_at + 1),
                   chain[season_at].first,
                   path_of(chain, season_at + 1)};
    }
    return out;
}

void attach_effective_series_folder(nlohmann::ordered_json& row,
                                    const HierarchyMap& cache,
                                    const fs::path& index)
{
    const std::string folder = text_of(row, "folder_id");
    if (folder.empty())
        return;
    storage::index::SeriesAnchors anchors;
    if (const auto found = cache.find(folder); found != cache.end()) {
        anchors = found->second;
    } else {
        try {
            auto db = storage::media::connect_main_db(index);
            if (!db.ok())
                throw std::runtime_error(db.error().message);
            anchors = storage::index::series_hierarchy_folders(**db, folder);
        } catch (const std::exception&) {
            logger()->debug("Impossibile risolvere cartella serie per doppione folder_id={}", folder);
            return;
        }
    }
    const std::string effective = anchors.series_folder_id.empty() ? folder : anchors.series_folder_id;
    row["effective_folder_id"] = effective;
    row["effective_path"] = !anchors.series_path.empty() ? anchors.series_path : text_of(row, "path");
    // The catalogue root and the library's own root folder must not be named as a folder to trash,
    // so for them the target is the linked episode files.
    if (effective != folder) {
        const std::string root = text_of(row, "library_root_folder_id");
        row["trash_target"] = !effective.empty() && effective != kRoot && effective != root
                                  ? "Cartella Quiverly: " + effective
                                  : std::string("File episodi collegati");
    }
}

} // namespace qv::media::health
