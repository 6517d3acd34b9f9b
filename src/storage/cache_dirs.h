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

/// The settings' ROOT_DIR, else the data root; made writable (fallback: the data root itself).
[[nodiscard]] std::filesystem::path runtime_root_dir();
/// IMAGE_CACHE_PATH when the image cache is on and the path is set (fallback `<data root>/cache`), else
/// `<runtime root>/tmp` (fallback `<data root>/tmp`); created and checked writable.
[[nodiscard]] Result<std::filesystem::path> get_cache_dir();
/// `<runtime root>/cache/smartphone` (fallback `<data root>/cache/smartphone`), never the temporary folder.
[[nodiscard]] Result<std::filesystem::path> get_smartphone_thumbnail_cache_dir();
/// `dir` created when missing and checked writable (a probe file made and removed).
[[nodiscard]] Result<std::filesystem::path> ensure_writable_dir(const std::filesystem::path& dir);
/// A path inside an AppImage's read-only mount ("/.mount_" in it, or a "/tmp/.mount_" start).
[[nodiscard]] bool inside_appimage_mount(const std::filesystem::path& path);
/// The folder and its parents can be made, and `.quiverly_write_test` holding "ok" written and deleted.
[[nodiscard]] bool can_write_dir(const std::filesystem::path& dir);
/// `requested` (`~` expanded) when it is writable and outside an AppImage mount, else `<data root>/<fallback
/// name>` with the warning "Directory non scrivibile <requested>, uso <fallback>"; the error "Nessuna
/// directory scrivibile disponibile per <fallback name>" when neither is writable.
[[nodiscard]] Result<std::filesystem::path> ensure_writable_dir(const std::filesystem::path& requested,
                                                                std::string_view fallback_name);
/// At quit: `<runtime root>/tmp` with everything in it, unless the image cache keeps it or it lies in an
/// AppImage mount. Errors are logged and never stop the quit.
void cleanup_tmp_dir();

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
