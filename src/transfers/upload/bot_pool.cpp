#include "transfers/upload/bot_pool.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <future>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/bot_session_start.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/peer_id.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;
namespace scheduler = identities::scheduler;
using Json = nlohmann::json;

namespace {

auto logger()
{
    return log::get("upload.bot");
}

double steady_seconds(const Clock& clock)
{
    return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
}

} // namespace

mtproto::PeerRef upload_channel_peer_ref(const std::string& channel_id)
{
    const std::string text(text::trim_ascii(channel_id));
    const bool digits = !text.empty() && std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (digits && text.size() > (text[0] == '-' ? 1u : 0u)) {
        const std::int64_t value = std::stoll(text);
        return mtproto::PeerRef(value < 0 ? static_cast<mtproto::PeerId>(value) : mtproto::marked_channel(value));
    }
    return mtproto::PeerRef(text);
}

namespace {

/// The folder and files that hold auth keys are the owner's only.
void make_private_dir(const fs::path& dir)
{
    std::error_code ec = make_directories(dir, kPrivateDirMode);
    if (ec)
        throw fs::filesystem_error("cartella sessioni upload bot non creata", dir, ec);
    fs::permissions(dir, kPrivateDirMode, fs::perm_options::replace, ec);
}

void tighten_session_files(const fs::path& session)
{
    for (const auto& file : identities::session_file_candidates(session)) {
        std::error_code ec;
        if (fs::exists(file, ec))
            fs::permissions(file, kPrivateFileMode, fs::perm_options::replace, ec);
    }
}

bool is_blank(const Json& value)
{
    return value.is_null() || (value.is_string() && text::trim_ascii(value.get<std::string>()).empty());
}

/// The parts of client options that change how a client behaves, as one text.
std::string options_key(const mtproto::ClientOptions& o)
{
    return fmt::format("updates={};timeout={};connect={};retries={};conn_retries={};ipv6={};proxy={};local={};device={}|{}|{}|{}|{}",
                       o.receive_updates,
                       o.request_timeout.count(),
                       o.connect_timeout.count(),
                       o.request_retries,
                       o.connection_retries,
                       o.prefer_ipv6,
                       o.proxy,
                       o.local_address,
                       o.device.device_model,
                       o.device.system_version,
                       o.device.app_version,
                       o.device.lang_code,
                       o.device.system_lang_code);
}

using PoolKey = std::tuple<const void*, int, std::string, const void*, std::string>;

std::recursive_mutex g_pool_lock;
std::map<PoolKey, std::shared_ptr<UploadBotClientPool>>& pools()
{
    static std::map<PoolKey, std::shared_ptr<UploadBotClientPool>> registry;
    return registry;
}

const void* loop_identity(const boost::asio::any_io_executor& executor)
{
    return &boost::asio::query(executor, boost::asio::execution::context);
}

} // namespace

// ---- the bucket ----------------------------------------------------------------------------------

UploadTokenBucket::UploadTokenBucket(Clock& clock, std::int64_t rate, std::int64_t per)
    : m_clock(clock)
    , m_rate(rate > 0 ? rate : BOT_RATE_LIMIT)
    , m_per(per > 0 ? per : BOT_RATE_WINDOW)
    , m_level(static_cast<double>(m_rate))
    , m_refilled(clock.steady_now())
{}

mtproto::Task<void> UploadTokenBucket::consume(std::int64_t tokens)
{
    const double wanted = static_cast<double>(std::max<std::int64_t>(tokens, 1));
    auto guard = co_await m_lock.lock();
    const auto now = m_clock.steady_now();
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - m_refilled).count());
    const double rate = static_cast<double>(m_rate), per = static_cast<double>(m_per);
    m_level = std::min(rate, m_level + elapsed * rate / per);
    m_refilled = now;
    if (m_level < wanted) {
        const double wait = (wanted - m_level) * per / rate;
        co_await m_clock.sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(wait)));
        m_level = 0;
        m_refilled = m_clock.steady_now();
    } else {
        m_level -= wanted;
    }
}

