/*
 * Keeps one Telegram bot client alive on a thread and loop of its own, while other threads start
 * it, stop it and send through it. start_bot freezes the configuration in a Snapshot and hands
 * run_bot_loop to a BotLoopThread; supervise there repeats start_and_listen, with growing pauses,
 * until a stop or, without auto_start, the first end. An attempt works on a fresh RunContext in
 * m_env.run, which teardown takes apart in a fixed order. m_mutex guards the state, thread,
 * client, ready flag and user name shared between threads; the RunContext belongs to the loop,
 * which other threads enter through submit or co_spawn.
 */
#include "bot/runtime/bot_runtime.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cmath>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <sys/stat.h>

#include "base/async_primitives.h"
#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "bot/admin/outbox_sender.h"
#include "bot/delivery/app_packages/personalized.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_loop_thread.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/handler_chain.h"
#include "bot/runtime/housekeeping.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/send_failures.h"
#include "bot/runtime/send_queue.h"
#include "bot/runtime/telegram_features.h"
#include "bot/runtime/update_guards.h"
#include "bot/runtime/wait_indicator.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/text_format.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

log::Logger& core_log()
{
    return *log::kept<"bot.core">();
}

// Asio reports a cancelled wait as operation_aborted. Catch blocks that would otherwise log and go
// on test for it and rethrow, so that a cancelled coroutine unwinds instead of taking its next
// step.
bool is_cancel(const std::exception& e)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

std::chrono::steady_clock::duration span(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

/// The whole number before the token's first ':'; none when that is not a number.
std::optional<std::int64_t> expected_bot_id(const std::string& token)
{
    // The token "42:abc" gives 42. Without a value the id comparisons in start_and_listen are
    // skipped and the saved token signature alone ties a session to its token.
    const auto colon = token.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return parse_int_text(std::string_view(token).substr(0, colon));
}

} // namespace

// Tells waiting threads that a start has been decided, not that it succeeded: it is also set after
// a failed sign-in and at the end of a run, so that ensure_client does not sit out its whole
// timeout. supervise clears it before another attempt. One flag serves one start_bot call, shared
// by its Snapshot and m_ready.
struct BotRuntime::ReadyFlag
{
    std::mutex mutex;
    std::condition_variable changed;
    bool is_set = false;

    void set()
    {
        {
            std::lock_guard lock(mutex);
            is_set = true;
        }
        changed.notify_all();
    }

    void clear()
    {
        std::lock_guard lock(mutex);
        is_set = false;
    }

    bool get()
    {
        std::lock_guard lock(mutex);
        return is_set;
    }

    bool wait_for(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [this] { return is_set; });
    }
};

// What one start_bot call runs with. supervise passes the same snapshot to its attempts, so a
// configuration edited meanwhile does not change the token or the API pair under a running bot; it
// takes a new start_bot to pick them up.
struct BotRuntime::Snapshot
{
    std::shared_ptr<const BotConfigView> view;
    std::string token;
    std::shared_ptr<ReadyFlag> ready;
};

std::string_view state_name(RuntimeState state)
{
    switch (state) {
    case RuntimeState::stopped:
        return "stopped";
    case RuntimeState::starting:
        return "starting";
    case RuntimeState::ready:
        return "ready";
    case RuntimeState::restart_wait:
        return "restart_wait";
    case RuntimeState::stopping:
        return "stopping";
    case RuntimeState::ending:
        return "ending";
    }
    // Reached only for a value outside the enumeration. The switch has no default branch, so a
    // compiler can warn when a new enumerator is left without a name.
    return "stopped";
}

std::string_view BotRuntime::outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::start_error:
        return "start_error";
    case Outcome::manual_stop:
        return "manual_stop";
    case Outcome::disconnected:
        return "disconnected";
    case Outcome::error:
        return "error";
    }
    return "error";
}

BotRuntime::BotRuntime(RuntimeDeps deps)
    : m_deps(std::move(deps))
{
    // The features object needs the Bot API client; without one it stays empty and m_env.features
    // is null, which users of the environment have to expect.
    if (m_deps.botapi)
        m_features =
            std::make_unique<TelegramFeatures>(*m_deps.botapi, *m_deps.clock, m_deps.state->feature_marks());
    if (!m_deps.jitter) {
        // Generator and mutex sit behind shared pointers, so copies of the callable draw from one
        // guarded sequence. The values lie in [0, 1), the range supervise scales its extra pause
        // from.
        auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
        auto guard = std::make_shared<std::mutex>();
        m_deps.jitter = [random, guard] {
            std::lock_guard lock(*guard);
            return std::uniform_real_distribution<double>(0.0, 1.0)(*random);
        };
    }
    m_env.state = m_deps.state;
    m_env.clock = m_deps.clock;
    m_env.files = m_deps.files;
    m_env.http = m_deps.http != nullptr ? m_deps.http : m_deps.files;
    m_env.features = m_features.get();
    m_env.botapi = m_deps.botapi.get();
    m_env.media_roots = m_deps.media_roots;
    m_env.telegraph = m_deps.services.telegraph;
}

// The run gets 30 s more here than stop_bot's own bound. Letting go of the last handle afterwards
// joins the thread with no bound at all, so a body that does not finish holds up this destructor.
// The handle is moved out under m_mutex but waited for without it, because the ending thread takes
// that mutex in its last step.
BotRuntime::~BotRuntime()
{
    (void)stop_bot();
    std::shared_ptr<BotLoopThread> thread;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
    }
    if (thread)
        (void)thread->wait_ended(std::chrono::seconds(30));
    std::vector<std::shared_ptr<BotLoopThread>> retired;
    {
        std::lock_guard lock(m_mutex);
        retired.swap(m_retired);
    }
    retired.clear(); // joins them outside the lock their last step takes
}

