#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::storage::media {
class MediaDb;
}

// The library inspector's shared vocabulary: its palette, the SQL condition that hides the parts of a
// multi-part item, lenient converters of stored values, the texts and rich-text spans its pages show, the
// logical-episode key with its de-duplication, and the report folders beside the media database.
// Records are JSON objects keyed by column or field name. Thread: any; nothing here touches a widget.
namespace qv::media::inspector {

using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

inline constexpr std::string_view PRIMARY = "#1463F3";
inline constexpr std::string_view ERROR = "#E23B3B";
inline constexpr std::string_view BORDER = "#E1E7F0";
inline constexpr std::string_view TEXT = "#13213A";
inline constexpr std::string_view MUTED = "#64748B";

/// For queries that read media_items as `item`: false for an item whose own file reference is one part
/// of a multi-part item.
inline constexpr std::string_view HIDE_MULTIPART_PART_SQL =
    "NOT EXISTS (SELECT 1 FROM media_item_parts AS hidden_part WHERE hidden_part.channel_id = "
    "item.file_channel_id AND hidden_part.message_id = item.file_message_id)";

// Theme-dependent colours; the pages pass ui::is_dark_mode().
[[nodiscard]] std::string_view accent_color(std::string_view state, bool dark);
[[nodiscard]] std::string_view success_color(bool dark);
[[nodiscard]] std::string_view note_text_color(bool dark);
[[nodiscard]] std::string_view note_bg_color(bool dark);
[[nodiscard]] std::string_view note_border_color(bool dark);

// ---- converters

/// Null gives the fallback; an object or a list is itself; anything else as trimmed text (null, 0, false
/// and blank count as empty) parsed as JSON, the fallback when empty or unreadable.
[[nodiscard]] Record safe_json(const Record& value, const Record& fallback = Record::object());
/// safe_json with a list fallback; a list or an empty list.
[[nodiscard]] Record list_from_json(const Record& value);
/// The value's trimmed text (a comma read as the decimal point) as a number truncated toward zero; none
/// for null, 0, false, blank, unreadable or infinite values.
[[nodiscard]] std::optional<std::int64_t> int_or_none(const Record& value);
/// The same parse without truncation.
[[nodiscard]] std::optional<double> float_or_none(const Record& value);
/// True only for a SQLite failure whose text holds "locked".
[[nodiscard]] bool is_sqlite_locked_error(const std::exception& error);
[[nodiscard]] bool is_sqlite_locked_error(const Error& error);

// ---- text formatters

/// The value's trimmed text, or `fallback` when empty (null, 0 and false count as empty).
[[nodiscard]] std::string compact(const Record& value, std::string_view fallback = "-");
/// The first non-empty of title, file_name, name; "Senza titolo".
[[nodiscard]] std::string title(const Record& row);
[[nodiscard]] std::string title_with_year(const Record& title, const Record& year);
/// Whitespace runs collapsed; longer than `limit` code points: cut to limit - 1 and "…".
[[nodiscard]] std::string short_note(const Record& text, std::size_t limit = 140);
/// "1.000.000", "-1.234"; "0" for anything but a number or integer text.
[[nodiscard]] std::string fmt_int(const Record& value);
/// "1023 B", "1.50 KB", never past TB.
[[nodiscard]] std::string fmt_size(const Record& value);
/// Above 1000 seconds, else minutes: "01:30:00" or "45 min"; "-" for nothing positive.
[[nodiscard]] std::string fmt_duration(const Record& value);
/// The first four characters of the trimmed text when they are digits, else empty.
[[nodiscard]] std::string year_from_date(const Record& value);
[[nodiscard]] std::string quality_from_text(const std::vector<Record>& values);
[[nodiscard]] std::string codec_from_text(const std::vector<Record>& values);
/// The name a played file is offered under (part numbers replaced by the original name, the stored
/// extension added when the name has none).
[[nodiscard]] std::string playable_file_name(const Record& row);
/// The first non-empty image source of the row for "poster", "backdrop", "thumb" (else poster, backdrop).
[[nodiscard]] std::string source_for_image(const Record& row, std::string_view kind);

// ---- rich-text spans (text HTML-escaped, style between single quotes)

[[nodiscard]] std::string html_escape(std::string_view text);
[[nodiscard]] std::string red_count(const Record& value, bool dark);
[[nodiscard]] std::string green_strike(std::string_view text, bool dark);
[[nodiscard]] std::string muted_inline(std::string_view text);
[[nodiscard]] std::string note_inline(std::string_view text, bool dark);

/// The value when above 1, else 0: a single open missing episode is not counted.
[[nodiscard]] std::int64_t counted_open_missing_count(const Record& value);

/// A series title folded for matching: "The Office (US)" and "Office" both give "office".
[[nodiscard]] std::string normalize_series_name(std::string_view value);

// ---- logical episodes

/// ("numbered", season, episode) or ("unnumbered", season, hash / lower-cased file name / title / id).
struct LogicalEpisodeKey
{
    std::string tag;
    std::int64_t season = 0;
    std::string value;

    auto operator<=>(const LogicalEpisodeKey&) const = default;
};

[[nodiscard]] LogicalEpisodeKey logical_episode_key(const Record& row);
/// One row per logical episode (metadata, file, backdrop, larger size, lower id win; a tie keeps the
/// first), sorted by season, episode, lower-cased sort title (else title) and id.
[[nodiscard]] Records dedupe_logical_episodes(const Records& rows);

// ---- report folders beside the media database (created with their parents)

[[nodiscard]] Result<std::filesystem::path> report_dir(const storage::media::MediaDb& media);
[[nodiscard]] Result<std::filesystem::path> skip_intro_report_dir(const storage::media::MediaDb& media);

/// Round half to even, as the percentages use.
[[nodiscard]] std::int64_t round_half_even(double value);
/// 100 * part / max(whole, 1), rounded half to even.
[[nodiscard]] std::int64_t percent_of(std::int64_t part, std::int64_t whole);

} // namespace qv::media::inspector
