#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The bulk rename's rule record (one operation of replace, insert, remove, number, case, date or template
// with its parameters), its normalisation, and the named presets with the last used settings, kept as one
// JSON entry of the media database's settings table so that they travel with that database. Settings are
// open-ended JSON objects: keys outside the table pass through unchanged.
namespace qv::file_manager::organiser {

inline constexpr std::string_view BULK_RENAME_PRESETS_SETTING_KEY = "filemanager_bulk_rename_presets";
inline constexpr std::string_view BULK_RENAME_TECHNICAL_TEMPLATE =
    "${title} (${year}) - ${edition} ${videoFormat} ${videoCodec} ${hdr} ${audioCodec} ${audioChannels} "
    "${filesize} {tmdb-${tmdb}}${ext}";

/// A whole number, a number truncated towards zero, or text holding a whole number; anything else (and a
/// missing value) gives `fallback`. The result is kept within [min, max].
[[nodiscard]] std::int64_t bulk_rename_int(const nlohmann::json& value,
                                           std::int64_t fallback,
                                           std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                           std::int64_t max = std::numeric_limits<std::int64_t>::max());

/// The defaults with `settings` laid over them and every key of the table normalised; a missing or
/// non-object record gives the defaults.
[[nodiscard]] nlohmann::json bulk_rename_settings(const nlohmann::json& settings = nullptr);

/// "Formato tecnico", "Cerca e sostituisci", "Numerazione prefisso", in this order, normalised.
[[nodiscard]] nlohmann::ordered_json default_bulk_rename_presets();

/// What the dialog shows: the visible presets (built-in ones first unless deleted, then stored ones), the
/// current preset's name (one of them, or empty when there is none) and the last used settings.
struct BulkRenamePresets
{
    nlohmann::ordered_json presets = nlohmann::ordered_json::object();
    std::string current;
    nlohmann::json last_settings;
};

[[nodiscard]] nlohmann::ordered_json to_json(const BulkRenamePresets& view);

/// The stored entry as an object; missing, unreadable or not an object: an empty object.
[[nodiscard]] nlohmann::ordered_json load_bulk_rename_presets_payload(const storage::media::MediaDb& media);
/// Writes the entry (sorted keys at every level, non-ASCII kept raw); a failure is logged and gives false.
[[nodiscard]] bool store_bulk_rename_presets_payload(const storage::media::MediaDb& media,
                                                     const nlohmann::ordered_json& payload);

/// Never fails: an unreadable store shows the built-in presets.
[[nodiscard]] BulkRenamePresets get_bulk_rename_presets(const storage::media::MediaDb& media);
/// Stores the normalised settings under the trimmed name (bringing back a deleted built-in of that name),
/// makes it current and remembers them as the last settings.
[[nodiscard]] Result<BulkRenamePresets> save_bulk_rename_preset(const storage::media::MediaDb& media,
                                                                std::string_view name,
                                                                const nlohmann::json& settings);
/// Removes a stored preset, or hides a built-in one.
[[nodiscard]] Result<BulkRenamePresets> delete_bulk_rename_preset(const storage::media::MediaDb& media,
                                                                  std::string_view name);
/// Remembers the settings of an apply as the last used ones.
[[nodiscard]] Result<BulkRenamePresets> save_bulk_rename_last_settings(const storage::media::MediaDb& media,
                                                                       const nlohmann::json& settings);

} // namespace qv::file_manager::organiser
