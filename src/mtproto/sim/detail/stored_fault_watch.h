#pragma once

// Internal to the simulator: what a server remembers of the store's fault_rules between calls.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "mtproto/sim/server.h"

namespace mtproto::sim {

struct Server::StoredFaultWatch
{
    std::mutex mutex;
    bool dirty = true;              // this process changed the table: read it at the next call
    bool live = false;              // a rule can still hit
    std::int64_t data_version = -1; // PRAGMA data_version when last read
    std::chrono::steady_clock::time_point last_poll{};
};

} // namespace mtproto::sim
