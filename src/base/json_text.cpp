/*
 * Turns nlohmann JSON values into text under exact byte rules, parses text back, and reads loosely
 * typed values as switches, integers or plain strings. Writing goes from the public overloads
 * through write_any into Writer, which recurses over the tree and appends to one output string.
 * Parsing scans the raw bytes for nesting first and builds a tree only if that passes. Both
 * directions are templates, so json and ordered_json follow the same rules and differ only in the
 * key order they hold.
 */
#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "base/text/utf8.h"

namespace qv::json {

namespace {

constexpr std::size_t kMaxParseDepth = 512; // deeper documents are refused: writers and destructors recurse

void append_u_escape(std::string& out, unsigned unit)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

/// Python's json string escaping: the short escapes, \u00XX for other controls, and with
/// ensure_ascii every character outside space..~ (0x7F included) as \uXXXX.
void write_string(std::string& out, std::string_view s, bool ensure_ascii, bool keep_invalid = false)
{
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        // Moves pos past the character just read; the loop relies on this to advance.
        const char32_t cp = text::decode_utf8(s, pos);
        // A well-formed U+FFFD takes three bytes: one byte consumed means an ill-formed sequence.
        if (keep_invalid && !ensure_ascii && cp == 0xFFFD && pos - start == 1) {
            out += s[start];
            continue;
        }
        // Each case continues the while loop, so the general rules below see only characters
        // without a short escape.
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp < 0x20 || (ensure_ascii && cp == 0x7F)) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else if (cp < 0x80 || !ensure_ascii) {
            text::append_utf8(out, cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

/// Python's float repr: shortest round-trip digits, fixed notation for exponents -5 < e < 16,
/// otherwise d[.ddd]e+XX with at least two exponent digits.
void write_float(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null"; // NaN and Infinity are not JSON and no reader of ours accepts them
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double.
    // The longest such text is far below 64 bytes, so the result needs no error check.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    // The exponent text carries its sign, as in "+20" or "-05", and atoi accepts both.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative)
        mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    // The sign is taken from the text, not from value < 0, so negative zero keeps it and prints as
    // "-0.0".
    if (negative)
        out += '-';
    const int decpt = exponent + 1; // value = 0.d1d2... * 10^decpt
    // The bounds are those of the exponent shifted by one. 0.0001 has decpt -3 and stays fixed,
    // 0.00001 has -4 and becomes "1e-05"; 1e16 has 17 and becomes "1e+16".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            // For 0.0001 the digits are "1" and decpt is -3, so three zeros go between the point
            // and the digit.
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            out += digits;
            // A whole value gets its missing zeros and then ".0", so it reads back as a float and
            // not as an integer: 1500 has digits "15" and decpt 4, giving "1500.0".
            out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 123.5 has "1235" and decpt 3.
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out += '.';
            out.append(digits, static_cast<std::size_t>(decpt));
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
}

// Appends one value tree to a string owned by the caller. It keeps references to the style and the
// output, so both must outlive it.
template <class Json> class Writer
{
public:
    Writer(const Style& style, std::string& out)
        : m_style(style)
        , m_out(out)
    {
        const bool compact = style.separators == Style::Separators::compact;
        m_key_sep = compact ? ":" : ": ";
        // In the pretty form a line break follows each comma, so a space after it would trail at
        // the line end.
        m_item_sep = (compact || style.indent) ? "," : ", ";
        // An indent of 0 or less still breaks lines but adds no spaces; only an unset indent keeps
        // everything on one line.
        m_indent = style.indent ? std::max(0, *style.indent) : 0;
    }

    // Appends `value`; depth is its nesting level, 0 at the root, and serves only to indent.
    void write(const Json& value, int depth)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::object:
            write_object(value, depth);
            break;
        case nlohmann::json::value_t::array:
            write_array(value, depth);
            break;
        case nlohmann::json::value_t::string:
            write_string(m_out,
                         value.template get_ref<const typename Json::string_t&>(),
                         m_style.ensure_ascii,
                         m_style.keep_invalid_bytes);
            break;
        case nlohmann::json::value_t::boolean:
            m_out += value.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            m_out += std::to_string(value.template get<std::int64_t>());
            break;
        // Kept apart from the signed case so that values above the int64 maximum print in full.
        case nlohmann::json::value_t::number_unsigned:
            m_out += std::to_string(value.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            write_float(m_out, value.template get<double>());
            break;
        case nlohmann::json::value_t::binary:
            write_binary(value, depth);
            break;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            m_out += "null";
            break;
        }
    }

private:
    void newline(int depth)
    {
        if (!m_style.indent)
            return;
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(m_indent) * static_cast<std::size_t>(depth), ' ');
    }

    void write_object(const Json& value, int depth)
    {
        // Returns before any newline, so an empty object stays "{}" in the pretty form too.
        if (value.empty()) {
            m_out += "{}";
            return;
        }
        // Pointers let the sort reorder entries without copying keys or subtrees; they hold
        // because the value is not changed while it is written.
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            items.emplace_back(&it.key(), &it.value());
        if (m_style.sort_keys) // UTF-8 byte order is code point order
            std::stable_sort(
                items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        m_out += '{';
        bool first = true;
        for (const auto& [key, item] : items) {
            if (!first)
                m_out += m_item_sep;
            first = false;
            newline(depth + 1);
            write_string(m_out, *key, m_style.ensure_ascii, m_style.keep_invalid_bytes);
            m_out += m_key_sep;
            write(*item, depth + 1);
        }
        // Back at the parent's depth, so the closing brace lines up with the line that opened the
        // object.
        newline(depth);
        m_out += '}';
    }

    void write_array(const Json& value, int depth)
    {
        if (value.empty()) {
            m_out += "[]";
            return;
        }
        m_out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                m_out += m_item_sep;
            first = false;
            newline(depth + 1);
            write(item, depth + 1);
        }
        newline(depth);
        m_out += ']';
    }

    // Binary values have no JSON form; they are written like nlohmann's dump() does.
    void write_binary(const Json& value, int depth)
    {
        const auto& bin = value.get_binary();
        // The bytes become an array of numbers: 1 and 2 without a subtype give {"bytes": [1, 2],
        // "subtype": null} in the spaced style. Going through write_object applies the separators,
        // indent and depth of the surrounding text.
        Json as_object = Json::object();
        as_object["bytes"] = std::vector<std::uint8_t>(bin.begin(), bin.end());
        as_object["subtype"] = bin.has_subtype() ? Json(bin.subtype()) : Json(nullptr);
        write_object(as_object, depth);
    }

    const Style& m_style;
    std::string& m_out;
    const char* m_key_sep;
    const char* m_item_sep;
    int m_indent;
};

template <class Json> std::string write_any(const Json& value, const Style& style)
{
    std::string out;
    Writer<Json>(style, out).write(value, 0);
    if (style.final_newline)
        out += '\n';
    return out;
}

/// True when a value or key of `text` lies inside more than kMaxParseDepth open arrays and objects: the
/// same refusal as a depth check on every parse event, made in one pass over the bytes, so the parse itself
/// runs without a callback (the callback parser costs about a third more). Exact for valid JSON, and for any
/// prefix of it the parser reads before it stops at an error.
bool nested_too_deep(std::string_view text)
{
    // Counts containers now open. The 513th may open, and is accepted if it closes empty; the
    // first thing begun inside it finds open at 513 and is refused.
    std::size_t open = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            continue;
        case ']':
        case '}':
            // A stray closer must not wrap the unsigned count to a huge value; such text is left
            // for the parser to reject.
            if (open > 0)
                --open;
            continue;
        default:
            break;
        }
        // A container opened, a key or a value begun (separators follow a value) at this depth.
        if (open > kMaxParseDepth)
            return true;
        if (c == '[' || c == '{')
            ++open;
        else if (c == '"')
            in_string = true;
    }
    return false;
}

