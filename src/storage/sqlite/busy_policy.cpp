/*
 * Turns a lock wait into the millisecond busy timeout given to SQLite. The environment is read
 * once behind a once_flag and the result kept in an atomic, so later changes to the variable have
 * no effect. A caller's own wait bypasses that default and its 30000 floor.
 */
#include "storage/sqlite/busy_policy.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/env.h"

namespace qv::storage::sqlite {

namespace {

constexpr const char* kBusyTimeoutEnv = "QUIVERLY_SQLITE_BUSY_TIMEOUT_MS";

std::once_flag g_install_once;
std::atomic<bool> g_installed{false};
std::atomic<int> g_default_ms{kDefaultBusyTimeoutMs};

int clamp_to_int(double ms)
{
    // Tested before the cast, because converting a double beyond int's range is undefined;
    // infinity ends here too.
    if (ms >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

} // namespace

int busy_timeout_from_env_text(const std::optional<std::string>& text)
{
    if (!text)
        return kDefaultBusyTimeoutMs;
    // Decimal text is accepted and truncated; anything that is not a number means the default.
    auto value = parse_double_text(*text);
    if (!value)
        return kDefaultBusyTimeoutMs;
    // "1500" gives 30000, "45000.9" gives 45000.
    if (*value < kMinBusyTimeoutMs)
        return kMinBusyTimeoutMs;
    return clamp_to_int(std::trunc(*value));
}

void apply_sqlite_safety_patch()
{
    std::call_once(g_install_once, [] {
        g_default_ms.store(busy_timeout_from_env_text(env_text(kBusyTimeoutEnv)));
        g_installed.store(true);
    });
}

bool sqlite_safety_patch_installed()
{
    return g_installed.load();
}

int default_busy_timeout_ms()
{
    // Installs on first use, so the value never precedes the environment read.
    apply_sqlite_safety_patch();
    return g_default_ms.load();
}

int busy_timeout_for(std::optional<double> lock_wait_seconds)
{
    if (!lock_wait_seconds || std::isnan(*lock_wait_seconds))
        return default_busy_timeout_ms();
    const double ms = std::trunc(*lock_wait_seconds * 1000.0);
    // 0.0004 s truncates to 0, and SQLite takes a timeout of 0 as no waiting at all.
    if (ms < 1.0)
        return 1;
    return clamp_to_int(ms);
}

} // namespace qv::storage::sqlite