// ---- names and paths -----------------------------------------------------------------------------

std::string upload_bot_token_id(std::string_view token)
{
    const std::string trimmed(text::trim_ascii(token));
    const auto colon = trimmed.find(':');
    std::string id = colon == std::string::npos ? trimmed.substr(0, 10) : trimmed.substr(0, colon);
    return id.empty() ? "bot" : id;
}

std::string safe_upload_bot_id(std::string_view text)
{
    std::string out(text::trim_ascii(text));
    if (out.empty())
        return "bot";
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '_';
        if (!keep)
            c = '_';
    }
    return out;
}

fs::path runtime_upload_bot_dir(const fs::path& data_root)
{
    return (data_root.empty() ? fs::current_path() : data_root) / "plugin" / "upload" / "upload_bots";
}

fs::path upload_bot_session_path(const fs::path& data_root, std::string_view token, std::string_view session_namespace)
{
    fs::path dir = runtime_upload_bot_dir(data_root);
    if (!text::trim_ascii(session_namespace).empty())
        dir /= safe_upload_bot_id(session_namespace);
    return dir / ("upload_bot_" + safe_upload_bot_id(upload_bot_token_id(token)));
}

Json upload_bot_candidate(std::string_view token, std::string_view label, const Json& extra)
{
    const std::string id = upload_bot_token_id(token);
    const std::string sig = identities::token_sig(token);
    std::string shown(text::trim_ascii(label));
    if (shown.empty())
        shown = "upload_bot_" + id;
    Json out{{"bot_key", id},
             {"bot_sig", sig},
             {"token_sig", sig},
             {"token_id", id},
             {"bot_label", shown},
             {"label", shown},
             {"can_send", true},
             {"source", "upload_pool"}};
    if (extra.is_object())
        for (const auto& [name, value] : extra.items())
            if (!is_blank(value))
                out[name] = value;
    return out;
}

int remove_stale_upload_bot_namespaces(const fs::path& data_root)
{
    const fs::path dir = runtime_upload_bot_dir(data_root);
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("pid_", 0) != 0 || !it->is_directory(ec))
            continue;
        const auto cut = name.find('_', 4);
        const std::string digits = name.substr(4, cut == std::string::npos ? std::string::npos : cut - 4);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long pid = std::stol(digits);
        if (pid <= 0 || pid == static_cast<long>(::getpid()))
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (!rm)
            ++removed;
        else
            logger()->debug("Sessioni upload bot residue non rimosse ({}): {}", name, rm.message());
    }
    return removed;
}

// ---- an entry ------------------------------------------------------------------------------------

UploadBotPoolEntry::UploadBotPoolEntry(const UploadBotClientPool& pool, std::string token_text, std::string shown, const Json& extra)
    : token(std::move(token_text))
    , api_id(pool.api_id())
    , api_hash(pool.api_hash())
    , candidate(std::make_shared<Json>(upload_bot_candidate(token, shown, extra)))
    , session_path(upload_bot_session_path(pool.services().data_root, token, pool.session_namespace()))
    , options(pool.options())
    , bucket(*pool.services().clock)
    , m_services(pool.services())
    , m_executor(pool.executor())
{
    label = (*candidate).value("label", std::string());
    if (label.empty())
        label = shown.empty() ? upload_bot_token_id(token) : shown;
    options.label = "upload bot " + identities::mask_token(token);
}

double UploadBotPoolEntry::now() const
{
    return steady_seconds(*m_services.clock);
}

bool UploadBotPoolEntry::ready() const
{
    if (now() < pause_until)
        return false;
    return client && client->is_connected();
}

void UploadBotPoolEntry::pause(double seconds)
{
    pause_until = std::max(pause_until, now() + std::max(0.0, seconds));
    ++failures;
}

