/*
 * Runs the library bots on a loop thread of their own and lets other threads start, stop and query
 * them, or have them send an item. A start takes the assigned tokens and the API pair, builds a
 * Run and hands run_loop to the new thread, which logs in the bots one after another, reports
 * ready and then waits for the stop event. New messages pass a gate and go on to the command
 * handlers with the Run's env. m_state_lock guards the current and the retired runs, bots_mutex
 * guards a run's bot map, and where both are needed the state lock is taken first. A send first
 * makes sure the assigned bots are loaded, then submits its work to the run's loop and waits for
 * the answer.
 */
#include "bot/library_bots/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/post.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/loop.h"
#include "bot/library_bots/commands.h"
#include "bot/runtime/bot_loop_thread.h"
#include "identities/bot_session_start.h"
#include "identities/library_bot_sync.h"
#include "mtproto/client.h"
#include "storage/media/library_bots.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::library_bots {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot");
}

/// The gate first for every message; what it stops reaches no handler.
mtproto::Task<void> handle_update(LibraryBotEnv* env, std::string key, mtproto::Update update)
{
    auto* message = std::get_if<mtproto::NewMessage>(&update);
    // The order matters: the null test guards the pointer, and outgoing messages end here before
    // the gate is asked, so a bot does not answer its own sends.
    if (message == nullptr || message->message.out || !drop_non_private_message(*message))
        co_return;
    auto task = on_new_message(*env, std::move(key), std::move(*message));
    co_await std::move(task);
}

std::chrono::milliseconds seconds_of(double seconds)
{
    // Negative values count as zero and fractions of a millisecond are cut off: 1.5 becomes 1500
    // ms, -2 becomes 0 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1000.0));
}

} // namespace

/// One start of the runtime: its own loop, bots and flags. An old run's end touches only its own state,
/// so a stop that gave up never clears a newer run.
struct LibraryBotRuntime::Run
{
    std::uint64_t generation = 0;
    // Snapshot taken at start. A bot assigned later is not in it, which is why
    // ensure_assigned_bots_loaded restarts the runtime instead of adding to a run.
    std::vector<identities::BotTokenRecord> records;
    ApiPair api;
    std::shared_ptr<BotLoopThread> thread;
    std::shared_ptr<Loop> loop;
    // True from construction, before the thread runs, so a second start call in the meantime finds
    // this run and makes no other.
    std::atomic<bool> running{true};
    // Set from outside the loop thread. It covers a stop that comes before stop_event exists and
    // is also read between two bot logins.
    std::atomic<bool> stop_wanted{false};

    std::mutex ready_mutex;
    std::condition_variable ready_changed;
    // Says that the login attempts are over, not that a bot is loaded; loaded() answers that. It
    // is not reset within a run.
    bool ready = false;

    // The loop thread fills and clears the map while other threads read it, so each access takes
    // this lock.
    mutable std::mutex bots_mutex;
    std::map<std::string, std::shared_ptr<RuntimeBot>> bots;

    // Loop thread only.
    std::unique_ptr<AsyncEvent> stop_event;
    // Its find_bot holds a plain pointer to this Run, so env must not be used after the Run is
    // gone.
    LibraryBotEnv env;

    void set_ready()
    {
        {
            std::lock_guard lock(ready_mutex);
            ready = true;
        }
        ready_changed.notify_all();
    }

    // Returns at once when the flag is already set, and false when the bound passes first. The
    // predicate also absorbs spurious wake-ups.
    bool wait_ready(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(ready_mutex);
        return ready_changed.wait_for(lock, bound, [this] { return ready; });
    }

    [[nodiscard]] bool is_ready()
    {
        std::lock_guard lock(ready_mutex);
        return ready;
    }

    [[nodiscard]] std::size_t loaded() const
    {
        std::lock_guard lock(bots_mutex);
        return bots.size();
    }

    // Hands out a shared pointer, so a bot found here stays valid for the caller even when the run
    // clears its map.
    [[nodiscard]] std::shared_ptr<RuntimeBot> find(const std::string& key) const
    {
        std::lock_guard lock(bots_mutex);
        const auto it = bots.find(key);
        return it == bots.end() ? nullptr : it->second;
    }
};

