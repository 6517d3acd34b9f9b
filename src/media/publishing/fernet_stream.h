#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/fernet.h"
#include "base/result.h"

// The encrypted form of a file that other machines open: the magic line, then one length-prefixed Fernet
// token per 4 MiB of plaintext, then a length of 0. A file that does not begin with the magic is read as
// one token of the whole plaintext (the older whole-file form). Memory stays within three tokens (writing:
// each chunk is read into the buffer its token is made in, two encrypted at once) or one chunk and its
// token (reading). Thread: any; nothing is kept between calls.
namespace qv::media::publishing {

/// "QUIVERLY-FERNET-STREAM-v1" and a line feed: 26 bytes.
inline constexpr std::string_view FERNET_STREAM_MAGIC = "QUIVERLY-FERNET-STREAM-v1\n";
inline constexpr std::size_t FERNET_STREAM_CHUNK_SIZE = 4194304;

/// "Backup cifrato incompleto o corrotto.": a record cut short or a missing terminator.
inline constexpr std::string_view kStreamIncompleteText = "Backup cifrato incompleto o corrotto.";

/// A key a reader may try, with its id ("Key-Id": 8 hex digits of the SHA-256 of the key text).
struct StreamKey
{
    std::string key_id;
    std::shared_ptr<const crypto::Fernet> cipher;
};

/// The id of a key text: the first 8 lower-case hex digits of its SHA-256.
[[nodiscard]] std::string fernet_key_id(std::string_view key_text);

/// Whether a written stream is synced to the disk before it takes its name. `scratch` is for the working
/// copies a publication makes and sends at once: still whole or absent after a crash, and a power loss
/// costs only the run that made it.
enum class StreamDurability
{
    synced,
    scratch,
};

/// Writes the stream of `source` into `destination` (owner-only, put in place whole, an old file replaced).
[[nodiscard]] Result<void> write_fernet_stream(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const crypto::Fernet& cipher,
                                               StreamDurability durability = StreamDurability::synced);

/// Decrypts `source` (stream or whole-file form) into `destination` (owner-only, put in place whole; on
/// failure no destination is left). The key whose id equals `expected_key_id` is tried first, then the
/// others in order; the first that opens the first token decrypts the rest. When none opens it the error
/// is "Backup media cifrato con una chiave diversa da quelle di questa installazione (Key-Id <id>)."
/// (the expected id, else "sconosciuto"). Returns the index in `keys` of the key used.
[[nodiscard]] Result<std::size_t> read_fernet_stream(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     const std::vector<StreamKey>& keys,
                                                     std::string_view expected_key_id = {});

} // namespace qv::media::publishing
