#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "identities/scheduler/candidate.h"
#include "identities/scheduler/capacity_plan.h"
#include "identities/scheduler/flood_wait.h"
#include "identities/scheduler/lease_handle.h"
#include "identities/scheduler/resource_signal.h"
#include "identities/scheduler/runtime_config.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/bot_access/scheduler_rows.h"

namespace qv::identities::scheduler {

// The bot scheduler (bot_runtime_manager): decides in bot_access.db which bot identity runs which Telegram
// operation, across the threads and processes that share the data root. Every decision is taken inside a
// BEGIN IMMEDIATE transaction, where one active lease per identity is the rule of the file; the in-memory
// signal only wakes waiters of this process. Nothing is cached but the reserved end-user bot (30 s).
//
// Errors: a refusal by scheduling policy throws BotRuntimeUnavailable (callers wait or take the next bot);
// a store failure is the returned Error (busy beyond the retries, a broken file). Every operation is
// blocking SQLite: worker threads call it directly; coroutines use AsyncBotRuntime.

/// A refusal: "Bot non disponibile per <plugin>/<operation> su <channel>: <reason>".
class BotRuntimeUnavailable : public std::runtime_error
{
public:
    BotRuntimeUnavailable(std::string_view plugin,
                          std::string_view operation,
                          std::string_view channel,
                          std::string reason);

    [[nodiscard]] const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

/// The refusal reasons (texts callers match).
namespace refusal {
inline constexpr std::string_view kReservedBot = "bot principale riservato alla fruizione contenuti";
inline constexpr std::string_view kMissingPermission = "manca permesso ";
inline constexpr std::string_view kCooldown = "cooldown ";
inline constexpr std::string_view kGlobalLimit = "limite globale operazioni attive";
inline constexpr std::string_view kPluginLimit = "limite plugin ";
inline constexpr std::string_view kChannelLimit = "limite canale";
inline constexpr std::string_view kBotLimit = "limite bot";
inline constexpr std::string_view kDisabled = "disabilitato ";
inline constexpr std::string_view kAllocationExhausted = "allocazione dinamica esaurita";
} // namespace refusal

inline constexpr std::int64_t kDefaultLeaseTtlSeconds = 3600;

struct LeaseRequest
{
    Candidate candidate;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t attempts = 0;
    std::optional<std::int64_t> ttl_seconds; // 0 or none: 3600; else at least 1
    nlohmann::json metadata;
    bool require_permission = true;
    std::string operation_id; // demand identifier part; "lease" when empty
    std::optional<std::int64_t> desired;
    std::optional<std::int64_t> min_required;
};

/// Which active leases a recovery closes; empty fields match everything.
struct LeaseScope
{
    std::string plugin;
    std::string operation;
    std::string channel_id;
};

struct RecoveredLeases
{
    std::int64_t recovered_leases = 0;
};

struct BlockedQuery
{
    Candidate candidate;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    bool trust_candidate_permissions = true;
    bool require_permission = true;
};

struct CooldownReport
{
    Candidate candidate;
    std::int64_t seconds = 0; // at least 1
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::string reason;
    std::string error_type;
    std::string event_id;
};

struct CooldownRecord
{
    std::string cooldown_id;
    std::int64_t cooldown_until = 0;
    std::int64_t seconds = 0;
};

struct ExceptionReport
{
    Candidate candidate;
    std::optional<BotError> error;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t attempts = 0;
    std::string rotation;
    bool requeued = false;
    nlohmann::json metadata;
};

struct ExceptionRecord
{
    std::string event_id;
    std::int64_t flood_seconds = 0;
    std::int64_t retry_at = 0;
    std::string status; // "flood" or "error"
};

struct SuccessReport
{
    Candidate candidate;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;  // accepted, not used
    nlohmann::json metadata; // accepted, not used
    int count = 1;           // successes this report stands for (a caller that batches them); at least 1
};

struct CandidateQuery
{
    std::vector<Candidate> candidates;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::optional<std::int64_t> max_bots; // none: every candidate
    bool trust_candidate_permissions = true;
    bool require_permission = true;
    std::string operation_id; // "filter" when empty
    std::optional<std::int64_t> min_required;
};

/// Narrowing of the runtime snapshot's flood list; bound as query parameters.
struct SnapshotFilters
{
    std::string bot;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string status;
    std::int64_t started_from = 0;
    std::int64_t started_to = 0;
};

struct ResourceRequest
{
    std::string channel_id;
    std::string service; // the plug-in
    std::int64_t min_required = 0;
    std::int64_t desired = 1;
    std::optional<std::int64_t> priority;
    std::string operation_id;
    std::string operation;
    std::string permission;
    std::optional<std::int64_t> ttl_seconds;
    std::optional<std::int64_t> capacity;
    nlohmann::json metadata;
};

/// A service's share of the plan (advisory: each bot still needs its lease).
struct ResourceShare
{
    std::string channel_id;
    std::string service;
    std::string operation;
    std::string permission;
    std::int64_t desired = 0;
    std::int64_t min_required = 0;
    std::int64_t capacity = 0;
    std::int64_t allocated = 0;
    std::int64_t active = 0;
    std::int64_t available_new = 0;
    CapacityPlan plan;

