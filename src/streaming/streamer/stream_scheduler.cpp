/*
 * Connects the stream bot pool's scheduler interface to the bot runtime. Calls pass straight
 * through with their arguments moved, and the runtime's awaitable is handed back as it is, so
 * results, errors and exceptions reach the pool unchanged. The adapter keeps no state besides the
 * shared runtime.
 */
#include "streaming/streamer/stream_scheduler.h"

#include "identities/scheduler/async_bot_runtime.h"

namespace qv::streaming {

namespace scheduler = identities::scheduler;

namespace {

// The overrides are plain functions, not coroutines: they add no frame of their own. A change of
// policy or error handling belongs in the runtime, not here.
class RuntimeScheduler final : public StreamScheduler
{
public:
    explicit RuntimeScheduler(std::shared_ptr<scheduler::AsyncBotRuntime> runtime)
        : m_runtime(std::move(runtime))
    {}

    boost::asio::awaitable<Result<scheduler::LeaseHandle>>
    acquire_operation(scheduler::LeaseRequest request) override
    {
        return m_runtime->acquire_operation(std::move(request));
    }

    boost::asio::awaitable<Result<void>>
    release(scheduler::LeaseHandle lease, std::string status, std::string error) override
    {
        return m_runtime->release(std::move(lease), std::move(status), std::move(error));
    }

    boost::asio::awaitable<Result<scheduler::RecoveredLeases>>
    recover_active_leases(scheduler::LeaseScope scope, std::string status, std::string reason) override
    {
        return m_runtime->recover_active_leases(std::move(scope), std::move(status), std::move(reason));
    }

    boost::asio::awaitable<Result<std::vector<scheduler::Candidate>>>
    filter_candidates(scheduler::CandidateQuery query) override
    {
        return m_runtime->filter_candidates(std::move(query));
    }

    [[nodiscard]] std::uint64_t resource_version() const override
    {
        // Read directly from the runtime's manager and returned at once, without an await, unlike
        // the other calls.
        return m_runtime->manager().resource_version();
    }

    boost::asio::awaitable<std::uint64_t> wait_for_resource_change(
        std::string channel_id, std::optional<std::uint64_t> previous_version, double timeout) override
    {
        // An absent previous version is passed on as absent, not replaced by the current counter.
        return m_runtime->async_wait_for_resource_change(std::move(channel_id), previous_version, timeout);
    }

    boost::asio::awaitable<Result<void>> record_success(scheduler::SuccessReport report) override
    {
        return m_runtime->record_success(std::move(report));
    }

    boost::asio::awaitable<Result<scheduler::ExceptionRecord>>
    record_exception(scheduler::ExceptionReport report) override
    {
        return m_runtime->record_exception(std::move(report));
    }

    boost::asio::awaitable<Result<scheduler::CooldownRecord>>
    record_cooldown(scheduler::CooldownReport report) override
    {
        return m_runtime->record_cooldown(std::move(report));
    }

private:
    // Shared ownership keeps the runtime alive as long as the port exists.
    std::shared_ptr<scheduler::AsyncBotRuntime> m_runtime;
};

} // namespace

// The runtime must not be null, since the methods use it without a test.
std::shared_ptr<StreamScheduler> scheduler_port(std::shared_ptr<scheduler::AsyncBotRuntime> runtime)
{
    return std::make_shared<RuntimeScheduler>(std::move(runtime));
}

} // namespace qv::streaming
