#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// A secret of the installation kept in a file of its own (owner-only), made once by whichever process
// comes first: the bytes go in whole through an atomic write that never replaces the final name, so
// racing processes all end up with the one file that won.
namespace qv::storage {

/// The file's whole content when it holds at least `min_size` bytes (its mode is made 0600 again);
/// none when it is shorter, absent or unreadable.
[[nodiscard]] std::optional<std::string> read_secret_file(const std::filesystem::path& file,
                                                          std::size_t min_size);

/// read_secret_file, or when the file is absent a new one of `size` random bytes (the folder made
/// owner-only when missing). None when the file is too short (it is never replaced) or cannot be made.
[[nodiscard]] std::optional<std::string> load_or_create_secret_file(const std::filesystem::path& file,
                                                                    std::size_t size);

/// The same for a secret that travels as text (an HTTP header): `random_bytes` random bytes kept as their
/// lower-case hexadecimal form, so the file holds 2 x `random_bytes` characters.
[[nodiscard]] std::optional<std::string> load_or_create_secret_text(const std::filesystem::path& file,
                                                                    std::size_t random_bytes);

} // namespace qv::storage
