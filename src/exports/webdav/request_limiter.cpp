/*
 * Hands out slots as LimiterPermit objects whose destruction gives them back. enter waits for the
 * client's semaphore and then the global one, and returns one permit covering both; telegram is a
 * separate wait with its own permit. Client entries are created on demand and removed when their
 * last user leaves.
 */
#include "exports/webdav/request_limiter.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>

#include "base/clock.h"

namespace qv::exports::webdav {

LimiterPermit& LimiterPermit::operator=(LimiterPermit&& other) noexcept
{
    if (this != &other) {
        reset();
        m_release = std::exchange(other.m_release, {});
    }
    return *this;
}

void LimiterPermit::reset()
{
    // The function is taken out before it is called, so a second reset finds nothing and a slot is
    // released once.
    if (auto release = std::exchange(m_release, {}))
        release();
}

RequestLimiter::RequestLimiter(Clock& clock, LimiterBounds bounds)
    : m_clock(clock)
    , m_bounds(bounds)
    , m_global(std::max<std::size_t>(bounds.global, 1))
    , m_telegram(std::max<std::size_t>(bounds.telegram, 1))
{}

boost::asio::awaitable<std::optional<LimiterPermit>> RequestLimiter::enter(std::string client_key)
{
    auto self = shared_from_this();
    // The client's own slot first: a client that asks too much waits in its own queue, never holding a
    // global slot that another client could use.
    auto& slots = m_clients[client_key];
    if (!slots)
        slots = std::make_unique<ClientSlots>(std::max<std::size_t>(m_bounds.per_client, 1));
    // Counted before the wait, so the entry and the raw pointer to it survive the suspension even
    // if every other user leaves.
    ++slots->users;
    auto* client = slots.get();
    bool taken = false;
    std::exception_ptr failure;
    try {
        taken = co_await client->semaphore.acquire_for(m_clock, m_bounds.queue_timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!taken) {
        leave_client(client_key);
        if (failure)
            std::rethrow_exception(failure);
        co_return std::nullopt;
    }
    LimiterPermit own([self, client, client_key] {
        // The semaphore is released first because leave_client may destroy it.
        client->semaphore.release();
        self->leave_client(client_key);
    });
    // A second full wait: with a 30-second time-out, enter can take up to about 60 seconds.
    if (!co_await m_global.acquire_for(m_clock, m_bounds.queue_timeout))
        co_return std::nullopt; // `own` gives the client's slot back
    // std::function needs a copyable callable and LimiterPermit only moves, hence the shared_ptr
    // around it.
    LimiterPermit both([self, own = std::make_shared<LimiterPermit>(std::move(own))] {
        self->m_global.release();
        own->reset();
    });
    co_return std::optional<LimiterPermit>(std::move(both));
}

boost::asio::awaitable<std::optional<LimiterPermit>> RequestLimiter::telegram()
{
    auto self = shared_from_this();
    if (!co_await m_telegram.acquire_for(m_clock, m_bounds.queue_timeout))
        co_return std::nullopt;
    co_return std::optional<LimiterPermit>(LimiterPermit([self] { self->m_telegram.release(); }));
}

void RequestLimiter::leave_client(const std::string& client_key)
{
    const auto it = m_clients.find(client_key);
    if (it != m_clients.end() && --it->second->users == 0)
        m_clients.erase(it);
}

} // namespace qv::exports::webdav