// Moves an ended run's handle to a short list instead of destroying it. The handle owns the Loop,
// so objects that still refer to its timers keep a valid target for a few more runs.
void BotRuntime::retire_thread()
{
    static constexpr std::size_t kRetiredRuns = 4;
    // Declared before the lock so that it is destroyed after the unlock: letting go of the handle
    // may join a thread whose at_end step wants m_mutex. Swapping the two lines could deadlock.
    std::shared_ptr<BotLoopThread> dropped;
    std::lock_guard lock(m_mutex);
    if (!m_thread)
        return;
    m_retired.push_back(std::move(m_thread));
    // With room for four, retiring the fifth run makes the size 5 and drops the first one, the
    // oldest.
    if (m_retired.size() > kRetiredRuns) {
        dropped = std::move(m_retired.front());
        m_retired.erase(m_retired.begin());
    }
}

// A path without a suffix: the Telegram client receives it as it is, while the wiping and chmod
// code appends the suffixes of the real files.
fs::path BotRuntime::session_name() const
{
    return m_deps.data_root / std::string(kBotSessionName);
}

// Must stay equal to the last suffix in wipe_session_files; otherwise a wiped session would leave
// its token signature behind and the next check would accept it for a different session.
fs::path BotRuntime::meta_path() const
{
    return m_deps.data_root / (std::string(kBotSessionName) + ".session.meta.json");
}

// Changes the state and reports it once; setting the present state again wakes nobody and calls
// nothing. The callback runs on the calling thread, which is the bot's or that of a start_bot or
// stop_bot caller. It is called after the unlock, so it may use state() or bot_runtime_status(),
// which take the same non-recursive mutex.
void BotRuntime::set_state(RuntimeState state)
{
    std::string username;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == state)
            return;
        m_state = state;
        username = m_username;
    }
    m_state_changed.notify_all();
    if (m_deps.on_state)
        m_deps.on_state(state, username);
}

RuntimeState BotRuntime::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

// Compares the state at the moment the waiter wakes, so it suits states that last, such as ready
// or stopped. The bound is real time, not the injected clock.
bool BotRuntime::wait_for_state(RuntimeState wanted, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    return m_state_changed.wait_for(lock, bound, [&] { return m_state == wanted; });
}

// Two flags, because they change at different moments: m_manual_stop goes up as stop_bot begins,
// before it disconnects anything, so the lost connection is read as a stop and not as a fault.
// m_running falls when the run closes or stop_bot's wait is over.
bool BotRuntime::stop_wanted() const
{
    return m_manual_stop.load() || !m_running.load();
}

// Returns a handle of its own, so the client object outlives a publish_client(nullptr) on the
// other thread for as long as the caller holds it.
std::shared_ptr<mtproto::Client> BotRuntime::current_client() const
{
    std::lock_guard lock(m_mutex);
    return m_client;
}

void BotRuntime::publish_client(std::shared_ptr<mtproto::Client> client)
{
    std::lock_guard lock(m_mutex);
    m_client = std::move(client);
}

// --- entry points of other threads -----------------------------------------------------------------------

StartAnswer BotRuntime::start_bot()
{
    // Serialises starts for their whole length, the wait for an old thread included: a second
    // caller then meets the first one's thread and, while it runs, gets "already running". This is
    // a lock apart from m_mutex because the closing thread needs m_mutex to finish.
    std::lock_guard start(m_start_lock);
    std::shared_ptr<BotLoopThread> thread;
    {
        std::lock_guard lock(m_mutex);
        thread = m_thread;
    }
    if (thread && !thread->ended() && m_running.load()) {
        core_log().warn("core.start_bot: Bot già in esecuzione");
        return {true, "already running"};
    }
    // Here m_running is already false though the thread lives: stop_bot's bound ran out, or
    // run_bot_loop is in its closing steps.
    if (thread && !thread->ended()) {
        // A run that is still closing holds the session files: two runtimes on one session end in a
        // duplicated authorisation key.
        if (!thread->wait_ended(std::chrono::seconds(10))) {
            const std::string message = "core.start_bot: runtime precedente ancora in chiusura";
            core_log().error("{}", message);
            return {false, message};
        }
    }
    // Only an ended thread, or none, gets this far. The configuration is read after the wait, so
    // the new run uses the one valid now and not the one from up to ten seconds ago.
    retire_thread();
    thread.reset();
    auto view = m_deps.state->config();
    if (!view || !view->usable) {
        core_log().error("core.start_bot: configurazione non valida");
        return {false, "core.start_bot: configurazione non valida"};
    }
    if (m_deps.prepare_database)
        m_deps.prepare_database();
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->view = view;
    snapshot->token = std::string(text::trim_ascii(view->bot_token));
    snapshot->ready = std::make_shared<ReadyFlag>();
    {
        std::lock_guard lock(m_mutex);
        m_ready = snapshot->ready;
        m_username.clear();
    }
    // The flags change before the thread exists, since a leftover m_manual_stop would make
    // supervise give up after its first attempt. The starting state is set here as well, so it
    // cannot overwrite a later state reported by the run.
    m_manual_stop = false;
    m_running = true;
    set_state(RuntimeState::starting);
    auto made = std::make_shared<BotLoopThread>("Thread-RunBot");
    {
        std::lock_guard lock(m_mutex);
        m_thread = made;
    }
    // A run that outlived stop_bot's bound is stopped once its thread has really ended.
    made->start([this, snapshot] { return run_bot_loop(snapshot); },
                [this] {
                    // stop_bot alone sets ending, when its bound has passed. The state is read
                    // under the lock and changed after it, as set_state locks m_mutex itself.
                    bool ended_late = false;
                    {
                        std::lock_guard lock(m_mutex);
                        ended_late = m_state == RuntimeState::ending;
                    }
                    if (ended_late)
                        set_state(RuntimeState::stopped);
                });
    return {true, "started"};
}

