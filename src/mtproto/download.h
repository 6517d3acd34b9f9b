#pragma once

#include <memory>

#include "mtproto/client.h"

namespace mtproto {

/// Blocks of a file in order, from requests aligned to `request_size`, through `client` on its home DC or
/// through a media connection of the cursor's own when `dc_id` is another DC: iter_download of every
/// backend. std::invalid_argument for a request size upload.getFile refuses or a bad chunk or offset.
[[nodiscard]] std::unique_ptr<ByteCursor>
routed_download(Client& client, FileLocation location, int dc_id, IterDownloadOptions options);

/// download_media of every backend, into memory: the document, or the largest size of a photo.
Task<std::int64_t>
download_media_into(Client& client, const Media& media, DownloadTarget target, Progress progress);

} // namespace mtproto
