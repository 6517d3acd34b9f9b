#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mtproto/client.h"

namespace mtproto {

/// Telegram's part size for uploads, and the size above which a file takes upload.saveBigFilePart.
inline constexpr std::int64_t kUploadPartSize = 512 * 1024;
inline constexpr std::int64_t kBigUploadFrom = 10 * 1024 * 1024;

/// One part on its way: its index, the file's part count and kind, and its bytes, which `owner` keeps
/// alive (a buffer read from the file, or the caller's own bytes of a memory source: never copied here).
struct UploadPart
{
    std::int64_t file_id = 0;
    int index = 0;
    int total_parts = 0;
    bool big = false;
    std::string_view bytes;
    std::shared_ptr<const void> owner;
};

using SavePart = std::function<Task<void>(UploadPart part)>;

/// upload_file of every backend: reads `source` in 512 KiB parts and hands each to `save`, with
/// `parallel_parts` of them in flight at all times. Progress is reported per saved part in part order, and
/// no new part starts while a progress callback is being awaited (awaiting it pauses the upload). The
/// cancel flag is read before each part (operation_aborted). A part that fails is tried again on its own
/// under `PartRetry` (mtproto/part_retry.h); the first part that keeps failing ends the upload, with its
/// cause, after the parts in flight have ended. std::invalid_argument for a source that cannot be read.
Task<UploadedFile>
upload_in_parts(std::int64_t file_id, UploadSource source, UploadOptions options, SavePart save);

/// Part `index` of an upload of `source` once more, as upload_in_parts sent it: Telegram found it missing
/// when the file was sent (FILE_PART_X_MISSING). std::invalid_argument for a part the file does not have.
Task<void> upload_part_again(const UploadedFile& file, const UploadSource& source, int index, SavePart save);

/// Telegram keeps no photo larger than this: a bigger picture goes as a document.
inline constexpr std::int64_t kMaxPhotoBytes = 10 * 1024 * 1024;

/// Whether a send of an uploaded file named `file_name` of `size` bytes posts a photo: not forced to a
/// document, not a streamable video, at most kMaxPhotoBytes, and a JPEG or PNG by its extension (and by
/// its MIME type when one is given), as Telegram's apps send pictures.
[[nodiscard]] bool
sends_as_photo(const SendFileOptions& options, std::string_view file_name, std::int64_t size);

/// How often one send repairs a missing part before its refusal reaches the caller.
inline constexpr int kMissingPartRepairs = 3;

} // namespace mtproto
