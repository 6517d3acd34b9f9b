#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "identities/scheduler/bot_runtime_manager.h"

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

namespace qv::streaming {

/// What the stream bot pool needs of the bot scheduler, in awaitable form (the blocking store work runs
/// off the loop). A refusal by policy throws identities::scheduler::BotRuntimeUnavailable; store failures
/// are Result errors. The product's implementation is the scheduler itself (scheduler_port); tests script
/// the decisions.
/// Thread: the pool's loop.
class StreamScheduler
{
public:
    virtual ~StreamScheduler() = default;

    virtual boost::asio::awaitable<Result<identities::scheduler::LeaseHandle>>
    acquire_operation(identities::scheduler::LeaseRequest request) = 0;
    /// Reports the lease's outcome once; later outcomes change nothing.
    virtual boost::asio::awaitable<Result<void>>
    release(identities::scheduler::LeaseHandle lease, std::string status, std::string error) = 0;
    virtual boost::asio::awaitable<Result<identities::scheduler::RecoveredLeases>> recover_active_leases(
        identities::scheduler::LeaseScope scope, std::string status, std::string reason) = 0;
    virtual boost::asio::awaitable<Result<std::vector<identities::scheduler::Candidate>>>
    filter_candidates(identities::scheduler::CandidateQuery query) = 0;
    [[nodiscard]] virtual std::uint64_t resource_version() const = 0;
    /// Waits (off the loop) until the counter differs from `previous_version` or the timeout passes.
    virtual boost::asio::awaitable<std::uint64_t> wait_for_resource_change(
        std::string channel_id, std::optional<std::uint64_t> previous_version, double timeout) = 0;
    virtual boost::asio::awaitable<Result<void>>
    record_success(identities::scheduler::SuccessReport report) = 0;
    virtual boost::asio::awaitable<Result<identities::scheduler::ExceptionRecord>>
    record_exception(identities::scheduler::ExceptionReport report) = 0;
    virtual boost::asio::awaitable<Result<identities::scheduler::CooldownRecord>>
    record_cooldown(identities::scheduler::CooldownReport report) = 0;
};

/// The bot scheduler as the pool's port.
[[nodiscard]] std::shared_ptr<StreamScheduler>
scheduler_port(std::shared_ptr<identities::scheduler::AsyncBotRuntime> runtime);

} // namespace qv::streaming
