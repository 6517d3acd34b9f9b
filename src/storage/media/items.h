#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The item store of the media database: catalogue items under their stable key (library, channel,
// message), the ordered parts of a multi-part item, fresh MTProto references, metadata with its external
// ids and people, and the keys and virtual items of series and seasons. Item, part, reference and
// metadata dictionaries are JSON objects whose keys are the column names.
//
// Every writer has two forms. The one on a MediaDb initialises the file, opens its own connection and
// commits before it returns. The one on an open connection writes into whatever transaction the caller
// holds and commits nothing, so a caller can put many rows in one short transaction; its several
// statements form one savepoint, so a failure leaves none of them behind. The connection forms throw
// SQLite::Exception; the MediaDb forms give failures as values.
namespace qv::storage::media {

/// Pairs (message id, channel id) per delete statement.
inline constexpr std::size_t kFileRefBatch = 250;

/// Writes one item dictionary under (library, file_channel_id, file_message_id); its id. An existing row
/// keeps its MTProto references and bot username when the new ones are empty, its dc id and bot key when
/// the new ones are null, and its creation time.
[[nodiscard]] Result<std::int64_t>
upsert_media_item(const MediaDb& media, std::int64_t library_id, const nlohmann::json& item);
[[nodiscard]] std::int64_t
upsert_media_item(sqlite::Database& conn, std::int64_t library_id, const nlohmann::json& item);

/// The same upsert, prepared once for many items on one connection (a scan writes one per file), inside
/// the caller's transaction. SQL failures throw.
class MediaItemUpserter final
{
public:
    explicit MediaItemUpserter(sqlite::Database& conn);
    ~MediaItemUpserter();
    MediaItemUpserter(const MediaItemUpserter&) = delete;
    MediaItemUpserter& operator=(const MediaItemUpserter&) = delete;

