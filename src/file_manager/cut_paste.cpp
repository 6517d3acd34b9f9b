/*
 * Turns a list of cut items into single moves and runs them one after another against the index.
 * Preparation reads on one connection first: it walks down from the cut folders, drops what
 * already travels inside another cut folder, removes repeats and resolves file items to active
 * rows. The moves then run in that order, folders before files, through move_folder or move_file
 * with the strategy translated for each kind, and the tallies go into one result. A separate check
 * resolves the file items the same way and asks for name clashes without moving anything.
 */
#include "file_manager/cut_paste.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "file_manager/moves.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager {

namespace {

auto logger()
{
    return log::get("file_manager");
}

constexpr double kPrepareTimeoutSeconds = 60.0;

// An empty folder id means the root, both for a row's parent and for the destination, so later
// comparisons and moves see one spelling of it.
std::string root_if_empty(std::string text)
{
    return text.empty() ? std::string(ROOT_FOLDER_ID) : text;
}

/// One move the paste makes: a folder, or a file item (a group as its virtual pair).
struct PreparedMove
{
    CutItem::Kind kind = CutItem::Kind::file;
    std::string id;
    std::string channel_id;
    std::string name;
};

struct Preparation
{
    std::vector<PreparedMove> moves;
    CutPasteDetails details;
};

// Folders come first because the file pass needs `reached` to know which parents are already
// travelling. An error from resolving one file item ends the whole preparation, so no move starts
// from a half-read list.
Result<Preparation> prepare_items(storage::sqlite::Database& db,
                                  const storage::index::IdentifierKeys& keys,
                                  const std::vector<CutItem>& items)
{
    Preparation out;
    std::vector<std::string> cut_folders;
    for (const auto& item : items)
        if (item.kind == CutItem::Kind::folder && !item.id.empty() && item.id != ROOT_FOLDER_ID)
            cut_folders.push_back(item.id);
    const auto reached = selected_folder_descendants(db, cut_folders);

    std::set<std::string> added;
    for (const auto& id : cut_folders) {
        const auto it = reached.find(id);
        // Each cut folder reaches itself, so it is nested only if another start reached it too.
        // With A and its child B both cut, A maps to {A} and stays, B maps to {A, B} and is
        // dropped. A folder absent from the map, as after a failed walk, counts as not nested.
        const bool nested = it != reached.end() &&
                            std::any_of(it->second.begin(), it->second.end(), [&](const std::string& start) {
                                return start != id;
                            });
        if (nested) {
            ++out.details.skipped_nested_folders;
            continue;
        }
        if (added.insert(id).second)
            out.moves.push_back({CutItem::Kind::folder, id, {}, {}});
    }
    // Taken before the file pass appends to the same vector, while its size is still the number of
    // folder moves.
    out.details.folders = static_cast<std::int64_t>(out.moves.size());

    // Rows already claimed by a move, shared by groups and plain files. The message id comes first
    // here, while paste_move_conflicts builds its pairs with the channel first.
    std::set<std::pair<std::string, std::string>> taken; // (message id, channel id)
    for (const auto& item : items) {
        if (item.kind != CutItem::Kind::file)
            continue;
        QV_TRY(const auto rows, physical_files_for_item(db, keys, item));
        if (rows.empty())
            continue;
        const bool group = is_multipart_item(item);
        const auto covered = [&](const PhysicalFile& row) {
            return reached.count(row.parent_id) > 0;
        };
        if (group) {
            // The group goes whole: inside a cut folder it travels with it, a repeated part drops it.
            if (std::any_of(rows.begin(), rows.end(), covered)) {
                ++out.details.skipped_nested_files;
                continue;
            }
            // Checked over the parts before any is inserted, so a dropped group claims none of its
            // rows.
            if (std::any_of(rows.begin(), rows.end(), [&](const PhysicalFile& row) {
                    return taken.count({row.message_id, row.channel_id}) > 0;
                }))
                continue;
            for (const auto& row : rows)
                taken.insert({row.message_id, row.channel_id});
            // The move keeps the item's virtual pair instead of naming parts: a group of three
            // parts puts three rows in `taken` but adds one move and one to expanded_files.
            out.moves.push_back({CutItem::Kind::file, item.id, item.channel_id, item.name});
            ++out.details.expanded_files;
            continue;
        }
        for (const auto& row : rows) {
            if (covered(row)) {
                ++out.details.skipped_nested_files;
                continue;
            }
            // The insert both tests and claims the row; a repeat is dropped without counting as
            // skipped.
            if (!taken.insert({row.message_id, row.channel_id}).second)
                continue;
            out.moves.push_back({CutItem::Kind::file, row.message_id, row.channel_id, row.file_name});
            ++out.details.expanded_files;
        }
    }
    return out;
}

std::string payload_text(const PreparedMove& move)
{
    if (move.kind == CutItem::Kind::folder)
        return "folder " + move.id;
    return "file ('" + move.id + "', '" + move.channel_id + "', '" + move.name + "')";
}

std::string counted(const char* what, std::int64_t index, std::int64_t total)
{
    return std::string(what) + " " + std::to_string(index) + "/" + std::to_string(total);
}

} // namespace

