#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "media/publishing/account_calls.h"
#include "storage/media/media_db.h"

namespace mtproto {
struct Message;
} // namespace mtproto

// The raw MTProto locations of large files that the TV app reads straight from Telegram: how many large
// files lack a complete one (a signature of that measurement is stored, so an unchanged catalogue is not
// checked again), and the enrichment that reads the stored messages through the account and writes their
// locations into the live database. Thread: a job's own; Telegram calls go to the account's loop.
namespace qv::media::publishing {

/// QUIVERLY_ANDROID_RAW_PREFLIGHT_MIN_BYTES (default 4000000000), read once.
[[nodiscard]] std::int64_t ANDROID_RAW_PREFLIGHT_MIN_SIZE();
/// QUIVERLY_ANDROID_RAW_PREFLIGHT_TIMEOUT in seconds (default 180), read once.
[[nodiscard]] double ANDROID_RAW_PREFLIGHT_TIMEOUT();

struct PreflightStats
{
    std::string signature;
    std::string payload;
    std::int64_t candidates = 0, missing = 0, ready = 0;
    std::int64_t part_candidates = 0, part_missing = 0, item_candidates = 0, item_missing = 0;
    std::int64_t min_size_bytes = 0;

    [[nodiscard]] nlohmann::json to_json() const;
};

/// The measurement of the live database (a negative minimum counts as 0).
[[nodiscard]] Result<PreflightStats> android_raw_preflight_stats(const storage::media::MediaDb& media,
                                                                 std::int64_t min_size_bytes);
/// Stores signature, time and the one-line record of the marking.
[[nodiscard]] Result<void> mark_android_raw_preflight(const storage::media::MediaDb& media,
                                                      const PreflightStats& stats,
                                                      const nlohmann::json& result);
[[nodiscard]] Result<bool> android_raw_preflight_already_checked(const storage::media::MediaDb& media,
                                                                 const PreflightStats& stats);
/// missing + 50, within 1500 and 10000.
[[nodiscard]] std::int64_t preflight_limit(std::int64_t missing);

struct PendingRow
{
    std::string kind; // "part" or "item"
    std::int64_t item_id = 0;
    std::optional<std::int64_t> part_index;
    std::string channel_id;
    std::string message_id;
};

/// The rows without a file reference, large files first; rows of a virtual channel use up room but are
/// dropped at the end.
[[nodiscard]] Result<std::vector<PendingRow>> pending_rows(const storage::media::MediaDb& media,
                                                           std::int64_t limit);
/// Empty, "virtual…", "0", "none" or "null" (trimmed, any case).
[[nodiscard]] bool is_virtual_channel(std::string_view value);

/// The raw reference record of a message's document or photo (empty for none).
[[nodiscard]] nlohmann::json raw_ref_from_media(const mtproto::Message* message,
                                                std::string_view channel_access_hash,
                                                std::string_view channel_id,
                                                std::string_view message_id,
                                                std::int64_t now_seconds);

struct EnrichResult
{
    std::int64_t checked = 0, updated = 0, failed = 0;
    /// Failures that may pass (a connection, a bound, a server error): a run with any is not marked.
    std::int64_t transient = 0;

    [[nodiscard]] nlohmann::json to_json() const;
};

struct EnrichOptions
{
    std::int64_t limit = 500;
    int sleep_every = 25;
    /// The whole enrichment's bound; none: unbounded.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// How the job waits (a flood wait, the pause every sleep_every rows); empty: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// Reads each pending row's message and writes its location. A flood wait is waited out and the row asked
/// again; a deadline that passes is a timeout error.
[[nodiscard]] Result<EnrichResult> enrich_mtproto_refs(const storage::media::MediaDb& media,
                                                       const AccountCalls* account,
                                                       const EnrichOptions& options = {});

struct PreflightOutcome
{
    bool skipped = false;
    std::string reason; // already_checked, nothing_missing, client_unavailable (when skipped)
    PreflightStats before, after;
    std::optional<EnrichResult> result;

    [[nodiscard]] nlohmann::json to_json() const;
};

/// The preflight: measure, skip what is known, enrich under `timeout` seconds (0: the configured time-out,
/// at least 1), measure again and mark only when nothing is missing or no failure may pass. Errors (the
/// time-out included) reach the caller.
[[nodiscard]] Result<PreflightOutcome>
ensure_android_raw_preflight(const storage::media::MediaDb& media,
                             const AccountCalls* account,
                             double timeout_seconds = 0,
                             bool force = false,
                             std::function<void(std::chrono::milliseconds)> sleep = {});

} // namespace qv::media::publishing
