#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

// The two picture caches of the data root: the general image cache (the configured folder, else a
// temporary one) and the persistent smartphone thumbnail folder that survives shutdown. Both are created
// on demand and checked writable. Thread: any but a loop's or the GUI thread (they touch the disk).
namespace qv::storage {

/// IMAGE_CACHE_PATH when IMAGE_CACHE_ENABLED is on and the path is set, else `tmp` under `root`.
[[nodiscard]] std::filesystem::path cache_dir_for(const nlohmann::json& config,
                                                  const std::filesystem::path& root);

/// cache_dir_for the settings and the data root, created and checked writable.
[[nodiscard]] Result<std::filesystem::path> get_cache_dir();
/// `cache/smartphone` under the data root, created and checked writable.
[[nodiscard]] Result<std::filesystem::path> get_smartphone_thumbnail_cache_dir();
/// `dir` created when missing and checked writable (a probe file made and removed).
[[nodiscard]] Result<std::filesystem::path> ensure_writable_dir(const std::filesystem::path& dir);

/// "thumb_<message>chid<channel>" without extension: the name every thumbnail reader and writer shares.
[[nodiscard]] std::string thumbnail_stem(std::int64_t message_id, std::int64_t channel_id);
/// `cache`/thumbnail_stem: the thumbnail path without extension.
[[nodiscard]] std::filesystem::path
thumb_base(const std::filesystem::path& cache, std::int64_t message_id, std::int64_t channel_id);
/// The first existing thumbnail of the pair, trying .jpg, .jpeg, .png, .webp and .gif in that order;
/// empty when none exists.
[[nodiscard]] std::filesystem::path
find_existing_thumb(const std::filesystem::path& cache, std::int64_t message_id, std::int64_t channel_id);

/// The smartphone folder's "thumb_<message>chid<channel>.<ext>", the extension one of gif, jpg, png, jpeg,
/// webp (else jpg).
[[nodiscard]] Result<std::filesystem::path>
smartphone_thumbnail_path(std::int64_t message_id, std::int64_t channel_id, std::string_view extension);

} // namespace qv::storage
