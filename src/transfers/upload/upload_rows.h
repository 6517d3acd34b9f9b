#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"
#include "transfers/upload/upload_record.h"

// What an upload run asks of the index database about its watched folder: whether a local file is held
// there completely (in any channel, under any form of its folder), whether an exact copy of it is recorded
// (the only match that lets a local file be deleted), and the rows a landed upload writes: the folder chain
// and the files rows of its messages in one transaction through the index's writers.
// Thread: any; every call but the pure ones blocks on database.db.
namespace qv::transfers::upload {

using LineSink = std::function<void(const std::string&)>;

/// The folder forms a file's directory may be recorded under: its absolute path, its path relative to the
/// watched folder (inside it, not the folder itself), then each logical root (the channel name when set,
/// then the folder's last component) joined with that relative path. Duplicates dropped, first wins.
[[nodiscard]] std::vector<std::string> db_folder_path_candidates(const std::filesystem::path& directory,
                                                                 const std::filesystem::path& root,
                                                                 const std::string& channel_name);
/// The local name, and with TMDB name cleaning its cleaned form when that differs.
[[nodiscard]] std::vector<std::string> candidate_db_names(const std::string& name, bool tmdb_sanitize);
/// A folder form as compared: absolute forms normalised, relative ones without leading or trailing slashes.
[[nodiscard]] std::string db_path_key(const std::string& folder);

using UploadedKey = std::pair<std::string, std::string>; // (db_path_key(folder), name)

/// The rows of one landed file.
struct UploadRowsRequest
{
    std::filesystem::path local_path;
    std::string upload_name; // the name sent
    std::string local_name;
    std::string base_caption;
    std::vector<UploadRecord> records;
    bool multipart = false;
    bool save_on_db = false;                // a single message only
    std::optional<std::string> sha256;      // none: empty text
};

class UploadIndex
{
public:
    UploadIndex(std::filesystem::path db_path,
                storage::index::IdentifierKeys keys,
                std::filesystem::path root,
                std::string channel_id,
                std::string channel_name,
                bool tmdb_sanitize);

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }

    /// The columns the run writes that the index may not have yet (files.sha256). Once per run.
    [[nodiscard]] Result<void> prepare() const;

    /// Whether the index holds the file completely, for any of its folder and name forms; `log` (may be
    /// empty) hears of an incomplete split group.
    [[nodiscard]] bool is_file_uploaded(const std::filesystem::path& path, const LineSink& log) const;
    /// The keys of every complete file recorded at or below the watched folder's forms.
    [[nodiscard]] std::set<UploadedKey> load_uploaded_index(const LineSink& log) const;
    /// Every (folder form, name form) key of the file.
    [[nodiscard]] std::vector<UploadedKey> keys_for(const std::filesystem::path& path) const;

    /// An active complete record of this very file: under its absolute folder, with its name, its size
    /// (the sum of the parts for a split file) and, when the row has one, its SHA-256. The only match that
    /// allows deleting a local file the run did not upload itself.
    [[nodiscard]] bool exact_copy_recorded(const std::filesystem::path& path) const;

    /// The local path of the newest active file recorded below the watched folder, or none.
    [[nodiscard]] std::optional<std::filesystem::path> last_uploaded_path() const;

    /// The folder chain of the file's directory and one files row per record, in one write transaction
    /// (BEGIN IMMEDIATE, a busy database retried with back-off); the save-on-db copy of a single message in
    /// the same transaction (its failure logged, the row kept).
    [[nodiscard]] Result<void> record_rows(const UploadRowsRequest& request, const LineSink& log);

    /// The background hash of a recorded message.
    [[nodiscard]] Result<void> update_sha256(std::int64_t message_id, const std::string& sha256) const;

private:
    std::string ensure_folder_chain(storage::sqlite::Database& conn, const std::filesystem::path& directory);

    const std::filesystem::path m_db_path;
    const storage::index::IdentifierKeys m_keys;
    const std::filesystem::path m_root;
    const std::string m_channel_id;
    const std::string m_channel_name;
    const bool m_tmdb_sanitize;
    std::mutex m_cache_mutex;
    std::map<std::string, std::string> m_folder_ids; // absolute path -> folder id
    std::mutex m_write_mutex;                        // one writer per run
};

} // namespace qv::transfers::upload
