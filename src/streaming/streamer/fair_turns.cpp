#include "streaming/streamer/fair_turns.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>

#include "base/clock.h"

namespace qv::streaming {

FairTurns::FairTurns(std::size_t slots, std::shared_ptr<TurnLedger> ledger)
    : m_made_with(std::max<std::size_t>(1, slots))
    , m_slots(m_made_with)
    , m_ledger(ledger ? std::move(ledger) : std::make_shared<TurnLedger>())
{}

void FairTurns::hold(const std::string& owner)
{
    ++m_ledger->on_wire[owner];
}

void FairTurns::join_head(const std::string& owner)
{
    m_rotation.insert(m_rotation.begin() + static_cast<std::ptrdiff_t>(m_new_at_head), owner);
    ++m_new_at_head;
}

boost::asio::awaitable<bool>
FairTurns::acquire(std::string owner, Clock& clock, std::chrono::steady_clock::duration bound, bool starts)
{
    m_clock = &clock;
    // release() hands a slot straight to a waiter, so a free slot means that nobody waits.
    if (m_in_use < m_slots && m_waiting == 0) {
        ++m_in_use;
        hold(owner);
        co_return true;
    }
    if (m_waiting >= kMaxWaiting)
        co_return false;
    const auto ended = m_ledger->ended.find(owner);
    const bool just_read =
        !starts && ended != m_ledger->ended.end() && clock.steady_now() - ended->second < kReadingGap;
    const bool on_wire = m_ledger->on_wire.contains(owner) || just_read;
    auto& queue = m_queues[owner];
    if (!queue) {
        queue = std::make_unique<qv::detail::WaitQueue>();
        if (on_wire)
            m_rotation.push_back(owner);
        else
            join_head(owner); // nothing on the wire yet: its first bytes come first
    } else if (!on_wire && queue->size() == 0) {
        // Its earlier waiters all left (a seek dropped them): it starts anew, not from their old place.
        const auto at = std::find(m_rotation.begin(), m_rotation.end(), owner);
        if (at != m_rotation.end() && at - m_rotation.begin() >= static_cast<std::ptrdiff_t>(m_new_at_head)) {
            m_rotation.erase(at);
            join_head(owner);
        }
    }
    qv::detail::WaitQueue* waiting_in = queue.get();
    ++m_waiting;
    std::exception_ptr failure;
    bool granted = false;
    try {
        granted = co_await waiting_in->wait_for(clock, bound); // a grant keeps the slot counted
    } catch (...) {
        failure = std::current_exception();
    }
    --m_waiting;
    if (failure)
        std::rethrow_exception(failure);
    co_return granted; // a grant was counted as the owner's by release()
}

void FairTurns::cap(std::size_t most)
{
    m_slots = std::clamp<std::size_t>(most, 1, m_made_with);
}

void FairTurns::release(const std::string& owner)
{
    if (const auto held = m_ledger->on_wire.find(owner); held != m_ledger->on_wire.end() && --held->second == 0) {
        m_ledger->on_wire.erase(held);
        if (m_clock != nullptr) {
            const auto now = m_clock->steady_now();
            std::erase_if(m_ledger->ended, [&](const auto& entry) { return now - entry.second >= kReadingGap; });
            m_ledger->ended[owner] = now;
        }
    }
    while (m_in_use <= m_slots && !m_rotation.empty()) {
        const std::string next = std::move(m_rotation.front());
        m_rotation.pop_front();
        if (m_new_at_head > 0)
            --m_new_at_head;
        const auto it = m_queues.find(next);
        if (it == m_queues.end())
            continue;
        if (!it->second->notify_one()) {
            m_queues.erase(it); // its waiters all left (timed out or cancelled)
            continue;
        }
        hold(next);
        if (it->second->size() > 0)
            m_rotation.push_back(next); // its next request waits for everybody else's turn
        else
            m_queues.erase(it);
        return; // the slot went over with the grant
    }
    m_in_use = m_in_use > 0 ? m_in_use - 1 : 0;
}

} // namespace qv::streaming
