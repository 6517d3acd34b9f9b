#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async_primitives.h"
#include "mtproto/types.h"

namespace mtproto {
class Client;
}

namespace qv {
class Clock;
class TaskGroup;

namespace identities::scheduler {
class AsyncBotRuntime;
}
} // namespace qv

namespace qv::bot {

struct BotConfigView;

/// The pacing of the bot's sends, from its configuration view. Rates, periods and jitter of zero or below
/// take their defaults (one warning names them).
struct SendQueueSettings
{
    double rate_global_per_sec = 25.0;
    double rate_per_chat_per_sec = 0.8;
    std::int64_t rate_per_group_per_min = 18;
    std::int64_t jitter_ms_min = 120;
    std::int64_t jitter_ms_max = 420;
    std::int64_t max_consecutive_retries = 3;
    std::int64_t adaptive_decay_secs = 60;
    double adaptive_min_rate = 0.3;
    double adaptive_step_down = 0.8;
    double adaptive_step_up = 1.05;
    double adaptive_max_rate = 0.8;

    [[nodiscard]] static SendQueueSettings from(const BotConfigView& view);
};

/// Bot tokens earn `rate` tokens a second from their last refill, up to max(1, 2 × rate); a new bucket
/// starts full.
class TokenBucket
{
public:
    /// Refills to `now` (seconds); true and one token less when one is there.
    bool take(double rate, double now);
    /// Refills to `now`; whether a token is there, without taking it.
    bool ready(double rate, double now);
    /// Seconds until a token is there (0 when one is).
    [[nodiscard]] double wait(double rate) const;

    [[nodiscard]] double tokens() const { return m_tokens; }

private:
    void refill(double rate, double now);
    double m_tokens = 0;
    double m_last = 0;
    bool m_fresh = true;
};

/// What the scheduler calls a client operation (its label and permission).
enum class SendOp
{
    send_message,
    send_file,
    forward_messages,
    edit_message,
    delete_messages,
};

/// Every send, edit, forward and delete of the bot: one call in flight, in priority order (smaller first,
/// then arrival), paced by a global bucket and a bucket per chat whose rate falls at each flood wait and
/// climbs back when the chat is idle, a cap per group per minute and a random jitter; retries Telegram's
/// errors with back-off and reconnects broken connections. Each chat has a lane: a chat that must wait
/// (its bucket, a flood wait, a back-off, a refused lease) parks only itself, and its own order holds;
/// the global bucket, a reconnect and flood waits in two chats within one second hold every chat.
/// Thread: the bot loop's executor only.
class SendQueue
{
public:
    struct Deps
    {
        std::shared_ptr<mtproto::Client> client;
        Clock* clock = nullptr;
        /// The process's scheduler; null: no leases, no records.
        identities::scheduler::AsyncBotRuntime* scheduler = nullptr;
        std::string bot_token;
        std::string bot_name;
        /// The bot's username once known (without "@"); may be empty.
        std::function<std::string()> username;
        /// Seeds the jitter and back-off draws (tests); none: a random seed.
        std::optional<std::uint64_t> seed;
    };

    SendQueue(boost::asio::any_io_executor executor, Deps deps, SendQueueSettings settings);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    /// Starts the worker and the recovery pass; nothing when they run.
    void start();
    /// Cancels every waiting caller and the call in flight, and waits for the tasks to end.
    boost::asio::awaitable<void> stop();

    [[nodiscard]] bool stopped() const { return m_stopped; }

    /// Queues a call at priority 10 and awaits its result.
    template <class T>
    boost::asio::awaitable<T>
    send(SendOp op, std::int64_t chat_id, std::function<boost::asio::awaitable<T>(mtproto::Client&)> call)
    {
        return submit<T>(op, chat_id, 10, false, std::move(call), nullptr);
    }

    /// A delivery: priority 0 unless given, private chats paced by the global bucket only.
    template <class T>
    boost::asio::awaitable<T> send_delivery(SendOp op,
                                            std::int64_t chat_id,
                                            std::function<boost::asio::awaitable<T>(mtproto::Client&)> call,
                                            int priority)
    {
        return submit<T>(op, chat_id, priority, true, std::move(call), nullptr);
    }

    /// A text to a chat at priority 10.
    boost::asio::awaitable<mtproto::Message>
    send_message(std::int64_t chat_id, mtproto::FormattedText text, mtproto::SendOptions options);
    /// The same, counting the attempts it took into `attempts` (also when it fails).
    boost::asio::awaitable<mtproto::Message> send_message(std::int64_t chat_id,
                                                          mtproto::FormattedText text,
                                                          mtproto::SendOptions options,
                                                          std::shared_ptr<int> attempts);

