#include "identities/scheduler/async_bot_runtime.h"

#include "base/blocking_runner.h"

namespace qv::identities::scheduler {

namespace {
using nlohmann::json;
} // namespace

AsyncBotRuntime::AsyncBotRuntime(BotRuntimeManager manager, BlockingRunner& runner)
    : m_manager(std::move(manager))
    , m_runner(runner)
{}

boost::asio::awaitable<Result<LeaseHandle>> AsyncBotRuntime::acquire_operation(LeaseRequest request)
{
    return run_blocking<Result<LeaseHandle>>(
        m_runner, [m = m_manager, request = std::move(request), runner = &m_runner] {
            return m.acquire_with(request, runner);
        });
}

boost::asio::awaitable<Result<void>> AsyncBotRuntime::release(LeaseHandle lease)
{
    return release(std::move(lease), "done", std::string());
}

boost::asio::awaitable<Result<void>>
AsyncBotRuntime::release(LeaseHandle lease, std::string status, std::string error)
{
    return run_blocking<Result<void>>(
        m_runner, [lease = std::move(lease), status = std::move(status), error = std::move(error)]() mutable {
            return lease.release(status, error);
        });
}

boost::asio::awaitable<Result<void>>
AsyncBotRuntime::release_operation(std::string lease_id, std::string status, std::string error)
{
    return run_blocking<Result<void>>(
        m_runner,
        [m = m_manager,
         lease_id = std::move(lease_id),
         status = std::move(status),
         error = std::move(error)] { return m.release_operation(lease_id, status, error, std::nullopt); });
}

boost::asio::awaitable<Result<RecoveredLeases>> AsyncBotRuntime::recover_active_leases(LeaseScope scope)
{
    return recover_active_leases(std::move(scope), "interrupted", "process_recovered");
}

boost::asio::awaitable<Result<RecoveredLeases>>
AsyncBotRuntime::recover_active_leases(LeaseScope scope, std::string status, std::string reason)
{
    return run_blocking<Result<RecoveredLeases>>(
        m_runner,
        [m = m_manager, scope = std::move(scope), status = std::move(status), reason = std::move(reason)] {
            return m.recover_active_leases(scope, status, reason);
        });
}

boost::asio::awaitable<Result<std::string>> AsyncBotRuntime::candidate_blocked_reason(BlockedQuery query)
{
    return run_blocking<Result<std::string>>(
        m_runner, [m = m_manager, query = std::move(query)] { return m.candidate_blocked_reason(query); });
}

boost::asio::awaitable<std::uint64_t> AsyncBotRuntime::async_wait_for_resource_change(
    std::string channel_id, std::optional<std::uint64_t> previous_version, double timeout_seconds)
{
    return run_blocking<std::uint64_t>(
        m_runner, [m = m_manager, channel_id = std::move(channel_id), previous_version, timeout_seconds] {
            return m.wait_for_resource_change(
                channel_id, previous_version, std::chrono::duration<double>(timeout_seconds));
        });
}

boost::asio::awaitable<Result<CooldownRecord>> AsyncBotRuntime::record_cooldown(CooldownReport report)
{
    return run_blocking<Result<CooldownRecord>>(
        m_runner, [m = m_manager, report = std::move(report)] { return m.record_cooldown(report); });
}

boost::asio::awaitable<Result<ExceptionRecord>> AsyncBotRuntime::record_exception(ExceptionReport report)
{
    return run_blocking<Result<ExceptionRecord>>(
        m_runner, [m = m_manager, report = std::move(report)] { return m.record_exception(report); });
}

boost::asio::awaitable<Result<void>> AsyncBotRuntime::record_success(SuccessReport report)
{
    return run_blocking<Result<void>>(
        m_runner, [m = m_manager, report = std::move(report)] { return m.record_success(report); });
}

boost::asio::awaitable<Result<std::vector<Candidate>>>
AsyncBotRuntime::filter_candidates(CandidateQuery query)
{
    return run_blocking<Result<std::vector<Candidate>>>(
        m_runner, [m = m_manager, query = std::move(query)] { return m.filter_candidates(query); });
}

boost::asio::awaitable<std::int64_t>
AsyncBotRuntime::active_operation_count(std::string plugin, std::string operation, std::string channel_id)
{
    return run_blocking<std::int64_t>(m_runner,
                                      [m = m_manager,
                                       plugin = std::move(plugin),
                                       operation = std::move(operation),
                                       channel_id = std::move(channel_id)] {
                                          return m.active_operation_count(plugin, operation, channel_id);
                                      });
}

boost::asio::awaitable<std::int64_t> AsyncBotRuntime::active_streaming_count(std::string channel_id)
{
    return run_blocking<std::int64_t>(m_runner, [m = m_manager, channel_id = std::move(channel_id)] {
        return m.active_streaming_count(channel_id);
    });
}

boost::asio::awaitable<Result<json>> AsyncBotRuntime::channel_resource_snapshot(std::string channel_id)
{
    return run_blocking<Result<json>>(m_runner, [m = m_manager, channel_id = std::move(channel_id)] {
        return m.channel_resource_snapshot(channel_id);
    });
}

boost::asio::awaitable<Result<json>>
AsyncBotRuntime::runtime_snapshot(std::int64_t history_limit, bool active_only, SnapshotFilters filters)
{
    return run_blocking<Result<json>>(
        m_runner, [m = m_manager, history_limit, active_only, filters = std::move(filters)] {
            return m.runtime_snapshot(history_limit, active_only, filters);
        });
}

boost::asio::awaitable<Result<ResourceShare>> AsyncBotRuntime::request_resources(ResourceRequest request)
{
    return run_blocking<Result<ResourceShare>>(
        m_runner, [m = m_manager, request = std::move(request)] { return m.request_resources(request); });
}

boost::asio::awaitable<Result<std::int64_t>> AsyncBotRuntime::recommended_worker_count(WorkerCountQuery query)
{
    return run_blocking<Result<std::int64_t>>(
        m_runner, [m = m_manager, query = std::move(query)] { return m.recommended_worker_count(query); });
}

boost::asio::awaitable<Result<CleanupCounts>> AsyncBotRuntime::cleanup_expired()
{
    return run_blocking<Result<CleanupCounts>>(m_runner, [m = m_manager] { return m.cleanup_expired(); });
}

boost::asio::awaitable<Result<json>> AsyncBotRuntime::get_runtime_config()
{
    return run_blocking<Result<json>>(m_runner, [m = m_manager] { return m.get_runtime_config(); });
}

boost::asio::awaitable<Result<json>> AsyncBotRuntime::save_runtime_config(json config)
{
    return run_blocking<Result<json>>(
        m_runner, [m = m_manager, config = std::move(config)] { return m.save_runtime_config(config); });
}

} // namespace qv::identities::scheduler
