/*
 * Holds the streamer and bot pool built around a shared client, and replaces or closes them when
 * that client changes or the side shuts down. A hand-over detaches the earlier objects, closes
 * them on their own loop, builds new ones through the factory and may start a cancellable warm-up
 * of the pool. A close first refuses and drains statistics, then ends the warm-up, then closes
 * streamer and pool. m_hand_over_mutex is held for a whole hand-over, rebuild or
 * close_on_client_loop; m_mutex guards the pointers and is not held while waiting.
 */
#include "streaming/stream_side.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "streaming/stats/stream_stats.h"

namespace qv::streaming {

namespace {

namespace asio = boost::asio;

auto logger()
{
    return qv::log::get("server");
}

/// Truth of a switch value: its text among the true words (a JSON true reads as "true", 1 as "1").
bool truth(const nlohmann::json& value)
{
    return text::parse_bool_or(storage::settings::value_text(value), false);
}

// A missing key, a value that is not text and a blank text all read as empty.
std::string string_of(const nlohmann::json& settings, const char* key)
{
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string())
        return {};
    return std::string(text::trim_ascii(it->get_ref<const std::string&>()));
}

// The streamer was made with the pool, so it closes first. Each close has its own try, so a
// streamer that fails to close does not leave the pool open. The by-value pointers keep both
// objects alive across the awaits.
asio::awaitable<void> close_objects(std::shared_ptr<RangeStreamerPort> streamer,
                                    std::shared_ptr<BotPoolPort> pool)
{
    if (streamer) {
        try {
            co_await streamer->close();
        } catch (const std::exception& e) {
            logger()->debug("Chiusura TelegramRangeStreamer fallita: {}", e.what());
        }
    }
    if (pool) {
        try {
            co_await pool->close();
        } catch (const std::exception& e) {
            logger()->debug("Chiusura StreamBotPool fallita: {}", e.what());
        }
    }
}

// Exists to hold a reference to the pool in the coroutine frame: the side may drop its own pointer
// while warm_up is still suspended.
asio::awaitable<void> run_warm_up(std::shared_ptr<BotPoolPort> pool)
{
    co_await pool->warm_up();
}

} // namespace

struct StreamSide::WarmUp
{
    explicit WarmUp(asio::any_io_executor executor_)
        : executor(std::move(executor_))
    {}

    asio::any_io_executor executor;
    asio::cancellation_signal signal; // loop thread only
    // Readable from any thread through pending(), unlike `finished`, which only the loop may
    // touch.
    std::atomic<bool> done{false};
    AsyncEvent finished; // loop thread only: set when the run ends

    [[nodiscard]] bool pending() const { return !done.load(); }
};

namespace {

/// From any thread: the cancellation is queued on the run's loop.
void cancel_warm_up(const std::shared_ptr<StreamSide::WarmUp>& run)
{
    // Checked here to avoid a needless post, and again on the loop because the run may end before
    // the posted handler gets its turn.
    if (!run || !run->pending())
        return;
    asio::post(run->executor, [run] {
        if (run->pending())
            run->signal.emit(asio::cancellation_type::terminal);
    });
}

/// On the warm-up's loop: cancels the run and waits (bounded) until it has ended, then closes the streamer
/// and the pool, so no bot client starts after the close.
asio::awaitable<void> close_after_warm_up(std::shared_ptr<StreamSide::WarmUp> run,
                                          std::shared_ptr<RangeStreamerPort> streamer,
                                          std::shared_ptr<BotPoolPort> pool,
                                          qv::Clock& clock,
                                          std::chrono::milliseconds bound)
{
    if (run && run->pending()) {
        // Emitted directly because this coroutine already runs on the warm-up's loop, where the
        // signal may be used.
        run->signal.emit(asio::cancellation_type::terminal);
        // When the bound runs out the close goes ahead anyway, so a stuck warm-up delays shutdown
        // but cannot block it.
        const bool ended = co_await run->finished.wait_for(clock, bound);
        if (!ended)
            logger()->debug("Warm-up StreamBotPool ancora attivo alla chiusura");
    }
    co_await close_objects(std::move(streamer), std::move(pool));
}

} // namespace

