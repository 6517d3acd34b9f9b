/*
 * Moves folders, single files and multi-part sets to another folder by rewriting their parent id
 * in the SQLite index, and answers beforehand whether a same-named item would be in the way. The
 * public move functions turn the strategy text into one fixed word, open a connection and do all
 * their writing in one transaction, where a refusal is thrown and undoes the whole move. Inside it
 * the order matters: look up the source, check the destination, settle a name clash, change the
 * parent, then rebuild folder paths and repair counters from the new state. An empty parent id and
 * the root id mean the same folder, so ids pass through root_if_empty before they are compared.
 * Conflict queries write nothing, and the moves look for a namesake again themselves, so an
 * earlier answer is never relied on.
 */
#include "file_manager/moves.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/folder_merge.h"
#include "file_manager/folder_ops.h"
#include "file_manager/sort_units.h"
#include "storage/formats/multipart_group.h"
#include "storage/formats/text_scan.h"
#include "storage/index/folder_counters.h"
#include "storage/index/folder_names.h"
#include "storage/index/folder_tree.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"

namespace qv::file_manager {

namespace {

namespace sq = storage::sqlite;

// The id of the top folder. The two SQL parent conditions below spell out the same literal, so all
// three must change together.
constexpr std::string_view kRoot = "0000000000";

auto logger()
{
    return log::get("file_manager");
}

// Gives both spellings of the root one form. Without it a row with an empty parent and a
// destination of kRoot would look like two different folders, and a move to where the item already
// is would not be noticed.
std::string root_if_empty(std::string_view id)
{
    return id.empty() ? std::string(kRoot) : std::string(id);
}

// Trims Unicode whitespace but folds only A to Z, so bytes of multi-byte UTF-8 characters pass
// through unchanged. " Merge " becomes "merge".
std::string lower_trimmed(std::string_view value)
{
    std::string out(text::trim_unicode(value));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// The parent condition that also takes rows with an empty parent as children of the root.
constexpr const char* kFolderParentIs = "(parent_folders = ?1 OR (?1 = '0000000000' AND"
                                        " COALESCE(parent_folders, '') = ''))";
// ?1 appears twice but is bound once. The outer parentheses keep the OR together when the callers
// append further AND conditions.
constexpr const char* kFileParentIs =
    "(parent_id = ?1 OR (?1 = '0000000000' AND COALESCE(parent_id, '') = ''))";

// A snapshot of an active folder's row. A NULL name is held as an empty string, and parent is
// never empty because the root is written out as kRoot.
struct FolderRow
{
    std::string name;
    std::string parent;
};

// Finds nothing for a trashed folder as well as for an unknown id, so callers treat the two alike.
std::optional<FolderRow> active_folder(sq::Database& db, std::string_view id)
{
    SQLite::Statement read(db, "SELECT name, parent_folders FROM folders WHERE id = ? AND status = 'active'");
    read.bind(1, std::string(id));
    if (!read.executeStep())
        return std::nullopt;
    return FolderRow{read.getColumn(0).isNull() ? "" : read.getColumn(0).getString(),
                     root_if_empty(read.getColumn(1).isNull() ? "" : read.getColumn(1).getString())};
}

// The oldest active namesake of `name` in `parent` other than `except_id`.
std::optional<std::string>
folder_namesake(sq::Database& db, std::string_view parent, std::string_view name, std::string_view except_id)
{
    // The name must match exactly. Leaving out except_id keeps a folder from clashing with itself
    // when it already lies in this parent.
    SQLite::Statement find(db,
                           std::string("SELECT id FROM folders WHERE ") + kFolderParentIs +
                               " AND status = 'active' AND name = ?2 AND id <> ?3 ORDER BY rowid LIMIT 1");
    find.bind(1, std::string(parent));
    find.bind(2, std::string(name));
    find.bind(3, std::string(except_id));
    if (!find.executeStep())
        return std::nullopt;
    return find.getColumn(0).getString();
}

// The row found in the way of a move. Both ids are in the plain form given by plain_identifier,
// not as the columns store them, so they can be handed back to the caller.
struct FileHit
{
    std::int64_t rowid = 0;
    std::string message_id;
    std::string channel_id;
    std::string name;
};

// The oldest active file of exactly `name` in `parent` that is not one of `except_rowids`.
std::optional<FileHit> file_namesake(sq::Database& db,
                                     const storage::index::IdentifierKeys& keys,
                                     std::string_view parent,
                                     std::string_view name,
                                     const std::vector<std::int64_t>& except_rowids)
{
    SQLite::Statement find(db,
                           std::string("SELECT rowid, message_id, channel_id, file_name FROM files WHERE ") +
                               kFileParentIs + " AND status = 'active' AND file_name = ?2 ORDER BY rowid");
    find.bind(1, std::string(parent));
    find.bind(2, std::string(name));
    // Exclusions are filtered here rather than in the SQL because their number varies. The rows
    // come in rowid order, so the first one that is not excluded is the oldest.
    while (find.executeStep()) {
        const std::int64_t rowid = find.getColumn(0).getInt64();
        if (std::find(except_rowids.begin(), except_rowids.end(), rowid) != except_rowids.end())
            continue;
        const auto plain = [&](int column) {
            return storage::index::plain_identifier(
                keys, find.getColumn(column).isNull() ? "" : find.getColumn(column).getString());
        };
        return FileHit{rowid, plain(1), plain(2), find.getColumn(3).getString()};
    }
    return std::nullopt;
}

// Reads all names at once, so that a search for a free name can test many candidates without a
// query for each.
std::vector<std::string>
file_names_in(sq::Database& db, std::string_view parent, const std::vector<std::int64_t>& except_rowids)
{
    SQLite::Statement read(db,
                           std::string("SELECT rowid, file_name FROM files WHERE ") + kFileParentIs +
                               " AND status = 'active' AND file_name IS NOT NULL");
    read.bind(1, std::string(parent));
    std::vector<std::string> names;
    while (read.executeStep()) {
        const std::int64_t rowid = read.getColumn(0).getInt64();
        if (std::find(except_rowids.begin(), except_rowids.end(), rowid) == except_rowids.end())
            names.push_back(read.getColumn(1).getString());
    }
    return names;
}

// (stem, extension with its dot): a name without a dot, or whose only dot opens it, has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name)
{
    // Only the last dot counts: "a.tar.gz" gives "a.tar" and ".gz", while ".env" stays whole with
    // an empty extension. Joining the two halves always gives back the name.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// An active file's row, with the same conventions as FolderRow: parent is kRoot instead of empty,
// and a NULL name is empty.
struct FileRow
{
    std::int64_t rowid = 0;
    std::string parent;
    std::string name;
};

// One message can match several rows. They are tried in the order of the lookup and the first
// active one wins, so a trashed copy does not hide an active one.
std::optional<FileRow> active_file(sq::Database& db,
                                   const storage::index::IdentifierKeys& keys,
                                   std::string_view message_id,
                                   std::string_view channel_id)
{
    SQLite::Statement read(db,
                           "SELECT parent_id, file_name FROM files WHERE rowid = ? AND status = 'active'");
    for (const auto rowid : storage::index::find_file_rowids(db, keys, channel_id, message_id)) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so the reset
        // must come before the bind on each round.
        read.reset();
        read.bind(1, rowid);
        if (read.executeStep())
            return FileRow{rowid,
                           root_if_empty(read.getColumn(0).isNull() ? "" : read.getColumn(0).getString()),
                           read.getColumn(1).isNull() ? "" : read.getColumn(1).getString()};
    }
    return std::nullopt;
}

// Works on the rowid found earlier in the same transaction, so no identifier has to be matched
// again. A row that is not active is left alone.
void set_file_parent(sq::Database& db, std::int64_t rowid, std::string_view parent)
{
    SQLite::Statement update(db, "UPDATE files SET parent_id = ? WHERE rowid = ? AND status = 'active'");
    update.bind(1, std::string(parent));
    update.bind(2, rowid);
    update.exec();
}

// Does nothing when the folders table has no updated_at column, so a move also works on an index
// without it. The time is stored in whole seconds since the epoch.
void stamp_folder(sq::Database& db, const ColumnSet& columns, std::string_view id)
{
    if (!columns.contains("updated_at"))
        return;
    SQLite::Statement stamp(db, "UPDATE folders SET updated_at = ? WHERE id = ?");
    stamp.bind(1,
               static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             system_clock().system_now().time_since_epoch())
                                             .count()));
    stamp.bind(2, std::string(id));
    stamp.exec();
}

// Ends the transaction body by throwing, so nothing after a call runs. Callers rely on that: they
// dereference an optional right after a refused empty case without an else.
[[noreturn]] void refuse(std::string message)
{
    throw sq::TransactionAbort(Error(ErrorCode::invalid_argument, std::move(message)));
}

std::string file_conflict_message(std::string_view name)
{
    return "Nella destinazione esiste gia' un file chiamato '" + std::string(name) +
           "'. Scegli Annulla, Rinomina automaticamente o Salta presenti.";
}

// The root is accepted without a query, so it needs no row of its own in folders.
void require_destination(sq::Database& db, const std::string& destination)
{
    if (destination != kRoot && !active_folder(db, destination))
        refuse("Cartella destinazione non trovata.");
}

/// An active folder below a trashed one is hidden: what moved into it would leave every listing.
void require_open_destination(sq::Database& db, const std::string& destination)
{
    if (destination != kRoot && storage::index::open_ancestor(db, destination) != destination)
        refuse(storage::index::trashed_destination_message());
}

// Moves a whole set in the caller's transaction: every part is checked before any moves.
bool move_group_in_conn(sq::Database& db,
                        const IndexRef& index,
                        const storage::MultipartGroup& group,
                        const std::string& destination,
                        const std::string& strategy)
{
    // The rows of the set itself. They are left out of the conflict search, since parts that
    // already lie in the destination must not block their own set.
    std::vector<std::int64_t> own_rowids;
    std::vector<std::pair<const storage::MultipartPart*, std::int64_t>> parts;
    std::unordered_set<std::int64_t> seen_index;
    for (const auto& part : group.parts) {
        // The first part listed for an index is taken and later ones with the same index are
        // passed over.
        if (!seen_index.insert(part.index).second)
            continue;
        // One part without an active row gives up the whole set. No write has happened yet, so the
        // set is never split between two folders.
        const auto row = active_file(db, index.keys, part.message_id, part.channel_id);
        if (!row)
            return false;
        own_rowids.push_back(row->rowid);
        // Points into group.parts, which must stay unchanged while this vector is in use.
        parts.emplace_back(&part, row->rowid);
    }
    if (parts.empty())
        return false;
    require_destination(db, destination);
    require_open_destination(db, destination);

    // Tests the names the parts would have under `base`: their present names when the base is
    // unchanged, otherwise the renamed ones. Returns the first name that is taken, for use in the
    // message, or nothing when the whole set fits.
    const auto conflict = [&](const std::string& base) -> std::optional<std::string> {
        for (const auto& [part, rowid] : parts) {
            const auto name =
                base == group.base_name
                    ? part->file_name
                    : multipart_renamed_part(part->file_name, base, part->index, part->caption, part->ext);
            if (file_namesake(db, index.keys, destination, name, own_rowids))
                return name;
            // The logical name itself taken by a lone file also collides with the set.
        }
        // Tested only after the parts, so a clash of a part is the one reported when both exist.
        if (file_namesake(db, index.keys, destination, base, own_rowids))
            return base;
        return std::nullopt;
    };

    std::string base = group.base_name;
    // A set already in the destination skips the conflict check and keeps its names. With "allow"
    // a clash changes nothing either: base stays as it is and same-named files end up side by
    // side.
    if (root_if_empty(group.parent_id) != destination) {
        if (const auto clash = conflict(base)) {
            if (strategy == "error")
                refuse(file_conflict_message(*clash));
            if (strategy == "skip")
                return false;
            if (strategy == "rename") {
                const auto [stem, ext] = split_extension(std::string(text::trim_unicode(base)));
                // Each try starts from the original stem, so suffixes do not pile up. For
                // "film.mkv" it tests "film (2).mkv", then "film (3).mkv", and accepts a number
                // only when no part name and not the base itself is taken.
                for (int n = 2;; ++n) {
                    base = stem + " (" + std::to_string(n) + ")" + ext;
                    if (!conflict(base))
                        break;
                }
            }
        }
    }
    const auto columns = table_columns(db, "files");
    for (const auto& [part, rowid] : parts) {
        // The names are built with the same arguments as in the conflict check, so what is written
        // is what was found free.
        if (base != group.base_name) {
            const auto physical =
                multipart_renamed_part(part->file_name, base, part->index, part->caption, part->ext);
            update_file_row_name(db,
                                 columns,
                                 index.keys,
                                 part->message_id,
                                 part->channel_id,
                                 physical,
                                 physical,
                                 system_clock());
        }
        set_file_parent(db, rowid, destination);
    }
    return true;
}

} // namespace

