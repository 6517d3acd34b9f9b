#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/music.h"

// The read side of the media items: plain and poster listings, the library inspector's rows and counts,
// one item's full detail, its delivery package and its best skip-intro result. Rows are objects whose keys
// are the query's columns in their order. Every operation initialises the file, opens its own connection
// and only reads. Thread: any but the GUI thread and an event loop's thread.
namespace qv::storage::media {

/// With a library (not 0) its items by sort title, then title (binary order); without, the items of every
/// library, most recently updated first. Limits are held to 1..kMaxListRows, offsets to 0 or more.
[[nodiscard]] Result<Rows>
list_items(const MediaDb& media, std::int64_t library_id = 0, std::int64_t limit = 500, std::int64_t offset = 0);
/// The same rows with `poster_local_path`: the local path of a poster, cover or thumb image, selected
/// ones first, then in that type order, then the lowest id; null when none has one.
[[nodiscard]] Result<Rows> list_items_with_posters(const MediaDb& media,
                                                   std::int64_t library_id = 0,
                                                   std::int64_t limit = 500,
                                                   std::int64_t offset = 0);

struct InspectionQuery
{
    std::int64_t library_id = 0;
    /// not_scraped, missing_poster, missing_backdrop, missing_art, missing_title_poster,
    /// missing_title_backdrop, missing_title_art, missing_season_poster, missing_episode_thumb, incomplete,
    /// manual_queue; anything else keeps every row.
    std::string status_filter = "all";
    /// movies, series, seasons, episodes, titles, music; anything else keeps every type.
    std::string media_filter = "all";
    std::int64_t limit = 500;
    std::int64_t offset = 0;
};

/// The most rows one inspection listing gives.
inline constexpr std::int64_t kMaxInspectionRows = 50000;

/// Every item column followed by has_metadata, has_poster, has_backdrop, manual_task, inspect_sort,
/// poster_local_path, poster_source and backdrop_source; items without metadata first, then those lacking
/// art, then by inspect_sort and title without regard to case; at most kMaxInspectionRows.
[[nodiscard]] Result<Rows> list_items_for_inspection(const MediaDb& media, const InspectionQuery& query);

/// The inspector's counts (total, movies_unmatched, ..., scraping_errors), 0 where nothing counts.
[[nodiscard]] Result<nlohmann::ordered_json> inspection_stats(const MediaDb& media, std::int64_t library_id = 0);

/// An item with what delivering it needs.
struct DeliveryPackage
{
    /// The item's columns, library_name, library_type, library_enabled, library_bot_key, effective_bot_key
    /// ('' without one) and effective_bot_username.
    nlohmann::ordered_json item;
    Rows parts; // by part index, then id
    std::optional<nlohmann::ordered_json> bot; // the library bot of the effective key
};

/// The delivery package as a typed record (media_requests.h's get_media_item_delivery_package gives it as
/// JSON); none when the item, or its library, does not exist.
[[nodiscard]] Result<std::optional<DeliveryPackage>> read_media_item_delivery_package(const MediaDb& media,
                                                                                      std::int64_t item_id);

/// The item's best primary skip-intro result among the `approved`, `detected` and `low_confidence` ones
/// that were measured (method not `mock`): approved first, then detected, then low_confidence, then the
/// most recently updated, then the highest id; none without one. A rejected or failed episode and an
/// estimate give players no range to skip.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> get_skip_intro_for_item(const MediaDb& media,
                                                                                    std::int64_t item_id);

/// `item`, `metadata`, `images`, `people` (with role_type, role_name and sort_order, by sort order then
/// name), `external_ids`, `watch_state`, `playback` and `skip_intro` (null without one), read over one
/// connection; none for an unknown item.
[[nodiscard]] Result<std::optional<nlohmann::ordered_json>> get_media_item_detail(const MediaDb& media,
                                                                                  std::int64_t item_id);

} // namespace qv::storage::media
