#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_rows.h"
#include "storage/sqlite/connection.h"

// What a channel scan reads and writes in database.db. Every call blocks (SQLite): the scan hands each one
// to the worker pool, never to the account's loop. Identifiers are plain; with the identifier cipher on,
// rows are found through their keyed lookup hashes.
namespace qv::channels {

/// The message ids the index holds for a channel.
struct ExistingMessages
{
    std::int64_t last_id = 0;
    std::set<std::int64_t> ids;
};

struct ScanFolder
{
    std::string id;
    bool created = false;
};

/// The rows of one message that a caption's Media metadata is written onto.
struct MediaMetadata
{
    nlohmann::json metadata; // under additional_info.quiverly_media
    bool multipart = false;
    std::string row_sha256;
};

class ScanStore
{
public:
    virtual ~ScanStore() = default;

    /// The media columns of files (additional_info, sha256) and the saved-copy columns.
    [[nodiscard]] virtual Result<void> ensure_media_schema() = 0;
    /// The numeric message ids of the rows of any of `channel_ids`; `active_only`: rows whose status is
    /// active or empty.
    [[nodiscard]] virtual Result<ExistingMessages> existing_messages(const std::vector<std::string>& channel_ids,
                                                                     bool active_only) = 0;
    /// The oldest active folder named `name` below `parent`, created when there is none.
    [[nodiscard]] virtual Result<ScanFolder> find_or_create_folder(const std::string& parent,
                                                                   const std::string& name) = 0;
    [[nodiscard]] virtual Result<void> insert_file(const storage::index::FileRow& row) = 0;
    /// Merges the metadata into the additional_info of every row of the message, and sets its sha256.
    [[nodiscard]] virtual Result<void> persist_media_metadata(const std::vector<std::string>& channel_ids,
                                                              const std::string& message_id,
                                                              const MediaMetadata& metadata) = 0;
    /// True when a row of the message already holds its saved copy (a blob, or a local file that exists).
    [[nodiscard]] virtual Result<bool> saved_copy_present(const std::vector<std::string>& channel_ids,
                                                          const std::string& message_id) = 0;
    /// Stores `data` as the message's saved copy; false when no row of the message exists.
    [[nodiscard]] virtual Result<bool> save_copy(const std::vector<std::string>& channel_ids,
                                                 const std::string& message_id,
                                                 const std::string& file_name,
                                                 std::string_view data,
                                                 const std::string& mime) = 0;
    /// Exact recount of the folders and their ancestors.
    [[nodiscard]] virtual Result<void> repair_counters(const std::vector<std::string>& folders) = 0;
    /// The channel's active rows, written into tv_library_channels when that table exists.
    [[nodiscard]] virtual Result<std::int64_t> refresh_channel_count(
        const std::vector<std::string>& channel_ids) = 0;
    /// Ends the scan's own connection (opened again when needed).
    virtual void close() = 0;
};

/// The store over one database.db with the identifier keys of the scan.
class IndexScanStore final : public ScanStore
{
public:
    IndexScanStore(std::filesystem::path db_path, storage::index::IdentifierKeys keys, const Clock& clock);
    ~IndexScanStore() override;

    Result<void> ensure_media_schema() override;
    Result<ExistingMessages> existing_messages(const std::vector<std::string>& channel_ids,
                                               bool active_only) override;
    Result<ScanFolder> find_or_create_folder(const std::string& parent, const std::string& name) override;
    Result<void> insert_file(const storage::index::FileRow& row) override;
    Result<void> persist_media_metadata(const std::vector<std::string>& channel_ids,
                                        const std::string& message_id,
                                        const MediaMetadata& metadata) override;
    Result<bool> saved_copy_present(const std::vector<std::string>& channel_ids,
                                    const std::string& message_id) override;
    Result<bool> save_copy(const std::vector<std::string>& channel_ids,
                           const std::string& message_id,
                           const std::string& file_name,
                           std::string_view data,
                           const std::string& mime) override;
    Result<void> repair_counters(const std::vector<std::string>& folders) override;
    Result<std::int64_t> refresh_channel_count(const std::vector<std::string>& channel_ids) override;
    void close() override;

private:
    /// The scan's connection for folders and saved copies: opened on first use, 60 s lock wait.
    [[nodiscard]] Result<storage::sqlite::Database*> path_connection();
    [[nodiscard]] Result<std::unique_ptr<storage::sqlite::Database>> own_connection() const;

    std::filesystem::path m_db_path;
    storage::index::IdentifierKeys m_keys;
    const Clock& m_clock;
    std::mutex m_mutex; // the scan awaits each call; the lock only guards the kept connection
    std::unique_ptr<storage::sqlite::Database> m_path;
};

} // namespace qv::channels
