#include "channels/copy/copy_scheduler.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "base/logging.h"
#include "channels/copy/copy_rules.h"

namespace qv::channels::copy {

namespace {

namespace sch = identities::scheduler;

constexpr std::int64_t kLeaseSeconds = 180;

auto logger()
{
    return log::get("channel_copy");
}

} // namespace

CopyScheduler::CopyScheduler(sch::AsyncBotRuntime* runtime, std::string channel, std::string operation)
    : m_runtime(runtime)
    , m_channel(std::move(channel))
    , m_operation(std::move(operation))
{}

mtproto::Task<std::optional<sch::LeaseHandle>>
CopyScheduler::take(sch::Candidate candidate, nlohmann::json metadata, std::int64_t attempt)
{
    std::optional<sch::LeaseHandle> out;
    if (!m_runtime)
        co_return out;
    sch::LeaseRequest request;
    request.candidate = std::move(candidate);
    request.channel_id = m_channel;
    request.plugin = std::string(kPlugin);
    request.operation = m_operation;
    request.permission = "send";
    request.attempts = attempt;
    request.ttl_seconds = kLeaseSeconds;
    request.metadata = std::move(metadata);
    request.require_permission = false;
    try {
        auto lease = co_await m_runtime->acquire_operation(std::move(request));
        if (lease.ok())
            out.emplace(std::move(lease).value());
        else
            logger()->debug("acquire_operation non riuscito: {}", lease.error().message);
    } catch (const sch::BotRuntimeUnavailable& e) {
        logger()->debug("Lease non concessa: {}", e.what());
    }
    co_return out;
}

mtproto::Task<void>
CopyScheduler::release(std::optional<sch::LeaseHandle>& lease, std::string status, std::string error)
{
    if (!lease || !m_runtime)
        co_return;
    sch::LeaseHandle handle = std::move(*lease);
    lease.reset();
    const auto released = co_await m_runtime->release(std::move(handle), std::move(status), std::move(error));
    if (!released.ok())
        logger()->debug("release_operation non riuscito: {}", released.error().message);
}

mtproto::Task<void> CopyScheduler::success(sch::Candidate candidate, nlohmann::json metadata)
{
    if (!m_runtime)
        co_return;
    sch::SuccessReport report;
    report.candidate = std::move(candidate);
    report.channel_id = m_channel;
    report.plugin = std::string(kPlugin);
    report.operation = m_operation;
    report.permission = "send";
    report.metadata = std::move(metadata);
    const auto done = co_await m_runtime->record_success(std::move(report));
    if (!done.ok())
        logger()->debug("record_success non riuscito: {}", done.error().message);
}

mtproto::Task<void> CopyScheduler::failure(
    sch::Candidate candidate, nlohmann::json metadata, std::int64_t attempt, std::string error, bool flood)
{
    if (!m_runtime)
        co_return;
    sch::ExceptionReport report;
    report.candidate = std::move(candidate);
    report.error = sch::BotError::text(std::move(error));
    report.channel_id = m_channel;
    report.plugin = std::string(kPlugin);
    report.operation = m_operation;
    report.permission = "send";
    report.attempts = attempt;
    report.rotation = flood ? "queue_wait" : "failed";
    report.requeued = flood;
    report.metadata = std::move(metadata);
    const auto done = co_await m_runtime->record_exception(std::move(report));
    if (!done.ok())
        logger()->debug("record_exception non riuscito: {}", done.error().message);
}

} // namespace qv::channels::copy
