#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "file_manager/organiser/media_rename_tech_tags.h"
#include "file_manager/sort_units.h"
#include "storage/index/identifier_keys.h"
#include "storage/sqlite/connection.h"

// What the bulk rename renames and how one name changes: the selected files as units (a split file is one
// unit whose parts are renamed together; a selection that cannot be resolved cleanly becomes a unit that
// carries its error), their validation, and the name rules of the settings (replace, regular expression,
// insert, remove, numbering, case, date, or a template filled from the name and, on request, a media
// probe). Every result is a single safe file-name component.
namespace qv::file_manager::organiser {

/// The probe tags a template may request, in this order, with their labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> BULK_RENAME_PROBE_TAG_LABELS = {
    {
        {"video_format", "Formato"},
        {"video_codec", "Codec video"},
        {"hdr", "HDR"},
        {"audio_codec", "Codec audio"},
        {"audio_channels", "Canali audio"},
    }};

/// One entry of the file manager's selection, identifiers plain.
struct BulkRenameSelection
{
    std::string kind;
    std::string message_id;
    std::string channel_id;
    std::string name;
};

/// A record with `kind` (or `type`), `message_id`, `channel_id` and `file_name` (or `name`), or a sequence
/// of kind, message id, channel id and an optional name; none for any other shape.
[[nodiscard]] std::optional<BulkRenameSelection> bulk_rename_selection_from_json(const nlohmann::json& item);

/// A sort unit to rename, or one that could not be resolved cleanly: then it carries the error and no parts.
struct BulkRenameUnit
{
    SortUnit unit;
    std::optional<std::string> bulk_multipart_error;
};

/// The units of the selected files in selection order, each once (two parts of one group are one unit).
/// Only entries of kind "file" with a message id count; a missing row is dropped. Throws SQLite::Exception.
[[nodiscard]] std::vector<BulkRenameUnit>
bulk_rename_load_selected_units(storage::sqlite::Database& db,
                                const storage::index::IdentifierKeys& keys,
                                const std::vector<BulkRenameSelection>& selected);

/// (message id, channel id) of every row of the unit: its own pair and each physical part's.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
bulk_rename_unit_refs(const BulkRenameUnit& unit);

struct BulkRenameValidation
{
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

[[nodiscard]] BulkRenameValidation bulk_rename_validate_unit(const BulkRenameUnit& unit);

/// "bulk|" and 16 hex digits of the SHA-1 of the unit's sort key: the same in every run over the unit.
[[nodiscard]] std::string bulk_rename_unit_key(const BulkRenameUnit& unit);
/// The unit's old logical name (a group's base name).
[[nodiscard]] std::string bulk_rename_display_name(const BulkRenameUnit& unit);

/// (stem, extension with its dot); a name without an extension, or whose only dots open it, is all stem.
[[nodiscard]] std::pair<std::string, std::string> bulk_rename_split_name(std::string_view name);

/// A safe single-component name: control characters, slashes and backslashes become blanks, blanks
/// collapse, spaces and dots leave both ends; empty gives `fallback`.
[[nodiscard]] std::string bulk_rename_sanitize_filename(std::string_view value, std::string_view fallback);

/// The probe tags the settings' template requests (only for the operation "template"), in label order.
[[nodiscard]] std::vector<std::string> bulk_rename_requested_probe_aliases(const nlohmann::json& settings);
[[nodiscard]] std::vector<std::string> bulk_rename_probe_tag_labels(const nlohmann::json& settings);
[[nodiscard]] bool bulk_rename_settings_need_probe(const nlohmann::json& settings);
/// Labels of requested probe tags whose value stayed empty.
[[nodiscard]] std::vector<std::string> bulk_rename_missing_probe_labels(const nlohmann::json& settings,
                                                                        const nlohmann::json& values);

/// The values a template may name, for the unit at `position` (from 0) of the selection; a media probe
/// runs only when the template requests one and never for a unit with an error. Throws SQLite::Exception.
[[nodiscard]] nlohmann::json bulk_rename_template_values(storage::sqlite::Database& db,
                                                         const BulkRenameUnit& unit,
                                                         std::string_view old_name,
                                                         std::int64_t position,
                                                         const nlohmann::json& settings,
                                                         const StreamLinkPort& links);

struct BulkRenameName
{
    std::string name;
    std::string note; // "", "Cerca vuoto", "Regex non valida: ..." or "Avviso: ..."
};

/// The new name of `old_name` at `position` under normalised settings. `template_values` serve the
/// template operation only; the date operation reads the local time from `clock`.
[[nodiscard]] BulkRenameName bulk_rename_transform_name(std::string_view old_name,
                                                        std::int64_t position,
                                                        const nlohmann::json& settings,
                                                        const nlohmann::json& template_values,
                                                        const Clock& clock);

} // namespace qv::file_manager::organiser
