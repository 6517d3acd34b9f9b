#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "storage/media/media_db.h"

namespace mtproto {
class Client;
}

namespace qv {
class BlockingRunner;
class Clock;

namespace identities::scheduler {
class AsyncBotRuntime;
}
} // namespace qv

// What the library bots' message handling, deliveries and channel checks share on the runtime's loop.
namespace qv::bot::library_bots {

/// One started library bot. The token stays in memory: no log line, row or text carries it.
struct RuntimeBot
{
    std::string bot_key;
    std::string token;
    std::string token_id;
    std::string token_sig;
    std::string label;
    std::string username; // "@name" once getMe answered, else empty
    std::shared_ptr<mtproto::Client> client;
    /// When each chat may next pass the pacing gate. Loop thread only.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> next_send_by_chat;

    /// username, else label, else token id, else the key's first 8 characters.
    [[nodiscard]] std::string display_name() const;
};

/// The loop's view of the runtime. Owned by the runtime (or a test); every field but `find_bot` and
/// `support_pending` is fixed for its life.
struct LibraryBotEnv
{
    Clock* clock = nullptr;
    /// Blocking work (SQLite, the policy file): never run on the loop.
    BlockingRunner* db = nullptr;
    /// The process-wide bot scheduling; none: sends run without leases.
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr;
    storage::media::MediaDb media;
    /// database.db; empty: the settings' index.
    std::filesystem::path index_db;
    /// The bot plug-in's configuration (the delivery policy); empty: get_config_path().
    std::filesystem::path policy_path;
    /// The random part of the pauses, from 0 to 1; none: a random draw.
    std::function<double()> jitter;
    /// A loaded bot by key, or none; thread-safe against a concurrent clear.
    std::function<std::shared_ptr<RuntimeBot>(const std::string&)> find_bot;
    /// (bot key, user id) waiting for their ticket text. Loop thread only; lost at a restart.
    std::set<std::pair<std::string, std::int64_t>> support_pending;

    [[nodiscard]] double draw() const;
};

} // namespace qv::bot::library_bots
