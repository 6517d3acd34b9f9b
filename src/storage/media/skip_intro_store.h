#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "storage/media/skip_intro_rules.h"

// The skip-intro radar's queue and results in the media database: one persistent job per logical episode
// of a library, claimed by one worker at a time, with a run per attempt and an event log; the primary
// result of each episode and the season knowledge drawn from the measured ones. Every call initialises the
// file and works on a connection of its own that it closes before returning, so any thread may call; the
// writers that must not race (claims, saves) take SQLite's write lock first (BEGIN IMMEDIATE) under the
// file's busy retry. Database failures are returned, never caught on the way.
namespace qv::storage::media {

/// Mirrors the configured library bots into the registry before the worker accounts are read; empty:
/// the registry is read as it is.
using LibraryBotSync = std::function<Result<void>()>;

/// A logical episode: the fields of its best file, what its job stores beside them and the reference
/// it is read through.
struct SkipIntroLogicalEpisode
{
    SkipIntroEpisodeFields fields;
    std::string library_name;
    std::optional<std::int64_t> series_id;
    std::int64_t part_count = 0;
    std::string logical_episode_key;
    std::string channel_id;
    std::string message_id;
};

/// One per logical episode of the library (the best file of each), sorted by series, season, episode and
/// title; empty for an id of 0 or less. Plain rows, not records: a 50 000-episode library is listed
/// whole on every enqueue.
[[nodiscard]] Result<std::vector<SkipIntroLogicalEpisode>>
list_skip_intro_logical_episodes(const MediaDb& media, std::int64_t library_id);

/// The one statement behind the list (?1: the library id), for measuring it bare.
[[nodiscard]] const char* skip_intro_logical_episodes_statement();

struct SkipIntroEnqueueCounts
{
    std::int64_t created = 0;
    std::int64_t updated = 0;
    std::int64_t total = 0;
};

/// Creates or refreshes the job of every logical episode; finished jobs keep their status, others return
/// to `pending`.
[[nodiscard]] Result<SkipIntroEnqueueCounts> enqueue_skip_intro_jobs(const MediaDb& media,
                                                                     std::int64_t library_id);

/// Jobs left `running` (of one library, or all) back to `pending` with "Ripreso dopo interruzione o crash".
[[nodiscard]] Result<std::int64_t> reset_stale_skip_intro_jobs(const MediaDb& media,
                                                               std::optional<std::int64_t> library_id = {});

/// The next pending job of the library (series, season, priority, id), marked `running`; with channels,
/// only jobs on one of them or on none. The record keeps the error the job had before the claim.
[[nodiscard]] Result<std::optional<SkipRecord>> claim_skip_intro_job(
    const MediaDb& media, std::int64_t library_id, const std::vector<std::string>& channel_ids = {});
/// The job when it is still pending, marked `running`; none otherwise.
[[nodiscard]] Result<std::optional<SkipRecord>> claim_skip_intro_job_by_id(const MediaDb& media,
                                                                           std::int64_t job_id);

struct SkipIntroJobUpdate
{
    std::string error;
    std::int64_t request_count = 0;
    std::int64_t bytes_downloaded = 0;
    std::optional<double> resume_offset;
};

/// Sets the status (`pending` when empty) and the error (always overwritten), adds the counters.
[[nodiscard]] Result<void> set_skip_intro_job_status(const MediaDb& media,
                                                     std::int64_t job_id,
                                                     std::string_view status,
                                                     const SkipIntroJobUpdate& update = {});

[[nodiscard]] Result<std::int64_t> start_skip_intro_run(const MediaDb& media,
                                                        std::int64_t job_id,
                                                        std::string_view worker_account_id,
                                                        std::string_view method,
                                                        std::string_view detector_version,
                                                        std::string_view channel_id = {});

struct SkipIntroRunEnd
{
    std::string outcome;
    std::string error;
    std::int64_t request_count = 0;
    std::int64_t bytes_downloaded = 0;
    double analyzed_seconds = 0;
    std::string method;           // kept when empty
    std::string detector_version; // kept when empty
};

[[nodiscard]] Result<void>
finish_skip_intro_run(const MediaDb& media, std::int64_t run_id, const SkipIntroRunEnd& end);

/// Appends to the radar's log; a job's library, series, season and episode fill what the context lacks.
[[nodiscard]] Result<std::int64_t> append_skip_intro_event(const MediaDb& media,
                                                           std::optional<std::int64_t> job_id,
                                                           std::string_view level,
                                                           std::string_view message,
                                                           const SkipRecord& context = SkipRecord::object());

/// One map per usable library bot of the library, after `sync` (best effort).
[[nodiscard]] Result<std::vector<SkipRecord>> list_skip_intro_worker_accounts(
    const MediaDb& media, std::int64_t library_id, const LibraryBotSync& sync = {});

/// The console's counts of one library; an empty object when the library does not exist.
[[nodiscard]] Result<SkipRecord>
skip_intro_library_snapshot(const MediaDb& media, std::int64_t library_id, const LibraryBotSync& sync = {});
/// The counts read after every finished job; an empty object for an id of 0 or less.
[[nodiscard]] Result<SkipRecord> skip_intro_live_stats(const MediaDb& media, std::int64_t library_id);

/// The radar's progress counts on one connection: `library_total` and `library_done` (terminal jobs),
/// and with a job its series (`series_total`, `series_done`: same series key) and season (`season_total`,
/// `season_done`: same key and season, null as 0).
[[nodiscard]] Result<SkipRecord> skip_intro_progress_counts(const MediaDb& media,
                                                            std::int64_t library_id,
                                                            const std::optional<SkipRecord>& job = {});

// Results and season templates.

/// Saves the detection as the job's one primary result and gives the job its status, in one write
/// transaction. A detection drawn from a mock estimate (evidence `mode` "mock") is refused: nothing was
/// measured, and players must never skip on a guess.
[[nodiscard]] Result<std::int64_t>
save_skip_intro_result(const MediaDb& media, const SkipRecord& job, const SkipRecord& detection);

/// The measured primary results of the job's season (other episodes), newest first.
[[nodiscard]] Result<std::vector<SkipRecord>> skip_intro_real_sample_rows_for_job(const MediaDb& media,
                                                                                  const SkipRecord& job,
                                                                                  double min_confidence = 0.8,
                                                                                  std::int64_t limit = 16);
/// The duration of the job's episode in seconds (0 when unknown).
[[nodiscard]] Result<double> skip_intro_current_episode_duration(const MediaDb& media, const SkipRecord& job);

/// What the detector reads of an episode's media item: `id`, `duration` (seconds, 0 when unknown),
/// `source_path`, `file_name` and `mime_type` (texts), and `library_id`, `file_channel_id` and
/// `file_message_id`; an empty object for an id of 0 or less or an item
/// that does not exist.
[[nodiscard]] Result<SkipRecord> skip_intro_media_context(const MediaDb& media, std::int64_t media_id);

struct SkipIntroCandidateOptions
{
    std::int64_t min_samples = 3;
    double max_end_spread_s = 18.0;
    double max_start_spread_s = 25.0;
    double min_confidence = 0.8;
};

/// The season or rolling template the job's measured siblings give now, or none.
[[nodiscard]] Result<std::optional<SkipRecord>> skip_intro_template_candidate_for_job(
    const MediaDb& media, const SkipRecord& job, const SkipIntroCandidateOptions& options = {});
/// The season profile of the job's season.
[[nodiscard]] Result<SkipRecord>
skip_intro_season_analysis_for_job(const MediaDb& media, const SkipRecord& job, double min_confidence = 0.8);

struct SkipIntroBatchCounts
{
    std::int64_t applied = 0;
    std::int64_t skipped = 0;
    std::int64_t errors = 0;
};

/// Applies the season template to the pending jobs of the seed job's season, each claimed first.
[[nodiscard]] Result<SkipIntroBatchCounts> apply_skip_intro_template_batch_for_season(
    const MediaDb& media, const SkipRecord& seed_job, std::int64_t limit = 48);

} // namespace qv::storage::media