bool BotRuntime::stop_bot()
{
    // Raised before the shutdown is scheduled, so whatever the disconnect wakes on the loop
    // already sees a wanted stop and does not plan a restart.
    m_manual_stop = true;
    std::shared_ptr<BotLoopThread> thread;
    {
        std::lock_guard lock(m_mutex);
        thread = m_thread;
    }
    const auto loop = thread ? thread->loop() : nullptr;
    if (!m_running.load() || !loop) {
        core_log().warn("core.stop_bot: bot non in esecuzione");
        return false;
    }
    // The bot's own thread would block here waiting for its own end, and the shutdown coroutine
    // could not run meanwhile because it needs this very loop.
    if (thread->in_thread()) {
        core_log().error("core.stop_bot: chiamato dal thread del bot");
        return false;
    }
    set_state(RuntimeState::stopping);
    try {
        // The shutdown runs on the loop, where the client and the send queue live. Its completion
        // is not awaited: its disconnect ends listen, teardown follows, supervise returns and the
        // thread ends, and that end is what the wait below is for.
        asio::co_spawn(loop->executor(), shutdown_from_stop(), asio::detached);
    } catch (const std::exception& e) {
        core_log().error("core.stop_bot: errore scheduling shutdown: {}", e.what());
    }
    const bool ended = thread->wait_ended(std::chrono::seconds(5));
    // Cleared even when the bound has passed, so that a later start_bot waits for the old thread
    // instead of answering "already running".
    m_running = false;
    {
        std::lock_guard lock(m_mutex);
        m_client.reset();
    }
    // A thread that is still closing stays in m_thread, where the next start_bot finds it and
    // waits for it.
    if (ended)
        retire_thread();
    // Either side may finish first. The thread counts as ended before its at_end step looks at the
    // state, so if that step came too early to see ending, the ended() check below is true and
    // this side reports stopped.
    set_state(ended ? RuntimeState::stopped : RuntimeState::ending);
    if (!ended && thread->ended())
        set_state(RuntimeState::stopped); // it ended between the bound and the state change
    return true;
}

// Gives other threads a usable client, starting the bot when needed. During a restart pause there
// is no client but m_running is true: start_bot answers "already running", and the cleared ready
// flag makes the caller wait for the next attempt. The client is read again at the end because the
// flag is also set when a run closes without one. The timeout is in seconds of real time and does
// not cover the time spent in start_bot.
std::shared_ptr<mtproto::Client> BotRuntime::ensure_client(double timeout)
{
    if (!m_running.load() || !current_client()) {
        if (!start_bot().ok)
            return nullptr;
    }
    std::shared_ptr<ReadyFlag> ready;
    {
        std::lock_guard lock(m_mutex);
        ready = m_ready;
    }
    if (ready && !ready->get()) {
        if (!ready->wait_for(std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000)))) {
            core_log().error("ensure_client: timeout in attesa di readiness del client");
            return nullptr;
        }
    }
    return current_client();
}

// The outbox is nudged even without a client. The answer tells whether the bot was ready, not
// whether anything was delivered.
bool BotRuntime::deliver_outbox()
{
    const bool ready = ensure_client() != nullptr;
    admin::nudge_outbox();
    return ready;
}

// Blocks the calling thread while handed_send works on the loop. The pair holds success and, on
// failure, a reason fit for display; a time-out does not prove that the text stayed unsent,
// because the send goes on by itself.
std::pair<bool, std::string>
BotRuntime::send_text_status_safe(std::int64_t user_id, std::string text, double timeout, bool markdown)
{
    if (!ensure_client()) {
        core_log().error("send_text_safe: client non disponibile");
        return {false, "Client Telegram non disponibile"};
    }
    // Users have positive ids in Telegram's Bot API numbering, while groups and channels have
    // negative ones, so this refuses all but private chats.
    if (user_id <= 0) {
        core_log().warn("send_text_safe: invio verso chat non privata bloccato chat_id={}", user_id);
        return {false, "Chat non privata"};
    }
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(m_mutex);
        if (m_thread)
            loop = m_thread->loop();
    }
    if (!loop || !loop->running()) {
        core_log().error("send_text_safe: _loop globale non disponibile");
        return {false, "Loop bot non disponibile"};
    }
    // The bound is kept on the bot's clock inside the loop; this wait only guards against a loop that
    // stopped under the call.
    const auto guard = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000) + 15000);
    // A timeout of 20 gives a guard of 35000 ms, so handed_send's own time-out, status 1, normally
    // answers well before the guard does.
    auto result = loop->submit(handed_send(user_id, std::move(text), timeout, markdown), guard);
    if (!result.ok()) {
        core_log().error("send_text_safe: errore invio a {}: {}", user_id, result.error().message);
        return {false, send_failure_reason(result.error().message)};
    }
    // Status 0 means sent, 1 that the wait ran out and 2 that the send failed with the given
    // reason. These numbers are shared with handed_send and send_for_caller.
    auto [status, reason] = std::move(result).value();
    if (status == 0)
        return {true, {}};
    if (status == 1) {
        // Whole seconds for the message only: a timeout of 2.5 waits 2.5 s but is shown as 2s.
        const auto seconds = static_cast<long long>(timeout);
        core_log().error("send_text_safe: timeout dopo {}s per user {}", seconds, user_id);
        return {false, "Timeout dopo " + std::to_string(seconds) + "s"};
    }
    return {false, reason};
}

bool BotRuntime::send_text_safe(std::int64_t user_id, std::string text, double timeout)
{
    return send_text_status_safe(user_id, std::move(text), timeout).first;
}

nlohmann::ordered_json BotRuntime::bot_runtime_status() const
{
    const auto view = m_deps.state->config();
    bool ready = false;
    std::string username;
    {
        std::lock_guard lock(m_mutex);
        // Takes the flag's mutex inside m_mutex. ReadyFlag takes no other lock, and that is what
        // keeps this nesting free of deadlock.
        ready = m_ready && m_ready->get();
        username = m_username;
    }
    const std::string token = view ? view->bot_token : std::string();
    const auto colon = token.find(':');
    nlohmann::ordered_json out;
    out["running"] = m_running.load();
    out["ready"] = ready;
    out["username"] = username;
    out["bot_name"] = view ? text::trimmed_unicode(view->bot_name) : std::string();
    // Only the part before the colon, the bot's public id, goes out; a token without a colon gives
    // an empty string, so that no piece of the secret shows up in the status.
    out["token_id"] = colon == std::string::npos ? std::string() : token.substr(0, colon);
    out["configured"] = view && !token.empty() && view->api_id != 0 && !view->api_hash.empty();
    out["session"] = std::string(kBotSessionName);
    return out;
}

// --- the runtime thread ----------------------------------------------------------------------------------

