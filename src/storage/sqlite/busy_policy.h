#pragma once

#include <optional>
#include <string>

namespace qv::storage::sqlite {

inline constexpr int kDefaultBusyTimeoutMs = 60000;
inline constexpr int kMinBusyTimeoutMs = 30000;

/// QUIVERLY_SQLITE_BUSY_TIMEOUT_MS, default 60000, floor 30000; blank or non-numeric means 60000.
/// Read once, when the policy is installed.
[[nodiscard]] int default_busy_timeout_ms();

/// The default for a value of QUIVERLY_SQLITE_BUSY_TIMEOUT_MS (nullopt: unset); what the policy reads once.
[[nodiscard]] int busy_timeout_from_env_text(const std::optional<std::string>& text);

/// The busy timeout for a caller's lock wait in seconds: wait x 1000, truncated, at least 1 ms
/// (a negative wait too); none or NaN: the default.
[[nodiscard]] int busy_timeout_for(std::optional<double> lock_wait_seconds);

/// Installs the policy once per process (reads the environment); later calls change nothing.
void apply_sqlite_safety_patch();
[[nodiscard]] bool sqlite_safety_patch_installed();

} // namespace qv::storage::sqlite
