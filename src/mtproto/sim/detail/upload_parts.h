#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mtproto/sim/detail/posix_file.h"
#include "mtproto/sim/store.h"

namespace mtproto::sim::detail {

// A pending upload on disk, in the folder Store::upload_dir names. Part i is written into the file `data`
// at i * 512 KiB, so an upload in 512 KiB parts (what clients use for anything large) is its blob already
// once the last part lands, and the send only syncs and links it. `parts` holds each part's size, 4 bytes
// little-endian at 4 * i, 0 while the part is not (or not wholly) stored. Files named by a part's index
// are parts kept one file each by an older simulator; they are still read, and a part stored again in
// `data` takes their place. Writers of parts share a flock on `data`; the send holds it alone.

/// Part `index` (< 8000) of the upload in `dir` holds `bytes` (1 byte to 512 KiB). Its size is recorded
/// only once its bytes are written, so a part that fails halfway reads as missing. The bytes are not
/// synced, only handed to the disk (the send syncs what is left).
[[nodiscard]] qv::Result<void>
write_upload_part(const std::filesystem::path& dir, int index, std::string_view bytes);

/// The bytes of part `index` as stored; not_found when the part is not.
[[nodiscard]] qv::Result<std::string> read_upload_part(const std::filesystem::path& dir, int index);

/// A pending upload held for its send: no part is written while it lives.
class SealedUpload final
{
public:
    /// Locks the upload in `dir` and finds its parts 0 to `parts` - 1. A folder that does not exist is an
    /// upload with no part.
    [[nodiscard]] static qv::Result<SealedUpload> open(const std::filesystem::path& dir, int parts);

    /// Where each part is; nullopt for a part not stored.
    [[nodiscard]] const std::vector<std::optional<BlobPiece>>& pieces() const { return m_pieces; }

    /// True when `data` holds the parts back to back and nothing else: it can become the blob as it is
    /// (Store::put_blob_in_place with data_path() and fd()).
    [[nodiscard]] bool whole() const;

    [[nodiscard]] const std::filesystem::path& data_path() const { return m_data; }

    [[nodiscard]] int fd() const { return m_fd.get(); }

private:
    SealedUpload() = default;

    std::filesystem::path m_data;
    Fd m_fd;
    std::int64_t m_data_size = 0;
    std::vector<std::optional<BlobPiece>> m_pieces;
};

} // namespace mtproto::sim::detail
