#pragma once

#include <functional>
#include <memory>

#include "mtproto/client.h"

namespace mtproto {

/// A part of a file from the client's home DC, where a backend can hand it on without a copy (the bytes of
/// the message that carried it); without one the routed downloads ask Client::get_file_part.
using HomePartSource =
    std::function<Task<SharedBytes>(FileLocation location, std::int64_t offset, std::int32_t limit)>;

/// Where the parts of one file come from: the client's home DC, or a media connection of its own on the
/// file's DC. Parts are asked as given (no retries: the caller owns the policy).
/// Thread: the client's executor. Requests may overlap; a media connection serves them in turn.
class PartRoute final
{
public:
    /// `home`, when given, serves the parts asked on the home DC (see HomePartSource).
    PartRoute(Client& client, FileLocation location, int dc_id, HomePartSource home = {});
    ~PartRoute();
    PartRoute(const PartRoute&) = delete;
    PartRoute& operator=(const PartRoute&) = delete;

    /// Opens the media connection when the file lives on another DC; once, before the first part.
    Task<void> open();
    /// The file turned out to live on `dc_id` (FILE_MIGRATE): later parts go there.
    Task<void> reroute(int dc_id);
    Task<SharedBytes> part(std::int64_t offset, std::int32_t limit);

    [[nodiscard]] bool through_media_connection() const { return m_connection != nullptr; }

private:
    Client& m_client;
    FileLocation m_location;
    int m_dc_id;
    HomePartSource m_home;
    std::unique_ptr<MediaConnection> m_connection;
};

/// Blocks of a file in order, from requests aligned to `request_size`, through `client` on its home DC or
/// through a media connection of the cursor's own when `dc_id` is another DC: iter_download of every
/// backend. std::invalid_argument for a request size upload.getFile refuses or a bad chunk or offset.
[[nodiscard]] std::unique_ptr<ByteCursor> routed_download(
    Client& client, FileLocation location, int dc_id, IterDownloadOptions options, HomePartSource home = {});

/// download_media of every backend, into memory: the document, or the largest size of a photo.
Task<std::int64_t> download_media_into(
    Client& client, const Media& media, DownloadTarget target, Progress progress, HomePartSource home = {});

/// download_thumbnail of every backend for a message's media: the largest thumbnail of a document, else
/// the largest size of a photo (by area, then bytes), through upload.getFile with its thumb_size on the
/// file's DC; nullopt when the media offers none.
Task<std::optional<Bytes>> download_largest_thumbnail(Client& client, const Media& media);

} // namespace mtproto
