/*
 * Reads the folder tree of the index in both directions. Upwards, one walk from a folder to the
 * root yields the chain from which paths, name lists and series and season anchors are cut.
 * Downwards, a recursive query, or a walk in memory if it fails, yields the folder ids of a
 * library, which the file cursor and the count then use in batches as the parents of the files
 * they read. The path forms of the path, name and count reads open a connection for the one call
 * through on_index, while the cursor keeps its own until the rows run out, a read fails or it is
 * dropped.
 */
#include "storage/index/library_tree.h"

#include <algorithm>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "storage/index/index_names.h"
#include "storage/media/media_db.h"
#include "storage/media/media_name_parser.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_db");
}

// The two spellings of the root, tested together so that no walk looks for a row with an empty id.
bool is_root(std::string_view id)
{
    return id.empty() || id == kRootFolderId;
}

struct Link
{
    std::string id;
    std::string name; // the id when the folder has no name
};

/// The folders from `folder_id` up to the root, top first.
std::vector<Link> chain_top_down(sqlite::Database& db, std::string_view folder_id)
{
    std::vector<Link> chain;
    std::set<std::string, std::less<>> seen;
    SQLite::Statement query(db, "SELECT name, parent_folders FROM folders WHERE id = ?");
    std::string current(folder_id);
    // The insert both tests for a loop and records the visit. The depth cap also bounds a chain
    // that never repeats.
    while (!is_root(current) && seen.insert(current).second &&
           chain.size() < static_cast<std::size_t>(kMaxFolderDepth)) {
        // SQLite rejects a bind on a statement that has been stepped and not reset, so the reset
        // must come before it on every turn.
        query.reset();
        query.bind(1, current);
        // A missing row ends the walk but keeps the links found so far, so the path of an orphaned
        // branch starts right below the root label. If the first folder itself is missing, the
        // chain is empty.
        if (!query.executeStep())
            break;
        std::string name = sqlite::column_text(query.getColumn(0));
        chain.push_back(Link{current, name.empty() ? current : std::move(name)});
        current = sqlite::column_text(query.getColumn(1));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Joins the first `count` links after the root label: for Serie, Lost, Stagione 1 and a count of 2
// it gives "Cartella Radice / Serie / Lost". A count past the end takes the whole chain.
std::string path_of(const std::vector<Link>& chain, std::size_t count)
{
    std::string out(kRootFolderLabel);
    for (std::size_t i = 0; i < count && i < chain.size(); ++i)
        out += " / " + chain[i].name;
    return out;
}

/// The index as it is: a missing file is an error, never an empty index made by the read.
Result<std::unique_ptr<sqlite::Database>> open_index(const fs::path& index)
{
    std::error_code ec;
    if (!fs::is_regular_file(index, ec))
        return Error(ErrorCode::not_found, "Indice non trovato: " + index.string());
    return media::connect_main_db(index);
}

// Opens a connection for a single call and turns what `fn` throws into an error value. The
// connection closes on return, so the result of `fn` must own its data and not point into the
// database.
template <class Fn>
auto on_index(const fs::path& index, Fn&& fn) -> Result<decltype(fn(std::declval<sqlite::Database&>()))>
{
    QV_TRY(auto db, open_index(index));
    try {
        return fn(*db);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

std::string root_or(std::string_view id)
{
    return id.empty() ? std::string(kRootFolderId) : std::string(id);
}

// file_of reads these columns by position, so a change in their order or number must be made in
// both places.
constexpr const char* kFileColumns = "message_id, channel_id, peso, file_id, file_name, original_filename, "
                                     "date, caption, parent_id, type, ext, additional_info, status";

LibraryFile file_of(SQLite::Statement& query)
{
    const auto text = [&](int i) {
        return sqlite::column_text(query.getColumn(i));
    };
    LibraryFile row;
    row.message_id = text(0);
    row.channel_id = text(1);
    // NULL leaves the size unset, which keeps an unknown size apart from a size of 0.
    if (!query.getColumn(2).isNull())
        row.peso = query.getColumn(2).getDouble();
    row.file_id = text(3);
    row.file_name = text(4);
    row.original_filename = text(5);
    row.date = text(6);
    row.caption = text(7);
    row.parent_id = text(8);
    row.type = text(9);
    row.ext = text(10);
    row.additional_info = text(11);
    row.status = text(12);
    return row;
}

// SQLite numbers parameters from 1 and the ids count from 0: with `from` 450, parameter 1 gets
// ids[450]. The caller keeps from + count within the list and prepares exactly `count`
// placeholders.
void bind_batch(SQLite::Statement& query,
                const std::vector<std::string>& ids,
                std::size_t from,
                std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        query.bind(static_cast<int>(i + 1), ids[from + i]);
}

} // namespace

std::string folder_path(sqlite::Database& db, std::string_view folder_id)
{
    if (is_root(folder_id))
        return std::string(kRootFolderLabel);
    const auto chain = chain_top_down(db, folder_id);
    return path_of(chain, chain.size());
}

Result<std::string> folder_path(const fs::path& index, std::string_view folder_id)
{
    return on_index(index, [&](sqlite::Database& db) { return folder_path(db, folder_id); });
}

std::vector<std::string> folder_parts(sqlite::Database& db, std::string_view folder_id)
{
    std::vector<std::string> out;
    if (is_root(folder_id))
        return out;
    for (auto& link : chain_top_down(db, folder_id))
        out.push_back(std::move(link.name));
    return out;
}

Result<std::vector<std::string>> folder_parts(const fs::path& index, std::string_view folder_id)
{
    return on_index(index, [&](sqlite::Database& db) { return folder_parts(db, folder_id); });
}

SeriesAnchors series_hierarchy_folders(sqlite::Database& db, std::string_view folder_id)
{
    const std::string id(folder_id);
    // The id goes back as it was given, so an empty one stays empty in both anchors.
    if (is_root(folder_id)) {
        const auto path = folder_path(db, folder_id);
        return {id, path, id, path};
    }
    const auto chain = chain_top_down(db, folder_id);
    // The folder has no row: its own id stands for both anchors, with the bare root label as the
    // path.
    if (chain.empty()) {
        const auto path = folder_path(db, folder_id);
        return {id, path, id, path};
    }
    std::size_t season_at = chain.size() - 1;
    std::size_t series_at = season_at;
    // Runs from the deepest folder upwards and stops at the first season name. For Serie, Lost,
    // Stagione 1, Extra it passes 3 and matches at 2, so the season is Stagione 1 and the series
    // is Lost, at 1. The test `i-- > 0` lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = chain.size(); i-- > 0;) {
        if (media::season_number_from_folder(chain[i].name)) {
            season_at = i;
            series_at = i == 0 ? 0 : i - 1;
            break;
        }
    }
    // Both paths are prefixes of the chain already read, so no further query is needed.
    return {chain[series_at].id,
            path_of(chain, series_at + 1),
            chain[season_at].id,
            path_of(chain, season_at + 1)};
}

SeasonFolder series_season_folder(sqlite::Database& db,
                                  std::string_view series_folder_id,
                                  std::int64_t season_number,
                                  std::string_view fallback_folder_id,
                                  std::string_view fallback_path)
{
    // Folder and path fall back independently: a given path is used as it is even when the folder
    // comes from the series, and the path is read from the tree only when none was given.
    const auto fallback = [&]() {
        const std::string folder(!fallback_folder_id.empty() ? fallback_folder_id : series_folder_id);
        return SeasonFolder{folder,
                            !fallback_path.empty() ? std::string(fallback_path) : folder_path(db, folder)};
    };
    if (series_folder_id.empty() || season_number == 0)
        return fallback();
    for (const auto& child : list_folders(db, series_folder_id)) {
        // A name that gives no season number is an empty optional, which never equals a number, so
        // such children are passed over.
        if (media::season_number_from_folder(child.name) == season_number)
            return {child.id, folder_path(db, child.id)};
    }
    return fallback();
}

std::vector<FolderRow> list_folders(sqlite::Database& db, std::string_view parent_id)
{
    // Top-level folders with no parent link hang on the root too.
    SQLite::Statement query(
        db,
        "SELECT id, name, parent_folders, path FROM folders WHERE status = 'active' AND id <> ?2 AND "
        "(parent_folders = ?1 OR (?1 = ?2 AND COALESCE(parent_folders, '') = '')) "
        "ORDER BY name");
    const std::string parent = root_or(parent_id);
    // Comparing ?1 with ?2 opens the second branch only when the root is being listed; elsewhere,
    // folders without a parent stay out. The `id <> ?2` test keeps the root from appearing among
    // its own children.
    query.bind(1, parent);
    query.bind(2, std::string(kRootFolderId));
    std::vector<FolderRow> out;
    while (query.executeStep()) {
        FolderRow row;
        row.id = sqlite::column_text(query.getColumn(0));
        row.name = sqlite::column_text(query.getColumn(1));
        row.parent_folders = sqlite::column_optional_text(query.getColumn(2));
        row.path = sqlite::column_text(query.getColumn(3));
        row.status = "active";
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<std::string> subtree_folder_ids_by_query(sqlite::Database& db, std::string_view root_id)
{
    // UNION keeps one row per (folder, depth); a parent loop repeats folders at greater depths only until
    // the depth bound, and the grouping gives each folder once, nearest first.
    SQLite::Statement query(db,
                            "WITH RECURSIVE sub(id, depth) AS ("
                            " SELECT ?1, 0"
                            " UNION"
                            " SELECT f.id, sub.depth + 1 FROM folders f JOIN sub"
                            "  ON f.parent_folders = sub.id"
                            "  OR (sub.id = ?2 AND COALESCE(f.parent_folders, '') = '' AND f.id <> ?2)"
                            " WHERE f.status = 'active' AND sub.depth < ?3"
                            ") SELECT id FROM sub GROUP BY id ORDER BY MIN(depth), id");
    // The start id enters as a plain value, so it is returned even without a row in `folders`. The
    // status test applies to each folder joined after it, so an inactive folder cuts off
    // everything reachable only through it.
    query.bind(1, root_or(root_id));
    query.bind(2, std::string(kRootFolderId));
    query.bind(3, kMaxFolderDepth);
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(sqlite::column_text(query.getColumn(0)));
    return out;
}

// Reads all active folders once, groups them by parent and walks down with an explicit stack. Each
// folder comes before those below it, but depth first, whereas the query gives the nearest levels
// first; callers can't rely on one order. No depth limit applies here: `seen` alone ends a loop.
std::vector<std::string> subtree_folder_ids_in_memory(sqlite::Database& db, std::string_view root_id)
{
    std::map<std::string, std::vector<std::string>, std::less<>> children;
    SQLite::Statement query(db, "SELECT id, parent_folders FROM folders WHERE status = 'active' ORDER BY id");
    while (query.executeStep()) {
        std::string parent = sqlite::column_text(query.getColumn(1));
        children[parent.empty() ? std::string(kRootFolderId) : std::move(parent)].push_back(
            sqlite::column_text(query.getColumn(0)));
    }
    const std::string root = root_or(root_id);
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen{root};
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        // The lookup must come before `current` is moved into the output, since it needs the id as
        // its key.
        const auto found = children.find(current);
        out.push_back(std::move(current));
        if (found == children.end())
            continue;
        // Pushed in reverse so that the lowest id is popped first: a root with children a and b,
        // where a holds c, gives root, a, c, b. Marking ids when pushed, not when popped, keeps a
        // folder from being stacked twice.
        for (auto it = found->second.rbegin(); it != found->second.rend(); ++it)
            if (seen.insert(*it).second)
                stack.push_back(*it);
    }
    return out;
}

// Only a failure of the query is absorbed here; if the walk in memory fails too, its exception
// reaches the caller.
std::vector<std::string> subtree_folder_ids(sqlite::Database& db, std::string_view root_folder_id)
{
    try {
        return subtree_folder_ids_by_query(db, root_folder_id);
    } catch (const std::exception& e) {
        logger()->warn("Sottoalbero cartelle via CTE fallito, uso la visita in memoria: {}", e.what());
        return subtree_folder_ids_in_memory(db, root_folder_id);
    }
}

// What the cursor keeps between calls. `query` is declared after `db` so that it is destroyed
// first, as a statement must be finalised before its connection closes.
struct LibraryFileCursor::State
{
    std::unique_ptr<sqlite::Database> db;
    std::vector<std::string> ids;
    std::size_t next_batch = 0;
    std::unique_ptr<SQLite::Statement> query;
    std::vector<std::size_t> batch_sizes;

    // Keeps that same order by hand. The null `db` it leaves is the mark of a closed cursor, and
    // calling it again does nothing.
    void close()
    {
        query.reset();
        db.reset();
    }
};

LibraryFileCursor::LibraryFileCursor(std::unique_ptr<State> state)
    : m_state(std::move(state))
{}

// Defaulted here and not in the header, because destroying a unique_ptr to State needs the
// complete type.
LibraryFileCursor::LibraryFileCursor(LibraryFileCursor&&) noexcept = default;
LibraryFileCursor& LibraryFileCursor::operator=(LibraryFileCursor&&) noexcept = default;
LibraryFileCursor::~LibraryFileCursor() = default;

// False for a moved-from cursor too, which has no state.
bool LibraryFileCursor::open() const
{
    return m_state && m_state->db != nullptr;
}

// Still readable after the connection closes, since closing keeps the rest of the state; a
// moved-from cursor must not be asked.
const std::vector<std::size_t>& LibraryFileCursor::batch_sizes() const
{
    return m_state->batch_sizes;
}

Result<std::optional<LibraryFile>> LibraryFileCursor::next()
{
    auto& s = *m_state;
    try {
        // Each turn either returns a row or moves to the next batch, so a batch without files is
        // passed over unseen. Once closed, by the end or by an error, the loop is skipped and
        // further calls give none again.
        while (s.db) {
            if (s.query && s.query->executeStep())
                return std::optional<LibraryFile>(file_of(*s.query));
            s.query.reset();
            if (s.next_batch >= s.ids.size()) {
                s.close();
                break;
            }
            // The last batch takes what is left: 1000 folders make batches of 450, 450 and 100.
            const std::size_t count = std::min(kLibraryFileBatch, s.ids.size() - s.next_batch);
            s.query = std::make_unique<SQLite::Statement>(
                *s.db,
                std::string("SELECT ") + kFileColumns +
                    " FROM files WHERE status = 'active' AND parent_id IN (" + sqlite::placeholders(count) +
                    ") ORDER BY parent_id, file_name");
            bind_batch(*s.query, s.ids, s.next_batch, count);
            s.next_batch += count;
            s.batch_sizes.push_back(count);
        }
    } catch (const std::exception& e) {
        s.close();
        return sqlite::to_error(e);
    }
    return std::optional<LibraryFile>();
}

Result<LibraryFileCursor> iter_files_for_library(const fs::path& index, std::string_view root_folder_id)
{
    auto state = std::make_unique<LibraryFileCursor::State>();
    QV_TRY(state->db, open_index(index));
    try {
        // The folder ids are all collected here, before the first row is asked for, so later
        // changes to the tree don't alter which folders are visited; files are queried only as
        // next() reaches their batch.
        state->ids = subtree_folder_ids(*state->db, root_folder_id);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return LibraryFileCursor(std::move(state));
}

std::int64_t count_files_for_library(sqlite::Database& db, std::string_view root_folder_id)
{
    const auto ids = subtree_folder_ids(db, root_folder_id);
    std::int64_t total = 0;
    // The batches can simply be added up: each folder id appears once in the list and a file row
    // has one parent, so no file is counted twice.
    for (std::size_t from = 0; from < ids.size(); from += kLibraryFileBatch) {
        const std::size_t count = std::min(kLibraryFileBatch, ids.size() - from);
        SQLite::Statement query(db,
                                "SELECT COUNT(*) FROM files WHERE status = 'active' AND parent_id IN (" +
                                    sqlite::placeholders(count) + ")");
        bind_batch(query, ids, from, count);
        if (query.executeStep())
            total += query.getColumn(0).getInt64();
    }
    return total;
}

Result<std::int64_t> count_files_for_library(const fs::path& index, std::string_view root_folder_id)
{
    return on_index(index, [&](sqlite::Database& db) { return count_files_for_library(db, root_folder_id); });
}

} // namespace qv::storage::index
