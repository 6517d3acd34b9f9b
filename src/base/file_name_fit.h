#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

/// Bytes one path component may take: NAME_MAX of the file systems Quiverly writes to (ext4, btrfs,
/// xfs, tmpfs). Names are checked against it before a create fails with ENAMETOOLONG.
inline constexpr std::size_t kNameMaxBytes = 255;

/// The longest prefix of `text` of at most `max_bytes` bytes that ends between two UTF-8 sequences.
[[nodiscard]] std::string cut_utf8_bytes(std::string_view text, std::size_t max_bytes);

/// `name` when it fits in `max_bytes`; else its stem cut on a UTF-8 boundary with the extension kept
/// (an extension of up to 16 bytes after the last dot that is not the first character), so a long title
/// still opens with its program.
[[nodiscard]] std::string fit_file_name(std::string_view name, std::size_t max_bytes = kNameMaxBytes);

/// A name made of `prefix`, the name of a file and `suffix` (a hidden companion such as ".x.qvparts"):
/// the plain concatenation while it fits, else the file's name cut on a UTF-8 boundary followed by "~" and
/// 8 hex digits of its SHA-256, so the companion stays one fixed name per file and two long names that
/// share their start do not meet.
[[nodiscard]] std::string fit_companion_name(std::string_view prefix,
                                             std::string_view name,
                                             std::string_view suffix,
                                             std::size_t max_bytes = kNameMaxBytes);

} // namespace qv