// Tries the saved Telegram session first, then the JSON config file. A source that throws is only
// logged at debug level, and without a complete pair from either the answer is empty.
std::optional<ApiPair> api_credentials()
{
    try {
        // Both halves must be present: a saved id with an empty hash falls through to the config
        // file, and the two sources are not mixed.
        if (auto saved = storage::sessions::TelegramSessionStore::current().load_session();
            saved && saved->api_id > 0 && !saved->api_hash.empty())
            return ApiPair{static_cast<int>(saved->api_id), saved->api_hash};
    } catch (const std::exception& e) {
        logger()->debug("Credenziali API non recuperate da config bot: {}", e.what());
    }
    const auto path = storage::settings::get_config_path();
    std::error_code ec;
    if (!fs::exists(path, ec))
        return std::nullopt;
    try {
        std::ifstream in(path);
        const auto doc = nlohmann::json::parse(in);
        if (!doc.is_object())
            return std::nullopt;
        std::int64_t id = 0;
        if (doc.contains("api_id")) {
            const auto& v = doc["api_id"];
            // The id may be a number or text, so 12345 and "12345" give the same result. Text that
            // is no number makes stoll throw, which ends in the catch below; a missing id stays 0
            // and is refused.
            if (v.is_number_integer())
                id = v.get<std::int64_t>();
            else if (v.is_string() && !v.get<std::string>().empty())
                id = std::stoll(v.get<std::string>());
        }
        // contains must come first because doc is const: operator[] on a const object cannot
        // insert a missing key and requires that it exists.
        const std::string hash =
            doc.contains("api_hash") && doc["api_hash"].is_string() ? doc["api_hash"].get<std::string>() : "";
        if (id > 0 && !hash.empty())
            return ApiPair{static_cast<int>(id), hash};
    } catch (const std::exception& e) {
        logger()->debug("Credenziali API non recuperate da config bot: {}", e.what());
    }
    return std::nullopt;
}

fs::path library_bot_session_dir(const fs::path& data_root)
{
    return data_root / "plugin" / "server" / "library_bots";
}

// Fills in the default sources where the caller gave none. The default token lookup captures the
// media handle, not this object.
LibraryBotRuntime::LibraryBotRuntime(LibraryBotRuntimeDeps deps)
    : m_deps(std::move(deps))
{
    if (!m_deps.credentials)
        m_deps.credentials = api_credentials;
    if (!m_deps.token_records) {
        auto media = m_deps.media;
        m_deps.token_records = [media] {
            return identities::assigned_library_bot_tokens(media);
        };
    }
}

LibraryBotRuntime::~LibraryBotRuntime()
{
    (void)stop_library_bots();
    std::vector<std::shared_ptr<Run>> runs;
    {
        // Takes the runs out under the lock and waits without it. A stopped run already sits in
        // m_retired; m_run is still set when the run had ended by itself, since stop then returns
        // early.
        std::lock_guard lock(m_state_lock);
        runs.swap(m_retired);
        if (m_run)
            runs.push_back(std::move(m_run));
    }
    // Each thread ends once its clients let go (its loop thread joins with its object).
    for (auto& run : runs)
        if (run->thread)
            (void)run->thread->wait_ended(std::chrono::seconds(30));
}

// Must be called with m_state_lock held, as start and stop do, because it changes m_retired.
void LibraryBotRuntime::retire(std::shared_ptr<Run> run)
{
    // A blocking job handed out by an ended run still answers to its loop: the loop stays until this object
    // goes. Only runs long ended make room.
    constexpr std::size_t kRetiredRuns = 8;
    // The limit is soft. With 8 runs kept and one of them ended, that one goes and the count stays
    // 8; if none has ended, nothing is dropped and the list grows to 9.
    if (m_retired.size() >= kRetiredRuns) {
        const auto oldest_ended = std::find_if(m_retired.begin(), m_retired.end(), [](const auto& r) {
            return !r->thread || r->thread->ended();
        });
        if (oldest_ended != m_retired.end())
            m_retired.erase(oldest_ended);
    }
    m_retired.push_back(std::move(run));
}

// A listener's exception is logged and swallowed, so it cannot break off a start or the loop.
// Events come from the caller's thread as well as from the loop thread.
void LibraryBotRuntime::emit(const json& event) const
{
    if (!m_deps.on_event)
        return;
    try {
        m_deps.on_event(event);
    } catch (const std::exception& e) {
        logger()->debug("Evento Bot Librerie non consegnato: {}", e.what());
    }
}