void UploadBotPoolEntry::decorate(mtproto::Client& target)
{
    auto& tags = target.tags();
    tags.runtime_identity = std::make_shared<const Json>(*candidate);
    tags.runtime_plugin = "upload";
    tags.runtime_channel_id = channel_tag;
    // Not owning: the entry owns the client, so an owning tag would keep both alive for ever.
    tags.pool_entry = std::shared_ptr<void>(std::shared_ptr<void>(), this);
}

mtproto::Task<std::shared_ptr<mtproto::Client>> UploadBotPoolEntry::ensure_started(UploadClientConfigurator configurator)
{
    auto self = shared_from_this();
    auto guard = co_await m_start_lock.lock();
    if (client && client->is_connected()) {
        decorate(*client);
        if (configurator)
            if (auto other = configurator(client)) {
                decorate(*other);
                client = other;
            }
        co_return client;
    }
    const fs::path session = session_path;
    std::function<void()> prepare = [session] { make_private_dir(session.parent_path()); };
    co_await run_blocking<void>(*m_services.runner, std::move(prepare));

    auto factory = m_services.factory;
    auto executor = m_executor;
    auto opts = options;
    UploadBotPoolEntry* entry = this;
    identities::BotClientFactory make = [factory, executor, session, opts, entry, configurator] {
        auto made = factory->file_client(executor, session, opts);
        entry->decorate(*made);
        if (configurator)
            if (auto other = configurator(made)) {
                entry->decorate(*other);
                return other;
            }
        return made;
    };
    std::string start_label = label;
    auto started = co_await identities::start_bot_with_session_repair(
        std::move(make),
        session,
        token,
        logger(),
        std::move(start_label),
        *m_services.clock,
        *m_services.runner,
        identities::HeldElsewhere::wait);
    decorate(*started);
    if (!started->is_connected())
        co_await started->connect();
    std::function<void()> tighten = [session] { tighten_session_files(session); };
    co_await run_blocking<void>(*m_services.runner, std::move(tighten));
    if (started_at == 0)
        started_at = now();
    last_used_at = now();
    client = started;
    co_return started;
}

mtproto::Task<mtproto::InputPeer> UploadBotPoolEntry::input_peer(std::string channel_id)
{
    auto self = shared_from_this();
    if (const auto it = peers.find(channel_id); it != peers.end())
        co_return it->second;
    auto guard = co_await m_peer_lock.lock();
    if (const auto it = peers.find(channel_id); it != peers.end())
        co_return it->second;
    UploadClientConfigurator none;
    auto started = co_await ensure_started(none);
    mtproto::PeerRef ref = upload_channel_peer_ref(channel_id);
    const mtproto::InputPeer peer = co_await started->get_input_peer(std::move(ref));
    peers[channel_id] = peer;
    co_return peer;
}

// ---- a pool --------------------------------------------------------------------------------------

UploadBotClientPool::UploadBotClientPool(UploadBotPoolServices services,
                                         boost::asio::any_io_executor executor,
                                         int api_id,
                                         std::string api_hash,
                                         mtproto::ClientOptions options,
                                         std::string session_namespace)
    : m_services(std::move(services))
    , m_executor(std::move(executor))
    , m_api_id(api_id)
    , m_api_hash(std::move(api_hash))
    , m_options(std::move(options))
    , m_namespace(safe_upload_bot_id(session_namespace))
{}

fs::path UploadBotClientPool::namespace_dir() const
{
    return runtime_upload_bot_dir(m_services.data_root) / m_namespace;
}

std::shared_ptr<UploadBotPoolEntry>
UploadBotClientPool::entry_for_token(std::string_view token, std::string_view label, const Json& extra)
{
    const std::string trimmed(text::trim_ascii(token));
    const std::string key = identities::token_sig(trimmed);
    const std::string shown(text::trim_ascii(label));
    if (const auto it = m_entries.find(key); it != m_entries.end()) {
        auto& entry = *it->second;
        if (!shown.empty()) {
            entry.label = shown;
            (*entry.candidate)["label"] = shown;
            (*entry.candidate)["bot_label"] = shown;
        }
        if (extra.is_object())
            for (const auto& [name, value] : extra.items())
                if (!is_blank(value))
                    (*entry.candidate)[name] = value;
        return it->second;
    }
    auto entry = std::make_shared<UploadBotPoolEntry>(*this, trimmed, shown, extra);
    m_entries.emplace(key, entry);
    m_order.push_back(key);
    return entry;
}