    [[nodiscard]] nlohmann::json to_json() const;
};

struct WorkerCountQuery
{
    std::int64_t candidates = 0; // the number of bots the job could use
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::optional<std::int64_t> desired;
    std::optional<std::int64_t> min_required;
    std::string operation_id; // "workers" when empty
};

using storage::bot_access::CleanupCounts;
[[nodiscard]] nlohmann::json to_json(const CleanupCounts& counts);

/// Thread: any; each call opens its own short connections. Cheap to copy; copies share the wake-up signal
/// and the reserved-bot cache, so the composition root builds one and hands out copies.
class BotRuntimeManager
{
public:
    explicit BotRuntimeManager(storage::bot_access::BotAccessDb db);
    BotRuntimeManager(storage::bot_access::BotAccessDb db, std::shared_ptr<ResourceSignal> signal);

    [[nodiscard]] const storage::bot_access::BotAccessDb& db() const { return m_db; }

    // Store and configuration.
    [[nodiscard]] Result<void> init_runtime_db() const;
    [[nodiscard]] Result<nlohmann::json> get_runtime_config() const;
    /// Merges `config` over the effective configuration and stores the whole result, which it returns.
    [[nodiscard]] Result<nlohmann::json> save_runtime_config(const nlohmann::json& config) const;
    [[nodiscard]] Result<nlohmann::json> limits_for(std::string_view plugin,
                                                    std::string_view operation) const;
    /// Housekeeping: expired leases and demands, recovered floods, pruned history, and the leases of owner
    /// processes that are gone (every acquisition runs the same first).
    [[nodiscard]] Result<CleanupCounts> cleanup_expired() const;
    /// The heartbeat's one pass: every lease a live handle of this process holds gets `expires_at` = now +
    /// its time to live again, unless it already expired. A background thread of the manager runs it every
    /// third of the shortest time to live held (at least every second, at most every minute).
    [[nodiscard]] Result<void> renew_held_leases() const;