// Decides in a fixed order: the environment override, then unreadable settings (on), then extra
// bot tokens (on), then the STREAM_BOT_WARMUP switch. With primary "A" and BOT_TOKENS ["A", " B ",
// ""], only B counts as extra, so the result is true even when the switch is false.
bool stream_bot_warmup_enabled(const storage::settings::SettingsSource& read_settings)
{
    // A set override ends the decision, and text that is not a recognised boolean word counts as
    // false.
    if (const auto forced = env_text("QUIVERLY_STREAM_BOT_WARMUP"))
        return text::parse_bool_or(*forced, false);
    const auto read = storage::settings::read_settings(read_settings);
    // Failing to read the settings is not taken for "off", whereas a document that reads but is
    // not an object is.
    if (!read.ok()) {
        logger()->warn("Impostazioni non leggibili: warm-up StreamBotPool avviato, attende il documento: {}",
                       read.error().message);
        return true;
    }
    const nlohmann::json& settings = *read;
    if (!settings.is_object())
        return false;
    const std::string primary = string_of(settings, "BOT_TOKEN");
    std::size_t extra = 0;
    if (const auto tokens = settings.find("BOT_TOKENS"); tokens != settings.end() && tokens->is_array()) {
        for (const auto& token : *tokens) {
            if (!token.is_string())
                continue;
            const auto value = text::trim_ascii(token.get_ref<const std::string&>());
            // Both sides are trimmed, so the primary token repeated in the list is not extra. A
            // token listed twice counts twice, which changes only the number in the log.
            if (!value.empty() && value != primary)
                ++extra;
        }
    }
    const auto configured = settings.find("STREAM_BOT_WARMUP");
    const bool switch_on = configured != settings.end() && truth(*configured);
    // Without extra bots the switch alone decides; with them it affects only whether the override
    // is logged.
    if (extra == 0)
        return switch_on;
    if (!switch_on) {
        logger()->info("STREAM_BOT_WARMUP=false rilevato: abilito comunque warm-up automatico per {} bot "
                       "configurati; usa QUIVERLY_STREAM_BOT_WARMUP=0 per spegnerlo.",
                       extra);
    }
    return true;
}

StreamSide::StreamSide(Options options)
    : m_options(std::move(options))
    , m_clock(m_options.clock != nullptr ? *m_options.clock : qv::system_clock())
{}

StreamSide::~StreamSide()
{
    std::lock_guard lock(m_mutex);
    // Only queues the cancellation, since a destructor cannot await the loop. Nothing is closed
    // here either, so an orderly shutdown runs close_stream_bot_pool or close_on_client_loop
    // first.
    cancel_warm_up(m_warm_up);
    // What was made on the client's loop goes before the loop: when the side holds the last reference to
    // the loop, its context takes with it the timer services the client's and the pool's timers name.
    m_warm_up.reset();
    m_streamer.reset();
    m_pool.reset();
    m_client.reset();
    m_loop.reset();
}

// hand_over expects this lock to be held already, which is why rebuild_if_closed, having taken it,
// calls hand_over directly.
void StreamSide::set_shared_client(std::shared_ptr<mtproto::Client> client, std::shared_ptr<Loop> client_loop)
{
    std::lock_guard hand_over_lock(m_hand_over_mutex);
    hand_over(std::move(client), std::move(client_loop));
}

void StreamSide::hand_over(std::shared_ptr<mtproto::Client> client, std::shared_ptr<Loop> client_loop)
{
    set_statistics_accepting(true);

    // Must precede the change of m_loop: the detached set takes its loop from there, and the old
    // objects have to close on the loop they were used on.
    auto old = detach_for_close();
    {
        std::lock_guard lock(m_mutex);
        m_client = client;
        m_loop = client_loop;
    }
    // The objects of an earlier hand-over hold bot clients (session files, leases): close them on their
    // loop, their warm-up first.
    if (old.streamer || old.pool || old.warm_up) {
        if (old.loop && old.loop->running()) {
            auto closed = old.loop->submit(
                close_after_warm_up(
                    std::move(old.warm_up), old.streamer, old.pool, m_clock, m_options.close_bound),
                m_options.close_bound);
            // A failed or late close is only logged; the new client is installed regardless.
            if (!closed.ok())
                logger()->warn("Chiusura del precedente StreamBotPool non completata: {}",
                               closed.error().message);
        } else {
            logger()->warn("Precedente StreamBotPool non chiuso: il suo loop non e' piu' attivo.");
        }
    }

    std::shared_ptr<BotPoolPort> pool;
    std::shared_ptr<RangeStreamerPort> streamer;
    try {
        // If either step throws, both pointers are cleared, so a pool is never installed without
        // its streamer. The empty m_pool also lets rebuild_if_closed try again later.
        pool = m_options.factory->make_pool(client);
        streamer = m_options.factory->make_streamer(client, pool);
    } catch (const std::exception& e) {
        logger()->error("Creazione di StreamBotPool e streamer fallita: {}", e.what());
        pool.reset();
        streamer.reset();
    }
    {
        std::lock_guard lock(m_mutex);
        m_pool = pool;
        m_streamer = streamer;
        // Arms detach_for_close again, so the new streamer will be handed out for closing once.
        m_streamer_closed = false;
    }

    // The tests run left to right, so the settings are read only when there is a pool and a
    // running loop to warm it on.
    if (pool && client_loop && client_loop->running() && stream_bot_warmup_enabled(m_options.settings)) {
        try {
            start_warm_up(pool, client_loop);
            logger()->info("Client condiviso impostato; warm-up StreamBotPool avviato in background.");
            return;
        } catch (const std::exception& e) {
            // A warm-up that cannot start is not fatal: the pool stays installed and control falls
            // through to the lazy mode message.
            logger()->debug("Avvio warm-up StreamBotPool fallito: {}", e.what());
        }
    }
    logger()->info("Client condiviso impostato; StreamBotPool pronto in lazy mode.");
}

