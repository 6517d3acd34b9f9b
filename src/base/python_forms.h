#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The value rules and text forms that stored bot data and scores were first written with: numbers read
// from loose JSON, switch values, UTC time texts, the JSON layouts of the files and columns, and the
// similarity ratio of titles. Their bytes are compared and stored, so each form is fixed here once.
namespace qv::pyforms {

using TimePoint = std::chrono::system_clock::time_point;

/// The whole-number rule: an integer; a float cut towards zero; a text holding an integer (a sign and
/// surrounding white space allowed). A boolean, null, a fraction in text, anything else, or a value outside
/// 64 bits gives `fallback`.
[[nodiscard]] std::int64_t safe_int(const nlohmann::json& value, std::int64_t fallback);

/// Truthiness: false, 0, 0.0, "", null, [] and {} are false; anything else (the text "false" too) is true.
[[nodiscard]] bool truthy(const nlohmann::json& value);

/// A switch value: a text through text::parse_bool (unknown text by its truthiness), other values by
/// truthiness, so the text "false" is off.
[[nodiscard]] bool switch_on(const nlohmann::json& value);

/// UTC, naive: "2026-01-31T09:05:00".
[[nodiscard]] std::string iso_seconds(TimePoint when);
/// UTC, naive, six fraction digits: "2026-01-31T09:05:00.123456".
[[nodiscard]] std::string iso_micro(TimePoint when);
/// iso_micro, or iso_seconds when the microseconds are zero.
[[nodiscard]] std::string iso_auto(TimePoint when);
/// iso_seconds followed by "Z": "2026-01-31T09:05:00Z".
[[nodiscard]] std::string iso_seconds_z(TimePoint when);

/// An ISO 8601 date, or date and time ("T" or one blank between), hours and minutes with optional seconds
/// and 1-6 fraction digits, with an optional "Z" or offset (+HH:MM, +HHMM, +HH); an offset is converted to
/// UTC, a text without one read as UTC. None for anything else.
[[nodiscard]] std::optional<TimePoint> parse_iso(std::string_view text);

/// Each JSON form takes a value whose objects keep their keys sorted (nlohmann::json) or in the order
/// given (ordered_json); the forms that are not sorted write them in that order.
/// {"a":1,"b":"è"}: keys sorted, no blanks, raw UTF-8.
[[nodiscard]] std::string compact_sorted_raw(const nlohmann::json& value);
[[nodiscard]] std::string compact_sorted_raw(const nlohmann::ordered_json& value);
/// {"a":1,"b":"\u00e8"}: no blanks, non-ASCII as \u escapes.
[[nodiscard]] std::string compact_ascii(const nlohmann::json& value);
[[nodiscard]] std::string compact_ascii(const nlohmann::ordered_json& value);
/// {"a": 1, "b": "è"}: keys sorted, ", " and ": ", raw UTF-8.
[[nodiscard]] std::string spaced_sorted_raw(const nlohmann::json& value);
[[nodiscard]] std::string spaced_sorted_raw(const nlohmann::ordered_json& value);
/// Indent 2, keys sorted, raw UTF-8, no final newline.
[[nodiscard]] std::string indent2_sorted_raw(const nlohmann::json& value);
[[nodiscard]] std::string indent2_sorted_raw(const nlohmann::ordered_json& value);
/// Indent 2, raw UTF-8, no final newline.
[[nodiscard]] std::string indent2_raw(const nlohmann::json& value);
[[nodiscard]] std::string indent2_raw(const nlohmann::ordered_json& value);
/// Indent 4, raw UTF-8, no final newline.
[[nodiscard]] std::string indent4_raw(const nlohmann::json& value);
[[nodiscard]] std::string indent4_raw(const nlohmann::ordered_json& value);

/// The Ratcliff/Obershelp ratio over code points, without a junk heuristic: twice the matched characters
/// over both lengths, the blocks found by the longest common run (earliest in `a`, then in `b`) and
/// recursion on both sides. 0 for two empty texts.
[[nodiscard]] double similarity_ratio(std::string_view a, std::string_view b);

} // namespace qv::pyforms