    /// The same, sent at most once: a connection that breaks once the call went out fails it with that
    /// failure (the text may have landed) instead of sending it again; the queue still reconnects.
    boost::asio::awaitable<mtproto::Message>
    send_message_once(std::int64_t chat_id, mtproto::FormattedText text, mtproto::SendOptions options);

    struct ChatView
    {
        double rate = 0;
        bool known = false;
    };

    /// A chat's adaptive rate (the base rate for a chat it does not know).
    [[nodiscard]] ChatView chat(std::int64_t chat_id) const;

    [[nodiscard]] std::size_t known_chats() const { return m_chats.size(); }

    [[nodiscard]] std::size_t waiting() const;

    [[nodiscard]] const SendQueueSettings& settings() const { return m_settings; }

private:
    struct Slot
    {
        AsyncEvent done;
        std::exception_ptr error;
        std::shared_ptr<int> attempts;
        bool once = false;
    };

    struct Entry
    {
        int priority = 10;
        std::uint64_t seq = 0;
        std::int64_t chat = 0;
        bool fast = false;
        SendOp op = SendOp::send_message;
        std::function<boost::asio::awaitable<void>(mtproto::Client&)> run;
        std::shared_ptr<Slot> slot;
        bool paced = false;
        int tries = 0;
    };

    struct Lane
    {
        std::vector<std::shared_ptr<Entry>> entries; // a heap on (priority, seq)
        double ready_at = 0;
    };

    struct ChatState
    {
        TokenBucket bucket;
        std::optional<double> rate;
        double last_touch = 0;
        double window_start = 0;
        std::int64_t window_count = 0;
    };
    enum class Outcome
    {
        finished,
        parked,
    };

    // Not a coroutine: the call is wrapped before anything is suspended (GCC 12 mishandles init-captures of
    // a coroutine's parameters).
    template <class T>
    boost::asio::awaitable<T> submit(SendOp op,
                                     std::int64_t chat_id,
                                     int priority,
                                     bool fast,
                                     std::function<boost::asio::awaitable<T>(mtproto::Client&)> call,
                                     std::shared_ptr<int> attempts,
                                     bool once = false)
    {
        auto out = std::make_shared<std::optional<T>>();
        std::function<boost::asio::awaitable<void>(mtproto::Client&)> run =
            [call = std::move(call), out](mtproto::Client& client) -> boost::asio::awaitable<void> {
            out->emplace(co_await call(client));
        };
        return result_of<T>(enqueue(op, chat_id, priority, fast, std::move(attempts), std::move(run), once),
                            out);
    }

    template <class T>
    static boost::asio::awaitable<T> result_of(boost::asio::awaitable<void> queued,
                                               std::shared_ptr<std::optional<T>> out)
    {
        co_await std::move(queued);
        co_return std::move(**out);
    }

    boost::asio::awaitable<void> enqueue(SendOp op,
                                         std::int64_t chat_id,
                                         int priority,
                                         bool fast,
                                         std::shared_ptr<int> attempts,
                                         std::function<boost::asio::awaitable<void>(mtproto::Client&)> run,
                                         bool once = false);
    boost::asio::awaitable<void> worker();
    boost::asio::awaitable<void> decay();
    boost::asio::awaitable<bool> pace(Entry& entry, Lane& lane);
    boost::asio::awaitable<Outcome> attempt(Entry& entry, Lane& lane);
    boost::asio::awaitable<bool> reconnect(const Entry& entry, const std::exception& error, int tries);
    /// Sleeps `seconds` or until the queue stops; false when it stopped.
    boost::asio::awaitable<bool> pause(double seconds);
    [[nodiscard]] double now() const;
    double uniform(double low, double high);
    void finish(Entry& entry, std::exception_ptr error);
    void park_chat(Lane& lane, double until);
    ChatState& chat_state(std::int64_t chat);
    [[nodiscard]] double rate_of(std::int64_t chat) const;

    boost::asio::any_io_executor m_executor;
    Deps m_deps;
    SendQueueSettings m_settings;
    std::unique_ptr<TaskGroup> m_tasks;
    bool m_started = false, m_stopped = false;
    std::uint64_t m_seq = 0;
    std::map<std::int64_t, Lane> m_lanes;
    std::map<std::int64_t, ChatState> m_chats;
    TokenBucket m_global;
    double m_all_ready_at = 0;                                   // every lane parked until then
    std::optional<std::pair<std::int64_t, double>> m_last_flood; // chat and time of the last flood wait
    AsyncEvent m_wake;
    AsyncEvent m_stop_event;
    std::mt19937_64 m_random;
    std::shared_ptr<Entry> m_current;
};

} // namespace qv::bot
