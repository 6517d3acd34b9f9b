#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "media/publishing/formats.h"
#include "storage/sqlite/connection.h"

// The TV app's music browse tables: artists, genres (with their albums and artists) and years (with
// their artists) per music library, aggregated from the music catalogue of a snapshot copy. Built on the
// slimming step's connection; SQL failures throw, malformed genre JSON never does.
namespace qv::media::publishing {

/// Drops the navigation tables.
void drop_android_music_navigation_tables(storage::sqlite::Database& conn);

/// Drops, creates, fills and indexes the navigation tables; their row counts (`music_nav_*_rows`).
[[nodiscard]] SnapshotStats build_android_music_navigation_tables(storage::sqlite::Database& conn);

/// The navigation key of a label: control runs and the characters * ' . \ ] ^ _ read as blanks, blanks
/// collapsed, trimmed, fully case-folded. The hyphen stays.
[[nodiscard]] std::string nav_key(std::string_view value);

/// Labels of a genre value: a JSON array's elements, a text that is not JSON split at , ; and /; trimmed,
/// empty ones and repeats dropped (first place kept). Any other JSON value gives none.
[[nodiscard]] std::vector<std::string> json_list(const nlohmann::json& value);

} // namespace qv::media::publishing
