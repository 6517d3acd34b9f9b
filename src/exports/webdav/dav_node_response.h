#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/awaitable_fwd.h"
#include "exports/vfs/dav_node.h"
#include "exports/webdav/webdav_config.h"
#include "streaming/http/request.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::streaming {
class StreamEventPort;
class StreamSide;
namespace admission {
class AdmissionDesk;
}
} // namespace qv::streaming

namespace qv::exports::webdav {

class RangeCache;
class RequestLimiter;
class StreamMonitor;

inline constexpr std::string_view kBusyQueueText = "Server WebDAV occupato: riprova tra qualche secondo";
inline constexpr std::string_view kStreamerNotReadyText = "Streamer Telegram non pronto";
inline constexpr std::string_view kNoReaderText = "Nessun bot di lettura disponibile";
inline constexpr std::string_view kNoFuseReaderText = "Nessun bot di lettura disponibile per questa richiesta FUSE";
inline constexpr std::string_view kWebDavMarker = "[Quiverly-WebDAV]";
inline constexpr std::string_view kFuseMarker = "[Quiverly-FUSE]";
/// What marks a bridge read in its path: its admission source is "fuse".
inline constexpr std::string_view kFusePathMarker = "__quiverly_fuse__";

/// The client should try again later: the limiter's queue timed out, the streamer is not ready, or stream
/// admission refused (its text). Answered 503 with `Retry-After: 5`.
class WebDavBusy final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// What the share's reads run on.
struct DavReadServices
{
    std::shared_ptr<streaming::StreamSide> side;                 // the streamer once handed over; empty: none
    std::shared_ptr<streaming::admission::AdmissionDesk> admission; // empty: a desk of its own
    BlockingRunner* runner = nullptr;                             // saved copies, decryption, group reads
    Clock* clock = nullptr;                                       // empty: the system clock
    std::function<std::shared_ptr<streaming::StreamEventPort>()> events; // stream cards; empty: none
    std::function<std::filesystem::path()> db_path;               // the index
};

/// The part-range retry's scope of a read: "<client key>:<node name>", colons of the name made "_", since
/// the streamer takes the file's name (and so its kind) from the text after the last colon.
[[nodiscard]] std::string dav_read_scope(std::string_view client_key, std::string_view node_name);

/// The agent a read's stream card shows: the User-Agent, else the log label, else "WebDAV"; then a blank
/// and the marker.
[[nodiscard]] std::string
dav_stream_agent(std::string_view user_agent, std::string_view log_label, std::string_view source_marker);

/// The byte path of the share and of the FUSE bridge: ranges, the database copy, the range cache, the
/// concurrency limits, stream admission and the shared streamer, with each read shown as a live stream.
/// Thread: stream_dav_node_response on the server's handler loop (the streamer's loop once handed over);
/// clear from any thread.
class DavReader final
{
public:
    explicit DavReader(DavReadServices services);
    ~DavReader();
    DavReader(const DavReader&) = delete;
    DavReader& operator=(const DavReader&) = delete;

    /// Serves the node's bytes: 200, 206, or 416 with `Content-Range: bytes */<size>`; HEAD and size 0 at
    /// once (no admission, no Telegram). A complete database copy, then the range cache, then Telegram
    /// through the bots (the main account's fallback off), under a Telegram slot and an admission lease
    /// of source "fuse" for a path holding "__quiverly_fuse__", else "webdav". 404 when Telegram lost the
    /// file; 503 with `Retry-After: 5` when no bot can read it; a quiet end when the client leaves; a failure
    /// after the first byte closes the connection. Throws WebDavBusy. Bodies go through request.stream.
    [[nodiscard]] qv::Awaitable<streaming::http::Response>
    stream_dav_node_response(streaming::http::Request& request,
                             const WebDavConfig& settings,
                             const vfs::DavNode& node,
                             std::string_view source_marker,
                             std::string_view log_label);

    /// The end of a server run: the range cache emptied, every stream stopped.
    void clear();

    [[nodiscard]] RangeCache& range_cache() { return *m_cache; }
    [[nodiscard]] StreamMonitor& monitor() { return *m_monitor; }
    [[nodiscard]] const std::shared_ptr<streaming::admission::AdmissionDesk>& admission() const { return m_admission; }

private:
    [[nodiscard]] std::shared_ptr<RequestLimiter> limiter_for(const boost::asio::any_io_executor& executor,
                                                              const WebDavConfig& settings);

    DavReadServices m_services;
    Clock& m_clock;
    std::shared_ptr<streaming::admission::AdmissionDesk> m_admission;
    std::shared_ptr<RangeCache> m_cache;
    std::shared_ptr<StreamMonitor> m_monitor;
    struct LimiterSlot; // the limiter of the loop reads run on now
    std::unique_ptr<LimiterSlot> m_limiter;
};

} // namespace qv::exports::webdav
