#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::crypto {

// Byte strings are std::string; digests are raw bytes, to_hex gives the lower-case text form.

[[nodiscard]] std::string sha1(std::string_view data);                              // 20 bytes
[[nodiscard]] std::string sha256(std::string_view data);                            // 32 bytes
[[nodiscard]] std::string blake2b_512(std::string_view data);                       // 64 bytes
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view data); // 32 bytes

/// SHA-256 of a whole file read in blocks of `block_bytes`: memory does not grow with the file. not_found
/// when it cannot be opened, io when a read fails.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& file,
                                              std::size_t block_bytes = 1048576);

/// PBKDF2-HMAC-SHA256; iterations below 1 or a zero length are invalid_argument.
[[nodiscard]] Result<std::string>
pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

/// CRC-32 of ISO-HDLC (zlib's), as an unsigned 32-bit number.
[[nodiscard]] std::uint32_t crc32(std::string_view data);

/// Lower-case hexadecimal text of the bytes.
[[nodiscard]] std::string to_hex(std::string_view bytes);
/// The bytes of an even-length hexadecimal text (either case); invalid_argument otherwise.
[[nodiscard]] Result<std::string> from_hex(std::string_view text);

/// Compares in time that depends only on the lengths, never on where the bytes differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

/// `length` bytes from the operating system's secure random source; crypto error when it fails.
[[nodiscard]] Result<std::string> random_bytes(std::size_t length);

/// A version-4 UUID in its canonical 36-character lower-case text, from random_bytes.
[[nodiscard]] Result<std::string> random_uuid4();

} // namespace qv::crypto
