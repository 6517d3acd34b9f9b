#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"

// The media rename's settings record and its presets, and the template language that the media rename and
// the bulk rename share: `${tag}` (always replaced) and `{tag}` / `{tag:format}` (replaced only for a known
// value), tag aliases, value formatting with the common format mini-language, and the clean-up of a
// rendered name. Settings and template values are open-ended JSON objects: unknown keys pass through.
namespace qv::file_manager::organiser {

inline constexpr std::string_view kMediaRenamePresetsKey = "filemanager_media_rename_presets";
inline constexpr std::string_view kUntitled = "Senza titolo";

/// Missing or null: the default; a boolean stays; a number is true when not zero; text (trimmed, any case)
/// is true for 1, true, yes, on, si, sì and false otherwise.
[[nodiscard]] bool media_rename_bool(const nlohmann::json& value, bool fallback = false);

/// The settings with every listed key normalised (a null or non-object record gives the defaults).
[[nodiscard]] nlohmann::json media_rename_settings(const nlohmann::json& settings);

struct MediaRenamePresets
{
    nlohmann::ordered_json presets; // name -> normalised settings, the built-in ones first
    std::string current;
};

/// The built-in presets overlaid with the stored ones; an unreadable store or record gives the built-ins.
[[nodiscard]] MediaRenamePresets get_media_rename_presets(const storage::media::MediaDb& media);
/// Stores the settings (without their `metadata_overrides`) under the trimmed name, makes it current and
/// returns the presets read back.
[[nodiscard]] Result<MediaRenamePresets> save_media_rename_preset(const storage::media::MediaDb& media,
                                                                  std::string_view name,
                                                                  const nlohmann::json& settings);

/// One folder or file name: control characters and <>:"/\|?* as blanks, blanks collapsed, " .-_" off
/// both ends; empty gives the fallback.
[[nodiscard]] std::string media_rename_sanitize_component(std::string_view value,
                                                          std::string_view fallback = kUntitled);
/// The catalogue's display title, then sanitised.
[[nodiscard]] std::string media_rename_clean_title(std::string_view value,
                                                   std::string_view fallback = kUntitled);

/// The value key of a written tag name ('Video-Format' -> video_format); an unknown name is its own key.
[[nodiscard]] std::string media_rename_template_alias(std::string_view tag);

struct TemplateTag
{
    std::string name;
    std::string key;
    bool operator==(const TemplateTag&) const = default;
};

/// Every tag of the template, dollar and brace forms, in text order.
[[nodiscard]] std::vector<TemplateTag> media_rename_template_tags(std::string_view template_text);
/// The tags of the templates the settings use (by mode, create_folders and rename_files).
[[nodiscard]] std::vector<TemplateTag> media_rename_settings_tags(const nlohmann::json& settings);
/// Whether those tags name a value only ffprobe can tell.
[[nodiscard]] bool media_rename_settings_need_probe(const nlohmann::json& settings);
/// Whether a value key needs the file examined (hdr, video_format, video_codec, audio_codec, audio_channels).
[[nodiscard]] bool media_rename_is_probe_key(std::string_view key);

/// The values' entry under the tag's key, else under the written name, else "".
[[nodiscard]] nlohmann::json media_rename_value_for_tag(const nlohmann::json& values, std::string_view tag);
/// The value's plain text, or formatted by `format` ("02d"); a format that does not fit gives the plain text.
[[nodiscard]] std::string media_rename_format_value(const nlohmann::json& value, std::string_view format = {});
/// Renders the template, cleans the result and sanitises it as a name with the fallback.
[[nodiscard]] std::string media_rename_format_template(std::string_view template_text,
                                                       const nlohmann::json& values,
                                                       std::string_view fallback);

/// The sanitised name (fallback "video") with `ext` appended when it has no extension of its own.
[[nodiscard]] std::string media_rename_ensure_ext(std::string_view file_name, std::string_view ext);
/// '512B', '1.5KB', '1.15GB'; "" for a size not above zero.
[[nodiscard]] std::string media_rename_format_filesize(double bytes);

} // namespace qv::file_manager::organiser
