#include "transfers/upload/progress_watchdog.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"

namespace qv::transfers::upload {

UploadProgressWatchdog::UploadProgressWatchdog(std::string label,
                                               std::chrono::seconds stall_timeout,
                                               std::chrono::seconds finalize_timeout,
                                               Clock& clock)
    : m_label(label.empty() ? "file" : std::move(label))
    , m_stall_timeout(std::max(stall_timeout, std::chrono::seconds(1)))
    , m_finalize_timeout(std::max(finalize_timeout, std::chrono::seconds(1)))
    , m_clock(clock)
    , m_started(clock.steady_now())
    , m_last_progress(m_started)
{}

void UploadProgressWatchdog::update(std::int64_t sent, std::int64_t total)
{
    sent = std::max<std::int64_t>(0, sent);
    total = std::max<std::int64_t>(0, total);
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    if (total > 0)
        m_total = std::max(m_total, total);
    if (sent > m_sent) {
        m_sent = sent;
        m_last_progress = now;
    }
    if (m_total > 0 && m_sent >= m_total && !m_final_started)
        m_final_started = now;
}

std::string UploadProgressWatchdog::stall_reason()
{
    const auto now = m_clock.steady_now();
    std::lock_guard lock(m_mutex);
    if (m_triggered)
        return m_reason;
    const auto whole_seconds = [&](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    };
    if (m_total > 0 && m_sent >= m_total && m_final_started && now - *m_final_started >= m_finalize_timeout) {
        m_triggered = true;
        m_reason = fmt::format("conferma Telegram ferma da {}s (100%)", whole_seconds(*m_final_started));
    } else if (now - m_last_progress >= m_stall_timeout) {
        m_triggered = true;
        const std::int64_t percent = m_total > 0 ? m_sent * 100 / m_total : 0;
        m_reason = fmt::format("nessun avanzamento da {}s ({}%)", whole_seconds(m_last_progress), percent);
    }
    return m_reason;
}

bool UploadProgressWatchdog::triggered() const
{
    std::lock_guard lock(m_mutex);
    return m_triggered;
}

} // namespace qv::transfers::upload
