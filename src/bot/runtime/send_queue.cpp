#include "bot/runtime/send_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/send_failures.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "identities/scheduler/flood_wait.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"

namespace qv::bot {
namespace {

namespace sched = identities::scheduler;
using nlohmann::json;

log::Logger& sendq_log()
{
    return *log::kept<"bot.sendq">();
}

constexpr double kPoll = 0.25;        // the worker looks at the stop flag at least this often
constexpr double kLeaseRetry = 1.0;   // a refused lease parks its chat this long
constexpr double kGroupWindow = 60.0; // the group cap's window
constexpr double kBotWideFlood = 1.0; // floods in two chats this close are the bot-wide limit

/// Seconds as a clock duration, rounded up: a wait that is due later than now never becomes zero, so
/// virtual time always moves on.
std::chrono::steady_clock::duration clock_span(double seconds)
{
    const auto span =
        std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return std::max(span, std::chrono::steady_clock::duration(1));
}

std::exception_ptr cancelled()
{
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

std::string_view label_of(SendOp op)
{
    switch (op) {
    case SendOp::send_file:
    case SendOp::forward_messages:
        return "send_file";
    case SendOp::delete_messages:
        return "delete_messages";
    default:
        return "send_message";
    }
}

std::string_view permission_of(SendOp op)
{
    return op == SendOp::delete_messages ? "delete" : "send";
}

/// What one failed attempt was.
struct Failure
{
    enum class Kind
    {
        cancelled,
        flood,
        rpc,
        other,
    } kind = Kind::other;
    int flood_seconds = 0;
    bool terminal = false;
    bool transient = false;
    std::string text;
    std::string reason;
    std::optional<sched::BotError> error;
};

Failure classify(const std::exception_ptr& failure)
{
    Failure f;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            f.kind = Failure::Kind::cancelled;
            return f;
        }
        f.text = e.what();
        f.reason = send_failure_reason(e);
        f.transient = is_transient_connection_error(e);
        f.error = sched::BotError::text(f.text);
    } catch (const mtproto::RpcError& e) {
        f.text = mtproto::error_text(e);
        f.reason = send_failure_reason(e);
        f.error = sched::BotError::from(e);
        f.terminal = is_terminal_send_error(e);
        if (e.name() == "FLOOD_WAIT") {
            f.kind = Failure::Kind::flood;
            f.flood_seconds = e.seconds().value_or(0);
        } else {
            f.kind = Failure::Kind::rpc;
        }
    } catch (const mtproto::Error& e) {
        f.text = mtproto::error_text(e);
        f.reason = send_failure_reason(e);
        f.error = sched::BotError::from(e);
        f.terminal = is_terminal_send_error(e);
        f.transient = is_transient_connection_error(e);
    } catch (const std::exception& e) {
        f.text = e.what();
        f.reason = send_failure_reason(e);
        f.error = sched::BotError::text(f.text);
        f.terminal = is_terminal_send_error(e);
        f.transient = is_transient_connection_error(e);
    } catch (...) {
        f.text = "unknown failure";
        f.reason = f.text;
        f.error = sched::BotError::text(f.text);
    }
    return f;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

SendQueueSettings SendQueueSettings::from(const BotConfigView& view)
{
    SendQueueSettings s;
    const SendQueueSettings defaults;
    std::vector<std::string> fixed;
    const auto positive = [&](auto value, auto fallback, const char* name) {
        if (value > 0)
            return value;
        fixed.emplace_back(name);
        return fallback;
    };
    s.rate_global_per_sec =
        positive(view.rate_global_per_sec, defaults.rate_global_per_sec, "global_msgs_per_sec");
    s.rate_per_chat_per_sec =
        positive(view.rate_per_chat_per_sec, defaults.rate_per_chat_per_sec, "per_chat_msgs_per_sec");
    s.rate_per_group_per_min =
        positive(view.rate_per_group_per_min, defaults.rate_per_group_per_min, "per_group_msgs_per_min");
    s.jitter_ms_min = positive(view.jitter_ms_min, defaults.jitter_ms_min, "jitter_ms_min");
    s.jitter_ms_max = positive(view.jitter_ms_max, defaults.jitter_ms_max, "jitter_ms_max");
    s.max_consecutive_retries = std::max<std::int64_t>(0, view.max_consecutive_retries);
    s.adaptive_decay_secs =
        positive(view.adaptive_decay_secs, defaults.adaptive_decay_secs, "adaptive_decay_secs");
    s.adaptive_min_rate = positive(view.adaptive_min_rate, defaults.adaptive_min_rate, "adaptive_min_rate");
    s.adaptive_step_down =
        positive(view.adaptive_step_down, defaults.adaptive_step_down, "adaptive_step_down");
    s.adaptive_step_up = positive(view.adaptive_step_up, defaults.adaptive_step_up, "adaptive_step_up");
    s.adaptive_max_rate = positive(view.adaptive_max_rate, s.rate_per_chat_per_sec, "adaptive_max_rate");
    if (!fixed.empty())
        sendq_log().warn("anti_spam: valori non positivi sostituiti dai predefiniti: {}",
                         text::join(fixed, ", "));
    return s;
}

// ---------------------------------------------------------------------------------------------------------

void TokenBucket::refill(double rate, double now)
{
    const double capacity = std::max(1.0, 2.0 * rate);
    if (m_fresh) {
        m_tokens = capacity;
        m_fresh = false;
    } else if (now > m_last) {
        m_tokens = std::min(capacity, std::max(0.0, m_tokens + rate * (now - m_last)));
    }
    m_tokens = std::min(m_tokens, capacity);
    m_last = std::max(m_last, now);
}

bool TokenBucket::ready(double rate, double now)
{
    refill(rate, now);
    return m_tokens >= 1.0 - 1e-9;
}

bool TokenBucket::take(double rate, double now)
{
    if (!ready(rate, now))
        return false;
    m_tokens = std::max(0.0, m_tokens - 1.0);
    return true;
}

double TokenBucket::wait(double rate) const
{
    if (m_tokens >= 1.0 - 1e-9 || rate <= 0)
        return 0.0;
    return (1.0 - m_tokens) / rate;
}

// ---------------------------------------------------------------------------------------------------------

SendQueue::SendQueue(boost::asio::any_io_executor executor, Deps deps, SendQueueSettings settings)
    : m_executor(std::move(executor))
    , m_deps(std::move(deps))
    , m_settings(settings)
    , m_tasks(std::make_unique<TaskGroup>(m_executor, "quiverly-bot-sendq"))
    , m_random(m_deps.seed ? *m_deps.seed : std::random_device{}())
{
    if (m_deps.clock == nullptr)
        m_deps.clock = &system_clock();
}

SendQueue::~SendQueue() = default;

double SendQueue::now() const
{
    return std::chrono::duration<double>(m_deps.clock->steady_now().time_since_epoch()).count();
}

double SendQueue::uniform(double low, double high)
{
    if (high < low)
        std::swap(low, high);
    return std::uniform_real_distribution<double>(low, high)(m_random);
}

void SendQueue::start()
{
    if (m_started || m_stopped)
        return;
    m_started = true;
    m_tasks->spawn(worker());
    m_tasks->spawn(decay());
}

boost::asio::awaitable<void> SendQueue::stop()
{
    m_stopped = true;
    m_stop_event.set();
    m_wake.set();
    // Every caller ends cancelled at once, the one in flight too.
    for (auto& [chat, lane] : m_lanes)
        for (auto& entry : lane.entries)
            finish(*entry, cancelled());
    m_lanes.clear();
    // Terminal: a call held on the wire ends too (a coroutine spawned below lets only terminal through).
    m_tasks->cancel_all(boost::asio::cancellation_type::terminal);
    co_await m_tasks->join();
    if (m_current) {
        finish(*m_current, cancelled());
        m_current.reset();
    }
}

std::size_t SendQueue::waiting() const
{
    std::size_t n = 0;
    for (const auto& [chat, lane] : m_lanes)
        n += lane.entries.size();
    return n;
}

SendQueue::ChatView SendQueue::chat(std::int64_t chat_id) const
{
    const auto it = m_chats.find(chat_id);
    return ChatView{rate_of(chat_id), it != m_chats.end()};
}

double SendQueue::rate_of(std::int64_t chat) const
{
    const auto it = m_chats.find(chat);
    return it != m_chats.end() && it->second.rate ? *it->second.rate : m_settings.rate_per_chat_per_sec;
}

SendQueue::ChatState& SendQueue::chat_state(std::int64_t chat)
{
    return m_chats[chat];
}

namespace {
struct HeapOrder
{
    template <class E> bool operator()(const E& a, const E& b) const
    {
        return std::pair(a->priority, a->seq) > std::pair(b->priority, b->seq);
    }
};
} // namespace

boost::asio::awaitable<void>
SendQueue::enqueue(SendOp op,
                   std::int64_t chat_id,
                   int priority,
                   bool fast,
                   std::shared_ptr<int> attempts,
                   std::function<boost::asio::awaitable<void>(mtproto::Client&)> run,
                   bool once)
{
    if (m_stopped)
        throw std::runtime_error("Bot send queue is shutting down");
    auto entry = std::make_shared<Entry>();
    entry->priority = priority;
    entry->seq = m_seq++;
    entry->chat = chat_id;
    entry->fast = fast;
    entry->op = op;
    entry->run = std::move(run);
    entry->slot = std::make_shared<Slot>();
    entry->slot->attempts = std::move(attempts);
    entry->slot->once = once;
    auto slot = entry->slot;
    auto& lane = m_lanes[chat_id];
    lane.entries.push_back(std::move(entry));
    std::push_heap(lane.entries.begin(), lane.entries.end(), HeapOrder{});
    m_wake.set();
    co_await slot->done.wait();
    if (slot->error)
        std::rethrow_exception(slot->error);
}

boost::asio::awaitable<mtproto::Message>
SendQueue::send_message(std::int64_t chat_id, mtproto::FormattedText text, mtproto::SendOptions options)
{
    return send_message(chat_id, std::move(text), std::move(options), nullptr);
}

boost::asio::awaitable<mtproto::Message> SendQueue::send_message(std::int64_t chat_id,
                                                                 mtproto::FormattedText text,
                                                                 mtproto::SendOptions options,
                                                                 std::shared_ptr<int> attempts)
{
    return submit<mtproto::Message>(
        SendOp::send_message,
        chat_id,
        10,
        false,
        [chat_id, text = std::move(text), options = std::move(options)](
            mtproto::Client& client) -> boost::asio::awaitable<mtproto::Message> {
            const mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat_id));
            co_return co_await client.send_message(peer, text, options);
        },
        std::move(attempts));
}

