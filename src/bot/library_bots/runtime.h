#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bot/library_bots/item_delivery.h"
#include "identities/bot_tokens.h"
#include "storage/media/media_db.h"

namespace mtproto {
class Client;
class ClientFactory;
} // namespace mtproto

// The library bots beside the end-user bot: one thread, Thread-LibraryBots, with a loop of its own runs one
// client per bot assigned to an enabled library. Other threads start, stop, read the state and submit
// deliveries through the entry points below, which block their caller and never the loop.
namespace qv::bot::library_bots {

struct ApiPair
{
    int api_id = 0;
    std::string api_hash;
};

/// The account's saved login when it has both values, else the bot plug-in configuration's api_id and
/// api_hash; none otherwise. Blocking.
[[nodiscard]] std::optional<ApiPair> api_credentials();

/// The folder of the bots' sessions: <data root>/plugin/server/library_bots.
[[nodiscard]] std::filesystem::path library_bot_session_dir(const std::filesystem::path& data_root);

struct LibraryBotRuntimeDeps
{
    std::shared_ptr<mtproto::ClientFactory> telegram;
    Clock* clock = nullptr;
    /// Blocking work of the bots (SQLite, files); must outlive the runtime.
    BlockingRunner* db = nullptr;
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr;
    std::filesystem::path data_root;
    storage::media::MediaDb media;
    std::filesystem::path index_db;
    std::filesystem::path policy_path;
    /// none: api_credentials().
    std::function<std::optional<ApiPair>()> credentials;
    /// none: identities::assigned_library_bot_tokens(media).
    std::function<Result<std::vector<identities::BotTokenRecord>>()> token_records;
    std::function<double()> jitter;
    /// Each change of state ({"state": ...}) and each bot start ({"bot_key", "status", "error"}); any
    /// thread, keep it short.
    std::function<void(const nlohmann::ordered_json&)> on_event;
    /// Wraps each client before it starts (tests record or alter its calls).
    std::function<std::shared_ptr<mtproto::Client>(std::shared_ptr<mtproto::Client>)> wrap_client;
    std::chrono::milliseconds start_wait{15000};
    std::chrono::milliseconds stop_wait{8000};
};

/// Thread: every entry point from any thread but the runtime's own (the GUI thread only for the bounded
/// stop at quit). Ending it: stop it, stop the pool behind `db` (a job still out answers to a loop that
/// must exist), then destroy it.
class LibraryBotRuntime
{
public:
    explicit LibraryBotRuntime(LibraryBotRuntimeDeps deps);
    ~LibraryBotRuntime();
    LibraryBotRuntime(const LibraryBotRuntime&) = delete;
    LibraryBotRuntime& operator=(const LibraryBotRuntime&) = delete;

    /// True once at least one bot is loaded (waits at most 15 s); true at once while running.
    bool start_library_bots();
    /// False when not running; waits at most 8 s for the thread, and clears the state even after that.
    bool stop_library_bots();
    [[nodiscard]] bool is_library_bots_running() const;
    /// One record per loaded bot: bot_key, token_id, token_sig, label, username, display_name, running.
    [[nodiscard]] std::vector<nlohmann::ordered_json> runtime_status() const;
    bool ensure_running(double timeout = 15.0);
    /// Restarts the runtime once when an assigned bot is not loaded, then ensure_running.
    bool ensure_assigned_bots_loaded(double timeout = 15.0);
    /// The delivery on the runtime's loop, waited for at most `timeout`; a time-out leaves it running and
    /// answers (false, "").
    Outcome send_item_safe(const std::string& bot_key,
                           std::int64_t user_id,
                           std::int64_t item_id,
                           double timeout = 180.0);

    /// The run's generation (0 before the first start); a new start takes the next one.
    [[nodiscard]] std::uint64_t generation() const;

private:
    struct Run;

    boost::asio::awaitable<void> run_loop(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> start_clients(std::shared_ptr<Run> run);
    boost::asio::awaitable<void> disconnect_all(std::shared_ptr<Run> run);
    void emit(const nlohmann::ordered_json& event) const;
    /// Keeps an ended or stopped run (and its loop) until this object goes. Under the state lock.
    void retire(std::shared_ptr<Run> run);
    [[nodiscard]] std::shared_ptr<Run> current() const;

    LibraryBotRuntimeDeps m_deps;
    mutable std::recursive_mutex m_state_lock;
    std::shared_ptr<Run> m_run;
    /// Runs that a stop gave up on: their threads end on their own, their objects go with this one.
    std::vector<std::shared_ptr<Run>> m_retired;
    std::uint64_t m_generation = 0;
};

} // namespace qv::bot::library_bots
