#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>

namespace qv {
class Clock;
}

namespace qv::mtproto::net {

/// Message ids of one side: (unix time + offset) << 32 plus the fraction of the second, strictly
/// increasing. Client ids are divisible by 4; server ids are 1 mod 4 for answers, 3 mod 4 otherwise.
/// Thread: one user at a time.
class MessageIds final
{
public:
    explicit MessageIds(Clock& clock);

    [[nodiscard]] std::int64_t next_client();
    [[nodiscard]] std::int64_t next_server(bool answer);

    /// Seconds added to the local clock (the server's clock minus ours, for a client).
    void set_offset(std::int64_t seconds);

    [[nodiscard]] std::int64_t offset() const { return m_offset; }

    /// Takes the offset from a message id of the other side (bad_msg_notification 16/17).
    void sync_to(std::int64_t remote_msg_id);
    /// Local time plus the offset, in unix seconds.
    [[nodiscard]] std::int64_t now() const;

private:
    std::int64_t next(int residue);

    Clock& m_clock;
    std::int64_t m_offset = 0;
    std::int64_t m_last = 0;
};

/// Where a message id's time lies against `now` (unix seconds): at most 300 s old, 30 s ahead.
enum class MsgIdTime
{
    ok,
    too_old,
    too_new,
};

[[nodiscard]] MsgIdTime check_msg_id_time(std::int64_t msg_id, std::int64_t now);

/// Message ids already received, for dropping repeats. Bounded: once full, the oldest are forgotten and
/// anything not newer than them counts as seen (the time window rejects those anyway).
class SeenIds final
{
public:
    explicit SeenIds(std::size_t capacity = 4096)
        : m_capacity(capacity)
    {}

    /// False when the id was seen before (or is older than what was forgotten).
    bool insert(std::int64_t msg_id);
    void clear();

private:
    std::size_t m_capacity;
    std::set<std::int64_t> m_ids;
    std::int64_t m_floor = INT64_MIN;
};

} // namespace qv::mtproto::net