// Case and surrounding whitespace do not matter. "skip" and "allow" are errors here, as a folder
// move knows neither.
Result<std::string> normalize_folder_strategy(std::string_view strategy)
{
    std::string value = lower_trimmed(strategy);
    if (value.empty() || value == "ask" || value == "cancel")
        value = "error";
    if (value == "error" || value == "merge" || value == "rename")
        return value;
    // Quotes the caller's own text, not the folded copy.
    return Error(ErrorCode::invalid_argument, "Strategia conflitto non supportata: " + std::string(strategy));
}

// Differs from the folder version in two ways: empty means "allow", which lets two files share a
// name, and "merge" counts as "error" because two files cannot be merged.
Result<std::string> normalize_file_strategy(std::string_view strategy)
{
    std::string value = lower_trimmed(strategy);
    if (value.empty())
        value = "allow";
    if (value == "ask" || value == "merge" || value == "cancel")
        value = "error";
    if (value == "salta")
        value = "skip";
    if (value == "allow" || value == "error" || value == "rename" || value == "skip")
        return value;
    return Error(ErrorCode::invalid_argument,
                 "Strategia conflitto file non supportata: " + std::string(strategy));
}

void require_tree_room(sq::Database& db,
                       std::string_view folder,
                       std::string_view destination,
                       bool as_child,
                       std::string_view inside_message)
{
    // The raw chain, whatever the status: a trashed folder between the two must not hide that the
    // destination lies below the folder.
    const auto chain = storage::index::folder_chain(db, destination);
    // This test comes before the soundness test, so a destination inside the folder gets its own
    // message even when the chain is also damaged.
    if (std::find(chain.ids.begin(), chain.ids.end(), folder) != chain.ids.end())
        refuse(std::string(inside_message));
    // The depth added up below means something only for a chain that reaches its end, so a damaged
    // one is refused first.
    if (!chain.sound())
        refuse(storage::index::damaged_chain_message());
    // The depth of the lowest folder after the move. With a destination at depth 3 and a subtree
    // height of 2, a move gives 3 + 1 + 2 = 6, while a merge gives 3 + 0 + 2 = 5 because the
    // folder itself does not become a new level. A result equal to the limit is still accepted.
    const std::size_t deepest =
        chain.depth() + (as_child ? 1 : 0) + storage::index::subtree_height(db, folder);
    if (deepest > static_cast<std::size_t>(storage::index::kMaxFolderDepth))
        refuse(storage::index::too_deep_message());
}

