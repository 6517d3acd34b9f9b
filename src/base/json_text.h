#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::json {

/// How a JSON value is written as text. Stored documents and tokens depend on these bytes.
struct Style
{
    enum class Separators
    {
        compact, // "," and ":"
        spaced,  // ", " and ": " (with indent: "," at line end and ": ")
    };
    Separators separators = Separators::spaced;
    bool sort_keys = false;    // by Unicode code point (UTF-8 byte order); otherwise the given order
    bool ensure_ascii = true;  // non-ASCII as \uXXXX (lower-case hex, surrogate pairs); else raw UTF-8
    /// Without ensure_ascii: bytes that are not UTF-8 go out as they are instead of as U+FFFD (names read
    /// from a file system, hashed to find a file again; the text is then no longer valid JSON).
    bool keep_invalid_bytes = false;
    std::optional<int> indent; // pretty form with N spaces a level
    bool final_newline = false;
};

/// {"a":1,"b":[1,2]}: tokens and compact payloads (raw UTF-8, given key order).
[[nodiscard]] Style compact();
/// {"a": 1, "b": [1, 2]}: JSON columns (sorted keys, \u escapes).
[[nodiscard]] Style spaced_sorted();
/// Settings-document form: indent 2, sorted keys, raw UTF-8, final newline.
[[nodiscard]] Style document();

/// Writes `value` in `style`. Floats use the shortest text that reads back the same ("3.0", "0.1", "1e+20").
[[nodiscard]] std::string write(const nlohmann::json& value, const Style& style);
[[nodiscard]] std::string write(const nlohmann::ordered_json& value, const Style& style);

/// Parses JSON text; nullopt on any syntax error or invalid UTF-8 (never throws).
[[nodiscard]] std::optional<nlohmann::json> parse(std::string_view text);
[[nodiscard]] std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text);

/// A whole number given as an integer, an integral float or decimal text ("12", " 12 ", "12.0"), else none.
[[nodiscard]] std::optional<std::int64_t> whole_number(const nlohmann::json& value);

/// A stored switch: a boolean, a non-zero number, or switch text as `text::parse_bool` reads it (unknown
/// text is false); null and anything else false.
[[nodiscard]] bool switch_value(const nlohmann::json& value);
[[nodiscard]] bool switch_value(const nlohmann::ordered_json& value);

/// A settings value as text, the way the settings files' first writer printed it: strings as they are,
/// booleans "True"/"False", null empty, anything else compact JSON.
[[nodiscard]] std::string plain_text(const nlohmann::json& value);

} // namespace qv::json