// Either mark is enough, so an item carrying just the virtual channel or just a virtual id still
// takes the group path.
bool is_multipart_item(const CutItem& item)
{
    return item.kind == CutItem::Kind::file &&
           (item.channel_id == "qvmulti" || storage::is_virtual_message_id(item.id));
}

Result<std::vector<PhysicalFile>> physical_files_for_item(storage::sqlite::Database& db,
                                                          const storage::index::IdentifierKeys& keys,
                                                          const CutItem& item)
{
    std::vector<PhysicalFile> rows;
    if (item.kind != CutItem::Kind::file || item.id.empty() || item.channel_id.empty())
        return rows;
    if (is_multipart_item(item)) {
        // An id that is not in virtual form got here through its channel, so it is completed
        // first: "abc" in channel "qvmulti" is looked up as "qvmulti:abc".
        const std::string token = storage::is_virtual_message_id(item.id) ? item.id : "qvmulti:" + item.id;
        QV_TRY(const auto group, storage::index::fetch_group_from_db(db, token, keys.cipher.get()));
        for (const auto& part : group.parts)
            rows.push_back({part.message_id, part.channel_id, root_if_empty(part.parent_id), part.file_name});
        return rows;
    }
    SQLite::Statement read(db,
                           "SELECT parent_id, file_name FROM files WHERE rowid = ? AND status = 'active'");
    // The look-up can give several row ids; the first active one wins and ends the loop, which
    // keeps a plain file at one row at most.
    for (const auto rowid : storage::index::find_file_rowids(db, keys, item.channel_id, item.id)) {
        read.reset();
        read.bind(1, rowid);
        if (!read.executeStep())
            continue;
        std::string name = read.getColumn(1).isNull() ? std::string() : read.getColumn(1).getString();
        // The ids come from the item, the parent and name from the row; an empty or NULL stored
        // name falls back to the name the item was cut with.
        rows.push_back({item.id,
                        item.channel_id,
                        root_if_empty(read.getColumn(0).isNull() ? "" : read.getColumn(0).getString()),
                        name.empty() ? item.name : name});
        break;
    }
    return rows;
}

