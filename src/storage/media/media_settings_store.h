#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/media/media_db.h"

// The media database's key/value table `media_settings` (`key` TEXT PRIMARY KEY, `value` TEXT), where the
// organiser keeps its presets. Only this table is created here and no schema version is stamped, so the
// media library's own initialisation still completes the file later. Thread: any; one connection per call.
namespace qv::storage::media {

/// The text stored under `key`, or `fallback` when the key is missing or its value is NULL. The file and
/// the table are created when missing; an unusable database is an error.
[[nodiscard]] Result<std::string>
get_setting(const MediaDb& media, std::string_view key, std::string_view fallback = {});

/// Stores `value` under `key` (insert or replace) and commits.
[[nodiscard]] Result<void> set_setting(const MediaDb& media, std::string_view key, std::string_view value);

} // namespace qv::storage::media
