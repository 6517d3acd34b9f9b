#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The markers that end a delivered file's caption, shared by the end-user bot and the library bots: the
// requesting client (the TV app) reads them to tell which files answer which request, and in what order.
namespace qv::bot {

/// A caption's length that Telegram accepts with room for its own additions.
inline constexpr std::size_t kMarkedCaptionLimit = 1000;
/// Telegram's caption limit, in UTF-16 units.
inline constexpr std::size_t kCaptionUtf16Limit = 1024;

/// "QVREQ:<tag>:<i>:<n>" for a request that carried a tag, else "QVLIB:<item>:<i>:<n>".
[[nodiscard]] std::string
delivery_marker(std::int64_t item_id, int index, int total, std::string_view request_tag = {});

/// The trimmed caption, a blank line and the marker, cut so that all of it holds at most 1000 code points
/// (and 1024 UTF-16 units); the marker alone for an empty caption. The marker is always whole and last.
[[nodiscard]] std::string append_delivery_marker(std::string_view caption, std::string_view marker);

/// The tag of the first "qvreq:<tag>" word (at the start or after a blank, 8 to 32 of A-Z a-z 0-9 _ -,
/// then a blank or the end), else empty.
[[nodiscard]] std::string parse_delivery_request_tag(std::string_view text);

} // namespace qv::bot
