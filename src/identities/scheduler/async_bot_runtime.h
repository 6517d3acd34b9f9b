#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "identities/scheduler/bot_runtime_manager.h"

namespace qv {
class BlockingRunner;
}

namespace qv::identities::scheduler {

/// The scheduler for coroutines on an event loop: each operation runs on the BlockingRunner (the worker
/// pool; tests hand an inline one) and resumes the caller on its own executor. A refusal is rethrown in the
/// awaiting coroutine as BotRuntimeUnavailable. Leases taken here are released on the runner when dropped
/// without an outcome. Arguments are copied into the job, so they need not outlive the await.
/// Thread: any executor. The runner must outlive this object and every lease taken through it.
class AsyncBotRuntime
{
public:
    AsyncBotRuntime(BotRuntimeManager manager, BlockingRunner& runner);

    [[nodiscard]] const BotRuntimeManager& manager() const { return m_manager; }

    // No defaulted class-type arguments (GCC 12 and coroutines, src/README.md): overloads instead.
    boost::asio::awaitable<Result<LeaseHandle>> acquire_operation(LeaseRequest request);
    /// Reports the handle's outcome once; later outcomes change nothing.
    boost::asio::awaitable<Result<void>> release(LeaseHandle lease);
    boost::asio::awaitable<Result<void>> release(LeaseHandle lease, std::string status, std::string error);
    boost::asio::awaitable<Result<void>>
    release_operation(std::string lease_id, std::string status, std::string error);
    boost::asio::awaitable<Result<RecoveredLeases>> recover_active_leases(LeaseScope scope);
    boost::asio::awaitable<Result<RecoveredLeases>>
    recover_active_leases(LeaseScope scope, std::string status, std::string reason);
    boost::asio::awaitable<Result<std::string>> candidate_blocked_reason(BlockedQuery query);
    /// wait_for_resource_change on the runner, so the loop never blocks.
    boost::asio::awaitable<std::uint64_t> async_wait_for_resource_change(
        std::string channel_id, std::optional<std::uint64_t> previous_version, double timeout_seconds);

    boost::asio::awaitable<Result<CooldownRecord>> record_cooldown(CooldownReport report);
    boost::asio::awaitable<Result<ExceptionRecord>> record_exception(ExceptionReport report);
    boost::asio::awaitable<Result<void>> record_success(SuccessReport report);

    boost::asio::awaitable<Result<std::vector<Candidate>>> filter_candidates(CandidateQuery query);
    boost::asio::awaitable<std::int64_t>
    active_operation_count(std::string plugin, std::string operation, std::string channel_id);
    boost::asio::awaitable<std::int64_t> active_streaming_count(std::string channel_id);
    boost::asio::awaitable<Result<nlohmann::json>> channel_resource_snapshot(std::string channel_id);
    boost::asio::awaitable<Result<nlohmann::json>>
    runtime_snapshot(std::int64_t history_limit, bool active_only, SnapshotFilters filters);

    boost::asio::awaitable<Result<ResourceShare>> request_resources(ResourceRequest request);
    boost::asio::awaitable<Result<std::int64_t>> recommended_worker_count(WorkerCountQuery query);
    boost::asio::awaitable<Result<CleanupCounts>> cleanup_expired();
    boost::asio::awaitable<Result<nlohmann::json>> get_runtime_config();
    boost::asio::awaitable<Result<nlohmann::json>> save_runtime_config(nlohmann::json config);

private:
    BotRuntimeManager m_manager;
    BlockingRunner& m_runner;
};

} // namespace qv::identities::scheduler
