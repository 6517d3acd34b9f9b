#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite/connection.h"

// The state that tells the caption rewrite which messages need a new caption and what was last applied:
// the message and folder queues the index triggers fill, their expansion and the per-message sync records.
// Every operation ensures the schema, then works inside the caller's transaction and never commits.
// Identifiers are stored and compared as the caller gives them; nothing is decrypted here.
namespace qv::storage::index {

/// SHA-256 (64 lower-case hex digits) of the caption with CR LF and CR made LF and outer blanks trimmed.
[[nodiscard]] std::string caption_hash(std::optional<std::string_view> caption);

/// Queues one message; nothing for a blank id; an empty reason is "manual". True when a row was written.
bool mark_caption_file_dirty(sqlite::Database& db,
                             std::string_view channel_id,
                             std::string_view message_id,
                             std::string_view reason = "manual");
/// Marks each pair; the number of pairs that inserted or updated a row.
int mark_caption_files_dirty(sqlite::Database& db,
                             const std::vector<std::pair<std::string, std::string>>& rows,
                             std::string_view reason = "manual");
/// Queues one folder; nothing for a blank id; an empty reason is "folder_changed".
bool mark_caption_folder_dirty(sqlite::Database& db,
                               std::string_view folder_id,
                               std::string_view reason = "folder_changed");

/// Turns the folder queue into message entries (the active files of each queued folder and of its active
/// subfolders) and empties it; the rows changed by both, never below 0.
int materialize_dirty_folders(sqlite::Database& db);
/// The same through the step-by-step walk (the path taken when the recursive statement is refused).
int materialize_dirty_folders_stepwise(sqlite::Database& db);

void clear_caption_file_dirty(sqlite::Database& db, std::string_view channel_id, std::string_view message_id);
/// Deletes the entry only when its last marking (`updated_at`, seconds) is not later than `built_at`: a
/// rename queued while a job ran stays for the next run. True when a row went.
bool clear_caption_file_dirty_marked_until(sqlite::Database& db,
                                           std::string_view channel_id,
                                           std::string_view message_id,
                                           std::int64_t built_at);
/// attempts + 1, last_error and updated_at on the queue entry; nothing without one.
void record_caption_attempt_error(sqlite::Database& db,
                                  std::string_view channel_id,
                                  std::string_view message_id,
                                  std::string_view error);

struct CaptionRecord
{
    std::string desired_caption;
    std::string file_name{};
    std::string path{};
};

/// The message carries `desired_caption`; its queue entry is cleared when `clear_dirty`.
void record_caption_clean(sqlite::Database& db,
                          std::string_view channel_id,
                          std::string_view message_id,
                          const CaptionRecord& record,
                          std::string_view status = "clean",
                          bool clear_dirty = true);
/// The message does not carry `desired_caption`: status dirty (the applied hash kept) and queued.
void record_caption_mismatch(sqlite::Database& db,
                             std::string_view channel_id,
                             std::string_view message_id,
                             const CaptionRecord& record,
                             std::string_view reason = "sync_mismatch");
/// The message was not found on Telegram; ids used as given; the queue is left alone.
void record_caption_missing(sqlite::Database& db,
                            std::string_view channel_id,
                            std::string_view message_id,
                            std::string_view error = "messaggio Telegram non trovato");

/// Stored channel id -> queued messages, after expanding the folder queue when asked.
[[nodiscard]] std::map<std::string, int> dirty_counts_by_channel(sqlite::Database& db,
                                                                 bool materialize_folders = true);
/// Expands the folder queue, then the queued (channel id, message id) pairs as stored.
[[nodiscard]] std::set<std::pair<std::string, std::string>> dirty_keys(sqlite::Database& db);

/// The spellings of one channel id ("123" and "-100123" both give those two).
[[nodiscard]] std::vector<std::string> channel_variants(std::string_view channel_id);
/// The sorted union of the spellings of every id.
[[nodiscard]] std::vector<std::string> selected_channel_variants(const std::vector<std::string>& channels);
/// The text without a leading "-100".
[[nodiscard]] std::string bare_cid(std::string_view cid);
/// The integer peer -100<bare>; std::invalid_argument for a bare part that is no decimal integer.
[[nodiscard]] std::int64_t mtproto_cid(std::string_view cid);

} // namespace qv::storage::index
