#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/touched_recount.h"

// The trash of database.db: listing it, restoring chosen items, deleting chosen items or the whole trash for
// good, and finding and removing empty trashed folders. Selections of any size go through indexed temporary
// tables, so a large selection costs a few statements. Every operation opens its own connection and leaves
// the folder counters equal to a recount from the rows: the folders it touched and those above them are
// recounted, not the whole database. The long jobs take a StopToken (checked between steps; a stop rolls
// back the step under way) and report to a Progress.
namespace qv::storage::index {

inline constexpr std::int64_t kDefaultTrashDeleteBatchSize = 5000;
inline constexpr std::int64_t kMinTrashDeleteBatchSize = 500;
inline constexpr std::int64_t kDefaultEmptyFolderLimit = 10000;

/// QUIVERLY_SQLITE_TRASH_DELETE_BATCH_SIZE: default 5000 (also blank or non-numeric), never below 500.
[[nodiscard]] std::int64_t trash_delete_batch_size();

/// A stored file named as (channel_id, message_id), each compared with the stored text.
struct FilePair
{
    ChannelRef channel_id;
    MessageRef message_id;

    bool operator==(const FilePair&) const = default;
};

struct TrashFolder
{
    std::string id;
    std::string name;
};

struct TrashFile
{
    std::string message_id; // plain (decrypted) identifiers
    std::string file_name;
    double peso = 0;
    std::string date;
    std::string channel_id;
};

struct TrashListing
{
    std::vector<TrashFolder> folders; // by name, ASCII case-insensitive
    std::vector<TrashFile> files;     // newest date first
};

struct EmptyTrashFolder
{
    std::string id;
    std::string name;
    std::string parent_id;
    std::string path; // names from below the listing's top down to the folder, "/"-joined
    std::int64_t empty_descendants = 0;
};

struct EmptyFoldersDeletion
{
    std::int64_t requested = 0;
    std::int64_t deleted = 0;
    std::vector<std::string> deleted_ids;
    std::vector<std::string> errors;
};

/// Which candidates an empty-folder deletion takes: every one, or those a list names. Said explicitly, so
/// no empty list can stand for "all" by mistake: an empty list takes none.
class EmptyFolderSelection final
{
public:
    [[nodiscard]] static EmptyFolderSelection all() { return EmptyFolderSelection(true, {}); }

    [[nodiscard]] static EmptyFolderSelection of(std::vector<std::string> folder_ids)
    {
        return EmptyFolderSelection(false, std::move(folder_ids));
    }

    [[nodiscard]] bool takes_all() const { return m_all; }

    [[nodiscard]] const std::vector<std::string>& folder_ids() const { return m_ids; }

private:
    EmptyFolderSelection(bool all, std::vector<std::string> ids)
        : m_all(all)
        , m_ids(std::move(ids))
    {}

    bool m_all;
    std::vector<std::string> m_ids;
};

/// What a restore made active again: rows that were already active count none.
struct Restoration
{
    std::int64_t files = 0;
    std::int64_t folders = 0;
};

struct PermanentDeletion
{
    std::int64_t files_deleted = 0;
    std::int64_t folders_deleted = 0;
};

struct TrashEmptying
{
    std::int64_t files = 0;
    std::int64_t folders = 0;
    int file_batches = 0; // batch transactions run, the last (empty) one included
    int folder_batches = 0;
    std::int64_t moved_out = 0; // active rows lifted out of trashed folders before the deletion
    bool stopped = false;       // a stop came first: the batches committed before it stay
};

/// One row of the trash page: a trashed folder or file with the folder it left.
struct TrashRow
{
    bool is_folder = false;
    std::string id;                // the folder id, or the file's plain message id
    std::string channel_id;        // plain, as stored (files only)
    std::string stored_message_id; // files.message_id and channel_id exactly as stored (files only)
    std::string stored_channel_id;
    std::string name;
    double size = 0;
    std::string date;
    std::string parent_id;
    std::string parent_name; // the folder's path, else its name; empty for the root or a missing folder
    std::int64_t rowid = 0;  // files only
};

/// Where the next page starts: after the last folder (name, id), then after the last file (date, rowid).
struct TrashCursor
{
    bool in_files = false;
    std::string key;
    std::string folder_id;
    std::int64_t rowid = 0;
    bool started = false;
};

/// Which rows the page lists: the top level (no folder), a trashed folder's children, or the whole trash
/// filtered by a name (LIKE, literal) or by a `<channel>:<message>` pair in any stored form.
struct TrashQuery
{
    std::optional<FolderId> folder;
    std::string filter;
};

struct TrashPage
{
    std::vector<TrashRow> rows; // folders first (by name), then files (newest first)
    TrashCursor next;
    bool more = false;
};

/// A trash filter read as a `<channel>:<message>` pair ("-100123:45", "123:45"); none for a name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> trash_filter_pair(std::string_view filter);

class TrashStore final
{
public:
    TrashStore(std::filesystem::path db_path, IdentifierKeys keys);
    /// get_db_name() and the cipher of the settings as they are now.
    [[nodiscard]] static TrashStore current();

