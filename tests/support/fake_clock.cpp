#include "support/fake_clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

namespace {

// Steady time starts one day past the epoch so tests may subtract without going negative.
constexpr std::chrono::steady_clock::time_point kSteadyStart{std::chrono::hours(24)};

struct Sleeper
{
    explicit Sleeper(const boost::asio::any_io_executor& executor)
        : timer(executor, std::chrono::steady_clock::time_point::max())
    {}

    boost::asio::steady_timer timer; // parked forever; cancel() is the wake-up
    std::atomic<bool> fired{false};
};

using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

} // namespace

struct FakeClock::State
{
    mutable std::mutex mutex;
    std::chrono::nanoseconds elapsed{0};
    std::chrono::system_clock::time_point system_start;
    std::uint64_t next_seq = 0;
    std::map<Key, std::weak_ptr<Sleeper>> sleepers;

    [[nodiscard]] std::chrono::steady_clock::time_point now_locked() const
    {
        return kSteadyStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed);
    }

    void drop_dead_locked()
    {
        while (!sleepers.empty() && sleepers.begin()->second.expired())
            sleepers.erase(sleepers.begin());
    }

    void wake_due_locked()
    {
        const auto now = now_locked();
        while (!sleepers.empty() && sleepers.begin()->first.first <= now) {
            auto sleeper = sleepers.begin()->second.lock();
            sleepers.erase(sleepers.begin());
            if (!sleeper)
                continue; // its coroutine was destroyed with its io_context
            sleeper->fired.store(true);
            // The timer belongs to the sleeper's executor; only touch it there.
            boost::asio::post(sleeper->timer.get_executor(), [sleeper] { sleeper->timer.cancel(); });
        }
    }
};

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : m_state(std::make_shared<State>())
{
    m_state->system_start = start;
}

FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::system_now() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->system_start +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(m_state->elapsed);
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->now_locked();
}

boost::asio::awaitable<void> FakeClock::sleep_until(std::chrono::steady_clock::time_point when)
{
    const std::shared_ptr<State> state = m_state;
    auto sleeper = std::make_shared<Sleeper>(co_await boost::asio::this_coro::executor);
    Key key;
    {
        std::lock_guard lock(state->mutex);
        if (when <= state->now_locked())
            co_return;
        key = Key{when, state->next_seq++};
        state->sleepers.emplace(key, sleeper);
    }
    // Either way the wait ends with operation_aborted; `fired` tells time from cancellation.
    co_await sleeper->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (sleeper->fired.load())
        co_return;
    // Woken by the coroutine's cancellation, not by time.
    {
        std::lock_guard lock(state->mutex);
        state->sleepers.erase(key);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void FakeClock::advance(std::chrono::nanoseconds step)
{
    std::lock_guard lock(m_state->mutex);
    if (step > std::chrono::nanoseconds::zero())
        m_state->elapsed += step;
    m_state->wake_due_locked();
}

bool FakeClock::advance_to_next()
{
    std::lock_guard lock(m_state->mutex);
    m_state->drop_dead_locked();
    if (m_state->sleepers.empty())
        return false;
    const auto now = m_state->now_locked();
    const auto due = m_state->sleepers.begin()->first.first;
    if (due > now)
        m_state->elapsed += due - now;
    m_state->wake_due_locked();
    return true;
}

std::size_t FakeClock::sleepers() const
{
    std::lock_guard lock(m_state->mutex);
    std::size_t alive = 0;
    for (const auto& [key, sleeper] : m_state->sleepers)
        alive += sleeper.expired() ? 0 : 1;
    return alive;
}

std::optional<std::chrono::steady_clock::time_point> FakeClock::next_deadline() const
{
    std::lock_guard lock(m_state->mutex);
    m_state->drop_dead_locked();
    if (m_state->sleepers.empty())
        return std::nullopt;
    return m_state->sleepers.begin()->first.first;
}

void FakeClock::post_to_sleepers(
    const std::function<std::function<void()>(const boost::asio::any_io_executor&)>& probe_for)
{
    std::vector<boost::asio::any_io_executor> seen;
    std::lock_guard lock(m_state->mutex);
    for (const auto& [key, weak] : m_state->sleepers) {
        const auto sleeper = weak.lock();
        if (!sleeper)
            continue;
        auto executor = sleeper->timer.get_executor();
        if (std::find(seen.begin(), seen.end(), executor) != seen.end())
            continue;
        // Posted while the sleeper is held, as a wake-up is: its loop still exists.
        if (auto probe = probe_for(executor))
            boost::asio::post(executor, std::move(probe));
        seen.push_back(std::move(executor));
    }
}

void run_until_idle(boost::asio::io_context& ioc, FakeClock& clock, std::chrono::seconds max_virtual)
{
    const auto limit = clock.steady_now() + max_virtual;
    for (;;) {
        ioc.restart();
        while (ioc.poll() > 0) {
        }
        auto next = clock.next_deadline();
        if (!next || *next > limit)
            return;
        clock.advance_to_next();
    }
}

} // namespace qv