std::vector<std::string> collect_descendants(sq::Database& db, std::string_view folder)
{
    auto all = walk_folders(db, FolderId{std::string(folder)});
    // Relies on walk_folders putting the starting folder first, as exactly that entry is dropped.
    all.erase(all.begin());
    return all;
}

// Must run after names and parents have been written, since the paths are built from them. A start
// folder that is missing or not active is left alone without an error.
void recompute_folder_paths(sq::Database& db, std::string_view start_folder)
{
    if (!active_folder(db, start_folder))
        return;
    storage::index::rewrite_subtree_paths(
        db,
        start_folder,
        static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
                .count()));
}

std::string next_available_file_name(sq::Database& db,
                                     std::string_view parent,
                                     std::string_view wanted,
                                     const std::vector<std::int64_t>& except_rowids)
{
    std::string name(text::trim_unicode(wanted));
    if (name.empty())
        name = "file";
    // Read once before the search, so the result holds only as long as nobody else adds a file.
    // Call it in the transaction that writes the name.
    const auto taken = file_names_in(db, root_if_empty(parent), except_rowids);
    const auto free = [&](const std::string& candidate) {
        return std::find(taken.begin(), taken.end(), candidate) == taken.end();
    };
    if (free(name))
        return name;
    const auto [stem, ext] = split_extension(name);
    // Ends because the list of taken names is finite. With "a.txt" and "a (2).txt" taken, "a.txt"
    // becomes "a (3).txt"; a taken ".env" becomes ".env (2)", as it has no extension.
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (free(candidate))
            return candidate;
    }
}