    // Leases.
    /// A lease, or BotRuntimeUnavailable; the lease is released "interrupted" when the handle is dropped
    /// without an outcome.
    [[nodiscard]] Result<LeaseHandle> acquire_operation(const LeaseRequest& request) const;
    /// Ends an active lease (idempotent: an unknown or finished lease changes nothing). A lease that ran past
    /// its time to live is not ended as asked: it is (or becomes) "expired", and the answer is an Error
    /// (ErrorCode::timeout) saying so, since its bot may have served another holder meanwhile.
    [[nodiscard]] Result<void> release_operation(std::string_view lease_id,
                                                 std::string_view status,
                                                 std::string_view error,
                                                 const std::optional<nlohmann::json>& metadata) const;
    [[nodiscard]] Result<void> release_operation(std::string_view lease_id) const;
    [[nodiscard]] Result<void>
    release_operation(const BotLease& lease, std::string_view status, std::string_view error) const;
    /// Closes matching active leases whose owner process is gone (or unrecorded); a running process's
    /// leases, this one's included, stay with their holders until released or expired. An empty scope
    /// matches every lease.
    [[nodiscard]] Result<RecoveredLeases>
    recover_active_leases(const LeaseScope& scope, std::string_view status, std::string_view reason) const;
    [[nodiscard]] Result<RecoveredLeases> recover_active_leases(const LeaseScope& scope) const;
    /// The refusal a lease would meet now, or empty text; takes no lease and registers no demand.
    [[nodiscard]] Result<std::string> candidate_blocked_reason(const BlockedQuery& query) const;

    // The wake-up signal.
    [[nodiscard]] std::uint64_t resource_version() const;
    /// The channel is accepted and ignored (the signal is process-wide).
    std::uint64_t
    wait_for_resource_change(std::string_view channel_id,
                             std::optional<std::uint64_t> previous_version,
                             std::chrono::duration<double> timeout = std::chrono::seconds(1)) const;

    // Cooldowns, flood events and successes.
    [[nodiscard]] Result<CooldownRecord> record_cooldown(const CooldownReport& report) const;
    /// The flood event, its cooldown and the state row in one transaction, then one signal.
    [[nodiscard]] Result<ExceptionRecord> record_exception(const ExceptionReport& report) const;
    [[nodiscard]] Result<void> record_success(const SuccessReport& report) const;

    // Candidates, counts and snapshots.
    [[nodiscard]] Result<std::vector<Candidate>> filter_candidates(const CandidateQuery& query) const;
    /// Active, unexpired leases; 0 when the count cannot be read.
    [[nodiscard]] std::int64_t active_operation_count(std::string_view plugin,
                                                      std::string_view operation,
                                                      std::string_view channel_id) const;
    [[nodiscard]] std::int64_t active_streaming_count(std::string_view channel_id) const;
    [[nodiscard]] Result<nlohmann::json> channel_resource_snapshot(std::string_view channel_id) const;
    [[nodiscard]] Result<nlohmann::json>
    runtime_snapshot(std::int64_t history_limit, bool active_only, const SnapshotFilters& filters) const;

    // Demands.
    [[nodiscard]] Result<ResourceShare> request_resources(const ResourceRequest& request) const;
    [[nodiscard]] Result<std::int64_t> recommended_worker_count(const WorkerCountQuery& query) const;

private:
    friend class AsyncBotRuntime;
    friend class LeaseHandle;
    struct Shared;
    struct Admission;

    /// The heartbeat's registry: a handle holds its lease from its creation to its release.
    void hold_lease(const std::string& lease_id, std::int64_t ttl_seconds) const;
    void let_go_lease(const std::string& lease_id) const;

    [[nodiscard]] std::int64_t now() const;
    [[nodiscard]] std::string stamp() const;
    [[nodiscard]] Result<nlohmann::json> read_config() const;
    [[nodiscard]] bool is_reserved(const CandidateIdentity& identity) const;
    [[nodiscard]] std::optional<bool> permission_verdict(const Candidate& candidate,
                                                         const CandidateIdentity& identity,
                                                         const std::string& channel,
                                                         const std::string& permission,
                                                         bool trust) const;
    [[nodiscard]] std::string admission_reason_in_conn(storage::sqlite::Database& db,
                                                       const Admission& in) const;
    [[nodiscard]] Result<LeaseHandle> acquire_with(const LeaseRequest& request,
                                                   BlockingRunner* drop_runner) const;
    void notify() const;

    storage::bot_access::BotAccessDb m_db;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::identities::scheduler