namespace {

// The send of another thread, in a task of its own: it goes on when its caller stops waiting.
asio::awaitable<void> send_for_caller(std::shared_ptr<RunContext> run,
                                      BotState* state,
                                      std::int64_t user_id,
                                      std::string text,
                                      std::shared_ptr<AsyncEvent> done,
                                      std::shared_ptr<std::pair<int, std::string>> result,
                                      bool markdown)
{
    // Telegram refuses messages without visible text, so a blank one is replaced before the
    // signature is added.
    if (text::trimmed_unicode(text).empty())
        text = std::string(kSafeCtrlText);
    const std::string signed_text = state->signature().append(text, kTextLimit);
    try {
        mtproto::FormattedText plain;
        plain.text = signed_text;
        // A coroutine cannot co_await inside a catch handler, so the handler only notes the
        // decision and the second send happens after it. The optional reasons in start_and_listen
        // carry their decisions out of handlers in the same way.
        bool again = false;
        try {
            const auto first =
                markdown ? mtproto::format(markdown_to_html(signed_text), mtproto::ParseMode::html) : plain;
            (void)co_await run->sendq->send_message_once(user_id, first, {});
        } catch (const mtproto::RpcError& e) {
            // Only a refusal by Telegram is tried again with Markdown: after a time-out or a lost
            // connection the first send may have landed.
            if (e.name() != "RANDOM_ID_DUPLICATE") {
                if (is_terminal_send_error(e))
                    throw;
                again = true;
            }
            // RANDOM_ID_DUPLICATE: Telegram has the text already (only its answer was lost).
        }
        // The second try uses the other form: a Markdown text first went out converted through
        // HTML and now goes as plain text, while a plain one now goes through the Markdown parser.
        // If this fails too, the outer handler records status 2.
        if (again)
            (void)co_await run->sendq->send_message_once(
                user_id, markdown ? plain : mtproto::format(signed_text, mtproto::ParseMode::markdown), {});
        *result = {0, {}};
    } catch (const std::exception& e) {
        // Cancellation is turned into a result and not rethrown, so the event below is still set
        // and a waiting handed_send gets an answer.
        if (is_cancel(e) && run->stop.is_set())
            *result = {2, "Invio annullato: bot in arresto"};
        else
            *result = {2, send_failure_reason(e)};
        core_log().error("send_text_safe: errore invio a {}: {}", user_id, e.what());
    }
    // Set after the result is filled in, because handed_send reads the pair as soon as it wakes.
    done->set();
}

// The shared pointers are coroutine parameters, so the frame keeps the object and the run alive
// while the loop is suspended. Spawning the member coroutine directly would hold only a bare this
// pointer.
asio::awaitable<void> housekeeping_task(std::shared_ptr<Housekeeping> housekeeping,
                                        std::shared_ptr<RunContext> run)
{
    co_await housekeeping->loop(run->stop);
}

asio::awaitable<void> outbox_task(BotEnv* env, std::shared_ptr<RunContext> run)
{
    // Owned by this frame: the sender lives exactly as long as its loop and goes when the outbox
    // group is cancelled.
    auto sender = std::make_unique<admin::OutboxSender>(*env);
    co_await sender->run(run->stop);
}

asio::awaitable<void>
payments_task(PremiumServices* premium, BotEnv* env, std::string token, std::shared_ptr<RunContext> run)
{
    co_await premium->poll_updates_loop(*env, std::move(token), run);
}

} // namespace

// Runs on the loop, where m_env.run may be read without a lock. It gives false when there is no
// working run or no premium service, and after a logged failure; a cancellation passes through to
// the caller.
asio::awaitable<bool> BotRuntime::premium_events_now()
{
    if (!m_env.run || !m_env.run->sendq || m_deps.services.premium == nullptr)
        co_return false;
    try {
        co_await m_deps.services.premium->process_premium_subscription_events(m_env);
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        core_log().warn("Eventi premium non completati: {}", e.what());
        co_return false;
    }
    co_return true;
}

// The entry for other threads: false covers a missing or stopped loop, a passed bound and a failed
// round alike, so it does not prove that no event was processed.
bool BotRuntime::run_premium_events(std::chrono::milliseconds bound)
{
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(m_mutex);
        if (m_thread)
            loop = m_thread->loop();
    }
    if (!loop || !loop->running())
        return false;
    auto result = loop->submit(premium_events_now(), bound);
    return result.ok() && result.value();
}

// The loop side of send_text_status_safe. The send is a task in the handed_sends group, not
// awaited directly, so running out of time ends the wait but not the send: status 1 may be
// followed by a delivery, and a caller that simply repeats may send twice. Event and result are
// shared pointers because the task can outlive this frame; teardown cancels the group.
asio::awaitable<std::pair<int, std::string>>
BotRuntime::handed_send(std::int64_t user_id, std::string text, double timeout, bool markdown)
{
    const auto run = m_env.run;
    if (!run || !run->client || !run->sendq)
        co_return std::pair<int, std::string>{2, BotNotReady().what()};
    auto done = std::make_shared<AsyncEvent>();
    auto result = std::make_shared<std::pair<int, std::string>>(2, "");
    run->handed_sends->spawn(
        send_for_caller(run, m_deps.state, user_id, std::move(text), done, result, markdown));
    if (!co_await done->wait_for(*m_deps.clock, span(timeout)))
        co_return std::pair<int, std::string>{1, {}};
    co_return *result;
}

