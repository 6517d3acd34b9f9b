#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "streaming/http/request.h"

namespace qv::streaming::http {

/// What a failed read of file bytes means for its answer, before the first byte went out.
enum class StreamFailure
{
    client_gone,       // the client left: a quiet end
    file_missing,      // Telegram, or the index, has no such file for these identifiers: 404
    no_reader,         // no client or bot can read it now: 503 with a retry time
    no_channel_reader, // no bot can read the channel at all: no_reader's answer and kNoChannelReaderHeader
    other,             // the route's own 500
};

/// Telegram, or the index, has no such file for these identifiers: the link is wrong, not the server.
[[nodiscard]] bool is_missing_file(const std::exception& error);

/// Marks the 503 of a read whose channel no bot can read, so a client that retries busy answers stops.
inline constexpr std::string_view kNoChannelReaderHeader = "X-Quiverly-No-Reader";

/// The class of a failure, by the table the WebDAV share and the FUSE bridge answer with: a vanished peer
/// first, then no readable client (a refusal for load, or a text naming "nessun client", "nessun bot" or
/// "bot non disponibile" in any case), then a missing file.
[[nodiscard]] StreamFailure classify_stream_failure(const std::exception& error);

/// 503 with `Retry-After: 5` and `text`: the same request may succeed in a moment.
[[nodiscard]] Response retry_later_response(std::string_view text, const Request& request);

/// The answer of an export read (WebDAV, FUSE bridge) that failed before its first byte: 404 for a missing
/// file, 503 `no_reader_text` with `Retry-After: 5` for no reader (and kNoChannelReaderHeader when no bot
/// can read the channel), 499 (never seen: the client left) for a
/// client gone; nothing for any other failure, which the caller answers as its own.
[[nodiscard]] std::optional<Response>
export_read_failure_response(const std::exception& error, const Request& request, std::string_view no_reader_text);

} // namespace qv::streaming::http
