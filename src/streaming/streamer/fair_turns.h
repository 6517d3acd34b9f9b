#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_primitives.h"

namespace qv {
class Clock;
}

namespace qv::streaming {

/// The requests each owner has on the wire, across every bot whose turns share it, and when each owner's
/// last one ended.
struct TurnLedger
{
    std::map<std::string, std::size_t> on_wire;
    std::map<std::string, std::chrono::steady_clock::time_point> ended;

    [[nodiscard]] bool empty() const { return on_wire.empty(); }
};

/// The request slots of one bot, handed out in turns. Requests wait per owner (a stream session, or a
/// range without one), and a freed slot goes to the owner after the one served last, so a player with many
/// requests queued never starves one that has a single request waiting. An owner with nothing on the wire
/// of any bot sharing the ledger joins the turns at their head, behind only the owners that came there
/// the same way and are still waiting: a player that seeks or starts gets its first bytes before the
/// players already reading take their next turn, and a player reading through several bots never counts
/// as new on each of them. An owner whose last request ended less than kReadingGap ago is still reading
/// (its next requests follow its answers by moments) and takes its place at the back, unless its request
/// starts a range the player waits on. A wait is bounded in time and in the number of waiters: a bot shared by many
/// players answers "busy" instead of queueing without end.
/// Thread: one executor only (not thread-safe), the ledger's too.
class FairTurns final
{
public:
    /// Waiters beyond this are refused at once.
    static constexpr std::size_t kMaxWaiting = 256;
    /// An owner asking again within this of its last request's end is no newcomer.
    static constexpr std::chrono::milliseconds kReadingGap{100};

    /// `ledger`: shared with the other bots' turns of the same players; empty: this bot's own.
    explicit FairTurns(std::size_t slots, std::shared_ptr<TurnLedger> ledger = nullptr);
    FairTurns(const FairTurns&) = delete;
    FairTurns& operator=(const FairTurns&) = delete;

    /// A slot for `owner`: true once it is held; false when `bound` on `clock` ran out first or the queue
    /// is full. A cancelled wait throws operation_aborted and holds nothing.
    /// `starts`: the owner's request opens what its player waits on, so it joins at the head whatever
    /// it had on the wire a moment ago (not while it has requests on the wire).
    boost::asio::awaitable<bool>
    acquire(std::string owner, Clock& clock, std::chrono::steady_clock::duration bound, bool starts = false);
    /// Gives a slot `owner` held back: to the next owner in turn, else to the free ones.
    void release(const std::string& owner);

    [[nodiscard]] std::size_t slots() const { return m_slots; }

    /// Hands out at most `most` slots (at least one) of those it was made with: what the client's
    /// connections carry at once. Slots held beyond it come back as they are released.
    void cap(std::size_t most);

    [[nodiscard]] std::size_t in_use() const { return m_in_use; }

    [[nodiscard]] std::size_t waiting() const { return m_waiting; }

private:
    void hold(const std::string& owner);
    /// Where an owner with nothing on the wire goes: ahead of the owners already served, behind those
    /// that came the same way before it.
    void join_head(const std::string& owner);

    std::size_t m_made_with;
    std::size_t m_slots;
    std::size_t m_in_use = 0;
    std::size_t m_waiting = 0;
    // An owner has a queue exactly while it is in the rotation (the next to serve first).
    std::map<std::string, std::unique_ptr<qv::detail::WaitQueue>> m_queues;
    std::deque<std::string> m_rotation;
    std::size_t m_new_at_head = 0; // the rotation's first entries that joined at its head
    std::shared_ptr<TurnLedger> m_ledger;
    Clock* m_clock = nullptr; // the last asker's: when an owner's last request ended
};

} // namespace qv::streaming
