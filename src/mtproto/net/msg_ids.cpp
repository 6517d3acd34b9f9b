#include "mtproto/net/msg_ids.h"

#include "base/clock.h"

namespace qv::mtproto::net {

MessageIds::MessageIds(Clock& clock)
    : m_clock(clock)
{}

std::int64_t MessageIds::next(int residue)
{
    const auto since = m_clock.system_now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::int64_t seconds = ns / 1000000000 + m_offset;
    const auto fraction =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000);
    std::int64_t id = (seconds << 32) | fraction;
    if (id <= m_last)
        id = m_last + 1;
    id += (residue - (id & 3) + 4) & 3;
    m_last = id;
    return id;
}

std::int64_t MessageIds::next_client()
{
    return next(0);
}

std::int64_t MessageIds::next_server(bool answer)
{
    return next(answer ? 1 : 3);
}

void MessageIds::set_offset(std::int64_t seconds)
{
    // Ids from a corrected clock may be lower than those sent before; the old ones were refused anyway.
    if (seconds != m_offset)
        m_last = 0;
    m_offset = seconds;
}

void MessageIds::sync_to(std::int64_t remote_msg_id)
{
    const std::int64_t local =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count();
    set_offset((remote_msg_id >> 32) - local);
}

std::int64_t MessageIds::now() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count() +
           m_offset;
}

MsgIdTime check_msg_id_time(std::int64_t msg_id, std::int64_t now)
{
    const std::int64_t t = msg_id >> 32;
    if (t < now - 300)
        return MsgIdTime::too_old;
    if (t > now + 30)
        return MsgIdTime::too_new;
    return MsgIdTime::ok;
}

bool SeenIds::insert(std::int64_t msg_id)
{
    if (msg_id <= m_floor || !m_ids.insert(msg_id).second)
        return false;
    while (m_ids.size() > m_capacity) {
        m_floor = *m_ids.begin();
        m_ids.erase(m_ids.begin());
    }
    return true;
}

void SeenIds::clear()
{
    m_ids.clear();
    m_floor = INT64_MIN;
}

} // namespace qv::mtproto::net
