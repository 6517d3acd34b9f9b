#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/python_forms.h"
#include "base/result.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/users.h"

// A bot user's favourites (grouped by library category) and watch history (one entry per film and per
// series, following the episode watched last), both pointing to content references and keeping a copy of
// the descriptor. Recording debounces repeats itself, also across processes, so a player's many range
// requests of one playback write once.
// Thread: any thread that may block.
namespace qv::storage::bot {

inline constexpr int kWatchDebounceSeconds = 90;
inline constexpr int kWatchHistoryCap = 200;

/// "series:<folder>", "series-media:<library>:<key>", "movie:<folder>", "movie:<target>", the target key of
/// a bare episode, or "" (no history entry).
[[nodiscard]] std::string watch_media_key(const Descriptor& descriptor);

[[nodiscard]] Result<bool> is_favorite(std::int64_t user_id, const std::string& target_key);
/// {ok, enabled, descriptor} or {ok: false, enabled: false, error: "reference_missing" | "user_missing"}.
[[nodiscard]] Result<Row> set_favorite(std::int64_t user_id, const std::string& token, bool enabled);
/// {series, movies, other, total}.
[[nodiscard]] Result<Row> favorite_counts(std::int64_t user_id);
/// {category, offset, limit, total, items}: newest first; limit 1..20 (0: 8).
[[nodiscard]] Result<Row> list_favorites(std::int64_t user_id,
                                         const std::string& category,
                                         std::int64_t offset = 0,
                                         std::int64_t limit = 8);
[[nodiscard]] Result<Row> get_favorite(std::int64_t user_id, std::int64_t favorite_id);
[[nodiscard]] Result<bool> remove_favorite(std::int64_t user_id, std::int64_t favorite_id);

struct WatchOptions
{
    std::string source;
    int debounce_seconds = kWatchDebounceSeconds;
    int max_items = kWatchHistoryCap;
    std::optional<pyforms::TimePoint> played_at; // none: now
};

/// The history row after the event, or an empty object when nothing is recorded (unknown token, no media
/// key, not a video, no user). A repeat of the same content within the debounce, or an event older than
/// the entry, writes nothing.
[[nodiscard]] Result<Row>
record_watch_event(std::int64_t user_id, const std::string& token, const WatchOptions& options = {});
/// Remembers the descriptor as a content reference, then record_watch_event with its token.
[[nodiscard]] Result<Row>
record_watch_descriptor(std::int64_t user_id, const Descriptor& descriptor, const WatchOptions& options = {});
/// {offset, limit, total, items}: latest play first; limit 1..50 (0: 20).
[[nodiscard]] Result<Row>
list_watch_history(std::int64_t user_id, std::int64_t offset = 0, std::int64_t limit = 20);
[[nodiscard]] Result<Row> get_watch_history_item(std::int64_t user_id, std::int64_t history_id);
/// True when the user row exists (and was updated).
[[nodiscard]] Result<bool> set_show_recent_on_start(std::int64_t user_id, bool enabled);

} // namespace qv::storage::bot
