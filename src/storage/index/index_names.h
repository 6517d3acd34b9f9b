#pragma once

#include <string_view>

// Names of the objects of database.db. Every statement of the index store takes its identifiers from here.
namespace qv::storage::index {

inline constexpr std::string_view kRootFolderId = "0000000000";

// The one depth limit of the folder tree: no folder is created or moved deeper than this many levels below
// the root, and every walk of the tree, up or down, ends there, so a parent cycle in a damaged or
// hand-edited index ends instead of holding a statement (and the write lock) forever.
inline constexpr int kMaxFolderDepth = 500;

// user_version = kSchemaVersion * 100 + kPerformanceVersion
inline constexpr int kSchemaVersion = 2;
inline constexpr int kPerformanceVersion = 3; // 2: the indexes that repeat others retired; 3: and those keyed on status
inline constexpr int kTargetUserVersion = kSchemaVersion * 100 + kPerformanceVersion;

namespace table {
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kFolders = "folders";
inline constexpr std::string_view kTelegramSessions = "telegram_sessions";
inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kAppState = "app_state";
inline constexpr std::string_view kCaptionDirtyFiles = "telegram_caption_dirty_files";
inline constexpr std::string_view kCaptionDirtyFolders = "telegram_caption_dirty_folders";
inline constexpr std::string_view kCaptionSyncState = "telegram_caption_sync_state";
inline constexpr std::string_view kSavedBlobSizes = "quiverly_saved_blob_sizes";
inline constexpr std::string_view kSavedBlobStatsMeta = "quiverly_saved_blob_stats_meta";
} // namespace table

namespace files_col {
inline constexpr std::string_view kMessageId = "message_id";
inline constexpr std::string_view kChannelId = "channel_id";
inline constexpr std::string_view kPeso = "peso";
inline constexpr std::string_view kFileId = "file_id";
inline constexpr std::string_view kFileName = "file_name";
inline constexpr std::string_view kOriginalFilename = "original_filename";
inline constexpr std::string_view kDate = "date";
inline constexpr std::string_view kCaption = "caption";
inline constexpr std::string_view kParentId = "parent_id";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kExt = "ext";
inline constexpr std::string_view kAdditionalInfo = "additional_info";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kSizeBytes = "size_bytes";
inline constexpr std::string_view kSaveOnDb = "save_on_db";
inline constexpr std::string_view kSavedLocalPath = "saved_local_path";
inline constexpr std::string_view kSavedBlob = "saved_blob";
inline constexpr std::string_view kSavedMime = "saved_mime";
inline constexpr std::string_view kSavedFilename = "saved_filename";
inline constexpr std::string_view kSavedSize = "saved_size";
inline constexpr std::string_view kSavedAt = "saved_at";
} // namespace files_col

namespace folders_col {
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kParentFolders = "parent_folders";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kFilesActiveCount = "files_active_count";
inline constexpr std::string_view kFilesActiveBytes = "files_active_bytes";
inline constexpr std::string_view kChildFoldersActiveCount = "child_folders_active_count";
inline constexpr std::string_view kSubtreeFilesActiveCount = "subtree_files_active_count";
inline constexpr std::string_view kSubtreeFilesActiveBytes = "subtree_files_active_bytes";
inline constexpr std::string_view kSubtreeFoldersActiveCount = "subtree_folders_active_count";
} // namespace folders_col

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusDeleted = "deleted";

// app_state key of the counter layout signature
inline constexpr std::string_view kCountersSignatureKey = "counters_sig_v2";

} // namespace qv::storage::index
