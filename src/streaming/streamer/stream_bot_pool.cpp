#include "streaming/streamer/stream_bot_pool.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_timeout.h"
#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/text/utf8.h"
#include "identities/bot_access.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/channel_peer_candidates.h"
#include "identities/runtime_activity.h"
#include "mtproto/errors.h"
#include "storage/data_root.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/settings/settings_store.h"
#include "streaming/streamer/detail/pool_detail.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_tunables.h"

namespace qv::streaming {

namespace asio = boost::asio;
namespace scheduler = identities::scheduler;
using json = nlohmann::json;
using detail::candidate_of;
using detail::logger;
using detail::pool_tokens;
using detail::seconds;
using detail::signatures_of;

namespace {

std::int64_t whole_seconds_left(std::chrono::steady_clock::time_point until,
                                std::chrono::steady_clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
}

std::string lower_trimmed(std::string_view text)
{
    return text::to_lower_ascii(text::trim_ascii(text));
}

std::string or_default(std::string_view value, std::string_view fallback)
{
    auto out = lower_trimmed(value);
    return out.empty() ? std::string(fallback) : out;
}

bool is_aborted(const std::exception& error)
{
    return is_cancellation(error);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Failures

ClientFailure ClientFailure::from(const std::exception& error)
{
    ClientFailure out;
    out.kind = error_kind_name(error);
    out.message = error.what();
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error)) {
        if (rpc->name() == "FLOOD_WAIT" || rpc->name() == "FLOOD_PREMIUM_WAIT") {
            out.flood = true;
            out.flood_seconds = rpc->seconds();
        }
    }
    out.scheduler_refusal = dynamic_cast<const scheduler::BotRuntimeUnavailable*>(&error) != nullptr;
    return out;
}

ClientFailure ClientFailure::text(std::string kind, std::string message)
{
    ClientFailure out;
    out.kind = std::move(kind);
    out.message = std::move(message);
    return out;
}

std::string ClientFailure::full_text() const
{
    return kind + ": " + message;
}

std::string ClientFailure::safe_reason() const
{
    std::string out = full_text();
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return text::first_code_points(out, 240); // never a character cut in two: the text is stored as UTF-8
}

bool is_file_level_error(const ClientFailure& failure)
{
    const auto text = text::to_lower_ascii(failure.full_text());
    for (const char* flood : {"flood", "too many", "429"}) {
        if (text.find(flood) != std::string::npos)
            return false;
    }
    for (const char* file : {"filenotfound",
                             "filereferenceexpired",
                             "file reference has expired",
                             "file telegram senza dimensione valida",
                             "range non soddisfacibile",
                             "messaggio o media non trovato",
                             "media non trovato"}) {
        if (text.find(file) != std::string::npos)
            return true;
    }
    return false;
}

bool is_channel_access_error(const ClientFailure& failure)
{
    const auto text = text::to_lower_ascii(failure.full_text());
    for (const char* access : {"channelprivate",
                               "chatadminrequired",
                               "usernotparticipant",
                               "not participant",
                               "private channel",
                               "could not find",
                               "not found",
                               "invalid channel"}) {
        if (text.find(access) != std::string::npos)
            return true;
    }
    return false;
}

std::string channel_key(std::string_view channel_id)
{
    const auto bare = storage::bare_channel_id(channel_id);
    return bare.empty() ? std::string(text::trim_ascii(channel_id)) : bare;
}

std::vector<std::string> channel_key_forms(std::string_view channel_id)
{
    std::vector<std::string> forms;
    const auto add = [&forms](std::string form) {
        form = std::string(text::trim_ascii(form));
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    add(channel_key(channel_id));
    for (auto& variant : storage::channel_id_variants(channel_id))
        add(std::move(variant));
    return forms;
}

// ---------------------------------------------------------------------------------------------------------
// Background tasks

namespace {

asio::awaitable<void> run_lazy_warm_up(std::shared_ptr<StreamBotPool> pool)
{
    co_await pool->warm_up();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and lifetime

StreamBotPool::StreamBotPool(std::shared_ptr<mtproto::Client> main_client, StreamPoolServices services)
    : StreamBotPool(std::move(main_client), std::move(services), StreamPoolOptions{})
{}

StreamBotPool::StreamBotPool(std::shared_ptr<mtproto::Client> main_client,
                             StreamPoolServices services,
                             StreamPoolOptions options)
    : m_main(std::move(main_client))
    , m_services(std::move(services))
    , m_options(std::move(options))
    , m_clock(m_services.clock != nullptr ? *m_services.clock : qv::system_clock())
{
    QV_ASSERT(m_services.runner != nullptr && m_services.scheduler && m_services.access);
    std::string subdir(text::trim_ascii(m_options.session_subdir));
    while (!subdir.empty() && (subdir.front() == '/' || subdir.front() == '\\'))
        subdir.erase(subdir.begin());
    while (!subdir.empty() && (subdir.back() == '/' || subdir.back() == '\\'))
        subdir.pop_back();
    m_options.session_subdir = subdir.empty() ? "stream_bots" : subdir;
    m_options.runtime_plugin = or_default(m_options.runtime_plugin, "streaming");
    m_options.runtime_operation = or_default(m_options.runtime_operation, "stream_read");
}

StreamBotPool::~StreamBotPool()
{
    for (auto& [key, probe] : m_probes) {
        if (!probe->finished)
            probe->cancel.emit(asio::cancellation_type::terminal);
    }
    if (m_warm_up_task && !m_warm_up_task->finished)
        m_warm_up_task->cancel.emit(asio::cancellation_type::terminal);
}

StreamBotPool::TimePoint StreamBotPool::now() const
{
    return m_clock.steady_now();
}

StreamCandidate StreamBotPool::main_candidate() const
{
    return StreamCandidate{m_main, kMainUserLabel, false};
}

Result<json> StreamBotPool::settings_now(const storage::settings::SettingsSource& source)
{
    return storage::settings::read_settings(source);
}

asio::awaitable<Result<json>> StreamBotPool::read_settings()
{
    std::function<Result<json>()> job = [source = m_services.settings] {
        return settings_now(source);
    };
    co_return co_await run_blocking<Result<json>>(*m_services.runner, std::move(job));
}

void StreamBotPool::settings_unreadable(const std::string& reason)
{
    if (m_settings_unreadable)
        return;
    m_settings_unreadable = true;
    logger()->warn("Stream bot pool: impostazioni non leggibili, bot invariati: {}", reason);
}

bool StreamBotPool::lazy_sync_enabled() const
{
    const auto value = m_services.environment ? m_services.environment("QUIVERLY_STREAM_BOT_LAZY_SYNC")
                                              : env_text("QUIVERLY_STREAM_BOT_LAZY_SYNC");
    // The settings key STREAM_BOT_LAZY_SYNC is not among the document's known keys: without the variable
    // lazy sync is off.
    return value && text::parse_bool_or(*value, false);
}

bool StreamBotPool::held_retry_due() const
{
    const auto at = now();
    return std::any_of(
        m_held_retry_at.begin(), m_held_retry_at.end(), [at](const auto& item) { return item.second <= at; });
}

void StreamBotPool::begin_warm_up()
{
    m_warming = true;
}

asio::awaitable<void> StreamBotPool::warm_up()
{
    m_warming = true;
    try {
        co_await sync_tokens(true);
    } catch (const std::exception& e) {
        m_warming = false;
        if (is_aborted(e))
            throw;
        logger()->warn("Stream bot pool warm-up fallito: {}", ClientFailure::from(e).safe_reason());
        co_return;
    }
    m_warming = false;
}

void StreamBotPool::start_lazy_warm_up()
{
    if (m_warming || (m_warm_up_task && !m_warm_up_task->finished) || m_closed)
        return;
    m_warming = true;
    auto task = std::make_shared<Probe>();
    m_warm_up_task = task;
    asio::co_spawn(m_main->executor(),
                   run_lazy_warm_up(shared_from_this()),
                   asio::bind_cancellation_slot(task->cancel.slot(),
                                                [task](std::exception_ptr) { task->finished = true; }));
}

asio::awaitable<void> StreamBotPool::close()
{
    std::vector<std::shared_ptr<StreamBotEntry>> old;
    {
        auto guard = co_await m_pool_lock.lock();
        m_closed = true;
        old = std::move(m_entries);
        m_entries.clear();
        m_signatures.clear();
        m_synced_once = false;
        clear_channel_state();
        m_held_retry_at.clear();
        for (auto& [key, probe] : m_probes) {
            if (!probe->finished)
                probe->cancel.emit(asio::cancellation_type::terminal);
        }
        m_probes.clear();
        if (m_warm_up_task && !m_warm_up_task->finished)
            m_warm_up_task->cancel.emit(asio::cancellation_type::terminal);
        m_last_sync = {};
    }
    co_await drop_entries(std::move(old));
}

void StreamBotPool::clear_channel_state()
{
    m_no_valid_until.clear();
    m_without_reader.clear();
    m_order_cache.clear();
    m_cold_log_at = {};
    m_state_log_quiet_until.clear();
    m_stats.clear();
    m_registry_misses.clear();
}

// ---------------------------------------------------------------------------------------------------------
// Tokens and clients

asio::awaitable<void> StreamBotPool::recover_stale_leases()
{
    if (m_recovered)
        co_return;
    m_recovered = true;
    std::vector<std::string> operations;
    if (m_options.runtime_plugin == "streaming")
        operations = {"stream_read", "stream_session"};
    else
        operations = {m_options.runtime_operation};
    for (const auto& operation : operations) {
        // Named arguments: GCC 12 corrupts class-type temporaries inside a co_await expression.
        scheduler::LeaseScope scope;
        scope.plugin = m_options.runtime_plugin;
        scope.operation = operation;
        std::string status = "interrupted";
        std::string reason = m_options.runtime_plugin + "_pool_start";
        try {
            auto recovered = co_await m_services.scheduler->recover_active_leases(
                std::move(scope), std::move(status), std::move(reason));
            if (!recovered.ok())
                logger()->debug(
                    "Stream bot pool: recupero lease {} fallito: {}", operation, recovered.error().message);
            else if (recovered->recovered_leases > 0)
                logger()->info(
                    "Stream bot pool: lease {} stale recuperate: {}", operation, recovered->recovered_leases);
        } catch (const std::exception& e) {
            if (is_aborted(e))
                throw;
            logger()->debug("Stream bot pool: recupero lease {} fallito: {}", operation, e.what());
        }
    }
}

asio::awaitable<void> StreamBotPool::sync_tokens(bool force)
{
    const auto interval = seconds(TOKEN_SYNC_INTERVAL);
    if (!force && m_synced_once && now() - m_last_sync < interval)
        co_return;
    // A document unreadable for now says nothing about the tokens: the bots stay until it reads again.
    const auto unreadable = [&](const Error& error) {
        settings_unreadable(error.message);
        m_sync_owed = m_sync_owed || force;
        m_last_sync = now();
    };
    auto read = co_await read_settings();
    if (!read.ok()) {
        unreadable(read.error());
        co_return;
    }
    settings_readable();
    auto tokens = pool_tokens(*read);
    auto sigs = signatures_of(tokens);
    if (m_synced_once && sigs == m_signatures && !held_retry_due()) {
        m_last_sync = now();
        m_sync_owed = false;
        co_return;
    }
    auto guard = co_await m_pool_lock.lock();
    if (m_closed)
        co_return;
    // Another synchronisation may have finished while this one waited for the lock.
    if (!force && m_synced_once && now() - m_last_sync < interval)
        co_return;
    read = co_await read_settings();
    if (!read.ok()) {
        unreadable(read.error());
        co_return;
    }
    const json settings = std::move(read).value();
    tokens = pool_tokens(settings);
    sigs = signatures_of(tokens);
    m_sync_owed = false;
    if (m_synced_once && sigs == m_signatures && !held_retry_due()) {
        m_last_sync = now();
        co_return;
    }
    co_await recover_stale_leases();
    // The same token list: only the bots another process held, whose pause is over, are started again.
    const bool retry_only = m_synced_once && sigs == m_signatures;

    // Bots whose token stayed keep their client, counters and leases; the others stop.
    std::vector<std::shared_ptr<StreamBotEntry>> kept, dropped;
    for (auto& entry : m_entries) {
        if (std::find(sigs.begin(), sigs.end(), entry->sig) != sigs.end())
            kept.push_back(entry);
        else
            dropped.push_back(entry);
    }
    m_signatures = sigs;
    m_synced_once = true;
    if (!retry_only)
        clear_channel_state();
    m_last_sync = now();
    std::erase_if(m_held_retry_at, [&sigs](const auto& item) {
        return std::find(sigs.begin(), sigs.end(), item.first) == sigs.end();
    });
    const auto in_token_order = [&sigs](std::vector<std::shared_ptr<StreamBotEntry>> list) {
        std::stable_sort(list.begin(), list.end(), [&sigs](const auto& a, const auto& b) {
            return std::find(sigs.begin(), sigs.end(), a->sig) < std::find(sigs.begin(), sigs.end(), b->sig);
        });
        return list;
    };
    m_entries = in_token_order(kept);
    co_await drop_entries(std::move(dropped));

    if (tokens.empty()) {
        logger()->info("Stream bot pool: nessun BOT_TOKENS configurato");
        co_return;
    }
    int api_id = m_main ? m_main->options().api_id : 0;
    std::string api_hash = m_main ? m_main->options().api_hash : std::string();
    if (api_id == 0 || api_hash.empty()) {
        auto saved_login = m_services.saved_login;
        std::function<std::optional<storage::sessions::SavedLogin>()> job =
            [saved_login]() -> std::optional<storage::sessions::SavedLogin> {
            try {
                return saved_login ? saved_login()
                                   : storage::sessions::TelegramSessionStore::current().load_session();
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        const auto login = co_await run_blocking<std::optional<storage::sessions::SavedLogin>>(
            *m_services.runner, std::move(job));
        if (login) {
            api_id = static_cast<int>(login->api_id);
            api_hash = login->api_hash;
        }
    }
    if (api_id == 0 || api_hash.empty()) {
        logger()->warn("Stream bot pool: api_id/api_hash non disponibili, bot stream disattivati");
        co_return;
    }

    const auto root = m_services.data_root;
    const auto subdir = m_options.session_subdir;
    std::function<std::filesystem::path()> make_folder = [root, subdir] {
        const auto base = root.empty() ? storage::data_root() : root;
        const auto dir = base / "plugin" / "server" / subdir;
        // Session files hold auth keys: the folders made here are the owner's only.
        if (const auto ec = make_directories(dir, kPrivateDirMode))
            logger()->warn("Stream bot pool: cartella sessioni non creata: {}", ec.message());
        return dir;
    };
    const auto session_dir =
        co_await run_blocking<std::filesystem::path>(*m_services.runner, std::move(make_folder));
    const int capacity = stream_bot_capacity(settings);
    std::vector<std::shared_ptr<StreamBotEntry>> ready = kept;
    for (const auto& token : tokens) {
        const auto sig = identities::token_sig(token);
        if (std::any_of(kept.begin(), kept.end(), [&sig](const auto& e) { return e->sig == sig; }))
            continue;
        if (retry_only) {
            const auto held = m_held_retry_at.find(sig);
            if (held == m_held_retry_at.end() || held->second > now())
                continue;
        }
        if (auto entry = co_await start_entry(token, session_dir, api_id, api_hash, capacity)) {
            if (m_closed) {
                std::vector<std::shared_ptr<StreamBotEntry>> late(1, entry);
                co_await drop_entries(std::move(late));
                co_return;
            }
            ready.push_back(entry);
            m_entries = in_token_order(ready);
            if (retry_only)
                clear_channel_state(); // orders and marks made without this bot
        }
        co_await m_clock.sleep_for(std::chrono::milliseconds(20));
    }
}

asio::awaitable<std::shared_ptr<StreamBotEntry>> StreamBotPool::start_entry(
    std::string token, std::filesystem::path session_dir, int api_id, std::string api_hash, int capacity)
{
    auto entry = std::make_shared<StreamBotEntry>();
    entry->token = token;
    entry->sig = identities::token_sig(token);
    entry->bot_key = identities::bot_key(token);
    entry->token_id = identities::token_id(token);
    entry->label = identities::mask_token(token);
    entry->capacity = capacity;
    const auto session = session_dir / ("stream_bot_" + entry->token_id);

    mtproto::ClientOptions options;
    options.api_id = api_id;
    options.api_hash = api_hash;
    options.request_timeout = std::chrono::seconds(30);
    options.request_retries = 3;
    options.label = "stream bot " + entry->label;
    auto factory = m_services.client_factory;
    auto executor = m_main->executor();
    identities::BotClientFactory make = [factory, executor, session, options] {
        return factory->file_client(executor, session, options);
    };
    std::exception_ptr failure;
    auto log = logger();
    std::string start_label = "stream bot " + entry->label;
    try {
        auto starting = identities::start_bot_with_session_repair(
            make,
            session,
            token,
            std::move(log),
            std::move(start_label),
            m_clock,
            *m_services.runner,
            identities::HeldElsewhere::fail_at_once); // another bot or the account reads meanwhile
        entry->client = co_await with_timeout(m_clock, std::chrono::seconds(45), std::move(starting));
        const auto me = co_await with_timeout(m_clock, std::chrono::seconds(20), entry->client->get_me());
        if (!me.username.empty()) {
            entry->username = "@" + me.username;
            entry->label = entry->username;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (entry->client)
            co_await identities::safe_disconnect(entry->client);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (is_aborted(e))
                throw;
            // Another process lets go of the session when it ends: the bot gets another start later.
            if (identities::is_bot_session_held_elsewhere(e))
                m_held_retry_at[entry->sig] = now() + seconds(HELD_SESSION_RETRY);
            else
                m_held_retry_at.erase(entry->sig);
            logger()->warn("Stream bot pool: bot {} ignorato: {}",
                           entry->label,
                           identities::redact_token(ClientFailure::from(e).safe_reason(), token));
        } catch (...) {
            logger()->warn("Stream bot pool: bot {} ignorato", entry->label);
        }
        co_return nullptr;
    }
    auto& tags = entry->client->tags();
    tags.runtime_identity = std::make_shared<const json>(json{{"bot_key", entry->bot_key},
                                                              {"bot_sig", entry->sig},
                                                              {"token_sig", entry->sig},
                                                              {"token_id", entry->token_id},
                                                              {"bot_username", entry->username},
                                                              {"bot_label", entry->label},
                                                              {"label", entry->label},
                                                              {"can_read", true}});
    tags.runtime_plugin = m_options.runtime_plugin;
    // A session file left by an earlier build may be readable by others: it holds the bot's auth key.
    std::function<void()> tighten = [session] {
        for (const auto& file : identities::session_file_candidates(session)) {
            std::error_code ec;
            if (std::filesystem::exists(file, ec))
                std::filesystem::permissions(
                    file, kPrivateFileMode, std::filesystem::perm_options::replace, ec);
        }
    };
    co_await run_blocking<void>(*m_services.runner, std::move(tighten));
    m_held_retry_at.erase(entry->sig);
    logger()->info("Stream bot pool: bot pronto {}", entry->label);
    co_return entry;
}

asio::awaitable<void> StreamBotPool::drop_entries(std::vector<std::shared_ptr<StreamBotEntry>> dropped)
{
    for (const auto& entry : dropped) {
        co_await flush_successes(entry); // its report uses the scheduler and runner, which may go next
        // Leases first: a stopped bot must not hold its identity for hours.
        auto leases = std::exchange(entry->leases, {});
        for (auto& lease : leases) {
            if (!lease || lease.released())
                continue;
            std::string status = "interrupted";
            std::string none;
            co_await detail::quietly(m_services.scheduler->release(lease, std::move(status), std::move(none)),
                                     "Errore release bot stream");
        }
        entry->in_flight = 0;
        try {
            co_await identities::safe_disconnect(entry->client);
        } catch (const std::exception& e) {
            logger()->debug("Errore disconnect bot stream {}: {}", entry->label, e.what());
        }
    }
}

std::shared_ptr<StreamBotEntry> StreamBotPool::entry_of(const mtproto::Client* client) const
{
    if (client == nullptr)
        return nullptr;
    for (const auto& entry : m_entries) {
        if (entry->client.get() == client)
            return entry;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Busy test and order

std::string StreamBotPool::cooling_reason(const StreamBotEntry& entry) const
{
    const auto at = now();
    if (entry.quarantined_until > at)
        return "quarantena " + std::to_string(whole_seconds_left(entry.quarantined_until, at)) + "s";
    if (entry.cooldown_until() > at)
        return "cooldown " + std::to_string(whole_seconds_left(entry.cooldown_until(), at)) + "s";
    return {};
}

std::string StreamBotPool::client_cooling_reason(const mtproto::Client& client) const
{
    const auto entry = entry_of(&client);
    return entry ? cooling_reason(*entry) : std::string();
}

std::string StreamBotPool::busy_reason(const StreamBotEntry& entry) const
{
    if (auto cooling = cooling_reason(entry); !cooling.empty())
        return cooling;
    const int capacity = std::max(1, entry.capacity);
    if (entry.in_flight >= capacity)
        return "capacity piena " + std::to_string(entry.in_flight) + "/" + std::to_string(entry.capacity);
    auto& activity = m_services.activity != nullptr ? *m_services.activity : identities::runtime_activity();
    if (auto [busy, why] = activity.is_identity_busy(entry.sig); busy)
        return why.empty() ? std::string("occupato") : why;
    return {};
}

std::string StreamBotPool::client_busy_reason(const mtproto::Client& client) const
{
    const auto entry = entry_of(&client);
    return entry ? busy_reason(*entry) : std::string();
}

std::vector<std::shared_ptr<StreamBotEntry>>
StreamBotPool::base_order(std::vector<std::shared_ptr<StreamBotEntry>> entries) const
{
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(a->load(), a->last_lease_seq, a->label) <
               std::make_tuple(b->load(), b->last_lease_seq, b->label);
    });
    return entries;
}

std::optional<std::vector<std::shared_ptr<StreamBotEntry>>>
StreamBotPool::cached_order(const std::string& key, const std::vector<std::shared_ptr<StreamBotEntry>>& valid)
{
    const auto found = m_order_cache.find(key);
    if (found == m_order_cache.end())
        return std::nullopt;
    if (found->second.first <= now()) {
        m_order_cache.erase(found);
        return std::nullopt;
    }
    std::vector<std::shared_ptr<StreamBotEntry>> out;
    for (const auto& weak : found->second.second) {
        auto entry = weak.lock();
        if (entry && std::find(valid.begin(), valid.end(), entry) != valid.end() &&
            busy_reason(*entry).empty())
            out.push_back(entry);
    }
    if (out.empty())
        return std::nullopt;
    for (const auto& entry : base_order(valid)) {
        if (std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(entry);
    }
    return out;
}

void StreamBotPool::store_order(const std::string& key,
                                const std::vector<std::shared_ptr<StreamBotEntry>>& order,
                                double lifetime)
{
    if (order.empty() || lifetime <= 0)
        return;
    std::vector<std::weak_ptr<StreamBotEntry>> weak(order.begin(), order.end());
    m_order_cache[key] = {now() + seconds(lifetime), std::move(weak)};
}

std::vector<StreamCandidate>
StreamBotPool::as_candidates(const std::vector<std::shared_ptr<StreamBotEntry>>& entries) const
{
    std::vector<StreamCandidate> out;
    out.reserve(entries.size());
    for (const auto& entry : entries)
        out.push_back(StreamCandidate{entry->client, entry->label, true});
    return out;
}

bool StreamBotPool::cold_log_allowed(double interval)
{
    const auto at = now();
    if (m_cold_log_at != TimePoint{} && at - m_cold_log_at < seconds(interval))
        return false;
    m_cold_log_at = at;
    return true;
}

asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> StreamBotPool::filter_or_keep(
    std::vector<std::shared_ptr<StreamBotEntry>> entries, std::string channel_id, std::size_t requested)
{
    try {
        co_return co_await scheduler_filter(entries, channel_id, requested);
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        logger()->debug("Stream bot pool: filtro runtime fallito per canale={}: {}", channel_id, e.what());
    }
    co_return entries;
}

asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> StreamBotPool::filter_after_freeing(
    const ClientsQuery& query, std::vector<std::shared_ptr<StreamBotEntry>> valid, std::size_t requested)
{
    if (!query.free_idle_holds)
        co_return std::vector<std::shared_ptr<StreamBotEntry>>{};
    const bool freed = co_await query.free_idle_holds();
    if (!freed)
        co_return std::vector<std::shared_ptr<StreamBotEntry>>{};
    co_return co_await filter_or_keep(base_order(std::move(valid)), query.channel_id, requested);
}

asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> StreamBotPool::scheduler_filter(
    std::vector<std::shared_ptr<StreamBotEntry>> entries, std::string channel_id, std::size_t requested)
{
    scheduler::CandidateQuery query;
    for (const auto& entry : entries)
        query.candidates.push_back(candidate_of(*entry));
    query.channel_id = channel_id;
    query.plugin = m_options.runtime_plugin;
    query.operation = m_options.runtime_operation;
    query.permission = "read";
    query.max_bots = static_cast<std::int64_t>(requested);
    // A stream's bot count is a wish: it starts with one reader and grows as bots free up, so the
    // channel's budget is never withheld from it for want of its whole target.
    if (m_options.runtime_plugin == "streaming")
        query.min_required = 1;
    query.operation_id = m_options.runtime_plugin + ":" + channel_id;
    auto filtered = co_await m_services.scheduler->filter_candidates(std::move(query));
    if (!filtered.ok())
        throw std::runtime_error(filtered.error().message);
    std::vector<std::shared_ptr<StreamBotEntry>> out;
    for (const auto& candidate : *filtered) {
        const auto key = candidate.field({"bot_key"});
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&key](const auto& e) { return e->bot_key == key; });
        if (it != entries.end() && std::find(out.begin(), out.end(), *it) == out.end())
            out.push_back(*it);
    }
    co_return out;
}

} // namespace qv::streaming
