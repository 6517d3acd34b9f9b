#include "identities/scheduler/lease_heartbeat.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::identities::scheduler::test {
namespace {

using namespace std::chrono_literals;

// A holder that takes a new lease more often than its beat must still renew the ones it holds: each new
// lease may shorten the wait for the next beat, never start it again.
TEST(LeaseHeartbeat, NewLeasesTakenFasterThanTheBeatDoNotPostponeTheRenewal)
{
    std::atomic<bool> old_lease_renewed{false};
    LeaseHeartbeat heartbeat([&](const std::vector<HeldLease>& held) {
        for (const auto& lease : held)
            if (lease.lease_id == "held-long")
                old_lease_renewed = true;
    });
    heartbeat.hold("held-long", 3); // a beat of 1 s
    // Ten times the beat at the most; the renewal is due after one.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; !old_lease_renewed && std::chrono::steady_clock::now() < give_up; ++i) {
        heartbeat.hold("short-" + std::to_string(i), 3);
        heartbeat.let_go("short-" + std::to_string(i));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(old_lease_renewed);

    heartbeat.let_go("held-long");
    EXPECT_TRUE(heartbeat.held().empty());
}

} // namespace
} // namespace qv::identities::scheduler::test
