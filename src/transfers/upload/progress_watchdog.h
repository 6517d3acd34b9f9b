#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qv {
class Clock;
}

namespace qv::transfers::upload {

/// Notices a transfer that stopped: no byte progress for `stall_timeout`, or no confirmation for
/// `finalize_timeout` after the last byte. Once fired it stays fired with the same reason. Thread-safe:
/// progress callbacks update it while a monitor asks it once a second.
class UploadProgressWatchdog
{
public:
    UploadProgressWatchdog(std::string label,
                           std::chrono::seconds stall_timeout,
                           std::chrono::seconds finalize_timeout,
                           Clock& clock);

    /// Larger counts are taken; counts going backwards change nothing.
    void update(std::int64_t sent, std::int64_t total);
    /// Why the transfer counts as stopped, or empty.
    [[nodiscard]] std::string stall_reason();
    [[nodiscard]] bool triggered() const;
    [[nodiscard]] const std::string& label() const { return m_label; }

private:
    const std::string m_label;
    const std::chrono::seconds m_stall_timeout, m_finalize_timeout;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_started, m_last_progress;
    std::optional<std::chrono::steady_clock::time_point> m_final_started;
    std::int64_t m_sent = 0, m_total = 0;
    bool m_triggered = false;
    std::string m_reason;
};

} // namespace qv::transfers::upload