// Answers only whether a name is taken. No conflict does not mean that move_folder will accept the
// move: a missing destination or one below the folder is not looked at here.
Result<std::optional<FolderMoveConflict>>
folder_move_conflict(const IndexRef& index, const FolderId& folder, const FolderId& destination)
{
    const std::string dest = root_if_empty(destination.value);
    // The root and a folder moved onto itself have no name to compare, so they report no conflict;
    // move_folder is what rejects them.
    if (folder.value.empty() || folder.value == kRoot || folder.value == dest)
        return std::optional<FolderMoveConflict>{};
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    try {
        const auto source = active_folder(*db, folder.value);
        if (!source)
            return std::optional<FolderMoveConflict>{};
        const auto existing = folder_namesake(*db, dest, source->name, folder.value);
        if (!existing)
            return std::optional<FolderMoveConflict>{};
        return std::optional<FolderMoveConflict>{
            FolderMoveConflict{folder.value, source->name, source->parent, dest, *existing, source->name}};
    } catch (const SQLite::Exception& e) {
        // Turns the exception of a failed statement into an error result, so callers see one kind
        // of failure.
        return Error(ErrorCode::io, e.what());
    }
}

Result<std::optional<FileMoveConflict>> file_move_conflict(const IndexRef& index,
                                                           std::string_view message_id,
                                                           std::string_view channel_id,
                                                           const FolderId& destination)
{
    if (message_id.empty() || channel_id.empty())
        return std::optional<FileMoveConflict>{};
    const std::string dest = root_if_empty(destination.value);
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    try {
        const auto row = active_file(*db, index.keys, message_id, channel_id);
        // A file that is already in the destination has no conflict, even if another file there
        // shares its name, because move_file would leave it where it is.
        if (!row || row->parent == dest)
            return std::optional<FileMoveConflict>{};
        // Takes every row of this message, not only the active one found above, so no copy of the
        // file counts as its own rival.
        const auto own = storage::index::find_file_rowids(*db, index.keys, channel_id, message_id);
        const auto hit = file_namesake(*db, index.keys, dest, row->name, own);
        if (!hit)
            return std::optional<FileMoveConflict>{};
        return std::optional<FileMoveConflict>{FileMoveConflict{std::string(message_id),
                                                                std::string(channel_id),
                                                                row->name,
                                                                row->parent,
                                                                dest,
                                                                hit->message_id,
                                                                hit->channel_id,
                                                                hit->name}};
    } catch (const SQLite::Exception& e) {
        return Error(ErrorCode::io, e.what());
    }
}