// The nesting scan comes first, so a tree too deep to destroy by recursion is never built. Empty
// text gives nullopt, while the text "null" gives a null value.
template <class Json> std::optional<Json> parse_any(std::string_view text)
{
    if (nested_too_deep(text))
        return std::nullopt;
    // The lexer rejects invalid UTF-8 and lone surrogate escapes inside strings.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace

// sort_keys stays false, so keys come in the order the value holds them: insertion order for
// ordered_json, already sorted for json.
Style compact()
{
    Style style;
    style.separators = Style::Separators::compact;
    style.ensure_ascii = false;
    return style;
}

Style spaced_sorted()
{
    Style style;
    style.separators = Style::Separators::spaced;
    style.sort_keys = true;
    style.ensure_ascii = true;
    return style;
}

// With an indent set, "spaced" affects only the colon: {"a":1} becomes a brace line, two spaces
// with "a": 1, a closing brace line and a final newline.
Style document()
{
    Style style;
    style.separators = Style::Separators::spaced;
    style.sort_keys = true;
    style.ensure_ascii = false;
    style.indent = 2;
    style.final_newline = true;
    return style;
}

std::string write(const nlohmann::json& value, const Style& style)
{
    return write_any(value, style);
}

std::string write(const nlohmann::ordered_json& value, const Style& style)
{
    return write_any(value, style);
}

std::optional<nlohmann::json> parse(std::string_view text)
{
    return parse_any<nlohmann::json>(text);
}

std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text)
{
    return parse_any<nlohmann::ordered_json>(text);
}

namespace {

template <class Json> bool switch_of(const Json& value)
{
    if (value.is_boolean())
        return value.template get<bool>();
    // Covers signed, unsigned and float values; no non-zero integer rounds to 0 as a double, so
    // the test is exact.
    if (value.is_number())
        return value.template get<double>() != 0;
    if (value.is_string())
        return text::parse_bool_or(value.template get_ref<const std::string&>(), false);
    return false;
}

} // namespace

bool switch_value(const nlohmann::json& value)
{
    return switch_of(value);
}

bool switch_value(const nlohmann::ordered_json& value)
{
    return switch_of(value);
}

std::optional<std::int64_t> whole_number(const nlohmann::json& value)
{
    // Must come before the signed test, because is_number_integer is also true for unsigned values
    // and would let one above the int64 maximum wrap. 9223372036854775808 gives none.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Range first: converting a double outside int64 (or NaN) is undefined.
        const double d = value.get<double>();
        // The upper bound is exclusive because 2^63 is one above the int64 maximum, while -2^63 is
        // itself a valid int64. 12.0 passes and 12.5 fails the trunc test.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string())
        return parse_int_text(value.get<std::string>());
    // Booleans end here as well: true is not read as 1.
    return std::nullopt;
}

std::string plain_text(const nlohmann::json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    // Handled before write, which would print the lower-case JSON words.
    if (value.is_boolean())
        return value.get<bool>() ? "True" : "False";
    return write(value, compact());
}

} // namespace qv::json