boost::asio::awaitable<mtproto::Message>
SendQueue::send_message_once(std::int64_t chat_id, mtproto::FormattedText text, mtproto::SendOptions options)
{
    return submit<mtproto::Message>(
        SendOp::send_message,
        chat_id,
        10,
        false,
        [chat_id, text = std::move(text), options = std::move(options)](
            mtproto::Client& client) -> boost::asio::awaitable<mtproto::Message> {
            const mtproto::PeerRef peer(static_cast<mtproto::PeerId>(chat_id));
            co_return co_await client.send_message(peer, text, options);
        },
        nullptr,
        true);
}

void SendQueue::finish(Entry& entry, std::exception_ptr error)
{
    if (entry.slot->done.is_set())
        return;
    entry.slot->error = std::move(error);
    entry.slot->done.set();
}

void SendQueue::park_chat(Lane& lane, double until)
{
    lane.ready_at = std::max(lane.ready_at, until);
    m_wake.set();
}

boost::asio::awaitable<bool> SendQueue::pause(double seconds)
{
    if (m_stopped)
        co_return false;
    if (seconds > 0) {
        const auto bound = clock_span(seconds);
        (void)co_await m_stop_event.wait_for(*m_deps.clock, bound);
    }
    co_return !m_stopped;
}

boost::asio::awaitable<void> SendQueue::worker()
{
    while (!m_stopped) {
        const double t = now();
        Lane* chosen = nullptr;
        double earliest = std::numeric_limits<double>::infinity();
        for (auto& [chat, lane] : m_lanes) {
            if (lane.entries.empty())
                continue;
            const double ready = std::max(lane.ready_at, m_all_ready_at);
            if (ready > t) {
                earliest = std::min(earliest, ready);
                continue;
            }
            if (chosen == nullptr || HeapOrder{}(chosen->entries.front(), lane.entries.front()))
                chosen = &lane;
        }
        if (chosen == nullptr) {
            m_wake.clear();
            const double bound = std::min(kPoll, std::max(0.0, earliest - t));
            (void)co_await m_wake.wait_for(*m_deps.clock, clock_span(bound));
            continue;
        }
        auto entry = chosen->entries.front();
        const auto chat = entry->chat;
        m_current = entry;
        if (!entry->paced && !co_await pace(*entry, *chosen)) {
            m_current.reset();
            continue;
        }
        if (m_stopped)
            break;
        const auto outcome = co_await attempt(*entry, m_lanes[chat]);
        m_current.reset();
        if (m_stopped) {
            finish(*entry, cancelled());
            break;
        }
        if (outcome == Outcome::finished) {
            // A call queued meanwhile may have overtaken it at the front: take out this entry, not the front.
            auto& lane = m_lanes[chat];
            if (const auto at = std::find(lane.entries.begin(), lane.entries.end(), entry);
                at != lane.entries.end()) {
                lane.entries.erase(at);
                std::make_heap(lane.entries.begin(), lane.entries.end(), HeapOrder{});
            }
            if (lane.entries.empty() && lane.ready_at <= now())
                m_lanes.erase(chat);
        }
    }
}

