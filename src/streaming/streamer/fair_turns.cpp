#include "streaming/streamer/fair_turns.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>

namespace qv::streaming {

FairTurns::FairTurns(std::size_t slots)
    : m_slots(std::max<std::size_t>(1, slots))
{}

boost::asio::awaitable<bool>
FairTurns::acquire(std::string owner, Clock& clock, std::chrono::steady_clock::duration bound)
{
    // release() hands a slot straight to a waiter, so a free slot means that nobody waits.
    if (m_in_use < m_slots && m_waiting == 0) {
        ++m_in_use;
        co_return true;
    }
    if (m_waiting >= kMaxWaiting)
        co_return false;
    auto& queue = m_queues[owner];
    if (!queue) {
        queue = std::make_unique<qv::detail::WaitQueue>();
        m_rotation.push_back(owner);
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
    co_return granted;
}

void FairTurns::release()
{
    while (!m_rotation.empty()) {
        const std::string owner = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto it = m_queues.find(owner);
        if (it == m_queues.end())
            continue;
        if (!it->second->notify_one()) {
            m_queues.erase(it); // its waiters all left (timed out or cancelled)
            continue;
        }
        if (it->second->size() > 0)
            m_rotation.push_back(owner); // its next request waits for everybody else's turn
        else
            m_queues.erase(it);
        return; // the slot went over with the grant
    }
    m_in_use = m_in_use > 0 ? m_in_use - 1 : 0;
}

} // namespace qv::streaming
