#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/formats/caption_format.h"

// The index side of the caption rewrite: the file records of the selected channels (or of the caption
// queue), their folder paths and trash state, the caption jobs and the one builder of the new caption.
namespace qv::channels::captions {

/// One files row with its identifiers in plain form.
struct DecryptedFileRecord
{
    std::string encrypted_message_id; // as stored
    std::string encrypted_channel_id; // as stored
    std::string message_id;           // plain
    std::string channel_id;           // plain, without "-100"
    std::string file_name;
    std::string caption;
    std::string status;
    std::string parent_id;
    std::string ext;
    double peso = 0;
    std::string date;
    std::string additional_info;
    std::optional<std::string> dirty_reason; // only for records of the caption queue
    std::int64_t dirty_updated_at = 0;
    std::int64_t loaded_at = 0; // when the row was read, seconds since the epoch
};

struct TelegramCaptionJob
{
    std::string encrypted_message_id;
    std::string encrypted_channel_id;
    std::string message_id;
    std::string channel_id; // bare
    std::string file_name;  // the group's base name for a part
    std::string path;       // folder path without the root, ending in "/", or empty
    std::string current_caption{};
    std::int64_t part_index = 0;
    std::int64_t part_total = 0;
    std::string dirty_reason{};
    std::string peer_kind{}; // "self": Saved Messages; empty: the channel
    std::string original_path{};
    bool update_original_path = false;
    std::string device_id{};
    bool smartphone_mode = false;
    // What the job was built from: a queue entry marked later, or a row renamed or moved since, is not
    // the job's to clear.
    std::int64_t built_at = 0; // seconds since the epoch
    std::string source_file_name{};
    std::string source_parent_id{};

    /// "<file name> (<index>/<total>)" for a part of several, else the file name.
    [[nodiscard]] std::string title() const;
};

struct CaptionBuildResult
{
    std::vector<TelegramCaptionJob> jobs;
    int skipped_unreliable = 0; // a part whose group is incomplete
    int skipped_trash = 0;
};

struct CandidateOptions
{
    bool dirty_only = false;
    bool media_only = false;
    std::vector<std::string> device_ids{};
};

/// The records of the selected channels (any stored form): the active rows, or with `dirty_only` those of
/// the caption queue (newest first, the folder queue expanded and committed first) completed with the other
/// parts of their multi-part files; with `media_only` or device ids, Media captions only. Rows are found
/// through the indexed channel column and the channel lookup hash, never by decrypting the whole table.
[[nodiscard]] Result<std::vector<DecryptedFileRecord>>
load_caption_candidate_records(const file_manager::IndexRef& index,
                               const std::vector<std::string>& selected_channels,
                               const CandidateOptions& options = {});

/// All rows of the selected channels, any status, found through the channel column and its lookup hash.
[[nodiscard]] Result<std::vector<DecryptedFileRecord>>
load_channel_file_records(const file_manager::IndexRef& index, const std::vector<std::string>& channels);

/// Folder id -> virtual path (no root, no outer "/"), and the folders that are or lie below a deleted one.
struct FolderContext
{
    std::map<std::string, std::string> paths;
    std::set<std::string> deleted;
};

/// The context of `required` folders (all when empty). Throws SQLite::Exception.
[[nodiscard]] FolderContext folder_context(storage::sqlite::Database& db,
                                           const std::set<std::string>& required);

/// The folder path for a caption: "/" separators, no doubled or outer "/", the file name's own last
/// segment dropped from its end, and one trailing "/" unless empty.
[[nodiscard]] std::string caption_folder_path(std::string_view path, std::string_view file_name = {});
[[nodiscard]] bool record_is_trash(const DecryptedFileRecord& record, const FolderContext& folders);

struct JobOptions
{
    bool media_only = false;
    std::vector<std::string> device_ids{};
    /// The account's own user id: records stored under it live in Saved Messages.
    std::string self_user_id{};
};

/// Jobs for the records of the selected channels: trash left out, parts of complete groups numbered with
/// the group's base name, parts of incomplete groups counted unreliable; sorted by channel, message id as a
/// number, file name. Throws SQLite::Exception when the folders cannot be read.
[[nodiscard]] CaptionBuildResult build_caption_jobs(storage::sqlite::Database& db,
                                                    const std::vector<std::string>& selected_channels,
                                                    const std::vector<DecryptedFileRecord>& records,
                                                    const JobOptions& options = {});

/// The new caption: "fileName:", "path:", the tmdb and skip lines, "part:", the Media lines; refused (never
/// shortened) when a line to write is empty or the text is too long.
/// `args.path` is a folder path in any spelling (the file name's own segment dropped).
[[nodiscard]] Result<std::string> build_quiverly_caption(storage::CaptionBuild args);

/// The job's caption with the index's values (its stored caption as the live one).
[[nodiscard]] Result<std::string>
expected_caption(const TelegramCaptionJob& job, bool include_file_name, bool include_path);

/// Where the job's message lives: "me" for Saved Messages on the user account, else the marked channel id.
/// A bot cannot edit Saved Messages: that is an error.
struct CaptionPeer
{
    bool saved_messages = false;
    std::int64_t channel = 0;
};

[[nodiscard]] Result<CaptionPeer> caption_peer_for_job(const TelegramCaptionJob& job, bool actor_is_main);

} // namespace qv::channels::captions