// The copy keeps the run alive for the caller even if a stop retires it right afterwards.
std::shared_ptr<LibraryBotRuntime::Run> LibraryBotRuntime::current() const
{
    std::lock_guard lock(m_state_lock);
    return m_run;
}

std::uint64_t LibraryBotRuntime::generation() const
{
    std::lock_guard lock(m_state_lock);
    return m_generation;
}

bool LibraryBotRuntime::is_library_bots_running() const
{
    std::lock_guard lock(m_state_lock);
    return m_run && m_run->running.load();
}

// Checks and creates under one lock, so two callers cannot both start a run. A run that is already
// going gives true at once, whether or not a bot is loaded yet; a new one gives true only if a bot
// has loaded within start_wait.
bool LibraryBotRuntime::start_library_bots()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_state_lock);
        if (m_run && m_run->running.load())
            return true;
        auto records = m_deps.token_records();
        if (!records.ok()) {
            logger()->error("Nessun Bot Librerie associato a librerie abilitate. ({})",
                            records.error().message);
            return false;
        }
        if (records.value().empty()) {
            logger()->error("Nessun Bot Librerie associato a librerie abilitate.");
            return false;
        }
        logger()->info("Avvio Bot Librerie assegnati: {}", records.value().size());
        const auto api = m_deps.credentials();
        if (!api) {
            logger()->error("API ID/API Hash non disponibili: impossibile avviare Bot Librerie.");
            return false;
        }
        run = std::make_shared<Run>();
        // Counted up only after tokens and credentials are there, so a refused start uses no
        // number.
        run->generation = ++m_generation;
        run->records = std::move(records).value();
        run->api = *api;
        run->thread = std::make_shared<BotLoopThread>("Thread-LibraryBots");
        run->loop = run->thread->loop();
        auto& env = run->env;
        env.clock = m_deps.clock;
        env.db = m_deps.db;
        env.scheduler = m_deps.scheduler;
        env.media = m_deps.media;
        env.index_db = m_deps.index_db;
        env.policy_path = m_deps.policy_path;
        env.jitter = m_deps.jitter;
        // A plain pointer on purpose: env is part of the Run, and a shared pointer in it would
        // make the Run own itself and never be freed.
        Run* raw = run.get();
        env.find_bot = [raw](const std::string& key) {
            return raw->find(key);
        };
        // A run found here is no longer running, otherwise the method would have returned above.
        // It is kept aside because late jobs may still need its loop.
        if (m_run)
            retire(std::move(m_run));
        m_run = run;
        // The end callback gets a weak pointer, so that it does not keep alive the very Run that
        // owns the thread.
        std::weak_ptr<Run> weak = run;
        run->thread->start([this, run] { return run_loop(run); },
                           [weak] {
                               if (auto ended = weak.lock())
                                   ended->running = false;
                           });
    }
    // Sent after the state lock is released, so a listener may query this object from its
    // callback.
    emit(json{{"state", "starting"}});
    (void)run->wait_ready(m_deps.start_wait);
    // The wait's own result is ignored: if the time runs out while later bots still log in, one
    // loaded bot is enough for true, and the run goes on either way.
    return run->loaded() > 0;
}

// False means there was nothing to stop or the request could not be posted. True means the stop
// was requested and the run retired, even if its thread is still closing after stop_wait.
bool LibraryBotRuntime::stop_library_bots()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_state_lock);
        if (!m_run || !m_run->running.load() || !m_run->loop)
            return false;
        run = m_run;
        try {
            // The flag goes up before the post. If run_loop has not made its event yet, the posted
            // handler finds none and run_loop sees the flag instead, so the request is not lost.
            run->stop_wanted = true;
            // stop_event belongs to the loop thread, so it is set there. The handler holds the run
            // until it has been executed.
            asio::post(run->loop->executor(), [run] {
                if (run->stop_event)
                    run->stop_event->set();
            });
        } catch (const std::exception& e) {
            logger()->error("Errore stop Bot Librerie: {}", e.what());
            return false;
        }
    }
    // Waits without the state lock, so status queries and other callers are not blocked for the
    // whole of stop_wait.
    const bool ended = run->thread->wait_ended(m_deps.stop_wait);
    {
        std::lock_guard lock(m_state_lock);
        run->running = false;
        // During the wait another thread may have stopped this run or started a newer one. The
        // comparison keeps a newer run untouched and retires this one only once.
        if (m_run == run) {
            m_run.reset();
            retire(run);
        }
    }
    if (!ended)
        logger()->warn("Thread Bot Librerie ancora in chiusura dopo {} ms", m_deps.stop_wait.count());
    return true;
}

