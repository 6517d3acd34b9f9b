#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv {
class BlockingRunner;
}

namespace qv::identities::scheduler {

class BotRuntimeManager;

/// The record of a lease as its holder gets it.
struct BotLease
{
    std::string lease_id;
    std::string identity_key;
    std::string bot_key;
    std::string bot_sig;
    std::string bot_label;
    std::string channel_id;
    std::string plugin;
    std::string operation;
    std::string permission;
    std::int64_t acquired_at = 0;

    /// The ten fields as an object.
    [[nodiscard]] nlohmann::json as_dict() const;
};

/// Holds one bot lease and gives it back exactly once, by lease id: with the outcome its holder reports,
/// or "interrupted" when the last copy is dropped without one (on the blocking runner the lease came
/// from, so a coroutine's frame never blocks on SQLite). While held, the manager's heartbeat renews the
/// lease's expiry in the store.
/// Thread: any; copies share the lease.
class LeaseHandle
{
public:
    LeaseHandle() = default;

    [[nodiscard]] explicit operator bool() const { return m_state != nullptr; }

    /// The record; valid only on a handle that holds a lease.
    [[nodiscard]] const BotLease& lease() const;

    [[nodiscard]] const std::string& lease_id() const { return lease().lease_id; }

    /// True once an outcome was reported (by any copy).
    [[nodiscard]] bool released() const;

    /// Releases with `status` ("done" when empty) and the error text; only the first outcome counts, later
    /// ones change nothing. Blocking: coroutines use AsyncBotRuntime::release.
    [[nodiscard]] Result<void> release(std::string_view status, std::string_view error);

    [[nodiscard]] Result<void> release() { return release("done", {}); }

private:
    friend class BotRuntimeManager;
    friend class AsyncBotRuntime;
    struct State;

    LeaseHandle(BotLease lease,
                std::int64_t ttl_seconds,
                const BotRuntimeManager& manager,
                BlockingRunner* drop_runner);
    /// Marks the lease released; true for the first caller only.
    [[nodiscard]] bool claim_release();

    std::shared_ptr<State> m_state;
};

} // namespace qv::identities::scheduler