std::map<std::string, std::set<std::string>>
selected_folder_descendants(storage::sqlite::Database& db, const std::vector<std::string>& folder_ids)
{
    std::vector<std::string> seeds;
    std::set<std::string> seen;
    for (const auto& id : folder_ids)
        if (!id.empty() && id != ROOT_FOLDER_ID && seen.insert(id).second)
            seeds.push_back(id);
    std::map<std::string, std::set<std::string>> reached;
    // Seeds go in chunks so the number of bound parameters stays bounded: 650 seeds give three
    // walks, of 300, 300 and 50.
    for (std::size_t begin = 0; begin < seeds.size(); begin += kDescendantSeedsPerQuery) {
        const std::size_t end = std::min(seeds.size(), begin + kDescendantSeedsPerQuery);
        std::string values;
        for (std::size_t i = begin; i < end; ++i)
            values += i == begin ? "(?)" : ", (?)";
        try {
            // UNION drops (start, id) pairs already seen, so the walk ends even if parent links
            // form a loop. The seeds enter without a status check; folders below them must be
            // active.
            SQLite::Statement walk(db,
                                   "WITH RECURSIVE seeds(id) AS (VALUES " + values +
                                       "), walk(start, id) AS (SELECT id, id FROM seeds"
                                       " UNION SELECT walk.start, f.id FROM folders f JOIN walk"
                                       " ON f.parent_folders = walk.id WHERE f.status = 'active')"
                                       " SELECT start, id FROM walk");
            for (std::size_t i = begin; i < end; ++i)
                walk.bind(static_cast<int>(i - begin + 1), seeds[i]);
            // Filled apart and merged after the last row, so a walk that throws midway leaves no
            // partial entries in `reached`. Merging, not assigning, matters because seeds of
            // different chunks can reach the same folder.
            std::map<std::string, std::set<std::string>> found;
            while (walk.executeStep())
                found[walk.getColumn(1).getString()].insert(walk.getColumn(0).getString());
            for (auto& [folder, starts] : found)
                reached[folder].merge(starts);
        } catch (const std::exception& e) {
            logger()->debug("Cartelle sotto le cartelle tagliate non lette: {}", e.what());
        }
    }
    return reached;
}

std::string paste_folder_strategy(std::string_view strategy)
{
    return strategy == "skip" ? std::string("error") : std::string(strategy);
}

std::string paste_file_strategy(std::string_view strategy)
{
    if (strategy == "skip")
        return "skip";
    if (strategy == "rename" || strategy == "merge")
        return "rename";
    return "error";
}

nlohmann::ordered_json CutPasteResult::to_json() const
{
    return nlohmann::ordered_json{{"status", status},
                                  {"requested", requested},
                                  {"moved", moved},
                                  {"folders", folders},
                                  {"files", files},
                                  {"skipped", skipped},
                                  {"errors", errors},
                                  {"details",
                                   {{"skipped_nested_folders", details.skipped_nested_folders},
                                    {"skipped_nested_files", details.skipped_nested_files},
                                    {"expanded_files", details.expanded_files},
                                    {"folders", details.folders}}}};
}

