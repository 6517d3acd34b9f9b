#include "transfers/upload/channel_rate_window.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/stop_token.h"
#include "transfers/upload/upload_text.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

double seconds_between(SteadyPoint later, SteadyPoint earlier)
{
    return std::chrono::duration<double>(later - earlier).count();
}

} // namespace

ChannelRateWindow::ChannelRateWindow(std::int64_t limit, std::chrono::seconds window)
    : m_limit(std::max<std::int64_t>(1, limit))
    , m_window(std::max(window, std::chrono::seconds(1)))
{}

std::int64_t ChannelRateWindow::reserved(const std::string& channel_id, SteadyPoint now)
{
    const std::lock_guard lock(m_mutex);
    auto& list = m_reservations[channel_rate_key(channel_id)];
    while (!list.empty() && now - list.front() >= m_window)
        list.pop_front();
    return static_cast<std::int64_t>(list.size());
}

Awaitable<bool> ChannelRateWindow::reserve(Clock& clock,
                                           const std::string& channel_id,
                                           std::int64_t units,
                                           const std::string& context,
                                           const StopToken& stop,
                                           const std::function<void(const std::string&)>& log)
{
    const std::string key = channel_rate_key(channel_id);
    std::int64_t remaining = std::max<std::int64_t>(1, units);
    bool waited = false;
    const double window = static_cast<double>(m_window.count());
    while (remaining > 0) {
        const std::int64_t chunk = std::min(remaining, m_limit);
        for (;;) {
            double wait = 1.0;
            std::optional<std::int64_t> notice_entries;
            {
                const std::lock_guard lock(m_mutex);
                const SteadyPoint now = clock.steady_now();
                auto& list = m_reservations[key];
                while (!list.empty() && now - list.front() >= m_window)
                    list.pop_front();
                const std::int64_t used = static_cast<std::int64_t>(list.size());
                if (m_limit - used >= chunk) {
                    list.insert(list.end(), static_cast<std::size_t>(chunk), now);
                    break;
                }
                if (!list.empty())
                    wait = std::max(0.2, window - seconds_between(now, list.front()) + 0.05);
                auto& next = m_next_notice[key];
                if (now >= next) {
                    notice_entries = used;
                    next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(std::min(std::max(wait, 1.0), 5.0)));
                }
            }
            waited = true;
            if (notice_entries && log) {
                log(fmt::format("⏳ Pausa canale{}: {}/{} messaggi in {}s; riprendo tra {}s.",
                                context.empty() ? "" : " per " + context,
                                *notice_entries,
                                m_limit,
                                m_window.count(),
                                static_cast<int>(std::floor(wait + 0.999))));
            }
            co_await clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::min(wait, 1.0))));
            if (stop.stop_requested()) {
                if (log)
                    log("🛑 Stop durante pausa rate canale");
                co_return false;
            }
        }
        remaining -= chunk;
    }
    if (waited && log)
        log("✅ Pausa canale terminata, riprendo upload");
    co_return true;
}

ChannelRateWindow& process_channel_rate_window()
{
    static ChannelRateWindow window(UploadTunables::current().global_rate_limit,
                                    std::chrono::seconds(UploadTunables::current().channel_rate_window));
    return window;
}

} // namespace qv::transfers::upload
