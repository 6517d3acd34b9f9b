#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bot/ports/bot_services.h"
#include "bot/runtime/local_media.h"
#include "bot/runtime/run_context.h"

namespace mtproto {
class Client;
class ClientFactory;
} // namespace mtproto

namespace botapi {
class Client;
}

namespace qv {
class AsyncEvent;
class BlockingRunner;
class Clock;

namespace identities::scheduler {
class AsyncBotRuntime;
}
} // namespace qv

// The end-user bot as a service of the process: one thread, Thread-RunBot, with a loop of its own runs a
// supervisor that starts the bot's client on its session file, keeps that file bound to the configured
// token, listens, and restarts after a lost connection with growing pauses. Other threads reach it only
// through the entry points below.
namespace qv::bot {

class BotLoopThread;
class HandlerChain;
struct BotConfigView;
class BotState;
class TelegramFeatures;

enum class RuntimeState
{
    stopped,
    starting,
    ready,
    restart_wait,
    stopping,
    ending, // stop_bot returned with the thread still closing
};

[[nodiscard]] std::string_view state_name(RuntimeState state);

/// The session's name in the data root: the client keeps bot_session.session and its companions.
inline constexpr std::string_view kBotSessionName = "bot_session";

struct RuntimeDeps
{
    std::shared_ptr<mtproto::ClientFactory> telegram;
    BotState* state = nullptr;
    Clock* clock = nullptr;
    /// Blocking work of the bot (session files, the database): the bot's share of the pool.
    BlockingRunner* files = nullptr;
    /// The bot's HTTP calls outside the Bot API client (TMDB, posters); none: `files`.
    BlockingRunner* http = nullptr;
    std::filesystem::path data_root;
    BotServices services;
    /// Drafts and the other Bot API features; none: the chat action alone.
    std::shared_ptr<botapi::Client> botapi;
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr;
    LocalMediaRoots media_roots;
    /// Creates the bot's tables (a failure refuses the start) and syncs its registry; none: nothing.
    std::function<void()> prepare_database;
    /// prune_content_refs(days) of the bot database, blocking; none: not in this build.
    std::function<int(int)> prune_content_refs;
    /// Draws the restart pauses' random part, from 0 to 1; none: a random draw.
    std::function<double()> jitter;
    /// Each change of state, with the bot's username (any thread; keep it short).
    std::function<void(RuntimeState, const std::string&)> on_state;
};

struct StartAnswer
{
    bool ok = false;
    std::string message;
};

/// Thread: every entry point from any thread but the runtime's own.
class BotRuntime
{
public:
    explicit BotRuntime(RuntimeDeps deps);
    /// Stops a running bot and waits for its thread.
    ~BotRuntime();
    BotRuntime(const BotRuntime&) = delete;
    BotRuntime& operator=(const BotRuntime&) = delete;

    /// ok "started" or "already running"; not ok with the reason. Does not wait for the bot to be ready.
    /// The database preparation's failure is thrown.
    StartAnswer start_bot();
    /// Requests a stop and waits up to 5 s for the thread; false when the bot was not running.
    bool stop_bot();

    [[nodiscard]] bool is_bot_running() const { return m_running.load(); }

    /// Starts the bot when needed and waits up to `timeout` for it to be ready; the client or none.
    std::shared_ptr<mtproto::Client> ensure_client(double timeout = 10.0);
    /// (sent, reason): a text to a user's private chat, signed, through the send queue. With `markdown` the
    /// text is Markdown and goes out formatted (plain once more when Telegram refuses the formatting).
    std::pair<bool, std::string> send_text_status_safe(std::int64_t user_id,
                                                       std::string text,
                                                       double timeout = 30.0,
                                                       bool markdown = false);
    bool send_text_safe(std::int64_t user_id, std::string text, double timeout = 30.0);
    /// Wakes the outbox's sender, starting the bot when it is stopped and waiting up to 10 s for it to be
    /// ready; false when it could not be started (the entries wait for the next start).
    bool deliver_outbox();
    /// One pass of the Premium subscription events now, as the housekeeping makes it; false when the bot
    /// is not ready or the pass failed (logged).
    bool run_premium_events(std::chrono::milliseconds bound = std::chrono::seconds(60));
    /// running, ready, username, bot_name, token_id, configured, session.
    [[nodiscard]] nlohmann::ordered_json bot_runtime_status() const;
    [[nodiscard]] RuntimeState state() const;
    /// Waits at most `bound` (real time) for the state; tests and commands.
    bool wait_for_state(RuntimeState wanted, std::chrono::milliseconds bound) const;

    [[nodiscard]] std::filesystem::path session_name() const;
    [[nodiscard]] std::filesystem::path meta_path() const;

private:
    enum class Outcome
    {
        start_error,
        manual_stop,
        disconnected,
        error,
    };
    struct ReadyFlag;
    struct Snapshot;

    static std::string_view outcome_name(Outcome outcome);
    void set_state(RuntimeState state);
    void retire_thread();
    [[nodiscard]] bool stop_wanted() const;
    [[nodiscard]] std::shared_ptr<mtproto::Client> current_client() const;

    boost::asio::awaitable<void> run_bot_loop(std::shared_ptr<const Snapshot> snapshot);
    boost::asio::awaitable<void> supervise(std::shared_ptr<const Snapshot> snapshot);
    boost::asio::awaitable<Outcome> start_and_listen(std::shared_ptr<const Snapshot> snapshot);
    boost::asio::awaitable<void> listen(std::shared_ptr<RunContext> run);
    boost::asio::awaitable<void> teardown(std::shared_ptr<RunContext> run);
    boost::asio::awaitable<void> reset_bot_session(std::string reason, bool reconnect);
    boost::asio::awaitable<void> full_reset();
    boost::asio::awaitable<std::optional<std::string>> read_saved_token_sig();
    boost::asio::awaitable<void> write_saved_token_sig(std::string signature);
    boost::asio::awaitable<void> wipe_session_files();
    boost::asio::awaitable<void> shutdown_from_stop();
    boost::asio::awaitable<std::pair<int, std::string>>
    handed_send(std::int64_t user_id, std::string text, double timeout, bool markdown);
    boost::asio::awaitable<bool> premium_events_now();
    std::shared_ptr<mtproto::Client> new_client();
    std::shared_ptr<HandlerChain> build_chain();
    void publish_client(std::shared_ptr<mtproto::Client> client);

    RuntimeDeps m_deps;
    std::unique_ptr<TelegramFeatures> m_features;

    std::mutex m_start_lock; // _START_LOCK
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_state_changed;
    std::shared_ptr<BotLoopThread> m_thread;
    /// Ended runs, kept a while with their loops (at most kRetiredRuns).
    std::vector<std::shared_ptr<BotLoopThread>> m_retired;
    std::shared_ptr<ReadyFlag> m_ready;
    std::shared_ptr<mtproto::Client> m_client; // the current attempt's, for other threads to see
    std::string m_username;
    RuntimeState m_state = RuntimeState::stopped;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_manual_stop{false};

    // Loop thread only.
    BotEnv m_env;
    std::unique_ptr<AsyncEvent> m_stop_event;
    std::shared_ptr<const BotConfigView> m_run_view;
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<HandlerChain> m_chain;
};

} // namespace qv::bot
