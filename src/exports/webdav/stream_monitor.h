#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "streaming/streamer/active_streamers.h"

namespace qv {
class Clock;
}

namespace qv::streaming {
class StreamEventPort;
}

namespace qv::exports::webdav {

/// One read of the share as the server page sees it.
struct MonitoredRead
{
    std::string client_address;
    std::string file_key;  // channel and message, or a group's virtual id
    std::string file_name; // the node's name
    std::string agent;     // the User-Agent, else the log label, else "WebDAV"; then the marker
    std::int64_t start = 0;
    std::int64_t size = 0;
};

/// The live streams of WebDAV and FUSE reads: one per (client address, file) whose name has an extension
/// of VALID_EXTENSIONS. The first read sends `stream_started` under a fresh id (the wall-clock start time,
/// registered in active_streamers with a stop handle), each read a `stream_progress` of its start in
/// percent, and 4 s after the last running read ended (on the clock) `stream_stopped`; a read within those
/// 4 s keeps the id. The handle's cancel_stream cancels every running read it holds and ends the stream at
/// once, so the next read starts a new id.
/// Thread: any (one mutex); the linger timers run on the executor of the read that ended last.
class StreamMonitor final : public std::enable_shared_from_this<StreamMonitor>
{
public:
    struct Options
    {
        Clock* clock = nullptr;                                                // empty: the system clock
        std::function<std::shared_ptr<streaming::StreamEventPort>()> events;   // empty or null: no events
        streaming::ActiveStreamers* registry = nullptr;                        // empty: active_streamers()
        std::chrono::milliseconds linger{4000};
    };

    class Read;

    explicit StreamMonitor(Options options);
    ~StreamMonitor();

    /// A running read; null when the file is not a media file (nothing is reported). `cancel` stops the
    /// read's task from any thread. The stream's read count drops when the returned object goes.
    [[nodiscard]] std::shared_ptr<Read>
    begin(const boost::asio::any_io_executor& executor, const MonitoredRead& read, std::function<void()> cancel);

    /// Ends every stream (the clean-up of a server run): `stream_stopped` for each, handles removed.
    void clear();

    [[nodiscard]] std::size_t streams() const;

    struct Entry;
    class Handle;

private:
    friend class Read;
    void end_read(const std::shared_ptr<Entry>& entry, std::uint64_t read_id, const boost::asio::any_io_executor& executor);
    void linger_then_stop(std::shared_ptr<Entry> entry, std::uint64_t generation, boost::asio::any_io_executor executor);
    /// Removes the entry (when still the one of its key), unregisters its handle and reports the stop.
    void stop(const std::shared_ptr<Entry>& entry);
    [[nodiscard]] std::shared_ptr<streaming::StreamEventPort> events() const;

    Options m_options;
    Clock& m_clock;
    streaming::ActiveStreamers& m_registry;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> m_entries;
    std::uint64_t m_next_read = 1;
    double m_last_id = 0; // ids only grow
};

/// What the caller keeps while its read runs.
class StreamMonitor::Read final
{
public:
    Read(std::weak_ptr<StreamMonitor> monitor,
         std::shared_ptr<Entry> entry,
         std::uint64_t read_id,
         boost::asio::any_io_executor executor);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    [[nodiscard]] double stream_id() const;

private:
    std::weak_ptr<StreamMonitor> m_monitor;
    std::shared_ptr<Entry> m_entry;
    std::uint64_t m_read_id;
    boost::asio::any_io_executor m_executor;
};

/// True when the name's extension (lower-cased) is one of VALID_EXTENSIONS.
[[nodiscard]] bool is_monitored_name(std::string_view file_name);

} // namespace qv::exports::webdav
