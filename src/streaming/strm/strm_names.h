#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File-system names of STRM trees: safe components that every platform accepts, shortened with a stable
// hash when too long, and the long-path helpers of the pages that write such trees.
namespace qv::streaming::strm {

/// Longest file or folder name component, in code points, before ".strm" is added.
inline constexpr std::size_t MAX_COMPONENT_LEN = 180;
/// On Windows an absolute path this long or longer is handed to the system in its extended form.
inline constexpr std::size_t WIN_EXTENDED_THRESHOLD = 240;
/// The error text a too-long path on Windows gives; callers show or forward it as it stands.
inline constexpr std::string_view kLongPathsRequired = "LONG_PATHS_REQUIRED";

/// "__" and the first 12 lower-case hex digits of the SHA-1 of the seed's UTF-8 bytes.
[[nodiscard]] std::string hash_suffix(std::string_view seed);

/// Invalid characters made "-", white space runs made one space and trimmed, trailing dots and spaces cut,
/// "unknown" for nothing left, reserved device names wrapped in underscores. No value gives "unknown".
[[nodiscard]] std::string sanitize_component(std::optional<std::string_view> value);

/// The sanitised text, or when longer than `max_len` code points its first `max_len - 14` followed by
/// the seed's hash suffix (for a limit of 15 or less, the suffix's last `max_len` characters alone).
[[nodiscard]] std::string
shorten_component(std::string_view text, std::ptrdiff_t max_len, std::string_view seed);

/// The safe folder component of a folder name; the seed feeds only the hash of a shortened name.
[[nodiscard]] std::string make_safe_dirname(std::optional<std::string_view> folder_name,
                                            std::string_view seed);

/// The safe base name of a file name, its extension removed first.
[[nodiscard]] std::string make_safe_filename_without_ext(std::optional<std::string_view> original_name,
                                                         std::string_view seed);

/// The name without its extension: the part before the last dot of the last "/" segment, unless that
/// dot is one of the segment's leading dots (".hidden" and "..mkv" have none; "x." has ".").
[[nodiscard]] std::string strip_extension(std::string_view name);

/// The first `count` code points of UTF-8 text.
[[nodiscard]] std::string first_code_points(std::string_view text, std::size_t count);

/// The path handed to the operating system: unchanged on this platform (Windows alone needs the
/// extended form).
[[nodiscard]] std::filesystem::path fs_path(const std::filesystem::path& path);

/// Windows long-path helpers: elsewhere there is no limit to lift, so both answer true.
[[nodiscard]] bool is_windows();
[[nodiscard]] bool long_paths_enabled();
[[nodiscard]] bool try_enable_long_paths_admin();

} // namespace qv::streaming::strm
