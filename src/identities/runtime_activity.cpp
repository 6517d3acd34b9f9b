#include "identities/runtime_activity.h"

#include <cmath>

#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"

namespace qv::identities {

namespace {

constexpr double kMinTtlSeconds = 1.0;
constexpr const char* kDefaultReason = "busy";

std::string key_of(std::string_view identity_key)
{
    return std::string(text::trim_unicode(identity_key));
}

} // namespace

RuntimeActivityRegistry::RuntimeActivityRegistry(Clock& clock)
    : m_clock(clock)
{}

std::chrono::steady_clock::time_point RuntimeActivityRegistry::expiry(double ttl_seconds) const
{
    // NaN and anything below a second count as a second, so an entry always lives a moment.
    const double ttl = std::isnan(ttl_seconds) ? kMinTtlSeconds : std::max(kMinTtlSeconds, ttl_seconds);
    return m_clock.steady_now() +
           std::chrono::round<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ttl));
}

void RuntimeActivityRegistry::purge()
{
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.steady_now();
    std::erase_if(m_entries, [&](const auto& item) { return item.second.until <= now; });
}

void RuntimeActivityRegistry::mark_identity_busy(std::string_view identity_key,
                                                 std::string_view reason,
                                                 double ttl_seconds,
                                                 std::string_view label)
{
    const std::string key = key_of(identity_key);
    if (key.empty())
        return;
    std::lock_guard lock(m_mutex);
    purge();
    m_entries[key] = BusyEntry{reason.empty() ? std::string(kDefaultReason) : std::string(reason),
                               std::string(label),
                               expiry(ttl_seconds),
                               m_clock.system_now()};
}

void RuntimeActivityRegistry::touch_identity_busy(std::string_view identity_key,
                                                  std::string_view reason,
                                                  double ttl_seconds,
                                                  std::string_view label)
{
    const std::string key = key_of(identity_key);
    if (key.empty())
        return;
    std::lock_guard lock(m_mutex);
    purge();
    const auto it = m_entries.find(key);
    BusyEntry entry;
    entry.reason = !reason.empty()                                       ? std::string(reason)
                   : it != m_entries.end() && !it->second.reason.empty() ? it->second.reason
                                                                         : std::string(kDefaultReason);
    entry.label = !label.empty()          ? std::string(label)
                  : it != m_entries.end() ? it->second.label
                                          : std::string();
    entry.until = expiry(ttl_seconds);
    entry.started_at = it != m_entries.end() ? it->second.started_at : m_clock.system_now();
    m_entries[key] = std::move(entry);
}

void RuntimeActivityRegistry::release_identity_busy(std::string_view identity_key)
{
    const std::string key = key_of(identity_key);
    if (key.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_entries.erase(key);
}

std::pair<bool, std::string> RuntimeActivityRegistry::is_identity_busy(std::string_view identity_key)
{
    const std::string key = key_of(identity_key);
    if (key.empty())
        return {false, {}};
    std::lock_guard lock(m_mutex);
    purge();
    const auto it = m_entries.find(key);
    if (it == m_entries.end())
        return {false, {}};
    const std::string label(text::trim_unicode(it->second.label));
    std::string reason(text::trim_unicode(it->second.reason));
    if (reason.empty())
        reason = kDefaultReason;
    return {true, label.empty() ? reason : label + ": " + reason};
}

std::map<std::string, BusyEntry> RuntimeActivityRegistry::busy_snapshot()
{
    std::lock_guard lock(m_mutex);
    purge();
    return m_entries;
}

RuntimeActivityRegistry& runtime_activity()
{
    static RuntimeActivityRegistry registry;
    return registry;
}

} // namespace qv::identities
