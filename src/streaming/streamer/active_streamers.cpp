/*
 * Maps stream ids to weak cancellers under one mutex. The id add() returns is the key for the
 * other calls.
 */
#include "streaming/streamer/active_streamers.h"

#include <cmath>
#include <limits>

namespace qv::streaming {

double ActiveStreamers::add(double start_seconds, std::weak_ptr<StreamCanceller> canceller)
{
    std::lock_guard lock(m_mutex);
    double id = start_seconds;
    // If 100.0 is taken, the next candidate is about 1.4e-14 higher, so callers must keep the
    // returned id, not their start time.
    while (m_entries.contains(id))
        id = std::nextafter(id, std::numeric_limits<double>::infinity());
    m_entries.emplace(id, std::move(canceller));
    return id;
}

void ActiveStreamers::remove(double stream_id)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(stream_id);
}

// Null for an unknown id or a destroyed canceller; contains() still reports the latter until
// remove().
std::shared_ptr<StreamCanceller> ActiveStreamers::find(double stream_id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(stream_id);
    return it == m_entries.end() ? nullptr : it->second.lock();
}

bool ActiveStreamers::contains(double stream_id) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(stream_id);
}

std::size_t ActiveStreamers::count() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

ActiveStreamers& active_streamers()
{
    static ActiveStreamers registry;
    return registry;
}

} // namespace qv::streaming
