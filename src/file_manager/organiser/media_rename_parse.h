#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// What a media file is, read from its name alone (the catalogue's parser first, then rules of our own):
// episode or movie, titles, year, season and episode. Files the user must complete are grouped under stable
// review keys, and the user's answers come back as overrides keyed by them.
namespace qv::file_manager::organiser {

struct MediaParsedName
{
    std::string type; // "episode", "movie" or "video"
    std::string title;
    std::string original_title;
    std::string sort_title;
    std::int64_t season_number = 0;
    std::int64_t episode_number = 0;
    std::string series_title;
    std::string year;
    std::string metadata_source = "filename";
};

/// One group of files that need the same completion, as the page shows it.
struct MediaReviewItem
{
    std::string key;
    std::string media_type;
    std::string original_name;
    std::string source_path;
    std::string title;
    std::string year;
    std::int64_t season = 0;
    std::int64_t episode = 0;
    std::vector<std::int64_t> season_values;
    std::vector<std::int64_t> episode_values;
    std::vector<std::string> missing_fields;
    std::int64_t count = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(const MediaReviewItem& item);

/// The first run of four digits beginning with 19 or 20, else "".
[[nodiscard]] std::string media_rename_year(std::string_view value);
/// (title, year) from "Title (YYYY)" or a free-standing year: 'Blade Runner 2049' -> ('Blade Runner',
/// '2049').
[[nodiscard]] std::pair<std::string, std::string> media_rename_split_title_year_loose(std::string_view value);
/// A whole number (or its text), else the default.
[[nodiscard]] std::int64_t media_rename_int_value(const nlohmann::json& value, std::int64_t fallback = 0);
/// The record's entry as text (a number as written; missing or null: "").
[[nodiscard]] std::string media_rename_value_text(const nlohmann::json& record, std::string_view key);
/// The record's entry read by media_rename_int_value (missing: 0).
[[nodiscard]] std::int64_t media_rename_value_int(const nlohmann::json& record, std::string_view key);
/// The catalogue key of a title.
[[nodiscard]] std::string media_rename_title_key(std::string_view value);

[[nodiscard]] std::optional<MediaParsedName>
media_rename_parse_episode_from_filename(std::string_view logical_name);
[[nodiscard]] MediaParsedName media_rename_parse_series(std::string_view logical_name);
[[nodiscard]] MediaParsedName media_rename_parse_movie(std::string_view logical_name);

/// "title|<key>" or "shape|<key>", keeping episodes of one series together; "" when nothing tells.
[[nodiscard]] std::string media_rename_series_group_hint(std::string_view logical_name,
                                                         const MediaParsedName& parsed);
/// `kind` "series" or "movie".
[[nodiscard]] std::string media_rename_review_key(std::string_view kind,
                                                  std::string_view logical_name,
                                                  std::string_view title,
                                                  std::int64_t episode,
                                                  std::string_view group_hint);

/// A copy of the settings' `metadata_overrides` entry under the key, else an empty object.
[[nodiscard]] nlohmann::json media_rename_override_for_key(const nlohmann::json& settings,
                                                           std::string_view key);
[[nodiscard]] MediaParsedName media_rename_apply_override_to_parsed(const MediaParsedName& parsed,
                                                                    const nlohmann::json& override_record,
                                                                    std::string_view kind);
[[nodiscard]] nlohmann::json media_rename_apply_override_to_values(const nlohmann::json& values,
                                                                   const nlohmann::json& override_record);

/// "titolo serie", "stagione", "episodio", "anno" / "titolo film", "anno" as they are missing.
[[nodiscard]] std::vector<std::string>
media_rename_missing_fields(const nlohmann::json& values, std::string_view kind, bool require_year = true);

/// Adds an item under the key, or merges into the existing one; nothing when no field is missing.
void media_rename_add_review(std::vector<MediaReviewItem>& items,
                             std::string_view key,
                             std::string_view kind,
                             std::string_view logical_name,
                             std::string_view source_path,
                             std::string_view title,
                             std::string_view year,
                             std::int64_t season,
                             std::int64_t episode,
                             const std::vector<std::string>& missing_fields);

} // namespace qv::file_manager::organiser