void StreamSide::start_warm_up(const std::shared_ptr<BotPoolPort>& pool, const std::shared_ptr<Loop>& loop)
{
    // Called before the coroutine is queued, so it has returned before warm_up can begin.
    pool->begin_warm_up();
    auto run = std::make_shared<WarmUp>(loop->executor());
    {
        std::lock_guard lock(m_mutex);
        // Stored before the spawn, so a close that comes right after it finds the run and can
        // cancel it.
        m_warm_up = run;
    }
    asio::co_spawn(loop->executor(),
                   run_warm_up(pool),
                   asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr failure) {
                       // Set before `finished`, so a closer woken by the event already sees
                       // pending() as false.
                       run->done.store(true);
                       run->finished.set(); // on the loop, where a closing coroutine waits for it
                       if (!failure)
                           return;
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                           logger()->debug("Warm-up StreamBotPool interrotto: {}", e.what());
                       } catch (...) {
                           logger()->debug("Warm-up StreamBotPool interrotto");
                       }
                   }));
}

// Hands the objects to one closer: a second call without a new hand-over returns no warm-up,
// streamer or pool. The loop is copied and stays in m_loop, because rebuild_if_closed needs it.
StreamSide::Detached StreamSide::detach_for_close()
{
    std::lock_guard lock(m_mutex);
    Detached detached;
    detached.warm_up = std::move(m_warm_up);
    m_warm_up.reset();
    // Copied, not moved: streamer() goes on returning the closed streamer until the next
    // hand-over, and the flag is what prevents a second close.
    if (!m_streamer_closed)
        detached.streamer = m_streamer;
    m_streamer_closed = true;
    detached.pool = std::move(m_pool);
    m_pool.reset();
    detached.loop = m_loop;
    return detached;
}

// Run this on the client's loop, since the warm-up's signal and event may be used only there.
asio::awaitable<void> StreamSide::close_stream_bot_pool()
{
    // Refused before the drain, so no new recording can slip in after drain has taken its list of
    // tasks.
    set_statistics_accepting(false);
    if (m_options.statistics)
        co_await m_options.statistics->drain(kStreamStatDrainTimeout);
    auto detached = detach_for_close();
    co_await close_after_warm_up(std::move(detached.warm_up),
                                 std::move(detached.streamer),
                                 std::move(detached.pool),
                                 m_clock,
                                 m_options.close_bound);
}

Result<void> StreamSide::close_on_client_loop()
{
    // Keeps a hand-over or rebuild from installing new objects while the old ones close.
    std::lock_guard hand_over_lock(m_hand_over_mutex);
    const auto loop = shared_client_loop();
    if (loop && loop->running())
        return loop->submit(close_stream_bot_pool(), m_options.close_bound);
    set_statistics_accepting(false);
    (void)detach_for_close(); // its loop is gone: there is nothing left to close the objects on
    return ok_result();
}

// An empty m_pool stands for "closed", which also covers a hand-over whose factory failed. True
// means a rebuild was attempted; the factory may have failed again.
bool StreamSide::rebuild_if_closed()
{
    std::lock_guard hand_over_lock(m_hand_over_mutex);
    std::shared_ptr<mtproto::Client> client;
    std::shared_ptr<Loop> loop;
    {
        // Released before hand_over, which takes m_mutex itself.
        std::lock_guard lock(m_mutex);
        if (!m_client || !m_loop || !m_loop->running() || m_pool)
            return false;
        client = m_client;
        loop = m_loop;
    }
    hand_over(std::move(client), std::move(loop));
    return true;
}

// The pointer is copied under the lock, so the caller's client stays alive even if another thread
// hands over a new one.
std::shared_ptr<mtproto::Client> StreamSide::shared_client() const
{
    std::lock_guard lock(m_mutex);
    return m_client;
}

std::shared_ptr<Loop> StreamSide::shared_client_loop() const
{
    std::lock_guard lock(m_mutex);
    return m_loop;
}

std::shared_ptr<RangeStreamerPort> StreamSide::streamer() const
{
    std::lock_guard lock(m_mutex);
    return m_streamer;
}

std::shared_ptr<BotPoolPort> StreamSide::stream_bot_pool() const
{
    std::lock_guard lock(m_mutex);
    return m_pool;
}

// m_warm_up is kept after a run ends, so both the pointer and its state are tested.
bool StreamSide::warm_up_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_warm_up && m_warm_up->pending();
}

bool StreamSide::statistics_accepting() const
{
    std::lock_guard lock(m_statistics_mutex);
    return m_statistics_accepting;
}

void StreamSide::set_statistics_accepting(bool on)
{
    // Flag and statistics object change under one lock, so two concurrent calls cannot leave them
    // disagreeing.
    std::lock_guard lock(m_statistics_mutex);
    m_statistics_accepting = on;
    if (m_options.statistics)
        m_options.statistics->set_accepting(on);
}

} // namespace qv::streaming