// Lists the loaded bots in key order, and nothing without a run. The entries carry the token's
// signature, not the token itself.
std::vector<json> LibraryBotRuntime::runtime_status() const
{
    std::vector<json> out;
    std::lock_guard lock(m_state_lock);
    if (!m_run)
        return out;
    std::lock_guard bots_lock(m_run->bots_mutex);
    for (const auto& [key, bot] : m_run->bots)
        out.push_back(json{{"bot_key", key},
                           {"token_id", bot->token_id},
                           {"token_sig", bot->token_sig},
                           {"label", bot->label},
                           {"username", bot->username},
                           {"display_name", bot->display_name()},
                           {"running", true}});
    return out;
}

// True means the login attempts were over in time, which does not promise a loaded bot. The
// timeout comes on top of the start_wait that a fresh start has already spent.
bool LibraryBotRuntime::ensure_running(double timeout)
{
    if (!is_library_bots_running() && !start_library_bots())
        return false;
    auto run = current();
    if (!run)
        return false;
    return run->is_ready() || run->wait_ready(seconds_of(timeout));
}

// Restarts the whole runtime when an assigned bot is not loaded. If the lookup fails, the list
// stays empty, nothing counts as missing and the bots already running are kept.
bool LibraryBotRuntime::ensure_assigned_bots_loaded(double timeout)
{
    std::vector<std::string> assigned;
    try {
        auto records = m_deps.token_records();
        if (records.ok())
            for (const auto& r : records.value())
                assigned.push_back(r.bot_key);
        else
            logger()->debug("Lookup bot assegnati fallito: {}", records.error().message);
    } catch (const std::exception& e) {
        logger()->debug("Lookup bot assegnati fallito: {}", e.what());
    }
    std::size_t missing = 0;
    bool restart = false;
    {
        std::lock_guard lock(m_state_lock);
        if (m_run && m_run->running.load()) {
            // With A and B assigned and only A loaded, missing is 1 and a restart follows. Loaded
            // bots that are no longer assigned do not cause one.
            for (const auto& key : assigned)
                if (!m_run->find(key))
                    ++missing;
            // Not from the loop thread: stop waits for that thread to end, so it would be waiting
            // for itself.
            restart = missing > 0 && !m_run->thread->in_thread();
        }
    }
    if (restart) {
        logger()->info("Ricarico Bot Librerie: {} bot assegnato/i non era/no avviato/i.", missing);
        (void)stop_library_bots();
    }
    return ensure_running(timeout);
}

Outcome LibraryBotRuntime::send_item_safe(const std::string& bot_key,
                                          std::int64_t user_id,
                                          std::int64_t item_id,
                                          double timeout)
{
    if (!ensure_assigned_bots_loaded())
        return {false, "Bot Librerie non avviati."};
    auto run = current();
    if (!run || !run->loop)
        return {false, "Loop Bot Librerie non disponibile."};
    // The work holds the run, so a stop in the meantime leaves its state alive until the work ends.
    auto work = [](std::shared_ptr<Run> held,
                   std::string key,
                   std::int64_t user,
                   std::int64_t item) -> asio::awaitable<Outcome> {
        // The lambda captures nothing and takes everything as parameters, because these live in
        // the coroutine's frame, while captures would go with the lambda object when this method
        // returns.
        auto task = send_item_to_user(held->env, std::move(key), user, item, std::string());
        co_return co_await std::move(task);
    };
    auto result = run->loop->submit(
        work(run, bot_key, user_id, item_id), seconds_of(timeout), SubmitMode::keep_running);
    if (!result.ok()) {
        const bool timed_out = result.error().code == ErrorCode::timeout;
        // On a timeout the caller gets false with an empty text; only the log names the timeout.
        const std::string text = timed_out ? std::string() : result.error().message;
        logger()->error("Test/invio file fallito: {}", timed_out ? "timeout" : text);
        return {false, text};
    }
    return std::move(result).value();
}