boost::asio::awaitable<bool> SendQueue::pace(Entry& entry, Lane& lane)
{
    const bool chat_paced = !(entry.fast && entry.chat >= 0);
    double t = now();
    if (chat_paced) {
        auto& state = chat_state(entry.chat);
        const double rate = rate_of(entry.chat);
        if (!state.bucket.ready(rate, t)) {
            park_chat(lane, t + state.bucket.wait(rate));
            co_return false;
        }
        if (entry.chat < 0) {
            if (t - state.window_start >= kGroupWindow) {
                state.window_start = t;
                state.window_count = 0;
            }
            if (state.window_count >= m_settings.rate_per_group_per_min) {
                park_chat(lane, state.window_start + kGroupWindow);
                co_return false;
            }
        }
    }
    while (!m_global.take(m_settings.rate_global_per_sec, now()))
        if (!co_await pause(m_global.wait(m_settings.rate_global_per_sec)))
            co_return false;
    t = now();
    auto& state = chat_state(entry.chat);
    if (chat_paced) {
        (void)state.bucket.take(rate_of(entry.chat), t);
        if (entry.chat < 0)
            ++state.window_count;
        const double jitter = uniform(static_cast<double>(m_settings.jitter_ms_min),
                                      static_cast<double>(m_settings.jitter_ms_max)) /
                              1000.0;
        if (!co_await pause(jitter))
            co_return false;
    }
    chat_state(entry.chat).last_touch = now();
    entry.paced = true;
    co_return true;
}

