#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace qv::identities {

/// Why a Telegram identity is busy inside this process.
struct BusyEntry
{
    std::string reason;
    std::string label;
    std::chrono::steady_clock::time_point until;
    std::chrono::system_clock::time_point started_at; // when it was first marked
};

inline constexpr double kDefaultBusyTtlSeconds = 120.0;

/// In-memory record of the Telegram identities (bots by token_sig) that workers of this process are
/// using, so another worker can skip one without writing that passing state anywhere. Entries expire on
/// their own after a time to live (at least 1 s) on the clock's steady time. Nothing is shared with other
/// processes; the scheduler's leases are the cross-process record.
/// Thread: every operation takes one re-entrant lock, so any thread or loop may call any of them.
class RuntimeActivityRegistry final
{
public:
    explicit RuntimeActivityRegistry(Clock& clock = system_clock());

    void mark_identity_busy(std::string_view identity_key,
                            std::string_view reason = {},
                            double ttl_seconds = kDefaultBusyTtlSeconds,
                            std::string_view label = {});
    /// Renews an entry: empty reason or label keep the current ones; the first-marked time stays.
    void touch_identity_busy(std::string_view identity_key,
                             std::string_view reason = {},
                             double ttl_seconds = kDefaultBusyTtlSeconds,
                             std::string_view label = {});
    void release_identity_busy(std::string_view identity_key);
    /// (busy, "label: reason" or the reason); (false, "") for a blank key or no live entry.
    [[nodiscard]] std::pair<bool, std::string> is_identity_busy(std::string_view identity_key);
    [[nodiscard]] std::map<std::string, BusyEntry> busy_snapshot();

private:
    void purge();
    [[nodiscard]] std::chrono::steady_clock::time_point expiry(double ttl_seconds) const;

    Clock& m_clock;
    std::recursive_mutex m_mutex;
    std::map<std::string, BusyEntry> m_entries;
};

/// The process's registry, on the system clock.
[[nodiscard]] RuntimeActivityRegistry& runtime_activity();

} // namespace qv::identities
