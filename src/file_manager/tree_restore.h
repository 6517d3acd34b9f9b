#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/ids.h"
#include "base/result.h"
#include "file_manager/index_access.h"

// The folder-tree restore: the active files directly inside one folder move into the folders that their
// caption's "Path" line or a path sidecar names, relative to that folder; missing folders are created.
// Only the index changes. After the commit (also after a cancel) the restored folder and every folder
// filled are recounted.
namespace qv::file_manager {

inline constexpr double kTreeRestoreTimeoutSeconds = 120.0;

/// A file-manager item whose message is to be fetched.
struct SidecarItem
{
    std::string type = "file";
    std::string message_id;
    std::string channel_id;
    std::string file_name;
};

/// Fetches a sidecar's message into a local temporary file. The download engine implements it; without
/// one nothing is read and sidecars give no path.
class SidecarReader
{
public:
    virtual ~SidecarReader() = default;

    /// The local file holding the message's document, or nothing when it could not be fetched. May throw;
    /// the restore reads a failure as nothing.
    [[nodiscard]] virtual std::optional<std::filesystem::path>
    download_file_to_temp(const SidecarItem& item) = 0;
};

/// The reader of a build without a download engine: it reads nothing.
class NullSidecarReader final : public SidecarReader
{
public:
    std::optional<std::filesystem::path> download_file_to_temp(const SidecarItem&) override { return {}; }
};

/// (done from 1, total, "Ripristino: <file name>") before each move; a throw is ignored.
using TreeRestoreProgress =
    std::function<void(std::int64_t done, std::int64_t total, const std::string& text)>;
/// Asked before each move; true stops the restore; a throw counts as false.
using TreeRestoreCancel = std::function<bool()>;

struct TreeRestoreOptions
{
    std::vector<std::string> side_exts{DEFAULT_SIDECAR_EXTS.begin(), DEFAULT_SIDECAR_EXTS.end()};
    TreeRestoreProgress progress;
    TreeRestoreCancel cancel;
    SidecarReader* sidecars = nullptr; // none: the null reader
    const Clock* clock = nullptr;      // none: the system clock
};

struct TreeRestoreResult
{
    bool ok = true; // false when cancelled
    std::int64_t moved = 0;
    std::int64_t skipped = 0; // jobs whose folder creation or move failed
    std::int64_t total = 0;   // moves planned
    bool canceled = false;
    std::optional<std::string>
        reason; // "empty", "no_paths" or "no_valid_jobs", only when nothing was planned
};

/// Restores the folder (empty: the root). An error outside the per-file handling (the transaction cannot
/// start, the files cannot be read) is returned with nothing changed.
[[nodiscard]] Result<TreeRestoreResult> restore_tree_from_sidecars(const IndexRef& index,
                                                                   const FolderId& folder,
                                                                   const TreeRestoreOptions& options = {});
/// The same operation under the name the page calls.
[[nodiscard]] Result<TreeRestoreResult> restore_tree_from_paths(const IndexRef& index,
                                                                const FolderId& folder,
                                                                const TreeRestoreOptions& options = {});

/// The folder names a path makes, in order: '/' and '\' separate; empty, blank, "." and ".." segments are
/// dropped; control characters become spaces; nothing else is trimmed.
[[nodiscard]] std::vector<std::string> restore_path_segments(std::string_view path);

/// A sidecar's path from its file: the first line as UTF-8 (undecodable bytes dropped), trimmed, doubled
/// backslashes made single, blanks and separators removed from both ends; "" when the file cannot be read.
[[nodiscard]] std::string read_sidecar_path(const std::filesystem::path& file);

[[nodiscard]] nlohmann::ordered_json to_json(const TreeRestoreResult& result);

} // namespace qv::file_manager