std::vector<std::shared_ptr<UploadBotPoolEntry>> UploadBotClientPool::entries() const
{
    std::vector<std::shared_ptr<UploadBotPoolEntry>> out;
    for (const auto& key : m_order)
        out.push_back(m_entries.at(key));
    return out;
}

mtproto::Task<std::vector<std::shared_ptr<UploadBotPoolEntry>>>
UploadBotClientPool::filter_ready_entries(std::string channel_id, scheduler::AsyncBotRuntime* runtime)
{
    std::vector<std::shared_ptr<UploadBotPoolEntry>> ready;
    for (const auto& entry : entries())
        if (entry->client && entry->ready())
            ready.push_back(entry);
    if (!runtime || ready.empty())
        co_return ready;
    scheduler::CandidateQuery query;
    for (const auto& entry : ready)
        query.candidates.emplace_back(*entry->candidate);
    query.channel_id = channel_id;
    query.plugin = "upload";
    query.operation = "send_file";
    query.permission = "send";
    query.max_bots = static_cast<std::int64_t>(ready.size());
    query.require_permission = false;
    std::exception_ptr failure;
    std::vector<scheduler::Candidate> kept;
    try {
        auto answer = co_await runtime->filter_candidates(std::move(query));
        if (!answer.ok())
            throw std::runtime_error(answer.error().message);
        kept = std::move(answer).value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger()->debug("Filtro runtime centrale upload pool fallito");
        co_return ready;
    }
    std::vector<std::shared_ptr<UploadBotPoolEntry>> out;
    for (const auto& entry : ready) {
        const std::string mine = scheduler::candidate_identity(scheduler::Candidate(*entry->candidate)).identity_key;
        for (const auto& c : kept)
            if (scheduler::candidate_identity(c).identity_key == mine) {
                out.push_back(entry);
                break;
            }
    }
    co_return out;
}

mtproto::Task<std::shared_ptr<UploadBotPoolEntry>>
UploadBotClientPool::select_ready_entry(std::string channel_id, scheduler::AsyncBotRuntime* runtime)
{
    const std::vector<std::shared_ptr<UploadBotPoolEntry>> kept = co_await filter_ready_entries(std::move(channel_id), runtime);
    if (kept.empty())
        co_return nullptr;
    const std::size_t at = m_round_robin % kept.size();
    m_round_robin = (at + 1) % kept.size();
    kept[at]->last_used_at = steady_seconds(*m_services.clock);
    co_return kept[at];
}

mtproto::Task<std::vector<std::shared_ptr<UploadBotPoolEntry>>>
UploadBotClientPool::ensure_tokens(std::vector<std::string> tokens,
                                   std::string channel_id,
                                   bool strict,
                                   std::function<void(const std::string&)> log,
                                   std::string label_prefix)
{
    std::vector<std::shared_ptr<UploadBotPoolEntry>> out;
    std::set<std::string> seen;
    for (const auto& token : tokens) {
        if (text::trim_ascii(token).empty())
            continue;
        const std::string key = identities::bot_key(token);
        if (!seen.insert(key).second)
            continue;
        const std::string label = (label_prefix.empty() ? std::string("Upload bot") : label_prefix) + " " +
                                  upload_bot_token_id(token);
        auto entry = entry_for_token(token, label, nlohmann::json::object());
        std::exception_ptr failure;
        try {
            const UploadClientConfigurator none;
            (void)co_await entry->ensure_started(none);
            if (!channel_id.empty())
                (void)co_await entry->input_peer(channel_id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            out.push_back(entry);
        } else if (strict) {
            std::rethrow_exception(failure);
        } else {
            std::string reason;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            logger()->warn("{} non disponibile, salto: {}", label, reason);
            if (log)
                log(label + " non disponibile, salto.");
        }
    }
    co_return out;
}

mtproto::Task<void> UploadBotClientPool::close()
{
    for (const auto& entry : entries()) {
        auto client = std::exchange(entry->client, nullptr);
        if (client) {
            try {
                co_await identities::safe_disconnect(client);
            } catch (const std::exception& e) {
                logger()->debug("Disconnect upload bot pool fallita per {}: {}", entry->label, e.what());
            }
        }
    }
    // The session files hold auth keys and a namespace is never used again: nothing of it stays.
    const fs::path dir = namespace_dir();
    std::function<void()> remove = [dir] {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec)
            logger()->debug("Sessioni upload bot non rimosse ({}): {}", dir.string(), ec.message());
    };
    if (m_services.runner)
        co_await run_blocking<void>(*m_services.runner, std::move(remove));
}

