#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/async_primitives.h"
#include "base/ids.h"
#include "streaming/streamer/byte_destination.h"
#include "streaming/streamer/file_properties.h"
#include "streaming/streamer/stream_limits.h"

namespace qv::streaming {

/// Told, for a range, the key of the stream session it serves (empty without one) and each reader that
/// starts serving it (a bot's label, or "main-user"): the caller's admission lease records them.
using ReaderNote = std::function<void(const std::string& session_key, const std::string& reader)>;

/// One range of one file for a stream task (the single-file route's request).
struct StreamTaskRequest
{
    std::string channel_id; // as stored
    MessageId message_id;
    std::int64_t start = 0;
    std::int64_t end = 0; // inclusive, already fitted to the file
    std::shared_ptr<ByteDestination> destination;
    std::string client_address;
    std::string user_agent;
    std::int64_t chunk_size = TELEGRAM_REQUEST_SIZE;
    bool emit_events = true; // only such streams get an id, GUI events and registry entries
    std::optional<FileProperties> initial_props;
    std::string stream_kind = "playback";
    std::optional<int> part_threshold; // read with the caller's other settings; empty: the task reads it
    ReaderNote on_reader;              // may be empty
};

/// One part of a multi-part group as the streamer reads it.
struct StreamPart
{
    std::string channel_id;
    MessageId message_id;
    std::int64_t size = 0;
    std::optional<std::int64_t> index;
    std::string file_name;
};

/// A range across the parts of a group (the multi-part route, WebDAV and FUSE reads).
struct MultipartStreamRequest
{
    std::vector<StreamPart> parts; // in order
    std::int64_t start = 0;
    std::int64_t end = 0; // inclusive, in the whole group
    std::shared_ptr<ByteDestination> destination;
    std::string client_address;
    std::string user_agent;
    std::string file_name;
    std::int64_t chunk_size = TELEGRAM_REQUEST_SIZE;
    bool emit_events = true;
    bool allow_main_fallback = true;
    std::string stream_kind = "playback";
    ReaderNote on_reader; // may be empty
};

/// A coroutine spawned on the streamer's loop that can be awaited, cancelled and asked whether it runs.
/// Copies share the task. Thread: wait() on the task's loop; cancel() and running() from any thread
/// (the cancellation is posted to the loop).
class StreamTask
{
public:
    StreamTask() = default;

    /// Spawns `body` on `executor`.
    static StreamTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

    /// Waits for the end; rethrows the task's failure (operation_aborted after a cancellation).
    boost::asio::awaitable<void> wait() const;
    /// wait(), except that a cancellation of the awaiting coroutine cancels the task and still waits for its
    /// end (a task that writes to the caller's connection must end before the caller does): true then.
    /// Rethrows any other failure of the task.
    boost::asio::awaitable<bool> wait_to_end() const;
    void cancel() const;
    [[nodiscard]] bool running() const;

    [[nodiscard]] explicit operator bool() const { return m_state != nullptr; }

private:
    struct State
    {
        boost::asio::any_io_executor executor;
        boost::asio::cancellation_signal signal;
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        AsyncEvent finished;
    };

    std::shared_ptr<State> m_state;
};

/// What start_stream_task hands back: the stream id (none without events) and the task.
struct StartedStream
{
    std::optional<double> stream_id;
    StreamTask task;
};

} // namespace qv::streaming
