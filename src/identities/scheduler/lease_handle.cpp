/*
 * Ties a lease's life to a shared State. Building the State registers the lease with the manager's
 * heartbeat; an explicit release or the State's destructor takes it off again and closes it in the
 * store. Both paths go through the atomic `released` flag, so whichever sets it first does the
 * work and the other does nothing.
 */
#include "identities/scheduler/lease_handle.h"

#include <atomic>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "identities/scheduler/bot_runtime_manager.h"

namespace qv::identities::scheduler {

struct LeaseHandle::State
{
    State(BotLease l, std::int64_t ttl, const BotRuntimeManager& m, BlockingRunner* r)
        : lease(std::move(l))
        , manager(m)
        , drop_runner(r)
    {
        manager.hold_lease(lease.lease_id, ttl);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State()
    {
        // An outcome already reported leaves nothing to do; exchange also marks the lease, as
        // claim_release does.
        if (released.exchange(true))
            return;
        // Renewal stops before the release is queued, so the heartbeat does not go on extending a
        // lease nobody holds while the runner is busy.
        manager.let_go_lease(lease.lease_id);
        // Dropped without an outcome: the holder stopped (an exception, a cancelled coroutine).
        auto release = [manager = manager, id = lease.lease_id] {
            // The closure may run later on the runner, after this State is gone, so it owns copies
            // of the manager and the id and deals with its own failures.
            try {
                auto done = manager.release_operation(id, "interrupted", {}, std::nullopt);
                if (!done.ok())
                    qv::log::get("quiverly.bot_runtime_manager")
                        ->warn("lease {} non rilasciato: {}", id, done.error().message);
            } catch (const std::exception& e) {
                qv::log::get("quiverly.bot_runtime_manager")
                    ->warn("lease {} non rilasciato: {}", id, e.what());
            }
        };
        // An exception leaving a destructor would end the process, so a failure to post is logged
        // here instead.
        try {
            if (drop_runner != nullptr)
                drop_runner->post(std::move(release));
            else
                release();
        } catch (const std::exception& e) {
            qv::log::get("quiverly.bot_runtime_manager")
                ->warn("lease {} non rilasciato: {}", lease.lease_id, e.what());
        }
    }

    BotLease lease;
    // Held by value, so the handle does not depend on the lifetime of the manager object it was
    // made from.
    BotRuntimeManager manager;
    BlockingRunner* drop_runner;
    std::atomic<bool> released{false};
};

nlohmann::json BotLease::as_dict() const
{
    return nlohmann::json{{"lease_id", lease_id},
                          {"identity_key", identity_key},
                          {"bot_key", bot_key},
                          {"bot_sig", bot_sig},
                          {"bot_label", bot_label},
                          {"channel_id", channel_id},
                          {"plugin", plugin},
                          {"operation", operation},
                          {"permission", permission},
                          {"acquired_at", acquired_at}};
}

LeaseHandle::LeaseHandle(BotLease lease,
                         std::int64_t ttl_seconds,
                         const BotRuntimeManager& manager,
                         BlockingRunner* drop_runner)
    : m_state(std::make_shared<State>(std::move(lease), ttl_seconds, manager, drop_runner))
{}

const BotLease& LeaseHandle::lease() const
{
    QV_ASSERT(m_state != nullptr);
    return m_state->lease;
}

bool LeaseHandle::released() const
{
    return m_state != nullptr && m_state->released.load();
}

bool LeaseHandle::claim_release()
{
    // The exchange lets exactly one of several concurrent callers through; an empty handle has
    // nothing to claim.
    if (m_state == nullptr || m_state->released.exchange(true))
        return false;
    m_state->manager.let_go_lease(m_state->lease.lease_id);
    return true;
}

Result<void> LeaseHandle::release(std::string_view status, std::string_view error)
{
    // An empty handle and a repeated release both report success without touching the store.
    if (!claim_release())
        return ok_result();
    return m_state->manager.release_operation(m_state->lease.lease_id, status, error, std::nullopt);
}

} // namespace qv::identities::scheduler