    std::int64_t operator()(std::int64_t library_id, const nlohmann::json& item);

private:
    struct Prepared;
    sqlite::Database& m_conn;
    std::unique_ptr<Prepared> m_prepared;
};

/// Many items of one library in one transaction; the number given.
[[nodiscard]] Result<std::size_t> upsert_media_items_batch(const MediaDb& media,
                                                           std::int64_t library_id,
                                                           const std::vector<nlohmann::json>& items);
std::size_t upsert_media_items_batch(sqlite::Database& conn,
                                     std::int64_t library_id,
                                     const std::vector<nlohmann::json>& items);

/// Sets `parent_id` (none or 0: no parent).
[[nodiscard]] Result<void>
set_media_item_parent(const MediaDb& media, std::int64_t item_id, std::optional<std::int64_t> parent_id);
void set_media_item_parent(sqlite::Database& conn,
                           std::int64_t item_id,
                           std::optional<std::int64_t> parent_id);
/// The same parent for many items, in one statement.
void set_media_items_parent(sqlite::Database& conn,
                            const std::vector<std::int64_t>& item_ids,
                            std::optional<std::int64_t> parent_id);

/// A file reference as the index gives it: message id first.
using FileRef = std::pair<std::string, std::string>;

/// Deletes the library's items of these (message id, channel id) pairs, kFileRefBatch pairs a statement;
/// pairs with an empty id are dropped. The items deleted (their dependent rows go by cascade).
[[nodiscard]] Result<std::int64_t> delete_media_items_by_file_refs(const MediaDb& media,
                                                                   std::int64_t library_id,
                                                                   const std::vector<FileRef>& refs);
std::int64_t delete_media_items_by_file_refs(sqlite::Database& conn,
                                             std::int64_t library_id,
                                             const std::vector<FileRef>& refs);

/// Replaces the item's parts with `parts`, in the given order.
[[nodiscard]] Result<void>
upsert_media_item_parts(const MediaDb& media, std::int64_t item_id, const std::vector<nlohmann::json>& parts);
void upsert_media_item_parts(sqlite::Database& conn,
                             std::int64_t item_id,
                             const std::vector<nlohmann::json>& parts);

/// Stores fresh MTProto references on the item (no part index) or on its part; false when the item id is
/// not positive, the reference lacks a document id, an access hash or a file reference, or no row matched.
[[nodiscard]] Result<bool> update_media_mtproto_ref(const MediaDb& media,
                                                    std::int64_t item_id,
                                                    std::optional<std::int64_t> part_index,
                                                    const nlohmann::json& ref);
bool update_media_mtproto_ref(sqlite::Database& conn,
                              std::int64_t item_id,
                              std::optional<std::int64_t> part_index,
                              const nlohmann::json& ref);

/// Writes the (item, provider) metadata row with its external ids and people, all or nothing; nothing for
/// an empty dictionary.
[[nodiscard]] Result<void> upsert_metadata(const MediaDb& media,
                                           std::int64_t item_id,
                                           std::string_view provider,
                                           const nlohmann::json& metadata);
void upsert_metadata(sqlite::Database& conn,
                     std::int64_t item_id,
                     std::string_view provider,
                     const nlohmann::json& metadata);

/// Merges `updates` into `extra_json` of the item's metadata row of `provider` (a stored non-empty value
/// is replaced only with `overwrite`); true when the row changed.
[[nodiscard]] Result<bool> merge_metadata_extra(const MediaDb& media,
                                                std::int64_t item_id,
                                                std::string_view provider,
                                                const nlohmann::json& updates,
                                                bool overwrite = false);
bool merge_metadata_extra(sqlite::Database& conn,
                          std::int64_t item_id,
                          std::string_view provider,
                          const nlohmann::json& updates,
                          bool overwrite = false);

/// The item's titles and year from a chosen match; empty titles and a missing year keep the stored ones.
[[nodiscard]] Result<void>
update_item_from_metadata(const MediaDb& media, std::int64_t item_id, const nlohmann::json& metadata);
void update_item_from_metadata(sqlite::Database& conn, std::int64_t item_id, const nlohmann::json& metadata);

/// A manual correction of an item.
struct ManualCorrection
{
    std::string title;
    std::optional<std::int64_t> year;
    std::string overview;
    std::vector<std::string> genres;
    std::optional<double> rating;
    std::string provider_id; // a TMDB id
    nlohmann::json extra;    // an object of extras, or null
};

/// Titles, year and TMDB id on the item, and the correction stored as `manual` metadata, in one
/// transaction. File references and parts stay.
[[nodiscard]] Result<void>
update_media_item_manual(const MediaDb& media, std::int64_t item_id, const ManualCorrection& correction);
void update_media_item_manual(sqlite::Database& conn,
                              std::int64_t item_id,
                              const ManualCorrection& correction);

struct MediaItemStatus
{
    std::set<std::string> metadata_providers; // lower-cased
    bool has_tmdb = false;
    bool has_poster = false;
    bool has_backdrop = false;
    bool poster_uploaded = false;
    bool backdrop_uploaded = false;
};

/// What the item already has: metadata providers and its selected poster and backdrop.
[[nodiscard]] Result<MediaItemStatus> media_item_status(const MediaDb& media, std::int64_t item_id);
[[nodiscard]] MediaItemStatus media_item_status(sqlite::Database& conn, std::int64_t item_id);

// ---- series and seasons: the keys and virtual items the scanner, the alignment and the inspector share

/// "<normalised title>|<year>": the catalogue key of a series ("lost|2004", "lost|" without a year). A
/// title without Latin letters or digits keys by itself, lower-cased with blanks collapsed.
[[nodiscard]] std::string media_series_key(std::string_view series_title, std::optional<int> year);
/// The series title of a parsed file: its series title, else its title, else the cleaned stem of the file.
[[nodiscard]] std::string media_series_title(std::optional<std::string_view> series_title,
                                             std::string_view title,
                                             std::string_view file_name);
/// "<series key>|s<season, two digits at least>".
[[nodiscard]] std::string media_season_key(std::string_view series_key, int season_number);
/// "series:" / "season:" and the first 18 hex digits of the key's SHA-256: the virtual message id.
[[nodiscard]] std::string virtual_series_message_id(std::string_view series_key);
[[nodiscard]] std::string virtual_season_message_id(std::string_view season_key);

/// Where a virtual item is shown in the file manager.
struct FolderAnchor
{
    std::string folder_id;
    std::string path;
};

/// The item dictionary of a series' virtual item (channel "qvmulti"), ready for upsert_media_item.
[[nodiscard]] nlohmann::json virtual_series_item(std::string_view series_key,
                                                 std::string_view series_title,
                                                 std::optional<int> year,
                                                 const FolderAnchor& anchor);
/// The item dictionary of a season's virtual item under `series_item_id` (seasons above 0 only).
[[nodiscard]] nlohmann::json virtual_season_item(std::string_view series_key,
                                                 std::string_view series_title,
                                                 int season_number,
                                                 std::optional<int> year,
                                                 std::int64_t series_item_id,
                                                 const FolderAnchor& anchor);

} // namespace qv::storage::media
