#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The heartbeat of held leases: while a handle of this process holds a lease, a thread of its own renews
// the lease's expiry in the store, so a holder that outlives its time to live keeps its bot and no other
// process is given the same bot meanwhile. A holder that is gone stops renewing, and housekeeping frees
// its bot (its owner process is gone) or its time to live does.
namespace qv::identities::scheduler {

struct HeldLease
{
    std::string lease_id;
    std::int64_t ttl_seconds = 0;
};

/// Thread: any caller; `renew` runs on the heartbeat's own thread, joined on destruction.
class LeaseHeartbeat final
{
public:
    using Renew = std::function<void(const std::vector<HeldLease>&)>;

    /// `renew` runs on the heartbeat's thread, every third of the shortest time to live held (1 s to 60 s).
    explicit LeaseHeartbeat(Renew renew);
    ~LeaseHeartbeat();
    LeaseHeartbeat(const LeaseHeartbeat&) = delete;
    LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;

    void hold(const std::string& lease_id, std::int64_t ttl_seconds);
    void let_go(const std::string& lease_id);
    [[nodiscard]] std::vector<HeldLease> held() const;

private:
    void run();

    Renew m_renew;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::int64_t> m_held; // lease id -> time to live
    std::uint64_t m_generation = 0;
    bool m_stop = false;
    std::thread m_thread; // started with the first lease held
};

} // namespace qv::identities::scheduler