// The life of one run on its loop thread: log in, report ready, wait for the stop, disconnect,
// clear. A failure while starting is logged and the cleanup still happens, so bots already loaded
// are disconnected in the end.
asio::awaitable<void> LibraryBotRuntime::run_loop(std::shared_ptr<Run> run)
{
    run->stop_event = std::make_unique<AsyncEvent>();
    // Catches a stop requested before the event existed, whose posted handler had nothing to set.
    if (run->stop_wanted.load())
        run->stop_event->set();
    try {
        auto task = start_clients(run);
        co_await std::move(task);
    } catch (const std::exception& e) {
        logger()->error("Errore loop Bot Librerie: {}", e.what());
    }
    // Set even when the start failed, otherwise waiting callers would sit out their full bound.
    run->set_ready();
    if (run->loaded() == 0) {
        logger()->error("Nessun Bot Librerie avviato correttamente.");
    } else {
        emit(json{{"state", "running"}});
        if (!run->stop_wanted.load())
            co_await run->stop_event->wait();
    }
    try {
        auto task = disconnect_all(run);
        co_await std::move(task);
    } catch (const std::exception& e) {
        logger()->debug("Errore disconnect Bot Librerie: {}", e.what());
    }
    {
        std::lock_guard lock(run->bots_mutex);
        // Only after disconnect_all, which reads its bots from this map.
        run->bots.clear();
    }
    // Cleared before the event goes out, so a listener that asks on "stopped" no longer finds the
    // run running.
    run->running = false;
    emit(json{{"state", "stopped"}});
}

