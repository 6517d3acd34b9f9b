#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

// app_package_cache_index.json in app_packages: cache key -> {stored_at, path, info}, at most 2000 entries
// (the newest kept). Every update holds app_packages/.cache-index.lock (a mutex in the process, flock
// across processes) from its read to its atomic replace, so overlapping updates never lose an entry.
// An entry replaced or evicted takes its package file with it once no kept entry names that file, so the
// folder holds at most the newest 2000 packages. Blocking; any worker thread.
namespace qv::bot::app_packages {

inline constexpr std::size_t kCacheIndexMaxEntries = 2000;

/// The index object; empty when missing, unreadable, not JSON or not an object.
[[nodiscard]] nlohmann::json read_cache_index(const std::filesystem::path& config_path);
/// Replaces the index file atomically; false (and a debug line) when it could not.
bool write_cache_index(const std::filesystem::path& config_path, const nlohmann::json& index);
/// Records a package under its key (stored_at now, the info without cache_hit), then keeps the newest
/// 2000. An error only when the lock or the folder cannot be had; a failed write is logged and ignored.
[[nodiscard]] Result<void> store_cached_package_info(const std::filesystem::path& config_path,
                                                     const std::string& cache_key,
                                                     const nlohmann::json& info);
/// The info of a key whose file still exists and is not empty, with path, current bytes and cache_hit
/// true; none otherwise, or when `require_metadata` and the package had no media metadata.
[[nodiscard]] std::optional<nlohmann::json> cached_package_info(const std::filesystem::path& config_path,
                                                                const std::string& cache_key,
                                                                bool require_metadata = false);

} // namespace qv::bot::app_packages