CutPasteResult run_cut_paste(const IndexRef& index,
                             const std::vector<CutItem>& items,
                             const FolderId& destination,
                             std::string_view strategy,
                             const StopToken& stop,
                             const CutPasteSink& sink)
{
    CutPasteResult result;
    result.requested = static_cast<std::int64_t>(items.size());
    const auto report = [&](std::int64_t done, std::int64_t total, const std::string& message) {
        if (sink)
            sink(done, total, message);
    };
    // A placeholder that each path below overwrites. The connection lives inside the try block, so
    // it is gone before the first move starts.
    Result<Preparation> prepared = Error(ErrorCode::unknown, "");
    try {
        auto db = get_db_connection(index.db_path, kPrepareTimeoutSeconds);
        if (!db.ok())
            prepared = db.error();
        else
            prepared = prepare_items(**db, index.keys, items);
    } catch (const std::exception& e) {
        prepared = Error(ErrorCode::io, e.what());
    }
    if (!prepared.ok()) {
        result.status = "failed";
        result.errors.push_back(prepared.error().message);
        return result;
    }
    // Copied before the empty check, so a paste whose items were all nested still tells how many
    // were skipped.
    result.details = prepared->details;
    result.skipped = result.details.skipped_nested_folders + result.details.skipped_nested_files;
    const auto& moves = prepared->moves;
    if (moves.empty()) {
        result.status = "empty";
        return result;
    }
    const std::string dest = root_if_empty(destination.value);
    const std::string folder_strategy = paste_folder_strategy(strategy);
    const std::string file_strategy = paste_file_strategy(strategy);
    const auto total = static_cast<std::int64_t>(moves.size());
    // `i` counts from 1 for the messages, hence the i - 1 when indexing and when reporting what is
    // done before a move.
    for (std::int64_t i = 1; i <= total; ++i) {
        // Moves already made stay made and counted; stopping ends the loop without undoing them.
        if (stop.stop_requested()) {
            result.status = "canceled";
            break;
        }
        const PreparedMove& move = moves[static_cast<std::size_t>(i - 1)];
        std::optional<Error> failure;
        if (move.kind == CutItem::Kind::folder) {
            report(i - 1, total, counted("Sposto cartella", i, total) + "...");
            const auto done = move_folder(index, FolderId{move.id}, FolderId{dest}, folder_strategy);
            if (done.ok())
                ++result.folders;
            else
                failure = done.error();
        } else {
            report(i - 1, total, counted("Sposto file", i, total) + "...");
            const auto done = move_file(index, move.id, move.channel_id, FolderId{dest}, file_strategy);
            if (!done.ok()) {
                failure = done.error();
            } else if (!*done) {
                // A false value without an error means the file stayed where it was: it counts as
                // skipped, and the `continue` keeps it out of `moved`.
                ++result.skipped;
                report(i, total, counted("Saltato file gia' presente", i, total));
                continue;
            } else {
                ++result.files;
            }
        }
        // A failed move adds its error line and no second report, and the status stays
        // "completed". With three moves and the second failing, the reported done values are 0, 1,
        // 1, 2, 3 and `moved` ends at 2.
        if (failure) {
            result.errors.push_back(payload_text(move) + ": " + failure->message);
            continue;
        }
        ++result.moved;
        report(i, total, counted("Spostati", i, total));
    }
    return result;
}

std::vector<MoveConflict>
paste_move_conflicts(const IndexRef& index, const std::vector<CutItem>& items, const FolderId& destination)
{
    std::vector<std::string> folders;
    for (const auto& item : items)
        if (item.kind == CutItem::Kind::folder && !item.id.empty() && item.id != ROOT_FOLDER_ID)
            folders.push_back(item.id);
    std::vector<MoveConflict> out;
    try {
        out = folder_move_conflicts(index, folders, destination);
    } catch (const std::exception& e) {
        logger()->debug("Controllo conflitti cartelle taglia/incolla non riuscito: {}", e.what());
    }
    // A separate try block, so a failed folder check still leaves the file check to run, and a
    // failure here keeps the folder records already in `out`.
    try {
        auto db = get_db_connection(index.db_path, kPrepareTimeoutSeconds);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        std::vector<FilePairText> pairs;
        std::map<FilePairText, std::string> names;
        for (const auto& item : items) {
            if (item.kind != CutItem::Kind::file)
                continue;
            // Unlike in prepare_items, an item that cannot be resolved is logged and passed over,
            // and the others are still checked.
            const auto rows = physical_files_for_item(**db, index.keys, item);
            if (!rows.ok()) {
                logger()->debug("Controllo conflitti file taglia/incolla non riuscito: {}",
                                rows.error().message);
                continue;
            }
            for (const auto& row : *rows) {
                pairs.emplace_back(row.channel_id, row.message_id);
                names.emplace(FilePairText{row.channel_id, row.message_id}, row.file_name);
            }
        }
        // Gives the connection back before file_move_conflicts, which works from the index and not
        // from this connection; `**db` must not be used after this.
        db->reset();
        for (auto& record : file_move_conflicts(index, pairs, destination)) {
            // The name read earlier fills in for a record that has none or carries an error; a
            // pair not in the map gives an empty name.
            if (record.source_name.empty() || !record.error.empty())
                record.source_name = names[{record.source_channel_id, record.source_message_id}];
            out.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        logger()->debug("Controllo conflitti file taglia/incolla non riuscito: {}", e.what());
    }
    return out;
}

} // namespace qv::file_manager
