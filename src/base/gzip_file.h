#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// The one gzip form of files we publish or keep: a single member of deflate data with no file name, a
// modification time of 0 and the "unknown" system byte, so equal input gives equal bytes on every
// machine. Files are read and written in blocks of 1 MiB; memory does not grow with the file.
namespace qv {

inline constexpr std::size_t kGzipBlockBytes = 1048576;

/// Compresses `source` into `destination` (written whole through AtomicFile, its folder made, an old
/// file replaced) at zlib's `level` (0..9). `file_mode` as AtomicWriteOptions::file_mode.
[[nodiscard]] Result<void> gzip_file(const std::filesystem::path& source,
                                     const std::filesystem::path& destination,
                                     int level = 9,
                                     std::optional<std::filesystem::perms> file_mode = std::nullopt);

/// Inflates every member of the gzip file `source` into `destination` (written whole, as above). Input
/// that is not gzip, or ends inside a member, is a corrupt error and leaves no destination.
[[nodiscard]] Result<void> gunzip_file(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       std::optional<std::filesystem::perms> file_mode = std::nullopt);

/// The same form of bytes in memory.
[[nodiscard]] Result<std::string> gzip_bytes(std::string_view data, int level = 9);

/// True when the file's first two bytes are 0x1F 0x8B; false when they differ or it cannot be read.
[[nodiscard]] bool is_gzip_file(const std::filesystem::path& file);

} // namespace qv
