#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "streaming/strm/stream_link.h"

// Single STRM files: one line holding a stream link and a line feed, named after the file.
namespace qv::streaming::strm {

enum class StrmStatus
{
    created,
    updated,
    skipped,
};

[[nodiscard]] std::string_view status_name(StrmStatus status);

struct StrmWrite
{
    std::filesystem::path path; // absolute
    bool written = false;
    StrmStatus status = StrmStatus::skipped;
};

struct StrmFileOptions
{
    bool skip_existing = true;
    /// The raw folder names from a synchronised root down to the item's folder (they feed the name hash).
    std::vector<std::string> rel_parts{};
    /// Used (made absolute) in place of build_strm_filepath.
    std::optional<std::filesystem::path> filepath_override{};
};

/// `<destination>/<safe base name>.strm`; the name's seed is "<channel>|<message>|<rel parts joined by
/// |>|<file name>".
[[nodiscard]] std::filesystem::path build_strm_filepath(const FileItem& item,
                                                        const std::filesystem::path& destination_folder,
                                                        const std::vector<std::string>& rel_parts = {});

/// Writes or refreshes the item's STRM file (its public link) in `destination_folder`, created with its
/// parents. With `skip_existing` a file that already holds the link is left alone (skipped). The file is
/// replaced whole, so a failed write leaves the old one.
[[nodiscard]] Result<StrmWrite> generate_strm_file_single(const FileItem& item,
                                                          const std::filesystem::path& destination_folder,
                                                          const LinkBases& bases,
                                                          const StrmFileOptions& options);
[[nodiscard]] Result<StrmWrite> generate_strm_file_single(const FileItem& item,
                                                          const std::filesystem::path& destination_folder,
                                                          const LinkBases& bases);

/// A STRM file's text as UTF-8 with ill-formed bytes dropped, white space trimmed; none when it cannot
/// be read.
[[nodiscard]] std::optional<std::string> read_strm_text(const std::filesystem::path& file);

/// The STRM content of a link: trimmed, with one line feed.
[[nodiscard]] std::string strm_content(std::string_view link);

/// Creates the folder with its parents; an existing folder is no error. Keeps the user's umask.
[[nodiscard]] Result<void> ensure_dir(const std::filesystem::path& dir);
/// False also when the test itself fails.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

} // namespace qv::streaming::strm
