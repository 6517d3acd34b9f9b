/*
 * Answers the bot's browsing and searching questions from the index database. The browsing and
 * searching functions trim their ids and texts, return an empty success for blank ones and then
 * run a body through index_call, which obtains the database and turns exceptions into errors. The
 * content search loads the folders below a root into a FolderMap, scores folder and file name hits
 * against it, keeps the best entry per folder and then per title key, and sorts what is left.
 * Folder listings and the flat file search collapse multi-part groups per folder before anything
 * is counted or sorted.
 */
#include "bot/library/browse.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/blocking_check.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "bot/ports/bot_services.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/index_names.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/failure.h"

namespace qv::bot::library {

namespace {

namespace idx = storage::index;
namespace sqlite = storage::sqlite;
using storage::MultipartRow;

constexpr std::int64_t kMaxSearchLimit = 30;
// Depth is added to the name score, so shallower folders rank better. The cap limits that penalty:
// depth 3 adds 3, depth 15 adds 12.
constexpr std::int64_t kMaxDepthScore = 12;
// How many of the root's children have their own subfolders examined when the media type is
// inferred.
constexpr std::size_t kInferenceChildren = 80;

// Runs the body on the main index database and wraps its value, or nothing for a void body, in a
// Result. A body that must report a particular error throws ErrorException with it; other standard
// exceptions are translated as database failures.
template <class F>
auto index_call(const char* what, F&& body) -> Result<std::invoke_result_t<F, sqlite::Database&>>
{
    using T = std::invoke_result_t<F, sqlite::Database&>;
    assert_may_block(what);
    try {
        QV_TRY(auto db, storage::bot::kept_main_db());
        if constexpr (std::is_void_v<T>) {
            body(*db);
            return ok_result();
        } else {
            return body(*db);
        }
    } catch (const ErrorException& e) {
        // This handler stands before the general one so that the carried error reaches the caller
        // unchanged.
        return e.error();
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// Expects rows of a single folder, given with that folder's id. Rows of several folders have to be
// split by parent first, as search_files does.
std::vector<FileRow> collapsed(const std::vector<MultipartRow>& rows, const std::string& folder_id)
{
    std::vector<FileRow> out;
    for (const auto& row : storage::collapse_file_rows(rows, folder_id))
        out.push_back({row.message_id, row.file_name, row.channel_id});
    return out;
}

std::string trim(const std::string& text)
{
    return text::trimmed_unicode(text);
}

// 0 asks for the default and gives 12; other values are forced into range, so -5 gives 1 and 100
// gives 30.
std::int64_t clamp_search_limit(std::int64_t limit)
{
    return limit == 0 ? kDefaultSearchLimit : std::clamp<std::int64_t>(limit, 1, kMaxSearchLimit);
}

/// The folders below a root as the search walks them: (id, name, parent) in walk order.
struct FolderMap
{
    std::string root;
    std::vector<idx::MainFolder> rows;
    // Folder id to index in rows. An index stays valid when rows grows and reallocates, which a
    // pointer would not.
    std::map<std::string, std::size_t> at;

    // The first entry for an id wins and later ones are dropped, so a folder keeps the parent it
    // was first seen under.
    void add(idx::MainFolder folder)
    {
        if (at.contains(folder.id))
            return;
        // Recorded before the push, while rows.size() is still the index the new folder will get.
        at.emplace(folder.id, rows.size());
        rows.push_back(std::move(folder));
    }

    // The pointer refers into rows, so it must not be held across a later add().
    [[nodiscard]] const idx::MainFolder* find(const std::string& id) const
    {
        const auto it = at.find(id);
        return it == at.end() ? nullptr : &rows[it->second];
    }

    [[nodiscard]] std::vector<std::string> ids() const
    {
        std::vector<std::string> out;
        out.reserve(rows.size());
        for (const auto& row : rows)
            out.push_back(row.id);
        return out;
    }

    /// The folder, then each parent known to the map, ending with the root or at a repeat.
    [[nodiscard]] std::vector<std::string> chain(const std::string& start) const
    {
        std::vector<std::string> out;
        std::set<std::string> seen;
        std::string current = start;
        // A repeated id fails the insert and ends the loop, so parents that form a cycle cannot
        // hang it. For a season folder S in a series folder A below root R the result is S, A, R.
        while (seen.insert(current).second) {
            out.push_back(current);
            if (current == root)
                break;
            const auto* row = find(current);
            if (!row || row->parent_id.empty() || !find(row->parent_id))
                break;
            current = row->parent_id;
        }
        return out;
    }

    // Steps from the folder up to where its chain ends: 0 for the root, 1 for its direct child. If
    // a parent is not in the map, the count stops at the last known folder.
    [[nodiscard]] std::int64_t depth(const std::string& folder) const
    {
        const auto steps = chain(folder);
        return static_cast<std::int64_t>(steps.empty() ? 0 : steps.size() - 1);
    }
};

// Depth-first walk with an explicit stack instead of recursion. A folder's children are all added
// to the map when the folder is visited, before any of them is visited itself.
FolderMap walk_folder_map(sqlite::Database& db, const std::string& root)
{
    FolderMap map;
    map.root = root;
    std::set<std::string> visited;
    std::vector<std::pair<std::string, int>> stack{{root, 0}};
    while (!stack.empty()) {
        // A copy, since pop_back destroys the stack element that a reference would point to.
        const auto [id, depth] = stack.back();
        stack.pop_back();
        // An id can be stacked more than once before its first visit; the later copies are skipped
        // here.
        if (!visited.insert(id).second)
            continue;
        // This matters for the root. Other folders were added with their parent when that parent
        // was visited, so add() ignores the second row.
        if (auto own = idx::active_folder(db, id))
            map.add(std::move(*own));
        // A folder at the depth limit stays in the map, but its children are not read.
        if (depth >= idx::kMaxFolderDepth)
            continue;
        const auto children = idx::active_child_folders(db, id);
        for (const auto& [child, name] : children)
            map.add({child, name, id});
        // Pushed in reverse so that the first child is popped, and so walked, first.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if (!visited.contains(it->first))
                stack.emplace_back(it->first, depth + 1);
    }
    return map;
}

// Guesses the type from the strongest hint to the weakest: words in the root's name, then season
// names among its children, then among its grandchildren. Series words are tested before film
// words, so a root called "Film e Serie" gives "series". An empty result means that no hint was
// found.
std::string infer_media_type(const FolderMap& map, TmdbCardServices* cards)
{
    const auto* root = map.find(map.root);
    const std::string name = root ? text::to_lower(root->name) : std::string();
    for (const char* word : {"serie", "series", "tv show", "anime serie"})
        if (name.find(word) != std::string::npos)
            return "series";
    for (const char* word : {"film", "movie", "cinema", "cineteca"})
        if (name.find(word) != std::string::npos)
            return "movie";
    std::vector<std::string> children;
    for (const auto& row : map.rows)
        if (row.parent_id == map.root && row.id != map.root)
            children.push_back(row.id);
    // The ids were collected from the map's own rows, so find() cannot return null here.
    for (const auto& child : children)
        if (bot_season_number(map.find(child)->name, cards) > 0)
            return "series";
    // The minimum keeps the end iterator inside the list when there are fewer than 80 children.
    std::set<std::string> first(
        children.begin(),
        children.begin() + static_cast<std::ptrdiff_t>(std::min(children.size(), kInferenceChildren)));
    for (const auto& row : map.rows)
        if (first.contains(row.parent_id) && row.id != map.root && bot_season_number(row.name, cards) > 0)
            return "series";
    return {};
}

// Climbs from a hit to the folder that should represent it. For a series that is the nearest
// folder whose name is not a season: a file in "Alfa/Stagione 1" gives "Alfa". If only season
// names lie between the start and the root, or the start is not in the map, the root is the
// answer. Other media types keep the start folder.
std::string best_container(const FolderMap& map,
                           const std::string& start,
                           const std::string& media_type,
                           TmdbCardServices* cards)
{
    if (media_type != "series")
        return start;
    for (const auto& id : map.chain(start)) {
        if (id == map.root)
            break;
        const auto* row = map.find(id);
        if (row && bot_season_number(row->name, cards) <= 0)
            return id;
    }
    return map.root;
}

// The depth is kept beside the result because the score contains it only in capped form; the
// general search uses the full value to break ties.
struct Scored
{
    SearchResult result;
    std::int64_t depth = 0;
};

/// Equal 0, starts with 2, contains 5, else `otherwise`; both sides already in one case.
std::int64_t name_score(const std::string& name, const std::string& text, std::int64_t otherwise)
{
    // Callers have already turned away an empty text, which would match any name with a score of
    // at most 2. For "alfa", the name "alfa 2" scores 2 and "la alfa" scores 5.
    if (name == text)
        return 0;
    if (name.starts_with(text))
        return 2;
    if (name.find(text) != std::string::npos)
        return 5;
    return otherwise;
}

/// Keeps, per result folder, the entry with the lowest score (the first on a tie), in first-seen order.
class BestPerFolder
{
public:
    void offer(Scored entry)
    {
        const auto it = m_at.find(entry.result.folder_id);
        if (it == m_at.end()) {
            // The folder id is read before the next line moves the entry away.
            m_at.emplace(entry.result.folder_id, m_entries.size());
            m_entries.push_back(std::move(entry));
        } else if (entry.result.score < m_entries[it->second].result.score) {
            // Overwrites the slot in place, so the folder keeps its first-seen position and the
            // indexes in m_at stay correct.
            m_entries[it->second] = std::move(entry);
        }
    }

    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

    // Mutable so that the searches can move the entries out; the collector is not to be used after
    // that.
    [[nodiscard]] std::vector<Scored>& entries() { return m_entries; }

private:
    std::vector<Scored> m_entries;
    std::map<std::string, std::size_t> m_at;
};

// The search for roots not marked as films. Folder hits are scored before file hits, so on an
// equal score for the same folder the folder hit stays. Season folders and episodes are credited
// to their series' folder, which is why several hits often meet in one entry.
std::vector<SearchResult> search_general(sqlite::Database& db,
                                         const std::string& root,
                                         const std::string& text,
                                         std::string media_type,
                                         std::int64_t limit,
                                         TmdbCardServices* cards)
{
    const FolderMap map = walk_folder_map(db, root);
    if (map.rows.empty())
        return {};
    // Inference may still leave the type empty. Hits then stay on their own folder, and results
    // are told apart by folder id instead of title.
    if (media_type != "movie" && media_type != "series")
        media_type = infer_media_type(map, cards);
    const std::string needle = text::to_lower(text);
    const std::string pattern = idx::folded_contains_pattern(text);
    const auto ids = map.ids();
    BestPerFolder best;
    // Scores the folder that will be shown, not the name that matched. If the shown name does not
    // contain the text, a file hit starts at 12 and a folder hit at 20. A match on "Pilot.mkv"
    // credited to "Alfa" at depth 1 gives 12 + 1 = 13; a match on "Stagione 2" credited to the
    // same folder gives 20 + 1 = 21.
    const auto score = [&](const std::string& folder, const std::string& source, const std::string& matched) {
        const auto* row = map.find(folder);
        // A folder outside the map is dropped, as it has neither a name nor a depth to rank by.
        if (!row)
            return;
        const std::int64_t depth = map.depth(folder);
        const std::int64_t base = name_score(text::to_lower(row->name), needle, source == "file" ? 12 : 20);
        best.offer({{folder, row->name, media_type, source, matched, base + std::min(depth, kMaxDepthScore)},
                    depth});
    };
    for (const auto& folder : idx::matching_folders(db, ids, pattern)) {
        std::string target = folder.id;
        // The climb starts at the parent, since the hit itself is known to be a season. A missing
        // parent counts as the root.
        if (media_type == "series" && bot_season_number(folder.name, cards) > 0)
            target =
                best_container(map, folder.parent_id.empty() ? root : folder.parent_id, media_type, cards);
        score(target, "folder", folder.name);
    }
    for (const auto& file : idx::matching_files(db, ids, pattern)) {
        const std::string start = file.parent_id && !file.parent_id->empty() ? *file.parent_id : root;
        score(best_container(map, start, media_type, cards), "file", file.file_name);
    }
    // One entry per result key: the lower (score, depth), the earlier on a tie.
    std::vector<Scored> kept;
    std::map<std::string, std::size_t> by_key;
    for (auto& entry : best.entries()) {
        std::string key = search_result_key(entry.result.name, entry.result.folder_id, media_type);
        // A name without any a-z or 0-9, for instance one in Japanese script, yields an empty key.
        // The folder id keeps such titles from being merged into one.
        if (key.empty())
            key = entry.result.folder_id;
        const auto it = by_key.find(key);
        if (it == by_key.end()) {
            by_key.emplace(key, kept.size());
            kept.push_back(std::move(entry));
        } else if (std::pair(entry.result.score, entry.depth) <
                   std::pair(kept[it->second].result.score, kept[it->second].depth)) {
            kept[it->second] = std::move(entry);
        }
    }
    // The lower-case name travels with its result so that the comparison does not compute it again
    // and again.
    std::vector<std::pair<std::string, SearchResult>> sorted;
    for (auto& entry : kept)
        sorted.emplace_back(text::to_lower(entry.result.name), std::move(entry.result));
    // Stable, so results with equal score and name keep the order in which their keys were first
    // seen.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.score, a.first) < std::tie(b.second.score, b.first);
    });
    std::vector<SearchResult> out;
    for (auto& [_, result] : sorted) {
        if (static_cast<std::int64_t>(out.size()) >= limit)
            break;
        out.push_back(std::move(result));
    }
    return out;
}

// The film variant. It takes the subtree's rows from one index call, compares folder names in
// memory and receives file hits in batches so that it can stop early. Hits stay on their own
// folder, because films have no season level to climb out of.
std::vector<SearchResult> search_movie_folders_bounded(sqlite::Database& db,
                                                       const std::string& root,
                                                       const std::string& text,
                                                       std::int64_t limit)
{
    // A limit already clamped by the caller passes through unchanged.
    limit = clamp_search_limit(limit);
    FolderMap map;
    map.root = root;
    for (auto& row : idx::active_subtree_rows(db, root))
        map.add(std::move(row));
    if (map.rows.empty())
        return {};
    const std::string needle = text::casefold(text);
    BestPerFolder best;
    const auto score = [&](const std::string& folder, const std::string& source, const std::string& matched) {
        const auto* row = map.find(folder);
        if (!row)
            return;
        const std::int64_t depth = map.depth(folder);
        const std::int64_t base = name_score(text::casefold(row->name), needle, source == "file" ? 12 : 20);
        best.offer(
            {{folder, row->name, "movie", source, matched, base + std::min(depth, kMaxDepthScore)}, depth});
    };
    // Folder hits come first and count towards the cap below.
    for (const auto& row : map.rows)
        if (text::casefold(row.name).find(needle) != std::string::npos)
            score(row.id, "folder", row.name);
    // Grows with the limit but has a floor: limit 5 gives 120, the default 12 gives 240 and the
    // maximum 30 gives 600.
    const auto cap = std::max<std::int64_t>(120, 20 * limit);
    (void)idx::matching_files(
        db, map.ids(), idx::folded_contains_pattern(text), cap, [&](std::vector<MultipartRow>& rows) {
            for (const auto& file : rows)
                score(file.parent_id && !file.parent_id->empty() ? *file.parent_id : root,
                      "file",
                      file.file_name);
            // Counts distinct folders rather than files, so many matches in one folder use up a
            // single place.
            return static_cast<std::int64_t>(best.size()) >= cap;
        });
    std::vector<std::pair<std::string, SearchResult>> kept;
    std::map<std::string, std::size_t> by_key;
    for (auto& entry : best.entries()) {
        std::string key = search_result_key(entry.result.name, entry.result.folder_id, "movie");
        if (key.empty())
            key = entry.result.folder_id;
        std::string lower = text::to_lower(entry.result.name);
        const auto it = by_key.find(key);
        if (it == by_key.end()) {
            by_key.emplace(key, kept.size());
            // On an equal score the name that sorts first in lower case is kept; depth plays no
            // part in this variant beyond its share in the score.
            kept.emplace_back(std::move(lower), std::move(entry.result));
        } else if (std::tie(entry.result.score, lower) <
                   std::tie(kept[it->second].second.score, kept[it->second].first)) {
            kept[it->second] = {std::move(lower), std::move(entry.result)};
        }
    }
    // Each entry has its own folder id, so this last key leaves no ties and an unstable sort still
    // gives a repeatable order.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.score, a.first, a.second.folder_id) <
               std::tie(b.second.score, b.first, b.second.folder_id);
    });
    std::vector<SearchResult> out;
    for (auto& [_, result] : kept) {
        if (static_cast<std::int64_t>(out.size()) >= limit)
            break;
        out.push_back(std::move(result));
    }
    return out;
}

