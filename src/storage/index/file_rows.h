#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/result.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_rows.h"

// The elementary writes on single files rows of database.db: a row per stored Telegram message, moves,
// caption changes, trashing and restoring. Each call opens its own connection and commits before returning.
// With the identifier cipher on, a (channel, message) pair is found through its keyed hash, so a rescan
// updates the row it wrote before instead of adding a second one.
namespace qv::storage::index {

class FileRowStore final
{
public:
    FileRowStore(std::filesystem::path db_path, IdentifierKeys keys);
    /// get_db_name() and the cipher of the settings as they are now.
    [[nodiscard]] static FileRowStore current();

    /// Upserts the row of (channel_id, message_id); identifiers stored as tokens when the cipher is on.
    [[nodiscard]] Result<void> insert_file(const FileRow& row);
    /// The same inside the caller's transaction on `conn` (never commits): a writer that puts a file's folder
    /// chain and its rows in one transaction. Throws sqlite::TransactionAbort or SQLite::Exception, so a
    /// write_transaction body rolls back whole and a busy database is retried there.
    void insert_file(sqlite::Database& conn, const FileRow& row) const;

    /// The greatest numeric message id stored for the channel (decrypted), 0 when none.
    [[nodiscard]] Result<std::int64_t> get_last_message_id(const ChannelRef& channel);
    /// The decrypted message ids stored for the channel.
    [[nodiscard]] Result<std::set<std::string>> get_processed_message_ids(const ChannelRef& channel);

    // Single-file writes take (message, channel), as typed references compared with the stored text; each
    // returns the number of rows changed.
    [[nodiscard]] Result<int>
    update_file_parent(const MessageRef& message, const ChannelRef& channel, const FolderId& parent);
    [[nodiscard]] Result<int>
    update_file_caption(const MessageRef& message, const ChannelRef& channel, std::string_view caption);
    [[nodiscard]] Result<int> delete_file(const MessageRef& message, const ChannelRef& channel);
    [[nodiscard]] Result<int> restore_file(const MessageRef& message, const ChannelRef& channel);

    [[nodiscard]] const std::filesystem::path& db_path() const { return m_db_path; }

    [[nodiscard]] const IdentifierKeys& keys() const { return m_keys; }

private:
    [[nodiscard]] Result<int> update_rows(std::string_view message_id,
                                          std::string_view channel_id,
                                          std::string_view assignment,
                                          std::string_view value);
    [[nodiscard]] Result<std::set<std::string>> channel_message_ids(std::string_view channel_id);

    std::filesystem::path m_db_path;
    IdentifierKeys m_keys;
};

} // namespace qv::storage::index