// The body of the bot thread. It sets up the per-start fields on the loop, lets supervise run, and
// then clears everything however supervise ended, so that the next start finds nothing of this
// one.
asio::awaitable<void> BotRuntime::run_bot_loop(std::shared_ptr<const Snapshot> snapshot)
{
    m_stop_event = std::make_unique<AsyncEvent>();
    m_env.bot_token = snapshot->token;
    m_run_view = snapshot->view;
    m_chain.reset(); // built anew for each start, with the services of now
    m_executor = co_await asio::this_coro::executor;
    try {
        co_await supervise(snapshot);
    } catch (const std::exception& e) {
        core_log().error("core: errore in run_until_complete: {}", e.what());
    }
    m_running = false;
    // teardown has normally withdrawn the client already. One is left only when an attempt ended
    // by an exception before reaching its teardown, and it has to let go of the session files
    // here.
    if (auto client = current_client())
        co_await identities::safe_disconnect(client);
    publish_client(nullptr);
    m_env.run.reset();
    m_env.waits.reset();
    // The client is withdrawn before the flag is set: a thread woken in ensure_client then reads
    // no client and does not get a disconnected one.
    snapshot->ready->set();
    // A shutdown_from_stop that gets its turn after this point finds no event, which is why it
    // tests the pointer.
    m_stop_event.reset();
    {
        std::lock_guard lock(m_mutex);
        // stop_bot decides between stopped and ending itself.
        if (m_state == RuntimeState::stopping || m_state == RuntimeState::ending)
            co_return;
    }
    set_state(RuntimeState::stopped);
}

// Repeats attempts until a stop is wanted or, with auto_start off, ends after the first. The
// restart count covers the whole start, including attempts that reached ready and ran for a while.
asio::awaitable<void> BotRuntime::supervise(std::shared_ptr<const Snapshot> snapshot)
{
    int restarts = 0;
    const bool auto_start = snapshot->view->auto_start;
    for (;;) {
        const auto outcome = co_await start_and_listen(snapshot);
        if (stop_wanted()) {
            core_log().info("core: loop bot chiuso ({}).", outcome_name(outcome));
            co_return;
        }
        if (!auto_start) {
            core_log().warn("core: bot disconnesso ({}), auto-avvio disattivo.", outcome_name(outcome));
            co_return;
        }
        ++restarts;
        // Threads calling ensure_client from now on wait for the next attempt instead of taking
        // the old one's answer.
        snapshot->ready->clear();
        // The pause doubles: 2, 4, 8, 16 and 32 s, and from the sixth restart on 2 * 32 = 64 is
        // cut to 60. The cap on the exponent keeps the power small however long the count grows.
        const double delay = std::min(60.0, 2.0 * std::pow(2.0, std::min(restarts - 1, 5)));
        // The extra part is a random share of a fifth of the pause, at most 1.5 s: the first
        // restart waits 2 to 2.4 s, and a draw of 0.5 gives 2.2. From a pause of 8 s on the 1.5 s
        // limit applies, since a fifth would be 1.6.
        const double total = delay + m_deps.jitter() * std::min(1.5, 0.2 * delay);
        core_log().warn("core: bot disconnesso ({}). Riavvio automatico in {:.1f}s (tentativo {}).",
                        outcome_name(outcome),
                        total,
                        restarts);
        set_state(RuntimeState::restart_wait);
        // The pause waits on the stop event, so a stop cuts it short. Its result is ignored
        // because stop_wanted decides right after, for both ways of waking.
        try {
            (void)co_await m_stop_event->wait_for(*m_deps.clock, span(total));
        } catch (const std::exception& e) {
            if (is_cancel(e))
                co_return;
            throw;
        }
        if (stop_wanted())
            co_return;
        set_state(RuntimeState::starting);
    }
}

// Needs m_run_view, m_executor and, for a client that hears updates, a built m_chain. It opens the
// same session path each time, so the client before it must be disconnected first; two open
// clients would share one session.
std::shared_ptr<mtproto::Client> BotRuntime::new_client()
{
    // The start's snapshot: the API pair of the configuration the run was started with.
    mtproto::ClientOptions options;
    options.api_id = static_cast<int>(m_run_view->api_id);
    options.api_hash = m_run_view->api_hash;
    options.label = "bot";
    options.receive_updates = true; // the bot hears its users
    auto client = m_deps.telegram->file_client(m_executor, session_name(), options);
    // Set before the start: the client follows its updates from the start on.
    if (m_chain)
        client->set_update_handler(HandlerChain::handler_of(m_chain));
    return client;
}

// The entries hold raw pointers to the state, the clock, the conversation and m_env, so all of
// these must outlive the chain. One chain serves the whole start: clients made anew after a reset
// or a restart are tied to the same one.
std::shared_ptr<HandlerChain> BotRuntime::build_chain()
{
    // The firewalls, the dispatchers inside the wait indicator, then registration.
    auto chain = std::make_shared<HandlerChain>();
    BotState* state = m_deps.state;
    Clock* clock = m_deps.clock;
    chain->add(ChainEntry{"_drop_non_private_message",
                          UpdateKind::message,
                          {},
                          [state, clock](const mtproto::Update& update) -> asio::awaitable<Flow> {
                              const auto flow = drop_non_private_message(update);
                              if (flow == Flow::stop)
                                  co_return Flow::stop;
                              // Activity is noted before the service test below, so a payment
                              // message counts as activity too, although it goes no further down
                              // the chain.
                              note_user_activity(*state, *clock, update);
                              // Service messages (payments among them) are not the dispatchers'.
                              co_return std::get<mtproto::NewMessage>(update).message.is_service ? Flow::stop
                                                                                                 : Flow::next;
                          }});
    chain->add(ChainEntry{"_drop_non_private_callback",
                          UpdateKind::callback,
                          {},
                          [state, clock](const mtproto::Update& update) -> asio::awaitable<Flow> {
                              const auto flow = drop_non_private_callback(update);
                              // Only a callback that passed the filter counts as the user's
                              // activity.
                              if (flow == Flow::next)
                                  note_user_activity(*state, *clock, update);
                              co_return flow;
                          }});
    auto* conversation = m_deps.services.conversation;
    BotEnv* env = &m_env;
    // Without a conversation service the chain holds just the two filters above: activity is still
    // noted, but no update is answered.
    if (conversation != nullptr) {
        chain->add(ChainEntry{
            "_on_new_message_with_native_wait",
            UpdateKind::message,
            is_private_chat_event,
            [env, conversation](const mtproto::Update& update) -> asio::awaitable<Flow> {
                const auto& message = std::get<mtproto::NewMessage>(update); // lives while the chain awaits
                WrappedHandler handler = [conversation, &message](std::shared_ptr<UpdateContext> context) {
                    return conversation->on_message(message, std::move(context));
                };
                co_return co_await run_with_native_wait_indicator(*env, update, std::move(handler));
            }});
        chain->add(ChainEntry{
            "_on_callback_with_native_wait",
            UpdateKind::callback,
            is_private_chat_event,
            [env, conversation](const mtproto::Update& update) -> asio::awaitable<Flow> {
                const auto& query = std::get<mtproto::CallbackQuery>(update);
                WrappedHandler handler = [conversation, &query](std::shared_ptr<UpdateContext> context) {
                    return conversation->on_callback(query, std::move(context));
                };
                co_return co_await run_with_native_wait_indicator(*env, update, std::move(handler));
            }});
        for (auto& entry : conversation->registration_handlers(*env))
            chain->add(std::move(entry));
    }
    return chain;
}

