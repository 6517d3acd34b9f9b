#pragma once

// What the parts of BotRuntimeManager (bot_runtime_manager.cpp, leases.cpp, feedback.cpp, views.cpp,
// demands.cpp) share. Private to identities/scheduler.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"

#include "identities/scheduler/bot_runtime_manager.h"
#include "identities/scheduler/lease_heartbeat.h"

namespace qv::identities::scheduler {

struct BotRuntimeManager::Shared
{
    std::shared_ptr<ResourceSignal> signal;
    std::unique_ptr<LeaseHeartbeat> heartbeat; // renews the leases this manager's handles hold

    // The end-user bot's keys, read from the token lists at most every 30 s of steady time.
    std::mutex reserved_mutex;
    std::optional<std::chrono::steady_clock::time_point> reserved_until;
    std::set<std::string> reserved_keys;
    std::set<std::string> reserved_sigs;
};

/// One admission check's inputs, resolved by the caller.
struct BotRuntimeManager::Admission
{
    const Candidate& candidate;
    const CandidateIdentity& identity;
    std::vector<std::string> aliases;
    std::string plugin;
    std::string operation;
    std::string channel; // canonical
    std::vector<std::string> channel_keys;
    std::string permission;
    PluginLimits limits;
    bool trust_candidate_permissions = true;
    bool check_permission = true;
};

namespace detail {

[[nodiscard]] std::shared_ptr<qv::log::Logger> logger();

/// Whether the plug-in is one of those that may not lease the end-user bot.
[[nodiscard]] bool reserved_bot_excluded(std::string_view plugin);

/// Thrown inside a write body to roll the transaction back for a refusal; never leaves the scheduler.
class Refused final : public std::exception
{
public:
    [[nodiscard]] const char* what() const noexcept override { return "refused by the bot scheduler"; }
};

/// A random 128-bit identifier as 32 lower-case hex digits.
[[nodiscard]] Result<std::string> new_identifier();
/// The first `n` characters (code points).
[[nodiscard]] std::string prefix(std::string_view text, std::size_t n);
/// The caller's channel as refusals show it ("-" when empty).
[[nodiscard]] std::string shown_channel(std::string_view channel);
/// The channel capacity (distinct bots with an active permission row); 0 when it cannot be counted.
[[nodiscard]] std::int64_t channel_capacity_or_zero(storage::sqlite::Database& db,
                                                    const std::vector<std::string>& channel_keys);
/// Housekeeping (cleanup_expired's steps) inside the caller's transaction; returns the effective
/// configuration it read, and the counts when asked.
nlohmann::json housekeeping_in_conn(storage::sqlite::Database& db,
                                    std::int64_t now,
                                    const std::string& stamp,
                                    CleanupCounts* counts);
/// Active leases whose recorded owner process is gone are closed "interrupted" (reason
/// "owner_process_gone"); returns how many. Leases without a recorded owner are left to their expiry.
std::int64_t
close_dead_owner_leases_in_conn(storage::sqlite::Database& db, std::int64_t now, const std::string& stamp);
/// One heartbeat pass over `held` (BotRuntimeManager::renew_held_leases); leases no longer active or
/// already expired are left as they are.
[[nodiscard]] Result<void> renew_leases(const storage::bot_access::BotAccessDb& db,
                                        const std::vector<HeldLease>& held);
/// The identity columns of a state row.
[[nodiscard]] storage::bot_access::IdentityColumns identity_columns(const CandidateIdentity& identity);

} // namespace detail

} // namespace qv::identities::scheduler