// Cheap refusals come first, before a connection is opened. The rest runs in one write
// transaction, so a rename, the new parent, the paths and the counters take effect together or not
// at all.
Result<FolderId> move_folder(const IndexRef& index,
                             const FolderId& folder,
                             const FolderId& destination,
                             std::string_view strategy)
{
    if (folder.value.empty() || folder.value == kRoot)
        return Error(ErrorCode::invalid_argument, "Non puoi spostare la Root.");
    const std::string dest = root_if_empty(destination.value);
    if (dest == folder.value)
        return Error(ErrorCode::invalid_argument, "Destinazione uguale alla sorgente.");
    QV_TRY(const std::string mode, normalize_folder_strategy(strategy));
    QV_TRY(auto db, get_db_connection(index.db_path, kMoveFolderTimeoutSeconds));
    const auto columns = table_columns(*db, "folders");
    std::string result = folder.value;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        // Set again inside the body, so that the outcome depends only on the run that commits if
        // the body is run more than once.
        result = folder.value;
        const auto source = active_folder(conn, folder.value);
        if (!source)
            refuse("Cartella sorgente non trovata.");
        require_destination(conn, dest);
        require_tree_room(
            conn, folder.value, dest, true, "Non puoi spostare una cartella dentro una sua sottocartella.");
        require_open_destination(conn, dest);
        // Leaves out the folder itself, so the result is always a different folder of the same
        // name.
        auto existing = folder_namesake(conn, dest, source->name, folder.value);
        if (existing && mode == "error")
            refuse("Nella destinazione esiste gia' una cartella chiamata '" + source->name +
                   "'. Scegli Annulla, Rinomina automaticamente o Merge esplicito.");
        // The folder is already in place, so the call succeeds without a write. With a namesake
        // beside it the work goes on, which lets "merge" or "rename" resolve two siblings of the
        // same name.
        if (source->parent == dest && !existing)
            return;
        if (existing && mode == "merge") {
            MergeStats stats;
            // Starts with the source's old parent and the folder that receives the content, and
            // goes to the merge by reference so that it can add others. As a set it names each
            // folder once for the counter repair below.
            std::set<std::string> touched{source->parent, *existing};
            merge_folder_contents_in_conn(conn, index.keys, folder.value, *existing, stats, touched);
            stamp_folder(conn, columns, folder.value);
            stamp_folder(conn, columns, *existing);
            // Only after the merge, because the content must already hang below the namesake for
            // its paths to be rewritten.
            recompute_folder_paths(conn, *existing);
            std::vector<FolderId> around;
            for (const auto& id : touched)
                around.push_back(FolderId{id});
            storage::index::repair_counters_around_in_conn(conn, around);
            // The caller must go on with the namesake's id, since that folder now holds the
            // content.
            result = *existing;
            return;
        }
        if (existing && mode == "rename") {
            // Comes before the path rewrite further down, which must see the new name. The free
            // name is looked for in the destination, where it will be used, with the folder itself
            // left out.
            SQLite::Statement rename(conn, "UPDATE folders SET name = ? WHERE id = ?");
            rename.bind(1,
                        storage::index::next_available_folder_name(conn, dest, source->name, folder.value));
            rename.bind(2, folder.value);
            rename.exec();
        }
        SQLite::Statement move(conn,
                               "UPDATE folders SET parent_folders = ? WHERE id = ? AND status = 'active'");
        move.bind(1, dest);
        move.bind(2, folder.value);
        move.exec();
        stamp_folder(conn, columns, folder.value);
        // Descendants keep their parent ids, but their paths contain the names above them, so the
        // whole subtree is rewritten.
        recompute_folder_paths(conn, folder.value);
        // The moved subtree leaves the totals of one parent and enters those of the other, so both
        // sides are repaired once the new parent is written.
        storage::index::repair_counters_around_in_conn(conn, {FolderId{source->parent}, FolderId{dest}});
    }));
    return FolderId{result};
}

