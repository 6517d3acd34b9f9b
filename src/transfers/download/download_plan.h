#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the open and download entry points decide before anything is queued: the local names of records
// and folders, the first free name in a batch, the folder plans over the index, and how many bots can read
// every channel involved. Thread: any but a loop's or the GUI thread's event handling (they read files).
namespace qv::transfers {

/// A stored record as the file manager hands it: ("file", message id, channel id, file name).
struct FileItem
{
    std::string message_id;
    std::string channel_id;
    std::string file_name;
};

/// One file of a folder plan and the local folder it goes to.
struct PlanEntry
{
    FileItem item;
    std::filesystem::path folder;
};

/// Backslashes count as separators and only the last component stays; "", "." and ".." become
/// "download"; a name past the file system's limit is cut on a UTF-8 boundary, its extension kept.
[[nodiscard]] std::string safe_local_filename(std::string_view name);
/// The same for a folder name, "CartellaSconosciuta" for an empty one.
[[nodiscard]] std::string safe_folder_name(std::string_view name);
/// `path` when neither a file there nor `taken` holds it, else the first free "<stem> (n)<ext>", n >= 2.
[[nodiscard]] std::filesystem::path first_free_destination(const std::filesystem::path& path,
                                                           const std::set<std::filesystem::path>& taken);

/// A download is data, never a program: its execute bits go, whatever its name (errors ignored).
void strip_execute_bits(const std::filesystem::path& path);

/// "folder-<id>-" and 10 hexadecimal digits of a random UUID.
[[nodiscard]] std::string folder_batch_id(std::string_view folder_id);

/// The name of the active folder, "CartellaSconosciuta" when there is none or on an error (logged).
[[nodiscard]] std::string get_folder_name_from_db(const std::filesystem::path& index_db, const std::string& folder_id);
/// The folder's active files, multi-part groups collapsed into one virtual record, by name without case.
[[nodiscard]] std::vector<FileItem> get_files_in_folder_from_db(const std::filesystem::path& index_db,
                                                                const std::string& folder_id);
[[nodiscard]] std::vector<std::string> get_subfolders_from_db(const std::filesystem::path& index_db,
                                                              const std::string& folder_id);
/// Every file of the tree below `folder_id` with its local folder (created now, empty subfolders too) under
/// `dest_parent`: a folder's own files first, then its subfolders depth first.
[[nodiscard]] std::vector<PlanEntry> build_download_plan(const std::filesystem::path& index_db,
                                                         const std::string& folder_id,
                                                         const std::filesystem::path& dest_parent);

/// (channel, message) pairs as the index stores them: a multi-part record gives its parts' pairs; a
/// failure keeps the logical pair (logged). Empty channels and repeats are dropped, the order kept.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
physical_download_refs(const std::filesystem::path& index_db,
                       const std::vector<std::pair<std::string, std::string>>& refs);

/// The active bots recorded as able to read the channel (either id form) in bot_access.db.
[[nodiscard]] std::set<std::string> available_download_bot_sigs_for_channel(const std::filesystem::path& bot_access_db,
                                                                           const std::string& channel_id);

/// What the bot question needs to know about a set of records.
struct BotOffer
{
    bool saved_messages = false; // only the account may read there: 0 without a question
    std::vector<std::string> channels;
    int common_bots = 0; // bots that can read every channel
    bool unresolved = false; // a split file's reference the index does not resolve: no bot question
};
[[nodiscard]] BotOffer download_bot_offer(const std::filesystem::path& index_db,
                                          const std::filesystem::path& bot_access_db,
                                          const std::vector<std::pair<std::string, std::string>>& refs);

} // namespace qv::transfers