// Removes the SQLite session with its companion files and the token signature beside it. It works
// on the file runner, since disk work would hold up the loop, and a missing file is no error. The
// client must be disconnected before, or it could go on writing to files that are gone.
asio::awaitable<void> BotRuntime::wipe_session_files()
{
    const auto base = session_name();
    std::function<int()> job = [base] {
        int removed = 0;
        for (const char* suffix :
             {".session", ".session-journal", ".session-wal", ".session-shm", ".session.meta.json"}) {
            std::error_code ec;
            if (fs::remove(fs::path(base.string() + suffix), ec))
                ++removed;
        }
        return removed;
    };
    (void)co_await run_blocking<int>(*m_deps.files, std::move(job));
}

// An absent, unreadable or malformed file gives no value. An empty optional compares unequal to
// any signature, so start_and_listen then treats the session as foreign and resets it.
asio::awaitable<std::optional<std::string>> BotRuntime::read_saved_token_sig()
{
    const auto path = meta_path();
    std::function<std::optional<std::string>()> job = [path]() -> std::optional<std::string> {
        auto bytes = read_file(path);
        if (!bytes.ok())
            return std::nullopt;
        try {
            const auto doc = nlohmann::json::parse(bytes.value());
            if (doc.is_object() && doc.contains("token_sig") && doc["token_sig"].is_string())
                return doc["token_sig"].get<std::string>();
        } catch (const std::exception&) { // a broken file has no signature
        }
        return std::nullopt;
    };
    co_return co_await run_blocking<std::optional<std::string>>(*m_deps.files, std::move(job));
}

// Called after a successful sign-in, so a stored signature vouches for the session next to it. A
// failed write is only logged: the bot runs on, and the next start, finding no matching signature,
// makes the session anew. The chmod results are ignored because the journal files often do not
// exist.
asio::awaitable<void> BotRuntime::write_saved_token_sig(std::string signature)
{
    const auto path = meta_path();
    const auto base = session_name();
    std::function<int()> job = [path, base, signature] {
        nlohmann::ordered_json doc;
        doc["token_sig"] = signature;
        // Replaced whole, 0600: a kill leaves the old file or the new one.
        if (auto written = write_private_file_atomic(path, pyforms::indent2_raw(doc)); !written.ok())
            core_log().debug("core: meta sessione non scritta: {}", written.error().message);
        for (const char* suffix : {".session", ".session-journal", ".session-wal", ".session-shm"})
            (void)::chmod((base.string() + suffix).c_str(), 0600);
        return 0;
    };
    (void)co_await run_blocking<int>(*m_deps.files, std::move(job));
}

// Replaces a broken session with an empty one, in a fixed order: disconnect, wipe, then open the
// new client. The reason is logged as given, so callers must pass it with the token already
// redacted. The connect path asks for a reconnect; the sign-in loop does not and goes straight to
// start_bot again. A failed reconnect is only logged, as the sign-in that follows decides.
asio::awaitable<void> BotRuntime::reset_bot_session(std::string reason, bool reconnect)
{
    core_log().warn("core: sessione bot non valida ({}). Rigenero bot_session e riprovo con bot token.",
                    reason);
    auto& run = *m_env.run;
    co_await identities::safe_disconnect(run.client);
    co_await wipe_session_files();
    run.client = new_client();
    publish_client(run.client);
    if (reconnect) {
        try {
            co_await run.client->connect();
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            core_log().error("core: riconnessione dopo reset sessione fallita: {}", e.what());
        }
    }
}

// For a session that works but belongs to another account or token. It logs out first, so that
// Telegram ends the authorisation, which deleting the local files would leave alive. A failed
// log_out does not stop the wipe.
asio::awaitable<void> BotRuntime::full_reset()
{
    auto& run = *m_env.run;
    try {
        co_await run.client->log_out();
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        core_log().warn("core: log_out fallito: {}", e.what());
    }
    co_await identities::safe_disconnect(run.client);
    co_await wipe_session_files();
    run.client = new_client();
    publish_client(run.client);
}

