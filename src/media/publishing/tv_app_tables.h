#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "media/publishing/formats.h"
#include "storage/sqlite/connection.h"

// The tables the TV app browses a snapshot by (`qv_app_*`): item cards, detail payloads, episode cards,
// image variants at two TMDB sizes, search rows, the latest additions, series and season summaries, and
// the music navigation tables. Built on the open connection of the slimming step, inside its
// transaction; SQL failures throw (SQLite::Exception), malformed JSON never does.
namespace qv::media::publishing {

/// Drops and builds every app table and its indexes; the counters of the build (`optimized_tables` 0
/// alone when the copy has no items or libraries table).
[[nodiscard]] SnapshotStats build_android_optimized_tables(storage::sqlite::Database& conn,
                                                           bool no_music = false);

/// A TMDB clear logo for every movie and series whose metadata lists logos and that has no logo image
/// with a source yet; the number of image rows inserted.
std::int64_t backfill_clearlogos_from_metadata(storage::sqlite::Database& conn,
                                               std::string_view language = "it");

/// The best YouTube trailer (or, with `theme`, theme video) of the extra object's `videos`; an empty
/// object when none qualifies.
[[nodiscard]] nlohmann::json choose_tmdb_video(const nlohmann::json& extra, bool theme = false);

/// The origin of the TMDB image service: QUIVERLY_TMDB_IMAGE_URL (default https://image.tmdb.org), the
/// scrapers' setting.
[[nodiscard]] std::string tmdb_image_base();

/// `value` as an image address at `size`: a TMDB path ("/x.jpg") on the image service, a TMDB address
/// with its size segment replaced; any other value unchanged.
[[nodiscard]] std::string tmdb_image_url(std::string_view value, std::string_view size = "original");
[[nodiscard]] std::string
tmdb_image_url(std::string_view value, std::string_view size, std::string_view base);

/// The (low, high) TMDB sizes of an image variant by item and image type.
[[nodiscard]] std::pair<std::string, std::string> image_variant_sizes(std::string_view item_type,
                                                                      std::string_view image_type);

/// SQL of an image row's source (first non-empty of url_original, remote_url, local_path) for `alias`.
[[nodiscard]] std::string image_source_expr(std::string_view alias);

/// An object as it is, a JSON text of an object parsed; anything else an empty object.
[[nodiscard]] nlohmann::json json_dict(const nlohmann::json& value);

} // namespace qv::media::publishing
