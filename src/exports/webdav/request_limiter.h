#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_primitives.h"

namespace qv {
class Clock;
}

namespace qv::exports::webdav {

/// The share's concurrency bounds (WEBDAV_MAX_GLOBAL_REQUESTS, _MAX_CLIENT_REQUESTS, _MAX_TELEGRAM_STREAMS
/// and _QUEUE_TIMEOUT_SECONDS).
struct LimiterBounds
{
    std::size_t global = 32;
    std::size_t per_client = 16;
    std::size_t telegram = 8;
    std::chrono::seconds queue_timeout{30};

    friend bool operator==(const LimiterBounds&, const LimiterBounds&) = default;
};

/// A slot taken from the limiter, given back when destroyed (on the limiter's executor).
class LimiterPermit final
{
public:
    LimiterPermit() = default;
    explicit LimiterPermit(std::function<void()> release)
        : m_release(std::move(release))
    {}
    LimiterPermit(LimiterPermit&& other) noexcept
        : m_release(std::exchange(other.m_release, {}))
    {}
    LimiterPermit& operator=(LimiterPermit&& other) noexcept;
    LimiterPermit(const LimiterPermit&) = delete;
    LimiterPermit& operator=(const LimiterPermit&) = delete;
    ~LimiterPermit() { reset(); }

    void reset();

    [[nodiscard]] explicit operator bool() const { return static_cast<bool>(m_release); }

private:
    std::function<void()> m_release;
};

/// Three waiting queues that bound what WebDAV and bridge reads ask at once: every read takes a global slot
/// and a slot of its client, and a read that must reach Telegram a Telegram slot too. Each wait is bounded
/// by the queue time-out on the clock; slots go to waiters in the order they asked.
/// Thread: one executor only (its async primitives are not thread-safe); held by shared_ptr, and each
/// permit keeps it alive.
class RequestLimiter final : public std::enable_shared_from_this<RequestLimiter>
{
public:
    RequestLimiter(Clock& clock, LimiterBounds bounds);

    [[nodiscard]] const LimiterBounds& bounds() const { return m_bounds; }

    /// A slot of the client, then a global slot; none when either wait ran out.
    boost::asio::awaitable<std::optional<LimiterPermit>> enter(std::string client_key);
    /// A Telegram stream slot; none when the wait ran out.
    boost::asio::awaitable<std::optional<LimiterPermit>> telegram();

    [[nodiscard]] std::size_t global_available() const { return m_global.available(); }
    [[nodiscard]] std::size_t telegram_available() const { return m_telegram.available(); }
    [[nodiscard]] std::size_t clients() const { return m_clients.size(); }

private:
    struct ClientSlots
    {
        explicit ClientSlots(std::size_t permits)
            : semaphore(permits)
        {}
        AsyncSemaphore semaphore;
        std::size_t users = 0; // holders and waiters: the entry goes when none is left
    };

    void leave_client(const std::string& client_key);

    Clock& m_clock;
    const LimiterBounds m_bounds;
    AsyncSemaphore m_global;
    AsyncSemaphore m_telegram;
    std::map<std::string, std::unique_ptr<ClientSlots>> m_clients;
};

} // namespace qv::exports::webdav