// Logs the bots in one at a time. Each bot is usable as soon as it is in the map, and one that
// fails is recorded with its reason while the loop moves on to the next.
asio::awaitable<void> LibraryBotRuntime::start_clients(std::shared_ptr<Run> run)
{
    const fs::path dir = library_bot_session_dir(m_deps.data_root);
    // File work may block, so it goes to the runner. The directory is open to its owner only; if
    // this step throws, no bot is started.
    std::function<void()> make_dir = [dir] {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    };
    co_await m_deps.db->run(std::move(make_dir));
    const auto executor = co_await asio::this_coro::executor;
    auto log = logger();
    for (const auto& record : run->records) {
        if (run->stop_wanted.load())
            break;
        // Without a token id the first 10 characters of the key stand in: "abcdefghijklmn" gives
        // "abcdefghij", and a shorter key is used whole. The id names the session file, so it must
        // differ between bots.
        const std::string token_id = record.token_id.empty() ? record.bot_key.substr(0, 10) : record.token_id;
        const std::string label = record.token_hint.empty() ? token_id : record.token_hint;
        const fs::path session = dir / ("library_bot_" + token_id);
        // Both live outside the try because a catch block cannot contain co_await: the catch only
        // notes the failure, and the status write and disconnect follow after it.
        std::shared_ptr<mtproto::Client> started;
        std::string failure;
        try {
            const std::string key = record.bot_key;
            // The handler below sits in a client that the run owns through its bot, so a shared
            // pointer here would close an ownership cycle.
            Run* raw = run.get();
            identities::BotClientFactory factory = [this, raw, executor, session, label, key] {
                mtproto::ClientOptions options;
                options.api_id = raw->api.api_id;
                options.api_hash = raw->api.api_hash;
                options.label = "library_bot " + label;
                options.receive_updates = true;
                options.request_timeout = std::chrono::seconds(30);
                options.connect_timeout = std::chrono::seconds(30);
                options.request_retries = 3;
                auto client = m_deps.telegram->file_client(executor, session, options);
                if (m_deps.wrap_client)
                    client = m_deps.wrap_client(std::move(client));
                // Installed before the client leaves the factory, so it is in place before the
                // login begins.
                client->set_update_handler([raw, key](mtproto::Update update) {
                    return handle_update(&raw->env, key, std::move(update));
                });
                return client;
            };
            auto start = identities::start_bot_with_session_repair(std::move(factory),
                                                                   session,
                                                                   record.token,
                                                                   log,
                                                                   "Bot Librerie " + label,
                                                                   *m_deps.clock,
                                                                   *m_deps.db,
                                                                   identities::HeldElsewhere::fail_at_once);
            started = co_await std::move(start);
            std::function<void()> restrict = [session] {
                std::error_code ec;
                fs::path file = session;
                // Appended rather than set as an extension, which would cut off whatever follows a
                // dot in the name: "library_bot_42" becomes "library_bot_42.session". Errors are
                // ignored here, so a failed permission change does not stop the bot.
                file += ".session";
                if (fs::exists(file, ec))
                    fs::permissions(
                        file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
            };
            co_await m_deps.db->run(std::move(restrict));
            auto me_task = started->get_me();
            const auto me = co_await std::move(me_task);
            auto bot = std::make_shared<RuntimeBot>();
            bot->bot_key = record.bot_key;
            bot->token = record.token;
            bot->token_id = token_id;
            bot->token_sig =
                record.token_sig.empty() ? identities::token_sig(record.token) : record.token_sig;
            bot->username = me.username.empty() ? std::string() : "@" + me.username;
            // The username wins as label: "alice" shows as "@alice". A bot without one keeps the
            // token hint or id.
            bot->label = bot->username.empty() ? label : bot->username;
            bot->client = started;
            {
                std::lock_guard lock(run->bots_mutex);
                // Done only after get_me has answered, so find and loaded do not count a bot whose
                // login is incomplete.
                run->bots[record.bot_key] = bot;
            }
            const auto media = m_deps.media;
            const std::string username = bot->username;
            const std::string display = bot->display_name();
            std::function<void()> status = [media, key, username, display] {
                auto written = storage::media::set_library_bot_runtime_status(
                    media, key, "running", "", username, display);
                if (!written.ok())
                    logger()->debug("Stato Bot Librerie non salvato: {}", written.error().message);
            };
            co_await m_deps.db->run(std::move(status));
            logger()->info("Bot Librerie pronto: {}", display);
            emit(json{{"bot_key", record.bot_key}, {"status", "running"}, {"error", ""}});
            // Skips the failure steps below, which are reached only through the catch.
            continue;
        } catch (const std::exception& e) {
            // The text goes to the database, the log and the listeners, so the token is taken out
            // of it once, before all three.
            failure = identities::redact_token(safe_reason(e), record.token);
        }
        std::function<void()> status = [media = m_deps.media, key = record.bot_key, failure] {
            auto written = storage::media::set_library_bot_runtime_status(media, key, "error", failure);
            if (!written.ok())
                logger()->debug("Stato Bot Librerie non salvato: {}", written.error().message);
        };
        // A status that cannot be saved is only logged, so the remaining bots still get their
        // turn.
        try {
            co_await m_deps.db->run(std::move(status));
        } catch (const std::exception& e) {
            logger()->debug("Stato Bot Librerie non salvato: {}", e.what());
        }
        logger()->warn("Bot Librerie {} non avviato: {}", label, failure);
        emit(json{{"bot_key", record.bot_key}, {"status", "error"}, {"error", failure}});
        // Set only if the login succeeded and a later step failed; the client is then still
        // connected and must be let go.
        if (started) {
            auto gone = identities::safe_disconnect(started);
            co_await std::move(gone);
        }
    }
}

asio::awaitable<void> LibraryBotRuntime::disconnect_all(std::shared_ptr<Run> run)
{
    // Works on a copy, so bots_mutex is not held across a co_await, where it would block every
    // reader for as long as the disconnects take.
    std::vector<std::shared_ptr<RuntimeBot>> bots;
    {
        std::lock_guard lock(run->bots_mutex);
        for (const auto& [key, bot] : run->bots)
            bots.push_back(bot);
    }
    for (const auto& bot : bots) {
        std::function<void()> status = [media = m_deps.media, key = bot->bot_key] {
            (void)storage::media::set_library_bot_runtime_status(media, key, "stopped", "");
        };
        // Status and disconnect have a try each: a failed write does not keep the client
        // connected, and one bot's error does not hold up the others.
        try {
            co_await m_deps.db->run(std::move(status));
        } catch (const std::exception&) {
        }
        try {
            auto gone = bot->client->disconnect();
            co_await std::move(gone);
        } catch (const std::exception& e) {
            logger()->debug("Errore disconnect {}: {}", bot->display_name(), e.what());
        }
    }
}

} // namespace qv::bot::library_bots
