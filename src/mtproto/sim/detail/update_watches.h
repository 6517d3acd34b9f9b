#pragma once

// Internal to the simulator: the watchers of running clients and the outbox poll, kept by each server.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mtproto/sim/server.h"

namespace mtproto::sim {

struct Server::UpdateWatches : std::enable_shared_from_this<UpdateWatches>
{
    struct Entry
    {
        std::int64_t account = 0;
        std::function<void(const UpdateNews&)> changed;    // news in the common box or a channel
        std::function<void(const CallbackQuery&)> pressed; // a button of the account's pressed
    };

    std::shared_ptr<void> add(Entry entry);

    [[nodiscard]] std::vector<Entry> snapshot()
    {
        const std::lock_guard lock(mutex);
        std::vector<Entry> out;
        for (const auto& [id, entry] : entries)
            out.push_back(entry);
        return out;
    }

    std::mutex mutex; // never held while taking the server's mutex
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next = 0;
};

struct Server::OutboxPoll
{
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    // Under the server's mutex:
    std::int64_t seen = 0;          // the last row looked at
    std::int64_t data_version = -1; // PRAGMA data_version at the last look
};

} // namespace mtproto::sim