    /// Trashed folders and files whose parent is not a trashed folder.
    [[nodiscard]] Result<TrashListing> get_top_level_trash_items();
    /// The trashed children of one folder.
    [[nodiscard]] Result<TrashListing> get_trash_items_in_folder(const FolderId& folder);

    /// At most `limit` rows of the query after `cursor`, by keyset: each page is a seek, not a walk.
    [[nodiscard]] Result<TrashPage>
    get_trash_page(const TrashQuery& query, const TrashCursor& cursor, std::int64_t limit);

    /// The top-most empty trashed folders (below `parent_id`, or of the whole trash), at most `limit`
    /// (0 or less: 10000). Empty: no file row in it, no subfolder outside the trash, all subfolders empty.
    [[nodiscard]] Result<std::vector<EmptyTrashFolder>>
    list_empty_trash_folders(const std::optional<FolderId>& parent = std::nullopt,
                             std::int64_t limit = kDefaultEmptyFolderLimit);
    /// Deletes the candidates, listed again inside the deleting transaction, that the selection takes
    /// (an empty list: none).
    [[nodiscard]] Result<EmptyFoldersDeletion>
    delete_empty_trash_folders(const std::optional<FolderId>& parent, const EmptyFolderSelection& selection);

    /// Makes active the trashed listed files (a pair names its rows in every stored spelling of its channel,
    /// "-100<id>", "-<id>" or bare, and through the identifier cipher), the trashed folders of each listed
    /// folder's subtree and the trashed files in that subtree. The folders above are left as they are. One
    /// transaction: a stop (canceled) restores nothing.
    [[nodiscard]] Result<void> restore_items(const std::vector<FilePair>& files,
                                             const std::vector<FolderId>& folders);
    [[nodiscard]] Result<void> restore_items(const std::vector<FilePair>& files,
                                             const std::vector<FolderId>& folders,
                                             const StopToken& stop,
                                             Progress& progress);
    /// The same, saying how many trashed files and folders became active.
    [[nodiscard]] Result<Restoration> restore_items_counted(const std::vector<FilePair>& files,
                                                            const std::vector<FolderId>& folders);
    [[nodiscard]] Result<void> restore_folder(const FolderId& folder);

    /// Deletes the listed files whatever their status, and each listed folder with everything below it.
    /// One transaction: a stop (canceled) deletes nothing.
    [[nodiscard]] Result<PermanentDeletion> delete_items_permanently(const std::vector<FilePair>& files,
                                                                     const std::vector<FolderId>& folders);
    [[nodiscard]] Result<PermanentDeletion> delete_items_permanently(const std::vector<FilePair>& files,
                                                                     const std::vector<FolderId>& folders,
                                                                     const StopToken& stop,
                                                                     Progress& progress);
    [[nodiscard]] Result<PermanentDeletion> delete_folder_permanently(const FolderId& folder);

    /// Deletes every trashed row, in batches of trash_delete_batch_size() each in its own transaction.
    /// Active folders and files below a trashed folder are first moved to its nearest active ancestor (or
    /// the root), so the deletion never takes them along. A stop ends it between batches (`stopped`).
    [[nodiscard]] Result<TrashEmptying> empty_trash();
    [[nodiscard]] Result<TrashEmptying> empty_trash(const StopToken& stop, Progress& progress);

    /// Which counters the jobs recount afterwards: the touched folders (default), or every folder (the
    /// measurement baseline).
    void set_recount_scope(RecountScope scope) { m_scope = scope; }

private:
    [[nodiscard]] Result<Restoration> restore(const std::vector<FilePair>& files,
                                              const std::vector<FolderId>& folders,
                                              const StopToken& stop,
                                              Progress& progress);

    std::filesystem::path m_db_path;
    IdentifierKeys m_keys;
    RecountScope m_scope = RecountScope::touched;
};

} // namespace qv::storage::index
