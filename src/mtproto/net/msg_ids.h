#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

    /// Takes the offset from a message id of the other side (bad_msg_notification 16/17). Ids already
    /// given stay below the next ones: a session's ids never go back.
    void sync_to(std::int64_t remote_msg_id);
    /// Whether the last id given lies ahead of the clock (a correction moved it back): the ids that follow
    /// would stay in the future until a new session restarts them.
    [[nodiscard]] bool runs_ahead() const;
    /// A new session: ids start again from the clock.
    void restart() { m_last = 0; }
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
/// anything not newer than them counts as seen (the time window rejects those anyway). Ids arrive nearly
/// in order, so they are kept sorted in one array.
class SeenIds final
{
public:
    explicit SeenIds(std::size_t capacity = 4096)
        : m_capacity(capacity)
    {}

    /// False when the id was seen before (or is older than what was forgotten).
    bool insert(std::int64_t msg_id);
    void clear();

    /// The newest id seen, 0 before any.
    [[nodiscard]] std::int64_t newest() const { return m_ids.empty() ? 0 : m_ids.back(); }

private:
    std::size_t m_capacity;
    std::vector<std::int64_t> m_ids;
    std::int64_t m_floor = INT64_MIN;
};

/// What a server remembers of each session of each key, across all its connections: the message ids it
/// received (a captured packet is never taken twice, on any connection, nor after the client has moved to
/// another session) and the sequence number order. Sessions whose every id has left the time window are
/// forgotten first; past `max_sessions` the one least recently heard from goes.
/// Thread: one user at a time.
class SessionRegistry final
{
public:
    explicit SessionRegistry(std::size_t max_sessions = 16384, std::size_t ids_per_session = 512);
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    /// Takes a message id; false when the session has sent it already (or one at or below what it forgot).
    bool first_time(std::int64_t key_id, std::int64_t session_id, std::int64_t msg_id, std::int64_t now);

    /// How a message's sequence number stands against those the session sent before: 0 when in order (it
    /// is then recorded), else the bad_msg_notification code (32: lower than an earlier message's, 33:
    /// higher than a later one's).
    std::int32_t
    check_seqno(std::int64_t key_id, std::int64_t session_id, std::int64_t msg_id, std::int32_t seqno);

    /// The key is gone (destroy_auth_key): its packets meet -404 from now on.
    void forget_key(std::int64_t key_id);
    [[nodiscard]] bool knows(std::int64_t key_id, std::int64_t session_id) const;
    [[nodiscard]] std::size_t sessions() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qv::mtproto::net