std::shared_ptr<UploadBotClientPool> get_upload_bot_pool(const boost::asio::any_io_executor& loop,
                                                         const UploadBotPoolServices& services,
                                                         int api_id,
                                                         const std::string& api_hash,
                                                         const mtproto::ClientOptions& options)
{
    mtproto::ClientOptions effective = options;
    effective.receive_updates = false;
    effective.label.clear();
    const void* loop_id = loop_identity(loop);
    PoolKey key{loop_id, api_id, api_hash, services.factory.get(), options_key(effective)};
    const std::lock_guard lock(g_pool_lock);
    auto& registry = pools();
    if (const auto it = registry.find(key); it != registry.end())
        return it->second;
    // Another pool of the same loop (other options) gets a namespace of its own.
    static std::uint64_t sequence = 0;
    std::string ns = fmt::format("pid_{}_loop_{:x}", ::getpid(), reinterpret_cast<std::uintptr_t>(loop_id));
    if (sequence++ > 0)
        ns += fmt::format("_{}", sequence);
    auto pool = std::make_shared<UploadBotClientPool>(services, loop, api_id, api_hash, effective, std::move(ns));
    registry.emplace(std::move(key), pool);
    return pool;
}

mtproto::Task<void> close_upload_bot_pool(std::shared_ptr<UploadBotClientPool> pool)
{
    if (!pool)
        co_return;
    {
        const std::lock_guard lock(g_pool_lock);
        auto& registry = pools();
        for (auto it = registry.begin(); it != registry.end();)
            it = it->second == pool ? registry.erase(it) : std::next(it);
    }
    co_await pool->close();
}

namespace {

/// Another live loop's clients are closed on that loop; a loop that does not answer within 10 s is left.
mtproto::Task<void> close_on_own_loop(std::shared_ptr<UploadBotClientPool> pool)
{
    auto done = std::make_shared<std::future<void>>(
        boost::asio::co_spawn(pool->executor(), pool->close(), boost::asio::use_future));
    std::function<bool()> wait = [done] { return done->wait_for(std::chrono::seconds(10)) == std::future_status::ready; };
    bool finished = false;
    if (pool->services().runner)
        finished = co_await run_blocking<bool>(*pool->services().runner, std::move(wait));
    try {
        if (finished)
            done->get();
    } catch (const std::exception& e) {
        logger()->debug("Chiusura upload bot pool su loop remoto fallita: {}", e.what());
    }
}

} // namespace

mtproto::Task<void> close_upload_bot_pools()
{
    std::vector<std::shared_ptr<UploadBotClientPool>> all;
    {
        const std::lock_guard lock(g_pool_lock);
        for (auto& [key, pool] : pools())
            all.push_back(pool);
        pools().clear();
    }
    const auto here = co_await boost::asio::this_coro::executor;
    for (const auto& pool : all) {
        // Every pool's executor is a Loop's io_context.
        auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(pool->executor(), boost::asio::execution::context));
        if (pool->executor() == here) {
            co_await pool->close();
        } else if (!io.stopped()) {
            co_await close_on_own_loop(pool);
        }
    }
}

} // namespace qv::transfers::upload