boost::asio::awaitable<SendQueue::Outcome> SendQueue::attempt(Entry& entry, Lane& lane_at_pick)
{
    (void)lane_at_pick;
    const std::string operation(label_of(entry.op));
    const std::string permission(permission_of(entry.op));
    const std::string channel = std::to_string(entry.chat);

    json record{{"source", identities::kSourcePluginBot}, {"can_send", true}, {"can_delete", true}};
    const std::string token(text::trim_ascii(m_deps.bot_token));
    const auto colon = token.find(':');
    const std::string key = colon == std::string::npos ? std::string() : token.substr(0, colon);
    record["bot_key"] = key;
    record["token_id"] = key;
    const std::string sig = token.empty() ? std::string() : identities::token_sig(token);
    record["bot_sig"] = sig;
    record["token_sig"] = sig;
    const std::string label = m_deps.bot_name.empty() ? std::string("Bot principale") : m_deps.bot_name;
    record["bot_label"] = label;
    record["label"] = label;
    if (m_deps.username) {
        std::string name = m_deps.username();
        if (!name.empty()) {
            if (!name.starts_with('@'))
                name.insert(0, "@");
            record["bot_username"] = name;
            record["bot_label"] = name;
            record["label"] = name;
        }
    }
    const sched::Candidate candidate(record);

    while (!m_stopped) {
        sched::LeaseHandle lease;
        if (m_deps.scheduler != nullptr) {
            sched::LeaseRequest request;
            request.candidate = candidate;
            request.channel_id = channel;
            request.plugin = "bot_core";
            request.operation = operation;
            request.permission = permission;
            request.attempts = entry.tries + 1;
            request.ttl_seconds = 120;
            request.require_permission = false;
            std::optional<std::string> refused;
            try {
                auto got = co_await m_deps.scheduler->acquire_operation(std::move(request));
                if (got.ok())
                    lease = std::move(got).value();
                else
                    sendq_log().debug(
                        "bot_core lease non ottenuto chat={}: {}", entry.chat, got.error().message);
            } catch (const sched::BotRuntimeUnavailable& e) {
                refused = e.what();
            }
            if (refused) {
                sendq_log().info("bot_core runtime rinvia chat={}: {}", entry.chat, *refused);
                park_chat(m_lanes[entry.chat], now() + kLeaseRetry);
                co_return Outcome::parked;
            }
        }

        const auto release = [&](std::string status,
                                 std::string error,
                                 std::string_view what) -> boost::asio::awaitable<void> {
            if (m_deps.scheduler == nullptr || !lease)
                co_return;
            const auto done = co_await m_deps.scheduler->release(lease, std::move(status), std::move(error));
            if (!done.ok())
                sendq_log().debug("Runtime bot_core release {} fallita: {}", what, done.error().message);
        };
        const auto record_exception = [&](const Failure& f,
                                          std::int64_t attempts,
                                          std::string rotation,
                                          bool requeued) -> boost::asio::awaitable<void> {
            if (m_deps.scheduler == nullptr)
                co_return;
            sched::ExceptionReport report;
            report.candidate = candidate;
            report.error = f.error;
            report.channel_id = channel;
            report.plugin = "bot_core";
            report.operation = operation;
            report.permission = permission;
            report.attempts = attempts;
            report.rotation = std::move(rotation);
            report.requeued = requeued;
            const auto done = co_await m_deps.scheduler->record_exception(std::move(report));
            if (!done.ok())
                sendq_log().debug("Runtime bot_core exception non registrata: {}", done.error().message);
        };

        std::exception_ptr failure;
        if (entry.slot->attempts)
            ++*entry.slot->attempts;
        try {
            co_await entry.run(*m_deps.client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (m_deps.scheduler != nullptr) {
                sched::SuccessReport report;
                report.candidate = candidate;
                report.channel_id = channel;
                report.plugin = "bot_core";
                report.operation = operation;
                report.permission = permission;
                const auto done = co_await m_deps.scheduler->record_success(std::move(report));
                if (!done.ok())
                    sendq_log().debug("Runtime bot_core success non registrato: {}", done.error().message);
            }
            co_await release("done", {}, "success");
            finish(entry, nullptr);
            co_return Outcome::finished;
        }

        const Failure f = classify(failure);
        if (f.kind == Failure::Kind::cancelled || m_stopped) {
            co_await release("error", "cancelled", "errore generico");
            finish(entry, cancelled());
            co_return Outcome::finished;
        }
        co_await release("error",
                         f.text,
                         f.kind == Failure::Kind::flood ? "flood"
                         : f.kind == Failure::Kind::rpc ? "RPC"
                                                        : "errore generico");
        auto& lane = m_lanes[entry.chat];

        if (f.kind == Failure::Kind::flood) {
            const int wait = f.flood_seconds > 0 ? f.flood_seconds : 3;
            co_await record_exception(f, entry.tries + 1, "queue_wait", true);
            sendq_log().warn("FloodWait in chat {}: attendo {}s (queue={})", entry.chat, wait, waiting() - 1);
            auto& state = chat_state(entry.chat);
            const double old_rate = rate_of(entry.chat);
            const double lowered =
                std::max(m_settings.adaptive_min_rate, old_rate * m_settings.adaptive_step_down);
            if (lowered < old_rate) {
                state.rate = lowered;
                sendq_log().info("Rate chat {} -> {:.3f} -> {:.3f}", entry.chat, old_rate, lowered);
            }
            const double t = now();
            const double until = t + wait + uniform(0.2, 0.9);
            park_chat(lane, until);
            // Floods in two chats within a second are the bot's own limit: every chat waits.
            if (m_last_flood && m_last_flood->first != entry.chat &&
                t - m_last_flood->second <= kBotWideFlood) {
                const auto other = m_lanes.find(m_last_flood->first);
                const double other_until = other != m_lanes.end() ? other->second.ready_at : 0.0;
                m_all_ready_at = std::max({m_all_ready_at, until, other_until});
            }
            m_last_flood = std::pair(entry.chat, t);
            co_return Outcome::parked;
        }

        if (f.terminal) {
            sendq_log().warn(
                "Invio non ritentabile chat={} operation={}: {}", entry.chat, operation, f.reason);
            finish(entry, failure);
            co_return Outcome::finished;
        }

        // The call reached Telegram already (its answer was lost on the way back and the resend of its
        // random ids was refused): sending it again would deliver it twice, or be refused the same way.
        if (f.text.find("RANDOM_ID_DUPLICATE") != std::string::npos) {
            finish(entry, failure);
            co_return Outcome::finished;
        }

        if (f.kind == Failure::Kind::rpc) {
            ++entry.tries;
            if (entry.tries > m_settings.max_consecutive_retries) {
                co_await record_exception(f, entry.tries, "failed", false);
                sendq_log().error("RPCError definitivo: {}", f.text);
                finish(entry, failure);
                co_return Outcome::finished;
            }
            const double backoff = std::min(8.0, std::pow(1.5, entry.tries) + uniform(0.1, 0.4));
            sendq_log().warn("RPCError ({}); backoff {:.1f}s (tentativo {})", f.text, backoff, entry.tries);
            park_chat(lane, now() + backoff);
            co_return Outcome::parked;
        }

        if (f.transient) {
            ++entry.tries;
            if (entry.tries > m_settings.max_consecutive_retries) {
                co_await record_exception(f, entry.tries, "failed", false);
                sendq_log().error(
                    "Errore connessione definitivo sendq dopo {} tentativi: {}", entry.tries, f.text);
                finish(entry, failure);
                co_return Outcome::finished;
            }
            co_await record_exception(f, entry.tries, "reconnect", true);
            (void)co_await reconnect(entry, std::runtime_error(f.text), entry.tries);
            if (entry.slot->once) {
                finish(entry, failure);
                co_return Outcome::finished;
            }
            continue;
        }

        co_await record_exception(f, entry.tries + 1, "failed", false);
        sendq_log().error("Errore generico sendq: {}", f.text);
        finish(entry, failure);
        co_return Outcome::finished;
    }
    finish(entry, cancelled());
    co_return Outcome::finished;
}

boost::asio::awaitable<bool> SendQueue::reconnect(const Entry& entry, const std::exception& error, int tries)
{
    const std::string operation(label_of(entry.op));
    const double wait = std::min(8.0, std::pow(1.5, std::max(1, tries)) + uniform(0.2, 0.8));
    sendq_log().warn("Connessione Telegram instabile durante {} verso {}: {}. Reconnect in {:.1f}s.",
                     operation,
                     entry.chat,
                     error.what(),
                     wait);
    if (!co_await pause(wait))
        co_return false;
    std::string failed;
    bool connected = false;
    try {
        try {
            co_await m_deps.client->disconnect();
        } catch (const mtproto::Error&) {
            // already gone
        }
        co_await m_deps.client->connect();
        bool authorised = false;
        try {
            authorised = co_await m_deps.client->is_authorized();
        } catch (const mtproto::Error&) {
            authorised = false;
        }
        const std::string token(text::trim_ascii(m_deps.bot_token));
        if (!authorised && !token.empty())
            (void)co_await m_deps.client->start_bot(token);
        connected = m_deps.client->is_connected();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted)
            throw;
        failed = e.what();
    } catch (const std::exception& e) {
        failed = identities::redact_token(e.what(), m_deps.bot_token);
    }
    if (!failed.empty()) {
        sendq_log().warn("Reconnect Telegram fallito durante {}: {}", operation, failed);
        co_return false;
    }
    co_return connected;
}

boost::asio::awaitable<void> SendQueue::decay()
{
    const double period = static_cast<double>(m_settings.adaptive_decay_secs);
    while (co_await pause(period)) {
        const double t = now();
        for (auto it = m_chats.begin(); it != m_chats.end();) {
            const auto chat = it->first;
            auto& state = it->second;
            const bool idle = t - state.last_touch >= period;
            const double rate = rate_of(chat);
            if (idle && rate < m_settings.rate_per_chat_per_sec) {
                const double raised = std::min(m_settings.adaptive_max_rate,
                                               std::max(rate * m_settings.adaptive_step_up, rate + 0.05));
                if (raised > rate) {
                    state.rate = raised;
                    sendq_log().info("Rate chat {} -> {:.3f} -> {:.3f}", chat, rate, raised);
                }
                ++it;
                continue;
            }
            const auto lane = m_lanes.find(chat);
            const bool busy = lane != m_lanes.end() && !lane->second.entries.empty();
            // An idle chat back at its base rate has nothing worth keeping.
            if (idle && !busy) {
                if (lane != m_lanes.end())
                    m_lanes.erase(lane);
                it = m_chats.erase(it);
                continue;
            }
            ++it;
        }
    }
}

} // namespace qv::bot