// Splits into two ways: a virtual id moves a whole set through move_group_in_conn, any other id
// moves one row. A false result means that nothing was moved, for instance because no file was
// found or "skip" met a clash; refusals come back as errors.
Result<bool> move_file(const IndexRef& index,
                       std::string_view message_id,
                       std::string_view channel_id,
                       const FolderId& destination,
                       std::string_view strategy)
{
    const std::string dest = root_if_empty(destination.value);
    // Settled before the connection is opened, so an unknown strategy costs no database access.
    QV_TRY(const std::string mode, normalize_file_strategy(strategy));
    QV_TRY(auto db, get_db_connection(index.db_path, kFolderOpsTimeoutSeconds));
    const bool virtual_id = channel_id == "qvmulti" || storage::is_virtual_message_id(message_id);
    bool moved = false;
    QV_TRY_VOID(sq::write_transaction(*db, [&](sq::Database& conn) {
        // Reset for the same reason as the result in move_folder: an abandoned run must not leave
        // true behind.
        moved = false;
        std::string old_parent;
        if (virtual_id) {
            // The lookup wants the prefixed form. Message id "abc" with channel "qvmulti" becomes
            // "qvmulti:abc", and an id that is already virtual is used as it is.
            const std::string token = storage::is_virtual_message_id(message_id)
                                          ? std::string(message_id)
                                          : "qvmulti:" + std::string(message_id);
            auto group = storage::index::fetch_group_from_db(conn, token, index.keys.cipher.get());
            // A set that cannot be fetched is logged and reported as not moved, not as an error.
            if (!group.ok()) {
                logger()->debug("Multipart non trovato per spostamento: {}/{}", channel_id, message_id);
                return;
            }
            old_parent = root_if_empty(group->parent_id);
            moved = move_group_in_conn(conn, index, *group, dest, mode);
        } else {
            const auto row = active_file(conn, index.keys, message_id, channel_id);
            if (!row)
                return;
            old_parent = row->parent;
            // Already there counts as moved. This is decided before the destination checks and
            // before the strategy, so nothing is renamed or refused.
            if (row->parent == dest) {
                moved = true;
                return;
            }
            require_destination(conn, dest);
            require_open_destination(conn, dest);
            const auto own = storage::index::find_file_rowids(conn, index.keys, channel_id, message_id);
            // "allow" matches none of the branches below and goes on to the move, leaving two
            // files of the same name in the destination.
            if (file_namesake(conn, index.keys, dest, row->name, own)) {
                if (mode == "error")
                    refuse(file_conflict_message(row->name));
                if (mode == "skip")
                    return;
                // The new name is chosen among the destination's files although the row still lies
                // in its old parent; the parent changes right after, in the same transaction.
                if (mode == "rename")
                    update_file_row_name(conn,
                                         table_columns(conn, "files"),
                                         index.keys,
                                         message_id,
                                         channel_id,
                                         next_available_file_name(conn, dest, row->name, own),
                                         std::nullopt,
                                         system_clock());
            }
            set_file_parent(conn, row->rowid, dest);
            moved = true;
        }
        // Without a change of folder no count has changed. Both parents are repaired in this
        // transaction, so readers do not see the file moved but the counters old.
        if (moved && old_parent != dest)
            storage::index::repair_counters_around_in_conn(conn, {FolderId{old_parent}, FolderId{dest}});
    }));
    return moved;
}

// Each pair has its own transaction, so files already moved stay moved when a later one fails. A
// pair listed twice is counted twice, because the second call finds the file in the destination
// and reports true.
std::int64_t move_files_batch(const IndexRef& index,
                              const std::vector<std::pair<MessageId, ChannelId>>& files,
                              const FolderId& destination)
{
    std::int64_t moved = 0;
    for (const auto& [message, channel] : files) {
        // Rows carry the channel in its peer form or bare; a pair that finds no row in either is not moved.
        const std::string message_text = std::to_string(message.value);
        auto done = move_file(index, message_text, format_channel_peer_id(channel), destination, "allow");
        // The bare form is tried only when the first call ran without an error but moved nothing.
        // After an error there is no second try.
        if (done.ok() && !*done)
            done = move_file(index, message_text, format_channel_id(channel), destination, "allow");
        if (done.ok() && *done)
            ++moved;
    }
    return moved;
}

} // namespace qv::file_manager