// One attempt from start to finish: connect, check whose session it is, sign in, start the queue
// and the background tasks, report ready, listen and tear down. A failed sign-in comes back as
// start_error with its teardown done; a cancellation during the start leaves as an exception, and
// run_bot_loop cleans up after it.
asio::awaitable<BotRuntime::Outcome> BotRuntime::start_and_listen(std::shared_ptr<const Snapshot> snapshot)
{
    const auto& view = *snapshot->view;
    const std::string& token = snapshot->token;
    // A client left by a failed attempt lets go of the session before the next one opens it.
    if (auto previous = current_client())
        co_await identities::safe_disconnect(previous);
    auto run = std::make_shared<RunContext>();
    const auto executor = co_await asio::this_coro::executor;
    run->housekeeping = std::make_unique<TaskGroup>(executor, "bot-housekeeping");
    run->payments = std::make_unique<TaskGroup>(executor, "bot-payments");
    run->handed_sends = std::make_unique<TaskGroup>(executor, "bot-handed-sends");
    run->outbox = std::make_unique<TaskGroup>(executor, "bot-outbox");
    m_env.run = run;
    // Built once per start_bot, since run_bot_loop clears it, and before new_client, which
    // attaches the chain as it makes a client.
    if (!m_chain)
        m_chain = build_chain();
    run->client = new_client();
    publish_client(run->client);
    const auto signature = identities::token_sig(token);
    const auto expected = expected_bot_id(token);

    std::optional<std::string> broken;
    try {
        co_await run->client->connect();
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        // Only an error of the session itself leads to a reset. Others, such as a network failure,
        // are logged and the attempt goes on, leaving the verdict to the sign-in below.
        if (is_recoverable_session_error(e))
            broken = identities::redact_token(e.what(), token);
        else
            core_log().error("core: errore client.connect(): {}", identities::redact_token(e.what(), token));
    }
    if (broken)
        co_await reset_bot_session(*broken, true);

    // The session must belong to this very bot: an authorised session is used without a new sign-in.
    std::optional<std::string> reset_reason;
    try {
        if (co_await run->client->is_authorized()) {
            std::optional<mtproto::User> me;
            try {
                me = co_await run->client->get_me();
            } catch (const std::exception& e) {
                if (is_cancel(e) || is_recoverable_session_error(e))
                    throw;
                core_log().warn("core: get_me() fallita prima del login bot: {}", e.what());
            }
            // If get_me failed, me is empty and both account tests are skipped. With a token
            // beginning "42:", a session answering with id 43 is reset.
            if (me && !me->is_bot)
                reset_reason = "core: sessione con utente NON-bot: reset";
            else if (me && expected && me->id != *expected)
                reset_reason = "core: bot id diverso da token: reset";
            // Also catches a token that was renewed for the same bot, where the id still matches.
            // The file is read only when no other ground for a reset was found.
            if (!reset_reason && co_await read_saved_token_sig() != signature)
                reset_reason = "core: meta token assente/diversa: reset";
        }
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        if (is_recoverable_session_error(e)) {
            core_log().warn("core: sessione bot corrotta durante il controllo pre-login: {}", e.what());
            // The warning has just been written, so the empty reason asks for the reset without a
            // second log line.
            reset_reason = std::string();
        } else {
            core_log().debug("core: controllo sessione bot fallito: {}", e.what());
        }
    }
    if (reset_reason) {
        if (!reset_reason->empty())
            core_log().warn("{}", *reset_reason);
        co_await full_reset();
    }

    // At most two passes: a recoverable session error on the first one resets the session and
    // tries again, while any other error, or a second failure of whatever kind, ends the attempt.
    for (int attempt = 1;; ++attempt) {
        std::optional<std::string> repair;
        bool failed = false;
        try {
            (void)co_await run->client->start_bot(token);
            break;
        } catch (const std::exception& e) {
            if (is_cancel(e))
                throw;
            const auto text = identities::redact_token(e.what(), token);
            if (attempt == 1 && is_recoverable_session_error(e)) {
                repair = text;
            } else {
                if (dynamic_cast<const mtproto::RpcError*>(&e) != nullptr)
                    core_log().error("core: errore avvio client.start(): {}", text);
                else
                    core_log().error("core: eccezione in client.start(): {}", text);
                failed = true;
            }
        }
        if (repair) {
            co_await reset_bot_session(*repair, false);
            continue;
        }
        if (failed) {
            // Lets threads in ensure_client go at once instead of leaving them until their
            // timeout, as this attempt will not become ready.
            snapshot->ready->set();
            co_await teardown(run);
            co_return Outcome::start_error;
        }
    }

    co_await write_saved_token_sig(signature);

    const std::string label = text::trimmed_unicode(view.bot_name).empty()
                                  ? std::string("Bot")
                                  : text::trimmed_unicode(view.bot_name);
    // The bot is signed in by now, so a failure here costs only the name: it stays empty and the
    // start goes on.
    try {
        const auto me = co_await run->client->get_me();
        run->username = me.username;
        if (!me.username.empty())
            core_log().info("core: Bot avviato come BOT (@{}).", me.username);
        else
            core_log().info("core: Bot avviato come BOT (id={}).", me.id);
        if (expected && me.id != *expected)
            core_log().error("core: ATTENZIONE: me.id != token.id dopo login!");
    } catch (const std::exception& e) {
        if (is_cancel(e))
            throw;
        core_log().info("core: Bot avviato correttamente.");
        run->username.clear();
    }
    {
        // Must come before the change to ready below, because set_state passes this name to
        // on_state.
        std::lock_guard lock(m_mutex);
        m_username = run->username;
    }
    m_deps.state->signature().set(run->username, label);

    SendQueue::Deps deps;
    deps.client = run->client;
    deps.clock = m_deps.clock;
    deps.scheduler = m_deps.scheduler;
    deps.bot_token = token;
    deps.bot_name = view.bot_name;
    // Looked up in the state at each call instead of being copied, so the queue sees the name the
    // signature holds at that time.
    deps.username = [state = m_deps.state] {
        return state->signature().username();
    };
    // The queue comes before the background tasks and the ready report: handed_send and
    // premium_events_now take a run without one as not ready.
    run->sendq = std::make_unique<SendQueue>(executor, std::move(deps), SendQueueSettings::from(view));
    run->sendq->start();

    HousekeepingJobs jobs;
    jobs.premium = m_deps.services.premium;
    jobs.env = &m_env;
    jobs.telegraph = m_deps.services.telegraph;
    jobs.prune_content_refs = m_deps.prune_content_refs;
    run->housekeeping->spawn(housekeeping_task(
        std::make_shared<Housekeeping>(*m_deps.state, *m_deps.clock, std::move(jobs)), run));

    run->outbox->spawn(outbox_task(&m_env, run));

    if (view.stars_payments_enabled && m_deps.services.premium != nullptr) {
        if (m_deps.services.premium->has_payment_poller()) {
            run->payments->spawn(payments_task(m_deps.services.premium, &m_env, token, run));
            core_log().info("core: pagamenti Telegram Stars abilitati.");
        } else {
            core_log().info("core: pagamenti Telegram Stars: poller non presente in questa build");
        }
    }

    {
        // A copy of an app package left by a crash still carries valid tokens: none made before this start
        // outlives it.
        std::function<int()> job = [paths = m_deps.services.paths,
                                    started = std::filesystem::file_time_type::clock::now()] {
            // The cut-off time was captured when the job was built, not when the runner gets to
            // it, so a copy made while the job waits in line is not counted as old. A failed
            // clean-up is logged and does not hold back the start.
            try {
                const auto config =
                    paths != nullptr ? paths->get_config_path() : storage::settings::get_config_path();
                (void)app_packages::remove_personalized_packages_before(config, started);
            } catch (const std::exception& e) {
                core_log().warn("core: copie pacchetti App non ripulite: {}", e.what());
            }
            return 0;
        };
        (void)co_await run_blocking<int>(*m_deps.files, std::move(job));
    }
    // The flag goes first, so an on_state callback that hears of ready does not find ensure_client
    // still waiting.
    snapshot->ready->set();
    set_state(RuntimeState::ready);

    Outcome outcome = Outcome::disconnected;
    try {
        co_await listen(run);
        if (stop_wanted()) {
            outcome = Outcome::manual_stop;
        } else {
            core_log().warn("core: run_until_disconnected terminato senza stop manuale.");
            outcome = Outcome::disconnected;
        }
    } catch (const std::exception& e) {
        // A cancellation is not rethrown here, unlike in the start above, so that the teardown
        // below still runs. An error that arrives during a wanted stop counts as the stop's own
        // effect.
        if (stop_wanted()) {
            core_log().info("core: run_until_disconnected chiuso durante stop manuale: {}", e.what());
            outcome = Outcome::manual_stop;
        } else {
            core_log().error("core: eccezione run_until_disconnected: {}", e.what());
            outcome = Outcome::error;
        }
    }
    co_await teardown(run);
    co_return outcome;
}