// Tries the patterns in turn and takes the first match: "Stagione 02" gives 2, "S03" gives 3 and a
// bare "007" gives 7. "S01E02" gives nothing, because the word boundary after the digits fails at
// the "E". With at most three digits captured, stoll cannot overflow.
std::optional<std::int64_t> fallback_season(const std::string& name)
{
    static constexpr const char* kPatterns[] = {
        R"(\b(?:season|stagione|stag)\s*0*(\d{1,3})\b)",
        R"(\bs0*(\d{1,3})\b)",
        R"(^0*(\d{1,3})$)",
    };
    for (const char* pattern : kPatterns) {
        if (const auto match = text::cached_regex(pattern, text::kRegexCaseless).search(name))
            return std::stoll(std::string(match->group(1)));
    }
    return std::nullopt;
}

} // namespace

std::int64_t bot_season_number(const std::string& name, TmdbCardServices* cards)
{
    if (cards) {
        auto parsed = cards->parse_season_number(name);
        // An answer from the parser is final even when it finds no season; the fallback patterns
        // run when there is no parser or it reports an error.
        if (parsed.ok())
            return parsed.value().value_or(0);
    }
    return fallback_season(name).value_or(0);
}

std::string
search_result_key(const std::string& name, const std::string& folder_id, const std::string& media_type)
{
    if (media_type != "movie" && media_type != "series")
        return folder_id.empty() ? name : folder_id;
    // The marker goes first, while its braces still identify it; after the later steps its word
    // and digits would remain in the key. "Alfa {tmdb-12} (1999)" becomes "alfa 1999".
    std::string key =
        text::replace_all_literal(text::cached_regex(R"(\{tmdb-\d+\})", text::kRegexCaseless), name, " ");
    key = text::to_lower(storage::bot::collapse_spaces(key));
    // Accented letters fall outside a-z and split the word: "Perché no" gives "perch no".
    key = text::replace_all_literal(text::cached_regex("[^a-z0-9]+"), key, " ");
    return trim(key);
}

