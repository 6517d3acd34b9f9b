#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/publishing/formats.h"

// The public copy of the media database that the TV app downloads: made from a copy (never the live
// file) by sanitising it, validating it, cutting it to a variant and slimming it, which also builds the
// app's browse tables. Every step opens its own connection on the copy, commits before it returns and
// runs VACUUM on a fresh connection after its commit. Thread: a worker's; each copy belongs to one run.
namespace qv::media::publishing {

/// The media settings whose values a public copy keeps; every other value is blanked.
[[nodiscard]] const std::vector<std::string_view>& public_setting_keys();

/// Blanks every private value: library bots' token fields and errors, every setting outside the public
/// list, cached OAuth tokens, local file paths (image files, source paths, album covers, reports), and
/// empties the per-user tables (watch state, playback progress, favourites, the backup registry).
[[nodiscard]] Result<void> sanitize_android_media_db_snapshot(const std::filesystem::path& copy);

/// The file validation plus the copy's own checks: bot links whose bot is missing, token fields left,
/// private settings left, parts without a channel or message, playable items without any reference.
[[nodiscard]] Result<SnapshotStats> validate_android_media_db_snapshot(const std::filesystem::path& copy);

/// Keeps only the music libraries (variant music_only).
[[nodiscard]] Result<SnapshotStats> prune_non_music_from_android_snapshot(const std::filesystem::path& copy);
/// Removes the music libraries and the music catalogue (variant no_music).
[[nodiscard]] Result<SnapshotStats> prune_music_from_android_snapshot(const std::filesystem::path& copy);
/// Trims people, builds the app tables, blanks the provider JSON; `no_music` is only reported.
[[nodiscard]] Result<SnapshotStats> slim_android_media_db_snapshot(const std::filesystem::path& copy,
                                                                   bool no_music = false);

/// The steps of one variant ("full", "no_music", "music_only") in order; the last step's statistics.
[[nodiscard]] Result<SnapshotStats> prepare_tv_snapshot(const std::filesystem::path& copy,
                                                        std::string_view variant);

} // namespace qv::media::publishing
