#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_manager/index_access.h"
#include "storage/formats/multipart_group.h"

// What the File Manager's read-only information dialogs show of a file, a multi-part set or a folder:
// the records read from the index and the fields, sections and copy text built from them. Reads run on a
// pool thread; the builders are plain functions, so the window's dialog and `qvctl fm info` show the same.
namespace qv::file_manager {

struct InfoField
{
    std::string label, value;

    bool operator==(const InfoField&) const = default;
};

struct InfoSection
{
    std::string title, text;
    int min_height = 0; // px

    bool operator==(const InfoSection&) const = default;
};

struct InfoDialogContent
{
    std::string window_title, title, subtitle;
    std::vector<InfoField> fields;
    std::vector<InfoSection> sections;
    std::string copy_text;
    int width = 820, height = 640, min_width = 680, min_height = 500;
};

/// A column's value as text; none for NULL or a missing column.
using InfoRow = std::map<std::string, std::optional<std::string>>;

/// Size text: none gives ""; a text that is no number gives itself; else "<n> B" below 1024, then two
/// decimals with KB, MB, GB, TB or PB.
[[nodiscard]] std::string format_size_text(const std::optional<std::string>& value);
/// "<size> (<n> byte)"; a value that is no number gives its own text ("" for none).
[[nodiscard]] std::string format_size_with_bytes(const std::optional<std::string>& value);
/// A decimal number cut toward zero; none for blank or other text.
[[nodiscard]] std::optional<std::int64_t> safe_int(const std::optional<std::string>& value);

/// The media caption protocol's rows of a file, from its caption and the `quiverly_media` (else
/// `quiverly_gallery`) object of its additional information.
[[nodiscard]] std::vector<InfoField> media_info_projection(std::string_view caption,
                                                           std::string_view additional_info);

/// The `files` row of the pair (every column but the blob, plus `saved_blob_size`), the channel id tried
/// in each of its forms; identifiers given as listed (tokens decoded with the index's keys). None when
/// there is no such row.
[[nodiscard]] Result<std::optional<InfoRow>>
file_record_for_info(const IndexRef& index, std::string_view message_id, std::string_view channel_id);

struct FolderRecord
{
    std::string id, name, path, parent_folders;
    std::int64_t files_active_count = 0, files_active_bytes = 0, child_folders_active_count = 0;
    std::int64_t subtree_files_active_count = 0, subtree_files_active_bytes = 0,
                 subtree_folders_active_count = 0;
};

/// The active folder's record; a folder that is not active (or missing) gives empty name, path and parent.
[[nodiscard]] Result<FolderRecord> folder_properties_record(const IndexRef& index, const FolderId& folder);

/// What a file item of the page is: identifiers as listed.
struct FileItemRef
{
    std::string message_id, channel_id, file_name;
};

/// What the file dialog needs besides the record.
struct FileInfoContext
{
    std::string current_folder;                                 // the folder shown
    std::string channel_title;                                  // empty: not in the local channel cache
    std::function<std::string(const std::string&)> folder_path; // folder id -> navigation path ("": none)
    const storage::index::IdentifierKeys* keys = nullptr;       // for the decoded form under encryption
};

[[nodiscard]] InfoDialogContent file_info_content(const FileItemRef& item,
                                                  const std::optional<InfoRow>& record,
                                                  const FileInfoContext& context);
[[nodiscard]] InfoDialogContent multipart_info_content(const FileItemRef& item,
                                                       const storage::MultipartGroup& group,
                                                       const FileInfoContext& context);
/// `live`: the subtree's (files, bytes) counted from the rows, asked only when the counters say 0.
[[nodiscard]] InfoDialogContent
folder_properties_content(const std::string& item_name,
                          const FolderRecord& record,
                          const std::string& navigation_path,
                          const std::function<std::optional<std::pair<std::int64_t, std::int64_t>>()>& live,
                          const std::string& root_name = "Cartella Radice");

/// The multi-part set a listed item stands for (channel "qvmulti" or a "qvmulti:" message id), else none.
[[nodiscard]] Result<std::optional<storage::MultipartGroup>>
multipart_group_for_info(const IndexRef& index, const FileItemRef& item);

/// The whole file dialog read: record or set, folder path; `channel_title` looked up by bare id.
[[nodiscard]] Result<InfoDialogContent>
read_file_info(const IndexRef& index,
               const FileItemRef& item,
               const std::string& current_folder,
               const std::function<std::string(const std::string& bare_channel_id)>& channel_title);
/// The whole folder dialog read.
[[nodiscard]] Result<InfoDialogContent>
read_folder_info(const IndexRef& index, const FolderId& folder, const std::string& item_name);

} // namespace qv::file_manager