Result<FolderContents> get_folder_contents(const std::string& folder_id)
{
    const std::string id = trim(folder_id);
    if (id.empty())
        return FolderContents{};
    return index_call("the bot's folder contents", [&](sqlite::Database& db) {
        FolderContents out;
        out.folders = idx::active_child_folders(db, id);
        out.files = collapsed(idx::active_file_rows(db, id), id);
        return out;
    });
}

Result<BrowsePage>
get_folder_browse_page(const std::string& folder_id, std::int64_t offset, std::int64_t limit)
{
    BrowsePage page;
    page.offset = std::max<std::int64_t>(0, offset);
    // 0 and negative limits give 15, and 500 gives 100.
    page.limit = limit <= 0 ? kDefaultPageLimit : std::min<std::int64_t>(limit, 100);
    const std::string id = trim(folder_id);
    // The empty page still carries the corrected offset and limit.
    if (id.empty())
        return page;
    return index_call("the bot's browse page", [&](sqlite::Database& db) {
        // One snapshot for the counts and the rows; nothing is written, so every path rolls back.
        db.exec("BEGIN");
        // Ends the transaction on normal return and on an exception alike. Left open, it would
        // make the next BEGIN on this connection fail.
        struct Rollback
        {
            sqlite::Database& db;
            ~Rollback()
            {
                // An exception leaving a destructor would terminate the program, so a failed
                // ROLLBACK is swallowed.
                try {
                    db.exec("ROLLBACK");
                } catch (...) { // NOLINT(bugprone-empty-catch): the read's own failure is what is reported
                }
            }
        } rollback{db};
        page.folder_count = idx::count_active_child_folders(db, id);
        std::vector<FileRow> files;
        // The number of logical files is known after collapsing, so the folder's whole file list
        // is loaded even for a page that shows just folders.
        if (idx::count_active_files(db, id) > 0)
            files = collapsed(idx::active_file_rows(db, id), id);
        page.file_count = static_cast<std::int64_t>(files.size());
        page.total = page.folder_count + page.file_count;
        std::int64_t file_start = 0;
        // Folders and files form one sequence. With 20 folders, 10 files and limit 15, offset 15
        // shows the last 5 folders and then files 0 to 9; offset 25 skips the folders and starts
        // at file 5.
        if (page.offset < page.folder_count) {
            page.subfolders = idx::active_child_folders(
                db, id, page.offset, std::min(page.limit, page.folder_count - page.offset));
        } else {
            file_start = page.offset - page.folder_count;
        }
        const std::int64_t room = page.limit - static_cast<std::int64_t>(page.subfolders.size());
        // An offset beyond the total makes file_start reach the file count, so the loop adds
        // nothing and the page keeps its totals.
        for (std::int64_t i = file_start; i < page.file_count && i - file_start < room; ++i)
            page.files.push_back(files[static_cast<std::size_t>(i)]);
        return page;
    });
}

