#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"

// The image store of the media database (`media_images`): registering an image found on disk or at a
// scraper's address, recording one that already lies in the drive, the series artwork an episode shares and
// the pruning of duplicate series artwork. Every registration that is not a remote address queues a
// `sync_image` task for the item. The connection forms write into the caller's transaction and throw
// SQLite::Exception; the MediaDb forms open, commit and close their own connection.
namespace qv::storage::media {

/// Image ids per delete statement of the prune.
inline constexpr std::size_t kImagePruneBatch = 450;

struct ImageRegistration
{
    std::string image_type;
    std::string local_path;
    std::string provider = "local";
    std::string url_original;
    std::string desired_file_name;
    std::string source_type; // empty: "local" with a local path, "remote_url" without
};

/// 40 hex digits of the SHA-1 of "<type>|<url, else local path>".
[[nodiscard]] std::string image_cache_key(std::string_view image_type,
                                          std::string_view url,
                                          std::string_view local_path);

/// Registers or refreshes one image of the item; nothing without a local path and a URL.
void upsert_image(sqlite::Database& conn, std::int64_t item_id, const ImageRegistration& image);
[[nodiscard]] Result<void> upsert_image(const MediaDb& media, std::int64_t item_id, const ImageRegistration& image);

/// Records that the item's image of that type already exists as the drive file (channel, message): the
/// row with the same file-manager ids or desired name is updated, else one is inserted; uploaded either way.
void register_existing_image_file(sqlite::Database& conn,
                                  std::int64_t item_id,
                                  std::string_view image_type,
                                  std::string_view channel_id,
                                  std::string_view message_id,
                                  std::string_view file_name,
                                  std::string_view provider = "quiverly");
[[nodiscard]] Result<void> register_existing_image_file(const MediaDb& media,
                                                        std::int64_t item_id,
                                                        std::string_view image_type,
                                                        std::string_view channel_id,
                                                        std::string_view message_id,
                                                        std::string_view file_name,
                                                        std::string_view provider = "quiverly");

/// A selected image as the series artwork memo takes it.
struct SeriesImage
{
    std::int64_t id = 0;
    std::int64_t item_id = 0;
    std::string local_path;
    std::string url_original;
    std::string desired_file_name;
};

/// The lowest-id selected image of the type among the library's items with the series key; none for an
/// empty key.
[[nodiscard]] std::optional<SeriesImage> find_series_image(sqlite::Database& conn,
                                                           std::int64_t library_id,
                                                           std::string_view series_key,
                                                           std::string_view image_type);
[[nodiscard]] Result<std::optional<SeriesImage>> find_series_image(const MediaDb& media,
                                                                   std::int64_t library_id,
                                                                   std::string_view series_key,
                                                                   std::string_view image_type);

/// Keeps one selected poster and one backdrop of provider tmdb or tmdb-series per series key of the
/// library (an uploaded one with a file-manager message first, then the lowest id); how many it deleted.
std::int64_t prune_duplicate_series_images(sqlite::Database& conn, std::int64_t library_id);
[[nodiscard]] Result<std::int64_t> prune_duplicate_series_images(const MediaDb& media, std::int64_t library_id);

/// Error texts kept with a failed image, in code points.
inline constexpr std::size_t kImageErrorLimit = 1000;

/// A pending image with what its upload needs of its item.
struct PendingImage
{
    std::int64_t id = 0;
    std::int64_t item_id = 0;
    std::string type;
    std::string source_type;
    std::string provider;
    std::string url_original;
    std::string local_path;
    std::string desired_file_name;
    std::string upload_status;
    std::string filemanager_channel_id;
    std::string filemanager_message_id;
    // the item's
    std::string title;
    std::string file_channel_id;
    std::string file_message_id;
    std::string folder_id;
    std::string file_name;
    std::string path;
    std::optional<std::int64_t> year;
};

/// The library's pending images (selected, not "remote_url", not uploaded) in id order, without the
/// excluded ids, at most `limit` when above 0.
[[nodiscard]] Result<std::vector<PendingImage>>
list_pending_images(const MediaDb& media, std::int64_t library_id, std::int64_t limit, const std::vector<std::int64_t>& exclude_ids);
/// The pending images of those items, in id order; none for no ids.
[[nodiscard]] Result<std::vector<PendingImage>> list_pending_images_for_items(const MediaDb& media,
                                                                              const std::vector<std::int64_t>& item_ids);
[[nodiscard]] Result<std::int64_t> count_pending_images(const MediaDb& media, std::int64_t library_id);

/// Puts back to pending every selected, non-remote image of the library marked uploaded without a
/// file-manager message that still has a local path, a URL or a desired name; how many.
[[nodiscard]] Result<std::int64_t> normalize_image_upload_queue(const MediaDb& media, std::int64_t library_id);

/// Both the Telegram and the file-manager ids set to the message, source "telegram", status uploaded.
[[nodiscard]] Result<void> mark_image_uploaded(const MediaDb& media,
                                               std::int64_t image_id,
                                               std::string_view channel_id,
                                               std::string_view message_id,
                                               std::string_view local_path);
/// Status failed with the first kImageErrorLimit code points of the error.
[[nodiscard]] Result<void> mark_image_failed(const MediaDb& media, std::int64_t image_id, std::string_view error);

/// Where an image of the same source already lies in the drive.
struct UploadedImageRef
{
    std::string channel_id;
    std::string message_id;
    std::string local_path;
};

/// The lowest-id selected, uploaded image of the library and type with both file-manager ids whose URL
/// equals `url_original` or whose local path equals `local_path` (each only when given); none when
/// neither is given.
[[nodiscard]] Result<std::optional<UploadedImageRef>> find_uploaded_image_by_source(const MediaDb& media,
                                                                                    std::int64_t library_id,
                                                                                    std::string_view image_type,
                                                                                    std::string_view url_original,
                                                                                    std::string_view local_path);

} // namespace qv::storage::media
