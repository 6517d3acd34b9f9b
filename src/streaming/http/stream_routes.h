#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/index/identifier_keys.h"
#include "streaming/http/request.h"
#include "streaming/http/route_group.h"

namespace qv {
class Clock;
class WorkerPool;
} // namespace qv

namespace qv::streaming {
class StreamSide;
struct FileProperties;

namespace admission {
class AdmissionDesk;
}
} // namespace qv::streaming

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
/// bytes. No header (or an empty one) is the whole file, not ranged, and so is a list of several ranges of
/// which at least one can be served. Nullopt means 416: another unit, a start past the end, an empty
/// suffix, a list none of whose ranges can be served, or any range on a file of unknown size (0).
[[nodiscard]] std::optional<ByteRange> parse_http_range(std::optional<std::string_view> range_header,
                                                        std::int64_t file_size);

/// The 416 answer: `Accept-Ranges: bytes`, `Content-Range: bytes */<size>`.
[[nodiscard]] Response range_not_satisfiable(std::int64_t file_size, const Request* request = nullptr);

/// ".ext" in lower case when the value is a dot (optional) and 1 to 10 of a-z, 0-9; else empty.
[[nodiscard]] std::string normalized_stream_extension(std::string_view value);

/// The name on the caption's first "file name:" line (any case, blanks allowed, quotes dropped); or empty.
[[nodiscard]] std::string caption_stream_file_name(std::string_view caption);

/// The stored type (lower-cased) when it is one the MIME tables give (the audio table, the general
/// extension table) other than "application/octet-stream"; else the audio table by the name's extension,
/// else the general table guessed from the name, else "application/octet-stream". Any other stored text
/// (text/html, image/svg+xml, a value with control characters) is never sent.
[[nodiscard]] std::string stream_mime_type(std::string_view mime_type, std::string_view file_name);

/// Whether a browser may show a type in place (video, audio, raster images); everything else is offered
/// as a download.
[[nodiscard]] bool is_inline_media_type(std::string_view mime_type);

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

/// `inline; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded name>`, `attachment` in place of
/// `inline` when not `inline_view`.
[[nodiscard]] std::string content_disposition(std::string_view file_name, bool inline_view = true);

/// The `files` table's columns, read once per process (an empty set when the table cannot be read).
[[nodiscard]] const std::set<std::string>& files_columns(const std::filesystem::path& db_path);

/// Size, name and type of an active index row of (channel, message), found by the index's keyed lookup
/// so encrypted identifiers match; nothing for no row, a size of 0 or less, or a failed query. Blocking:
/// never asks Telegram.
[[nodiscard]] std::optional<FileProperties>
lookup_stream_db_metadata(const std::filesystem::path& db_path,
                          const storage::index::IdentifierKeys& keys,
                          std::string_view channel_id,
                          std::string_view message_id);

/// What the byte routes run on.
struct StreamRouteServices
{
    std::shared_ptr<StreamSide> side;                                // the streamer, once handed over
    WorkerPool* pool = nullptr;                                      // index and blacklist reads
    Clock* clock = nullptr;                                          // empty: the system clock
    std::function<nlohmann::json()> settings;                        // empty: get_config()
    std::function<std::filesystem::path()> index_db;                 // empty: get_db_name()
    std::function<storage::index::IdentifierKeys()> identifier_keys; // empty: IdentifierKeys::current()
    std::filesystem::path ban_video_dir;                             // empty: the working directory
    /// Admission, shared with the server's other byte routes; empty: the routes' own.
    std::shared_ptr<admission::AdmissionDesk> admission;
};

/// The byte routes: `/multi/{token}` (a multi-part group) and the catch-all `/{message_id}?chid=` (one
/// file), GET and HEAD, with ranges, admission, the ban video, 416, 503 and 499. A request from another
/// machine is served only for an active index row or an indexed group, never from Saved Messages or any
/// other message the account can read.
/// Thread: the handlers run on the server's loop, which is the user client's loop once handed over.
class StreamRoutes final : public RouteGroup
{
public:
    explicit StreamRoutes(StreamRouteServices services);
    ~StreamRoutes() override;
    void add_routes(Router& routes) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qv::streaming::http
