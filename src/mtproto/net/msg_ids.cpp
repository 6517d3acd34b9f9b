#include "mtproto/net/msg_ids.h"

#include <algorithm>
#include <list>
#include <map>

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
    m_offset = seconds;
}

bool MessageIds::runs_ahead() const
{
    // The server takes ids up to 30 s ahead; past a few seconds the next ones would soon be refused.
    return (m_last >> 32) > now() + 5;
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
    if (msg_id <= m_floor)
        return false;
    // Ids come nearly in order: the place is almost always the end.
    const auto at = m_ids.empty() || m_ids.back() < msg_id ? m_ids.end()
                                                          : std::lower_bound(m_ids.begin(), m_ids.end(), msg_id);
    if (at != m_ids.end() && *at == msg_id)
        return false;
    m_ids.insert(at, msg_id);
    if (m_ids.size() > m_capacity) {
        const std::size_t drop = m_ids.size() - m_capacity;
        m_floor = m_ids[drop - 1];
        m_ids.erase(m_ids.begin(), m_ids.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    return true;
}

void SeenIds::clear()
{
    m_ids.clear();
    m_floor = INT64_MIN;
}

namespace {

// A session none of whose ids is younger than this can be forgotten: the time window refuses them all.
constexpr std::int64_t kWindowSeconds = 300 + 30;

} // namespace

struct SessionRegistry::State
{
    using Key = std::pair<std::int64_t, std::int64_t>;

    struct Entry
    {
        explicit Entry(std::size_t capacity)
            : ids(capacity)
        {}

        SeenIds ids;
        std::int64_t last_msg = 0;
        std::int32_t last_seqno = 0;
        std::list<Key>::iterator place;
    };

    std::size_t max_sessions;
    std::size_t ids_per_session;
    std::map<Key, Entry> entries;
    std::list<Key> order; // least recently heard from first
    // Per key, the newest id of a session forgotten while its ids were still inside the time window: a
    // session the registry no longer knows takes nothing at or below it, so evicting a session under a
    // flood of others does not reopen its captured packets. Kept while inside the window, at most
    // max_sessions keys (the lowest goes first).
    std::map<std::int64_t, std::int64_t> floors;

    void drop(std::map<Key, Entry>::iterator it)
    {
        order.erase(it->second.place);
        entries.erase(it);
    }

    void raise_floor(std::int64_t key_id, std::int64_t newest, std::int64_t now)
    {
        if (newest == 0 || (newest >> 32) < now - kWindowSeconds)
            return;
        auto& floor = floors[key_id];
        floor = std::max(floor, newest);
        if (floors.size() <= max_sessions)
            return;
        for (auto it = floors.begin(); it != floors.end();)
            it = (it->second >> 32) < now - kWindowSeconds ? floors.erase(it) : std::next(it);
        while (floors.size() > max_sessions)
            floors.erase(std::min_element(floors.begin(), floors.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            }));
    }

    [[nodiscard]] bool below_floor(std::int64_t key_id, std::int64_t msg_id) const
    {
        const auto it = floors.find(key_id);
        return it != floors.end() && msg_id <= it->second;
    }

    Entry& touch(const Key& key, std::int64_t now)
    {
        auto it = entries.find(key);
        if (it != entries.end()) {
            order.splice(order.end(), order, it->second.place);
            return it->second;
        }
        while (!order.empty()) {
            auto oldest = entries.find(order.front());
            const bool stale = (oldest->second.ids.newest() >> 32) < now - kWindowSeconds;
            if (!stale && entries.size() < max_sessions)
                break;
            if (!stale)
                raise_floor(oldest->first.first, oldest->second.ids.newest(), now);
            drop(oldest);
        }
        it = entries.emplace(key, Entry(ids_per_session)).first;
        it->second.place = order.insert(order.end(), key);
        return it->second;
    }
};

SessionRegistry::SessionRegistry(std::size_t max_sessions, std::size_t ids_per_session)
    : m_state(std::make_unique<State>())
{
    m_state->max_sessions = std::max<std::size_t>(max_sessions, 1);
    m_state->ids_per_session = std::max<std::size_t>(ids_per_session, 1);
}

SessionRegistry::~SessionRegistry() = default;

bool SessionRegistry::first_time(std::int64_t key_id,
                                 std::int64_t session_id,
                                 std::int64_t msg_id,
                                 std::int64_t now)
{
    if (!m_state->entries.contains({key_id, session_id}) && m_state->below_floor(key_id, msg_id))
        return false;
    return m_state->touch({key_id, session_id}, now).ids.insert(msg_id);
}

std::int32_t
SessionRegistry::check_seqno(std::int64_t key_id, std::int64_t session_id, std::int64_t msg_id, std::int32_t seqno)
{
    const auto it = m_state->entries.find({key_id, session_id});
    if (it == m_state->entries.end())
        return 0;
    State::Entry& e = it->second;
    if (msg_id > e.last_msg) {
        if (e.last_msg != 0 && seqno < e.last_seqno)
            return 32;
        e.last_msg = msg_id;
        e.last_seqno = seqno;
        return 0;
    }
    // An earlier message arriving later (one inside a container) cannot carry a later number.
    return seqno > e.last_seqno ? 33 : 0;
}

void SessionRegistry::forget_key(std::int64_t key_id)
{
    auto& entries = m_state->entries;
    for (auto it = entries.lower_bound({key_id, INT64_MIN}); it != entries.end() && it->first.first == key_id;)
        m_state->drop(it++);
    m_state->floors.erase(key_id);
}

bool SessionRegistry::knows(std::int64_t key_id, std::int64_t session_id) const
{
    return m_state->entries.contains({key_id, session_id});
}

std::size_t SessionRegistry::sessions() const
{
    return m_state->entries.size();
}

} // namespace qv::mtproto::net
