#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "mtproto/types.h"
#include "storage/formats/caption_format.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// One phone backup message as items of the drive: the folder it lands in (the phone's root folder, found
// again by its id wherever the user moved it, then the caption's folders), its files row with the
// identifiers encrypted when the cipher is on, and its catalogue and collection rows. The importer only
// adds: an existing files row or folder is never changed. The in-transaction steps throw
// SQLite::Exception (the caller's transaction rolls back) and never commit.
namespace qv::smartphone {

/// The set of folder ids whose counters need a repair after the run.
using TouchedFolders = std::set<std::string>;

/// The caption's device id: the trimmed `device_id` of a media caption, '' otherwise.
[[nodiscard]] std::string caption_device_id(const storage::MediaCaption& parsed);
/// The caption's device name, else the device id.
[[nodiscard]] std::string caption_device_name(const storage::MediaCaption& parsed);

/// The phone's stable Telegram-side folder name: "<name>_<first 12 letters and digits of the id>".
[[nodiscard]] std::string telegram_device_namespace(std::string_view device_id, std::string_view device_name);
/// The name of a new device root folder.
[[nodiscard]] std::string device_folder_name(std::string_view device_name);
/// The folder names of a path: "." and ".." and empty pieces dropped, each sanitised, at most 80.
[[nodiscard]] std::vector<std::string> safe_path_segments(std::string_view value);
/// The folders below the device root that the caption names.
[[nodiscard]] std::vector<std::string> relative_segments(const storage::MediaCaption& parsed,
                                                         std::string_view device_id,
                                                         std::string_view device_name);

/// The values of a files row; none for a message that is neither a photo nor a document.
struct MessageValues
{
    std::string file_id;
    std::string file_name;
    std::int64_t peso = 0;
    std::string date;
    std::string type; // "photo" or "document"
    std::string ext;  // lower case, without the dot

    bool operator==(const MessageValues&) const = default;
};

[[nodiscard]] std::optional<MessageValues> message_values(const mtproto::Message& message,
                                                          const storage::MediaCaption& parsed);

/// The first active folder named `name` (sanitised, 240 characters at most) under `parent` (the root when
/// empty), created when there is none: (id, created). A creation adds the parent and the new id to `touched`.
std::pair<std::string, bool> get_or_create_folder(storage::sqlite::Database& conn,
                                                  std::string_view parent_id,
                                                  std::string_view name,
                                                  TouchedFolders& touched,
                                                  const Clock& clock);

struct DevicePath
{
    std::string target_folder_id;
    std::string device_root_id;
    int folders_created = 0;
};

/// The device root (by the stored id while that folder is active, else by name under `root_folder_id`,
/// made unique against other folders) and the caption's folders below it.
DevicePath ensure_device_path(storage::sqlite::Database& conn,
                              std::string_view root_folder_id,
                              const storage::MediaCaption& parsed,
                              std::string_view device_id,
                              std::string_view device_name,
                              TouchedFolders& touched,
                              const Clock& clock);

/// Inserts the message's files row unless a row of (peer, message) exists: true when inserted.
bool insert_file_row(storage::sqlite::Database& conn,
                     const storage::index::IdentifierKeys& keys,
                     std::string_view peer_id,
                     const mtproto::Message& message,
                     const storage::MediaCaption& parsed,
                     std::string_view parent_id,
                     const MessageValues& values);

/// The catalogue row of a backup message (only with an id above 0 and a device id); "imported" stays.
void upsert_catalog_message(storage::sqlite::Database& conn,
                            std::string_view peer_id,
                            const mtproto::Message& message,
                            const storage::MediaCaption& parsed,
                            std::string_view status,
                            std::int64_t now);

struct CollectionDescriptor
{
    std::string kind;
    std::string id;
    std::string name;

    bool operator==(const CollectionDescriptor&) const = default;
};

/// The album ("album") and the collection (its case-folded type, else "collection") a caption names.
[[nodiscard]] std::vector<CollectionDescriptor> collection_descriptors(const storage::MediaCaption& parsed);
/// Upserts the message's collection rows; how many were written.
int record_collections(storage::sqlite::Database& conn,
                       std::string_view device_id,
                       std::string_view message_key,
                       const storage::MediaCaption& parsed,
                       std::int64_t now);

/// The message ids of every files row of this account (decoded identifiers, any status).
[[nodiscard]] std::set<std::int64_t> existing_message_ids(storage::sqlite::Database& conn,
                                                          const storage::index::IdentifierKeys& keys,
                                                          std::string_view peer_id);

/// The captions of one item's parts rebuilt for a rename or move: only the file-name and path lines change
/// (and the original path on request). Any caption error fails the whole call.
[[nodiscard]] Result<std::vector<std::string>>
build_smartphone_caption_updates(const std::vector<std::string>& captions,
                                 std::string_view file_name,
                                 std::string_view path,
                                 std::optional<std::string> original_path = std::nullopt,
                                 bool update_original_path = false);

} // namespace qv::smartphone