// Returns when the connection is lost for good or a stop is wanted, and leaves it to the caller to
// tell which.
asio::awaitable<void> BotRuntime::listen(std::shared_ptr<RunContext> run)
{
    const auto step = span(0.5);
    for (;;) {
        co_await run->client->wait_disconnected();
        if (stop_wanted() || run->stop.is_set())
            co_return;
        // The send queue mends a broken connection itself (disconnect, connect, sign in); a client that is
        // connected again within its pause is still this run's.
        bool back = false;
        // Twenty steps of 0.5 s give a lost connection about 10 s to come back. The steps wait on
        // the stop event, so a stop does not have to sit out this time; a client that is back
        // leads to waiting for its next disconnect.
        for (int i = 0; i < 20; ++i) {
            if (stop_wanted())
                break;
            const bool stopping = co_await m_stop_event->wait_for(*m_deps.clock, step);
            if (stopping)
                break;
            back = run->client->is_connected();
            if (back)
                break;
        }
        if (!back)
            co_return;
    }
}

// Takes a run apart from its users down to the connection. The stop event goes first so that the
// loops can leave by themselves, then the send queue, the task groups and the services' tasks end,
// and the client is disconnected last because all of them may still use it. Handlers here log
// cancellations like other errors and go on. The four groups must exist, as they do from the
// beginning of start_and_listen.
asio::awaitable<void> BotRuntime::teardown(std::shared_ptr<RunContext> run)
{
    // Each step on its own: a failed one never keeps the later ones from running.
    run->stop.set();
    if (m_env.waits)
        m_env.waits->stop();
    *run->stopped = true;
    if (run->sendq) {
        try {
            co_await run->sendq->stop();
        } catch (const std::exception& e) {
            core_log().debug("core: stop sendq: {}", e.what());
        }
    }
    for (TaskGroup* group :
         {run->outbox.get(), run->housekeeping.get(), run->payments.get(), run->handed_sends.get()}) {
        try {
            // Cancelling only asks; the join waits until the tasks have unwound, so none of them
            // still uses the run or m_env when the next step begins.
            group->cancel_all();
            co_await group->join();
        } catch (const std::exception& e) {
            core_log().debug("core: chiusura task: {}", e.what());
        }
    }
    // The conversation's refresh tasks first: none of them can start a catalogue job once its jobs stop.
    if (m_deps.services.conversation != nullptr) {
        try {
            co_await m_deps.services.conversation->cancel_run_tasks();
        } catch (const std::exception& e) {
            core_log().debug("core: chiusura task conversazione: {}", e.what());
        }
    }
    if (m_deps.services.telegraph != nullptr) {
        try {
            co_await m_deps.services.telegraph->cancel_catalog_tasks();
        } catch (const std::exception& e) {
            core_log().debug("core: chiusura task Telegraph: {}", e.what());
        }
    }
    if (m_deps.services.delivery != nullptr) {
        try {
            co_await m_deps.services.delivery->cancel_run_tasks(*m_deps.clock);
        } catch (const std::exception& e) {
            core_log().debug("core: chiusura task consegne: {}", e.what());
        }
    }
    co_await identities::safe_disconnect(run->client);
    // Withdraws only this run's own client and context; whatever has been put in their place
    // stays.
    if (current_client() == run->client)
        publish_client(nullptr);
    if (m_env.run == run)
        m_env.run.reset();
}

// Scheduled by stop_bot on the loop. The event ends a restart pause or the grace time in listen,
// and the disconnect wakes a listen that waits on a live connection. During a restart pause there
// is no run, and the event alone is enough.
asio::awaitable<void> BotRuntime::shutdown_from_stop()
{
    if (m_stop_event)
        m_stop_event->set();
    // A handle of its own: teardown may clear m_env.run while this coroutine is suspended, and the
    // context must last until the end here.
    const auto run = m_env.run;
    if (!run)
        co_return;
    run->stop.set();
    if (run->sendq) {
        try {
            // teardown stops the queue as well, so its stop has to bear being called twice in one
            // run.
            co_await run->sendq->stop();
        } catch (const std::exception& e) {
            core_log().error("core.stop_bot: errore stop sendq: {}", e.what());
        }
    }
    try {
        if (run->client)
            co_await run->client->disconnect();
    } catch (const std::exception& e) {
        core_log().error("core.stop_bot: errore disconnect: {}", e.what());
    }
}

// Defined here, where SendQueue, TaskGroup and the other members' types are complete: a unique_ptr
// to a forward-declared type cannot be destroyed without its definition.
RunContext::RunContext() = default;
RunContext::~RunContext() = default;

} // namespace qv::bot
