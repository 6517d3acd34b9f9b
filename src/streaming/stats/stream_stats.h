#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "streaming/streamer/byte_destination.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::streaming::http {
struct Request;
}

namespace qv::streaming {

class StreamEventSink;

inline constexpr std::chrono::milliseconds kStreamWatchDebounce{75000};
inline constexpr std::size_t kStreamWatchPruneSize = 4096;
inline constexpr std::chrono::milliseconds kStreamWatchPruneHorizon{150000};
inline constexpr std::chrono::milliseconds kStreamStatDrainTimeout{5000};
inline constexpr std::size_t kAnonymousAgentChars = 160;
inline constexpr std::string_view kWatchSource = "http_stream";

/// What the statistics read of a stream request.
struct StatRequest
{
    std::string method;
    std::string remote;
    std::optional<std::string> user_agent; // none: no User-Agent header
    std::string token;                     // the first non-empty of st, stream_auth, stream_token

    [[nodiscard]] static StatRequest from(const http::Request& request);
};

/// Who watched: a signed user (the token's id), or an anonymous viewer with a negative id.
struct StreamViewer
{
    std::int64_t user_id = 0;
    std::string display_name;
    std::string username;

    friend bool operator==(const StreamViewer&, const StreamViewer&) = default;
};

/// The file a playback delivered bytes of.
struct StatFile
{
    std::string channel_id;
    std::string message_id;
    std::string file_name;
    std::string parent_folder_id;
};

/// Key of a watch claim: (user id, channel id, message id).
using WatchKey = std::tuple<std::int64_t, std::string, std::string>;

/// Records, once a playback has really delivered bytes, one more stream for its viewer and, for a user
/// named by a valid stream identity token, the content in that user's watch history. The writes run on
/// the runner, tracked so that shutdown can give them a few seconds; no failure ever reaches the stream.
/// Thread: schedule on the server's loop; the switch from any thread; drain on the server's loop.
class StreamStatistics final
{
public:
    struct Options
    {
        std::shared_ptr<StreamEventSink> sink;
        BlockingRunner* runner = nullptr; // outlives the statistics
        Clock* clock = nullptr;           // empty: the system clock
    };

    explicit StreamStatistics(Options options);
    ~StreamStatistics();
    StreamStatistics(const StreamStatistics&) = delete;
    StreamStatistics& operator=(const StreamStatistics&) = delete;

    /// Starts the recording on `executor` (the running loop); nothing when not enabled, for HEAD or while
    /// not accepting. Never throws.
    void schedule_stream_stat(const boost::asio::any_io_executor& executor,
                              const StatRequest& request,
                              bool enabled,
                              const StatFile& file);

    /// The token's user when it verifies for exactly this content, else the anonymous viewer of the
    /// address and user agent.
    [[nodiscard]] StreamViewer viewer_from_request(const StatRequest& request,
                                                   std::string_view channel_id,
                                                   std::string_view message_id) const;

    /// None for anonymous viewers, an empty message id, or a key claimed less than 75 s ago.
    [[nodiscard]] std::optional<WatchKey>
    claim_stream_watch(std::int64_t user_id, const std::string& channel_id, const std::string& message_id);
    void release_stream_watch(const std::optional<WatchKey>& key);

    /// On at start and after each hand-over of the client; off once the stream side closed.
    void set_accepting(bool on);
    [[nodiscard]] bool accepting() const;

    /// Waits for the running writes of this loop at most `timeout`, then cancels what is left and waits
    /// for it to end; writes started on another loop are cancelled there.
    boost::asio::awaitable<void> drain(std::chrono::milliseconds timeout);
    [[nodiscard]] std::size_t running() const;

    struct Task;
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

/// The anonymous viewer of an address and a user agent.
[[nodiscard]] StreamViewer anonymous_viewer(std::string_view remote,
                                            const std::optional<std::string>& user_agent);

/// Wraps the destination a route writes a playback to: the first non-empty write that completed calls
/// `on_first_byte` once (a failure there is logged and never disturbs the stream).
class FirstByteDestination final : public ByteDestination
{
public:
    FirstByteDestination(ByteDestination& inner, std::function<void()> on_first_byte);
    boost::asio::awaitable<void> write(ByteChunk bytes) override;
    boost::asio::awaitable<void> write_eof() override;

    [[nodiscard]] bool delivered() const { return m_delivered; }

private:
    ByteDestination& m_inner;
    std::function<void()> m_on_first_byte;
    bool m_delivered = false;
};

} // namespace qv::streaming
