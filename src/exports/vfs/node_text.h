#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text forms of a node that clients read: path segments, XML text, dates.
namespace qv::exports::vfs {

/// The UTF-8 bytes percent-encoded except letters, digits and "-._~" (RFC 3986 unreserved).
[[nodiscard]] std::string percent_encode_segment(std::string_view segment);
/// Appends `text` to `out` escaped for XML text and attributes (& < > " '); code points XML 1.0 cannot
/// carry (C0 controls but tab, line feed and carriage return, U+FFFE, U+FFFF) and ill-formed UTF-8
/// become U+FFFD.
void append_xml_text(std::string& out, std::string_view text);
[[nodiscard]] std::string xml_text(std::string_view text);
/// The HTTP date of a Unix time ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::string http_date(std::int64_t unix_seconds);
/// A stored date read as UTC: "YYYY-MM-DD HH:MM:SS" (a "T" may separate, fractions and a final "Z" are
/// ignored) or "YYYY-MM-DD"; anything else gives 0, the Unix epoch.
[[nodiscard]] std::int64_t parse_index_date(std::string_view text);

} // namespace qv::exports::vfs
