/*
 * Collects the name clashes of a planned move as plain records, without moving anything. Folders
 * are checked in two passes: first each one against the destination, then the selection against
 * itself, with a shared set of reported ids so that the second pass adds nothing for a folder
 * already listed. Files need one pass, since they are compared with the destination only. Look-up
 * errors become records or a debug log line, not a failed call.
 */
#include "file_manager/move_conflicts.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "file_manager/moves.h"
#include "storage/sqlite/connection.h"

namespace qv::file_manager {

namespace {

constexpr double kConflictReadTimeoutSeconds = 60.0;

auto logger()
{
    return log::get("file_manager");
}

std::string root_if_empty(const std::string& id)
{
    return id.empty() ? std::string(ROOT_FOLDER_ID) : id;
}

/// (id, name) of the active folders among `ids`, in the order of `ids`.
std::vector<std::pair<std::string, std::string>> active_folder_names(const IndexRef& index,
                                                                     const std::vector<std::string>& ids)
{
    // The database may return rows in any order, so names are gathered in a map first and the
    // result is then built by walking `ids`. Ids that are not active folders simply drop out.
    std::map<std::string, std::string> names;
    auto db = get_db_connection(index.db_path, kConflictReadTimeoutSeconds);
    // Turned into an exception so that the caller's single catch covers a failed connection as
    // well as a failed query.
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    // Keeps the number of bound values per statement bounded: 1000 ids run as 450, 450 and 100.
    for (std::size_t begin = 0; begin < ids.size(); begin += kSelectionIdsPerQuery) {
        const std::size_t end = std::min(ids.size(), begin + kSelectionIdsPerQuery);
        SQLite::Statement query(**db,
                                "SELECT id, name FROM folders WHERE status = 'active' AND id IN (" +
                                    storage::sqlite::placeholders(end - begin) + ")");
        // Parameter numbers restart at 1 in every chunk, so the id at position 450 is parameter 1
        // of the second statement.
        for (std::size_t i = begin; i < end; ++i)
            query.bind(static_cast<int>(i - begin + 1), ids[i]);
        // A NULL name is read as "", so folders without a name count as sharing one.
        while (query.executeStep())
            names[query.getColumn(0).getString()] =
                query.getColumn(1).isNull() ? std::string() : query.getColumn(1).getString();
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& id : ids)
        if (const auto it = names.find(id); it != names.end())
            out.emplace_back(id, it->second);
    return out;
}

} // namespace

std::vector<MoveConflict> folder_move_conflicts(const IndexRef& index,
                                                const std::vector<std::string>& folder_ids,
                                                const FolderId& destination)
{
    const std::string dest = root_if_empty(destination.value);
    std::vector<MoveConflict> out;
    std::set<std::string> reported;
    for (const auto& id : folder_ids) {
        const auto found = folder_move_conflict(index, FolderId{id}, FolderId{dest});
        // A failed look-up still yields a record, with the id standing in for the unknown name,
        // and the loop goes on with the remaining folders.
        if (!found.ok()) {
            MoveConflict record;
            record.kind = "folder";
            record.source_id = id;
            record.source_name = id;
            record.destination_id = dest;
            record.error = found.error().message;
            out.push_back(std::move(record));
            reported.insert(id);
            continue;
        }
        if (!*found)
            continue;
        const FolderMoveConflict& c = **found;
        MoveConflict record;
        record.kind = "folder";
        record.source_id = c.source_id;
        record.source_name = c.source_name;
        record.source_parent_id = c.source_parent_id;
        record.destination_id = c.destination_id;
        record.existing_id = c.existing_id;
        record.existing_name = c.existing_name;
        out.push_back(std::move(record));
        reported.insert(id);
    }

    std::vector<std::string> ids;
    std::set<std::string> seen;
    // Repeats must go, or a folder selected twice would clash with itself in the name check below;
    // the empty id and the root are left out as well.
    for (const auto& id : folder_ids)
        if (!id.empty() && id != ROOT_FOLDER_ID && seen.insert(id).second)
            ids.push_back(id);
    try {
        std::map<std::string, std::string> first_of_name;
        for (const auto& [id, name] : active_folder_names(index, ids)) {
            // `emplace` keeps the first holder of a name: if A, B and C are all called "Foto", B
            // and C each point at A. It runs before the `reported` test, so a folder already
            // reported still claims its name for later ones.
            const auto [kept, inserted] = first_of_name.emplace(name, id);
            if (inserted || reported.count(id) > 0)
                continue;
            MoveConflict record;
            record.kind = "folder";
            record.source_id = id;
            record.source_name = name;
            record.existing_id = kept->second;
            record.existing_name = name;
            record.destination_id = dest;
            record.same_batch = true;
            out.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        // The records collected so far are still returned; only the rest of the check within the
        // selection is lost.
        logger()->debug("Controllo conflitti batch cartelle non completato: {}", e.what());
    }
    return out;
}

std::vector<MoveConflict> file_move_conflicts(const IndexRef& index,
                                              const std::vector<FilePairText>& files,
                                              const FolderId& destination)
{
    const std::string dest = root_if_empty(destination.value);
    std::vector<MoveConflict> out;
    std::set<FilePairText> seen;
    for (const auto& [channel, message] : files) {
        // The channel is part of the key, so equal message ids from two channels are both checked.
        if (!seen.insert({channel, message}).second)
            continue;
        // The look-up takes the message id before the channel id, the reverse of the pair's order;
        // both are strings, so the compiler would not notice a swap.
        const auto found = file_move_conflict(index, message, channel, FolderId{dest});
        MoveConflict record;
        record.kind = "file";
        record.source_message_id = message;
        record.source_channel_id = channel;
        record.destination_id = dest;
        // The ids were filled in above, so an error record still tells which file it concerns.
        if (!found.ok()) {
            record.source_name = message;
            record.error = found.error().message;
            out.push_back(std::move(record));
            continue;
        }
        // No clash: the record prepared above is dropped.
        if (!*found)
            continue;
        const FileMoveConflict& c = **found;
        record.source_name = c.source_name;
        record.source_parent_id = c.source_parent_id;
        record.existing_message_id = c.existing_message_id;
        record.existing_channel_id = c.existing_channel_id;
        record.existing_name = c.existing_name;
        out.push_back(std::move(record));
    }
    return out;
}

} // namespace qv::file_manager
