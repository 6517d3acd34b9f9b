#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "streaming/http/request.h"

namespace qv::streaming::http {

/// Files up to this size (inclusive) are downloaded whole and answered from memory.
inline constexpr std::int64_t kWholeDownloadThreshold = 1048576;

/// One byte range of a file, both ends inclusive; `ranged` when the request asked for it.
struct ByteRange
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool ranged = false;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// Reads a `Range` header of one range (bytes=S-E, bytes=S-, bytes=-N) against a file of `file_size`
/// bytes. No header (or an empty one) is the whole file, not ranged. Nullopt means 416: a second range,
/// another unit, a start past the end, an empty suffix, or any range on a file of unknown size (0).
[[nodiscard]] std::optional<ByteRange> parse_http_range(std::optional<std::string_view> range_header,
                                                        std::int64_t file_size);

/// The 416 answer: `Accept-Ranges: bytes`, `Content-Range: bytes */<size>`.
[[nodiscard]] Response range_not_satisfiable(std::int64_t file_size, const Request* request = nullptr);

/// ".ext" in lower case when the value is a dot (optional) and 1 to 10 of a-z, 0-9; else empty.
[[nodiscard]] std::string normalized_stream_extension(std::string_view value);

/// The name on the caption's first "file name:" line (any case, blanks allowed, quotes dropped); or empty.
[[nodiscard]] std::string caption_stream_file_name(std::string_view caption);

/// The stored type when it says something; else the audio table by extension, else the general table
/// guessed from the name, else "application/octet-stream".
[[nodiscard]] std::string stream_mime_type(std::string_view mime_type, std::string_view file_name);

/// The name columns of an index row as the name rule reads them (absent columns stay empty).
struct StreamNameColumns
{
    std::string file_name{};
    std::string original_filename{};
    std::string saved_filename{};
    std::string caption{};
    std::string ext{};
    std::string saved_mime{};
};

/// The name a stored file is served under: the first candidate that carries a valid extension, else the
/// first candidate (or the message id) with the row's extension appended when it has none.
[[nodiscard]] std::string resolve_stream_file_name(const StreamNameColumns& row, std::int64_t message_id);

/// `inline; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>`.
[[nodiscard]] std::string content_disposition(std::string_view file_name);

} // namespace qv::streaming::http
