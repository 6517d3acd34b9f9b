#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/items.h"
#include "storage/media/media_db.h"

// The manual metadata correction of one item without its window: the fields' texts read into values, the
// prefill from the item and its metadata row, and the save (text fields in one transaction, then the chosen
// pictures copied into the image cache and registered). Shared by the inspector's dialog and qvctl.
// Thread: the reads and the save on any thread but the GUI's; the value rules anywhere.
namespace qv::media::inspector {

/// The editor's fields as typed.
struct ManualFields
{
    std::string title;
    std::string year;
    std::string overview;
    std::string genres;
    std::string rating;
    std::string provider_id;
    std::string poster_path;
    std::string backdrop_path;
    std::string extra;
};

struct ManualValues
{
    storage::media::ManualCorrection correction;
    std::string poster_path;
    std::string backdrop_path;
};

/// The rules of the fields: trimmed texts, a year of digits only, genres split at commas without empty
/// parts, a rating with "," read as "."; the extra text must be a JSON object ("JSON non valido:\n<why>",
/// "Extra JSON deve essere un oggetto JSON."), an empty one giving {}.
[[nodiscard]] Result<ManualValues> manual_values(const ManualFields& fields);

/// The fields an editor opens with: the item's title (else file name) and year, and the metadata row's
/// overview, genres, rating (empty for 0), provider id and extra (indented by two, "{}" when unreadable).
[[nodiscard]] ManualFields manual_prefill(const nlohmann::json& row,
                                          const std::optional<nlohmann::json>& meta);

/// The metadata row that prefills the editor: provider tmdb first, then providers starting with tmdb, then
/// the highest id; none without metadata.
[[nodiscard]] Result<std::optional<nlohmann::json>>
metadata_row_for_dialog(const storage::media::MediaDb& media, std::int64_t item_id);

/// Copies an existing file into `<cache>/manual/<item>/<desired>` with its times, replacing an older copy;
/// empty when the source is no file.
[[nodiscard]] Result<std::string> copy_manual_image(const std::filesystem::path& cache_root,
                                                    std::int64_t item_id,
                                                    const std::filesystem::path& source,
                                                    const std::string& desired);

struct ManualSaveResult
{
    int images = 0;
    /// One line per picture that could not be copied or registered; the text fields are saved anyway.
    std::vector<std::string> warnings;
};

/// Saves the values for the item: the correction, then the poster and the backdrop. A failed text save is
/// the error, and nothing is written.
[[nodiscard]] Result<ManualSaveResult> save_manual_values(const storage::media::MediaDb& media,
                                                          std::int64_t item_id,
                                                          const nlohmann::json& row,
                                                          const ManualValues& values);

} // namespace qv::media::inspector