Result<std::vector<FileRow>> get_multipart_file_parts(const std::string& virtual_message_id)
{
    const std::string token = storage::virtual_token_from_message_id(trim(virtual_message_id));
    return index_call("the parts of a multi-part file", [&](sqlite::Database& db) -> std::vector<FileRow> {
        auto group = idx::fetch_group_from_db(db, token);
        // Thrown rather than returned, because the body yields a plain vector; index_call turns it
        // back into this same error.
        if (!group.ok())
            throw ErrorException(group.error());
        std::vector<FileRow> out;
        for (const auto& part : group.value().parts)
            out.push_back({part.message_id, part.file_name, part.channel_id});
        return out;
    });
}

Result<std::vector<FileRow>> search_files(const std::string& folder_id, const std::string& text)
{
    const std::string id = trim(folder_id);
    const std::string needle = trim(text);
    if (id.empty() || needle.empty())
        return std::vector<FileRow>{};
    return index_call("the bot's file search", [&](sqlite::Database& db) {
        const auto rows =
            idx::matching_files(db, idx::active_subtree_ids(db, id), idx::folded_contains_pattern(needle));
        // Remembers the folders in order of their first match, which the map, sorted by id, would
        // lose. The stable sort below then keeps that order for files with equal names.
        std::vector<std::string> order;
        std::map<std::string, std::vector<MultipartRow>> by_parent;
        for (const auto& row : rows) {
            // Rows without a parent are grouped together under an empty id.
            const std::string parent = row.parent_id.value_or("");
            if (!by_parent.contains(parent))
                order.push_back(parent);
            by_parent[parent].push_back(row);
        }
        std::vector<std::pair<std::string, FileRow>> keyed;
        for (const auto& parent : order)
            for (auto& file : collapsed(by_parent[parent], parent))
                keyed.emplace_back(text::to_lower(file.file_name), std::move(file));
        std::stable_sort(
            keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<FileRow> out;
        for (auto& [_, file] : keyed)
            out.push_back(std::move(file));
        return out;
    });
}

Result<std::vector<SearchResult>> search_content_folders(const std::string& root_folder_id,
                                                         const std::string& text,
                                                         std::int64_t limit,
                                                         TmdbCardServices* cards)
{
    const std::string root = trim(root_folder_id);
    const std::string needle = trim(text);
    if (root.empty() || needle.empty())
        return std::vector<SearchResult>{};
    // A failed lookup is not an error here: the type stays empty, and the general search infers it
    // from folder names.
    std::string media_type;
    if (auto context = storage::bot::get_monitored_folder_context(root); context.ok())
        media_type = context.value().media_type;
    limit = clamp_search_limit(limit);
    return index_call("the bot's content search", [&](sqlite::Database& db) {
        if (media_type == "movie")
            return search_movie_folders_bounded(db, root, needle, limit);
        return search_general(db, root, needle, media_type, limit, cards);
    });
}

nlohmann::ordered_json to_json(const FileRow& row)
{
    return nlohmann::ordered_json::array({row.message_id, row.file_name, row.channel_id});
}

namespace {

nlohmann::ordered_json folder_list(const std::vector<FolderPair>& folders)
{
    // Starts as an array so that an empty list is written as [] and not as null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& [id, name] : folders)
        out.push_back(nlohmann::ordered_json::array({id, name}));
    return out;
}

nlohmann::ordered_json file_list(const std::vector<FileRow>& files)
{
    auto out = nlohmann::ordered_json::array();
    for (const auto& file : files)
        out.push_back(to_json(file));
    return out;
}

} // namespace

nlohmann::ordered_json to_json(const FolderContents& contents)
{
    // The JSON library reads a braced list of pairs that begin with a string as an object, and the
    // ordered type keeps the keys as written here.
    return {{"folders", folder_list(contents.folders)}, {"files", file_list(contents.files)}};
}

nlohmann::ordered_json to_json(const BrowsePage& page)
{
    return {{"subfolders", folder_list(page.subfolders)},
            {"files", file_list(page.files)},
            {"total", page.total},
            {"folder_count", page.folder_count},
            {"file_count", page.file_count},
            {"offset", page.offset},
            {"limit", page.limit}};
}

nlohmann::ordered_json to_json(const SearchResult& result)
{
    // A lower score is a better match. Results arrive already ranked, so a reader need not sort by
    // it.
    return {{"folder_id", result.folder_id},
            {"name", result.name},
            {"media_type", result.media_type},
            {"source", result.source},
            {"matched_name", result.matched_name},
            {"score", result.score}};
}

} // namespace qv::bot::library
