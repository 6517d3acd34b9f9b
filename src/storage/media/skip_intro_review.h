#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/skip_intro_rules.h"

// Reading back and reviewing the skip-intro results: the seasons whose analysis is finished, one season's
// rows, a person's approval, rejection or correction, the promotion of doubts that agree with a stable
// season and the return of doubts to the queue for a deep analysis. The best result of one item for
// players is get_skip_intro_for_item (item_lists.h). Each call opens its own connection.
namespace qv::storage::media {

/// One summary per season whose jobs are all terminal, newest first.
[[nodiscard]] Result<std::vector<SkipRecord>> list_skip_intro_completed_seasons(const MediaDb& media,
                                                                                std::int64_t library_id);

/// One row per terminal job of the season with its primary result and episode, by episode number.
[[nodiscard]] Result<std::vector<SkipRecord>> list_skip_intro_results_for_season(const MediaDb& media,
                                                                                 std::int64_t library_id,
                                                                                 std::string_view series_key,
                                                                                 std::int64_t season_number);

/// Sets the result's status (`detected` when empty) and, when given, its start and end; the job follows.
/// False when no result has that id (nothing is touched then).
[[nodiscard]] Result<bool> update_skip_intro_result_status(const MediaDb& media,
                                                           std::int64_t result_id,
                                                           std::string_view status,
                                                           std::optional<double> skip_start_s = {},
                                                           std::optional<double> skip_end_s = {});

struct SkipIntroPromotion
{
    std::int64_t promoted = 0;
    std::int64_t remaining = 0;
    std::int64_t reference_samples = 0;
};

/// Turns the season's doubtful results that match its stable measured ones into detections.
[[nodiscard]] Result<SkipIntroPromotion>
auto_promote_skip_intro_doubts_for_season(const MediaDb& media,
                                          std::int64_t library_id,
                                          std::string_view series_key,
                                          std::int64_t season_number,
                                          double max_start_delta_s = 10.0,
                                          double max_end_delta_s = 12.0);

/// Sends the jobs of the library's doubtful results (of one series and season when given) back to the
/// queue with "force_deep_review"; the number of jobs changed.
[[nodiscard]] Result<std::int64_t>
requeue_skip_intro_doubts_for_deep_review(const MediaDb& media,
                                          std::int64_t library_id,
                                          std::optional<std::string> series_key = {},
                                          std::optional<std::int64_t> season_number = {});

} // namespace qv::storage::media
