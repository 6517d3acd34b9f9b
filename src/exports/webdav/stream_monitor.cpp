/*
 * Turns the separate reads a player makes into streams: begin finds or creates the Entry for a
 * client address and file key, stores the read's cancel callback in it and returns a Read whose
 * destructor calls end_read. When the last running read leaves, a detached coroutine waits out the
 * linger time and then calls stop, unless a newer read has moved the generation. The stop handle,
 * clear and that coroutine end a stream through stop, which reports it once. Cancel callbacks and
 * event reports run with the mutex released.
 */
#include "exports/webdav/stream_monitor.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text/ascii.h"
#include "streaming/stream_event_port.h"
#include "streaming/strm/stream_link.h"

namespace qv::exports::webdav {

// running, generation and ended change only under the monitor's mutex. The names, the key and
// stream_id are fixed before begin releases that mutex, so later code reads them without it.
struct StreamMonitor::Entry
{
    std::pair<std::string, std::string> key; // (client address, file key)
    std::string file_name;
    std::string client_address;
    double stream_id = 0;
    std::map<std::uint64_t, std::function<void()>> running; // read id -> its cancel
    std::uint64_t generation = 0;                            // moves with every read that starts
    bool ended = false;
    // The handle points back with a weak_ptr, so the entry and its handle form no ownership cycle.
    std::shared_ptr<Handle> handle;
};

/// The stop handle in active_streamers.
class StreamMonitor::Handle final : public streaming::StreamCanceller
{
public:
    Handle(std::weak_ptr<StreamMonitor> monitor, std::weak_ptr<Entry> entry)
        : m_monitor(std::move(monitor))
        , m_entry(std::move(entry))
    {}

    /// Every read of the stream, whatever the id asked.
    void cancel_stream(std::optional<double> /*stream_id*/) override
    {
        auto monitor = m_monitor.lock();
        auto entry = m_entry.lock();
        if (!monitor || !entry)
            return;
        // The callbacks are copied out because one that drops its Read leads to end_read, which
        // takes the same non-recursive mutex.
        std::vector<std::function<void()>> cancels;
        {
            std::lock_guard lock(monitor->m_mutex);
            cancelled = true;
            for (auto& [id, cancel] : entry->running)
                cancels.push_back(cancel);
        }
        for (auto& cancel : cancels) {
            if (cancel)
                cancel();
        }
        // Ends the stream without the linger; the cancelled reads later find ended set in end_read
        // and start no timer.
        monitor->stop(entry);
    }

    bool cancelled = false; // under the monitor's mutex

private:
    std::weak_ptr<StreamMonitor> m_monitor;
    std::weak_ptr<Entry> m_entry;
};

bool is_monitored_name(std::string_view file_name)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= file_name.size())
        return false;
    // The dot stays in the looked-up text: "Film.MKV" is searched as ".mkv". A name without a dot
    // or ending in one was refused above.
    return streaming::strm::valid_extensions().contains(text::to_lower_ascii(file_name.substr(dot)));
}

StreamMonitor::StreamMonitor(Options options)
    : m_options(std::move(options))
    , m_clock(m_options.clock != nullptr ? *m_options.clock : qv::system_clock())
    , m_registry(m_options.registry != nullptr ? *m_options.registry : streaming::active_streamers())
{}

// Only withdraws the handles from the registry; report_stopped is sent by clear, not here.
StreamMonitor::~StreamMonitor()
{
    std::lock_guard lock(m_mutex);
    for (const auto& [key, entry] : m_entries)
        m_registry.remove(entry->stream_id);
}

std::shared_ptr<streaming::StreamEventPort> StreamMonitor::events() const
{
    return m_options.events ? m_options.events() : nullptr;
}

