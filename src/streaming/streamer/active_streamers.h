#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::streaming {

/// What can stop a running stream by its id (the range streamer; the WebDAV and FUSE reads' handles).
class StreamCanceller
{
public:
    virtual ~StreamCanceller() = default;
    /// Stops the stream of that id (or the most recent one without an id); returns at once, the stop takes
    /// effect on the stream's loop.
    virtual void cancel_stream(std::optional<double> stream_id) = 0;
};

/// `active_streamers`: the process-wide registry of streams that report to the GUI, by stream id, the
/// wall-clock start time in seconds. Two streams started within the clock's resolution would share an id,
/// so a taken id moves to the next representable double above it: ids stay unique doubles of the start
/// time. Entries hold the canceller weakly: the registry never keeps a streamer alive.
/// Thread: any; one mutex, held only for single reads, writes and counts.
class ActiveStreamers final
{
public:
    /// Registers `canceller` under the first free id at or above `start_seconds`; returns that id.
    double add(double start_seconds, std::weak_ptr<StreamCanceller> canceller);
    void remove(double stream_id);
    [[nodiscard]] std::shared_ptr<StreamCanceller> find(double stream_id) const;
    [[nodiscard]] bool contains(double stream_id) const;
    [[nodiscard]] std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    std::map<double, std::weak_ptr<StreamCanceller>> m_entries;
};

/// The one registry of the process.
[[nodiscard]] ActiveStreamers& active_streamers();

} // namespace qv::streaming
