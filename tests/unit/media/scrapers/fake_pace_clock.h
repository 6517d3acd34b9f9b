/*
 * Stands in for time and for the music cache, so code that waits between requests or stores
 * answers can be tested at once and without a disk. Sleeping on the clock adds to one offset that
 * both of its time readings share. The cache hands out callbacks that write into its own map,
 * where a test can then look up what was stored. Each class guards its data with its own mutex.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/scrapers/music_cache.h"
#include "media/scrapers/pace_clock.h"

namespace qv::media::scrapers::fakes {

/// Virtual time: a sleep moves both clocks on at once and is recorded. `on_sleep` may stand for what
/// happens meanwhile (a stop asked by the user); the sleep then ends as the real one does, false when
/// the token was stopped.
class FakePaceClock final : public PaceClock
{
public:
    std::chrono::steady_clock::time_point steady_now() const override
    {
        const std::lock_guard lock(m_mutex);
        return std::chrono::steady_clock::time_point(m_offset);
    }
    // A fixed base plus the shared offset, so dates are the same on every run and move in step
    // with steady_now().
    std::chrono::system_clock::time_point system_now() const override
    {
        const std::lock_guard lock(m_mutex);
        return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(m_offset);
    }
    // A stop already requested returns false and records nothing. If on_sleep itself asks for the
    // stop, the sleep is recorded but time stands still: a 2 s sleep leaves 2.0 in sleeps() and
    // steady_now() unchanged.
    bool sleep_for(std::chrono::steady_clock::duration duration, const StopToken& stop) override
    {
        if (stop.stop_requested())
            return false;
        {
            const std::lock_guard lock(m_mutex);
            m_sleeps.push_back(std::chrono::duration<double>(duration).count());
        }
        // Called with the mutex released, so the callback may use advance() or sleeps(), which
        // lock it themselves; std::mutex cannot be locked twice by one thread.
        if (on_sleep)
            on_sleep(std::chrono::duration<double>(duration).count());
        if (stop.stop_requested())
            return false;
        advance(duration);
        return true;
    }

    void advance(std::chrono::steady_clock::duration step)
    {
        const std::lock_guard lock(m_mutex);
        m_offset += step;
    }
    /// The sleeps asked so far, in seconds.
    [[nodiscard]] std::vector<double> sleeps() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    // Read without the lock, so set it before another thread uses the clock.
    std::function<void(double seconds)> on_sleep;

private:
    mutable std::mutex m_mutex;
    // Starts one hour in, so a default-constructed time_point lies in the past and not at "now".
    std::chrono::steady_clock::duration m_offset{std::chrono::hours(1)};
    std::vector<double> m_sleeps;
};

/// A cache in memory that remembers each entry's lifetime.
class MemoryMusicCache final
{
public:
    struct Entry
    {
        nlohmann::json value;
        std::int64_t ttl = 0;
    };

    // The callbacks capture this object, so it must outlive the MusicCache it returns. A miss
    // yields an empty object, which the caller cannot tell from a stored empty object.
    [[nodiscard]] MusicCache cache()
    {
        MusicCache out;
        out.get = [this](std::string_view space, std::string_view key) {
            const std::lock_guard lock(m_mutex);
            // The newline keeps the two parts apart: "a" with "bc" and "ab" with "c" would
            // otherwise share one entry.
            const auto it = m_entries.find(std::string(space) + "\n" + std::string(key));
            return it == m_entries.end() ? nlohmann::json::object() : it->second.value;
        };
        out.set = [this](std::string_view space, std::string_view key, const nlohmann::json& value, std::int64_t ttl) {
            const std::lock_guard lock(m_mutex);
            // Replaces both value and lifetime of an existing entry. The lifetime is only
            // remembered: nothing here expires.
            m_entries[std::string(space) + "\n" + std::string(key)] = {value, ttl};
        };
        return out;
    }
    // The pointer stays valid after the lock is released, because map nodes do not move and
    // entries are not erased. A later set() on the same key changes the entry it points to.
    [[nodiscard]] const Entry* find(const std::string& space, const std::string& key) const
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(space + "\n" + key);
        return it == m_entries.end() ? nullptr : &it->second;
    }
    [[nodiscard]] std::size_t size() const
    {
        const std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

} // namespace qv::media::scrapers::fakes