std::shared_ptr<StreamMonitor::Read> StreamMonitor::begin(const boost::asio::any_io_executor& executor,
                                                          const MonitoredRead& read,
                                                          std::function<void()> cancel)
{
    if (!is_monitored_name(read.file_name))
        return nullptr;
    std::shared_ptr<Entry> entry;
    std::uint64_t read_id = 0;
    bool fresh = false;
    {
        std::lock_guard lock(m_mutex);
        // operator[] creates a null slot for an unknown pair, and that null is what marks a new
        // stream.
        auto& slot = m_entries[{read.client_address, read.file_key}];
        if (!slot) {
            slot = std::make_shared<Entry>();
            slot->key = {read.client_address, read.file_key};
            slot->file_name = read.file_name;
            slot->client_address = read.client_address;
            slot->handle = std::make_shared<Handle>(weak_from_this(), slot);
            // A stream stopped and started again within the clock's resolution still gets a new id.
            const double now = std::max(std::chrono::duration<double>(m_clock.system_now().time_since_epoch()).count(),
                                        std::nextafter(m_last_id, std::numeric_limits<double>::infinity()));
            // The value add returns, not the one offered, becomes the id and the floor for the
            // next. With a last id of 100.0 and the clock still at 100.0, the next offer is the
            // smallest double above 100.0.
            slot->stream_id = m_registry.add(now, slot->handle);
            m_last_id = slot->stream_id;
            fresh = true;
        }
        entry = slot;
        read_id = m_next_read++;
        entry->running.emplace(read_id, std::move(cancel));
        ++entry->generation;
    }
    const auto port = events();
    if (port) {
        if (fresh)
            port->report_started(entry->file_name, entry->client_address, read.agent, entry->stream_id);
        // Integer percent of the start offset: 700 of 2000 gives 35. A size of 0 gives 0 instead
        // of a division by zero, and the clamp below holds a start past the end at 100.
        const auto percent = read.size > 0 ? static_cast<std::int64_t>(read.start * 100 / read.size) : 0;
        port->report_progress(
            entry->file_name, entry->client_address, nlohmann::json(std::clamp<std::int64_t>(percent, 0, 100)), entry->stream_id);
    }
    return std::make_shared<Read>(weak_from_this(), entry, read_id, executor);
}

void StreamMonitor::end_read(const std::shared_ptr<Entry>& entry,
                             std::uint64_t read_id,
                             const boost::asio::any_io_executor& executor)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        entry->running.erase(read_id);
        if (entry->ended || !entry->running.empty())
            return;
        // The number lets a timer recognise a read that came and went while it slept. If a read
        // ends at generation 1 and another starts and ends within the linger, the first timer
        // finds 2 and quits, and the second read's timer decides.
        generation = entry->generation;
    }
    linger_then_stop(entry, generation, executor);
}

void StreamMonitor::linger_then_stop(std::shared_ptr<Entry> entry,
                                     std::uint64_t generation,
                                     boost::asio::any_io_executor executor)
{
    std::weak_ptr<StreamMonitor> weak = weak_from_this();
    // The deadline is fixed here, so a delay before the coroutine first runs does not lengthen the
    // linger.
    const auto when = m_clock.steady_now() + m_options.linger;
    // The coroutine holds the monitor weakly, so a pending timer does not keep it alive. It holds
    // the clock by reference and uses it before that check, so the clock must outlive the pending
    // timers.
    boost::asio::co_spawn(
        executor,
        [weak, entry = std::move(entry), generation, when, &clock = m_clock]() -> boost::asio::awaitable<void> {
            if (!co_await clock.sleep_until_quietly(when))
                co_return;
            auto monitor = weak.lock();
            if (!monitor)
                co_return;
            {
                std::lock_guard lock(monitor->m_mutex);
                // A read that began meanwhile keeps the stream (and its id).
                if (entry->ended || entry->generation != generation || !entry->running.empty())
                    co_return;
            }
            monitor->stop(entry);
        },
        boost::asio::detached);
}

void StreamMonitor::stop(const std::shared_ptr<Entry>& entry)
{
    {
        std::lock_guard lock(m_mutex);
        if (entry->ended)
            return;
        // Marking and erasing share one lock, so begin cannot pick up an ended entry: the next
        // read of this key makes a new one.
        entry->ended = true;
        const auto it = m_entries.find(entry->key);
        if (it != m_entries.end() && it->second == entry)
            m_entries.erase(it);
    }
    m_registry.remove(entry->stream_id);
    if (const auto port = events())
        port->report_stopped(entry->file_name, entry->client_address, entry->stream_id);
}

void StreamMonitor::clear()
{
    // stop locks the mutex and erases from m_entries, so the loop needs its own copy. Running
    // reads are not cancelled.
    std::vector<std::shared_ptr<Entry>> all;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, entry] : m_entries)
            all.push_back(entry);
    }
    for (const auto& entry : all)
        stop(entry);
}

std::size_t StreamMonitor::streams() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

StreamMonitor::Read::Read(std::weak_ptr<StreamMonitor> monitor,
                          std::shared_ptr<Entry> entry,
                          std::uint64_t read_id,
                          boost::asio::any_io_executor executor)
    : m_monitor(std::move(monitor))
    , m_entry(std::move(entry))
    , m_read_id(read_id)
    , m_executor(std::move(executor))
{}

StreamMonitor::Read::~Read()
{
    // With the monitor gone there is no count left to lower.
    if (auto monitor = m_monitor.lock())
        monitor->end_read(m_entry, m_read_id, m_executor);
}

double StreamMonitor::Read::stream_id() const
{
    return m_entry->stream_id;
}

} // namespace qv::exports::webdav
