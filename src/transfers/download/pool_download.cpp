#include "transfers/download/pool_download.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/task_group.h"
#include "base/text/ascii.h"
#include "identities/profile_cache.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/channel_id_lookup.h"
#include "transfers/download/chunk_folder.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/multipart_download.h"

namespace qv::transfers {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using identities::scheduler::LeaseHandle;
using mtproto::Task;

namespace {

auto logger()
{
    return log::get("download");
}

constexpr auto kWatchdogPoll = std::chrono::seconds(2);
constexpr auto kReconnectPause = std::chrono::milliseconds(350);
constexpr std::size_t kReleasedErrorLength = 300;

std::chrono::steady_clock::duration seconds(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string cut(std::string text)
{
    if (text.size() > kReleasedErrorLength)
        text.resize(kReleasedErrorLength);
    return text;
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_ascii(text));
}

/// One candidate's lease, given back exactly once with its outcome.
struct Attempt
{
    PoolCandidate candidate;
    bool released = false;
};

Task<void> release(DownloadBotPool* pool, Attempt& attempt, std::string status, std::string error)
{
    if (!pool || !attempt.candidate.is_bot || attempt.released || !attempt.candidate.lease)
        co_return;
    attempt.released = true;
    try {
        co_await pool->release_client(
            attempt.candidate.client, attempt.candidate.lease, std::move(status), cut(error));
    } catch (const std::exception& e) {
        logger()->debug("Download: release_client fallita: {}", e.what());
    }
}

Task<void> report_success(DownloadBotPool* pool, const PoolCandidate& candidate, const std::string& channel)
{
    if (!pool || !candidate.is_bot)
        co_return;
    try {
        co_await pool->mark_success(candidate.client, channel);
    } catch (const std::exception& e) {
        logger()->debug("Download: mark_success fallita: {}", e.what());
    }
}

Task<void> report_failure(DownloadBotPool* pool,
                          const PoolCandidate& candidate,
                          const std::string& channel,
                          std::exception_ptr error)
{
    if (!pool || !candidate.is_bot)
        co_return;
    try {
        co_await pool->mark_failure(candidate.client, channel, error);
    } catch (const std::exception& e) {
        logger()->debug("Download: mark_failure fallita: {}", e.what());
    }
}

void tell_started(const PoolDownloadRequest& request, const std::string& label, bool is_bot)
{
    if (!request.client_started_callback)
        return;
    try {
        request.client_started_callback(label, is_bot);
    } catch (...) {
    }
}

/// Bots reserved with their leases: more than one are waited for within the grace period.
Task<std::vector<PoolCandidate>> reserve_bots(const DownloadEnv& env,
                                              DownloadBotPool& pool,
                                              const std::pair<std::string, std::string>& primary,
                                              int bot_limit)
{
    std::vector<PoolCandidate> reserved;
    const int wanted = std::max(1, bot_limit);
    auto& clock = env.time();
    const auto deadline =
        clock.steady_now() + (wanted > 1 ? seconds(env.tunables.bot_reservation_grace_seconds)
                                         : std::chrono::steady_clock::duration::zero());
    std::set<std::string> labels;
    try {
        while (static_cast<int>(reserved.size()) < wanted) {
            auto answer = co_await pool.acquire_candidate_for(primary.first, primary.second, labels);
            if (answer) {
                if (!answer->is_bot || labels.contains(answer->label))
                    break;
                if (answer->label.empty())
                    answer->label = "bot";
                labels.insert(answer->label);
                reserved.push_back(std::move(*answer));
            } else {
                const auto now = clock.steady_now();
                if (now >= deadline)
                    break;
                co_await clock.sleep_for(
                    std::min(seconds(env.tunables.bot_reservation_retry_seconds), deadline - now));
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("Download bot pool non prenotabile, provo selezione standard: {}", e.what());
    }
    co_return reserved;
}

Task<std::string>
run_striped(const DownloadEnv& env,
            const PoolDownloadRequest& request,
            std::vector<Attempt>& attempts,
            bool with_main,
            std::vector<std::pair<std::shared_ptr<mtproto::Client>, std::exception_ptr>>& failed)
{
    std::vector<LabelledClient> clients;
    for (const auto& a : attempts)
        if (a.candidate.is_bot)
            clients.push_back({a.candidate.client, a.candidate.label});
    if (with_main)
        clients.push_back({request.main_client, "main-user"});
    ClientFailureCallback on_failure = [&failed](const std::shared_ptr<mtproto::Client>& client,
                                                 const std::string&,
                                                 std::exception_ptr error) {
        failed.emplace_back(client, error);
    };
    auto starter = [&env, &request, clients, on_failure](DownloadProgress progress) -> Task<std::string> {
        return download_file_multi_client_async(env,
                                                clients,
                                                request.channel_id,
                                                request.message_id,
                                                request.destination_path,
                                                progress,
                                                on_failure);
    };
    co_return co_await run_with_progress_watchdog(env, starter, request.progress_callback);
}

} // namespace

bool has_resume_state(const fs::path& destination_path)
{
    std::error_code ec;
    return fs::exists(chunk_folder_for(destination_path), ec) ||
           fs::exists(staging_folder_for(destination_path), ec);
}

void cleanup_destination_attempt(const fs::path& destination_path)
{
    remove_quietly(chunk_folder_for(destination_path));
    remove_quietly(staging_folder_for(destination_path));
}

std::int64_t resume_bytes_on_disk(const fs::path& destination_path)
{
    std::int64_t total = 0;
    for (const auto& folder : {chunk_folder_for(destination_path), staging_folder_for(destination_path)}) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().filename().string().starts_with("part_"))
                total += present_size(it->path());
        }
    }
    return total;
}

Task<std::vector<std::pair<std::string, std::string>>>
resolve_download_source_refs(const DownloadEnv& env, std::string channel_id, std::string message_id)
{
    const auto channel = trimmed(channel_id);
    const auto message = trimmed(message_id);
    if (channel != storage::VIRTUAL_CHANNEL_ID && !storage::is_virtual_message_id(message))
        co_return std::vector<std::pair<std::string, std::string>>{{channel, message}};
    const auto group = co_await fetch_download_group(env, storage::virtual_token_from_message_id(message));
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& part : group.parts) {
        std::pair<std::string, std::string> ref{trimmed(part.channel_id), trimmed(part.message_id)};
        if (!ref.first.empty() && !ref.second.empty() &&
            std::find(refs.begin(), refs.end(), ref) == refs.end())
            refs.push_back(std::move(ref));
    }
    if (refs.empty())
        throw DownloadError(ErrorCode::not_found, "File multipart senza parti Telegram attive.");
    co_return refs;
}

Task<std::pair<std::string, std::string>>
primary_download_source_ref(const DownloadEnv& env, std::string channel_id, std::string message_id)
{
    co_return (co_await resolve_download_source_refs(env, std::move(channel_id), std::move(message_id)))
        .front();
}

Task<std::pair<bool, std::string>> ensure_main_client_ready(const DownloadEnv& env, mtproto::Client* client)
{
    if (!client)
        co_return std::pair{false, std::string("client principale non disponibile")};
    std::string last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            co_await identities::ensure_client_connected(client);
            co_return std::pair{true, std::string()};
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (attempt > 0)
            break;
        try {
            co_await client->disconnect();
        } catch (const std::exception&) {
            logger()->debug("Download main-user: disconnect prima del reconnect fallito");
        }
        try {
            co_await client->connect();
        } catch (const std::exception& e) {
            last = e.what();
        }
        co_await env.time().sleep_for(kReconnectPause);
    }
    co_return std::pair{false, last.empty() ? std::string("client principale non connesso") : last};
}

Task<std::string> run_with_progress_watchdog(const DownloadEnv& env,
                                             std::function<Task<std::string>(DownloadProgress)> starter,
                                             DownloadProgress progress)
{
    auto& clock = env.time();
    const auto start = clock.steady_now();
    std::int64_t highest = 0;
    auto last_rise = start;
    // Blocks resumed from disk count as bytes; a report of the same count does not reset the stall clock.
    DownloadProgress monitor = [&](std::int64_t current, std::int64_t total, double elapsed) {
        if (current > highest) {
            highest = current;
            last_rise = clock.steady_now();
        }
        if (progress)
            progress(current, total, elapsed);
    };
    AsyncEvent done;
    std::optional<std::string> result;
    std::exception_ptr failure;
    TaskGroup task(co_await asio::this_coro::executor, "download watchdog");
    task.spawn([](std::function<Task<std::string>(DownloadProgress)>& start_download,
                  DownloadProgress& watch,
                  std::optional<std::string>& out,
                  std::exception_ptr& error,
                  AsyncEvent& finished) -> Task<void> {
        try {
            out = co_await start_download(watch);
        } catch (...) {
            error = std::current_exception();
        }
        finished.set();
    }(starter, monitor, result, failure, done));

    std::exception_ptr outcome;
    try {
        while (!co_await done.wait_for(clock, kWatchdogPoll)) {
            const auto now = clock.steady_now();
            if (highest <= 0 && now - start > seconds(env.tunables.first_byte_timeout))
                throw DownloadError(ErrorCode::timeout,
                                    fmt::format("nessun byte ricevuto entro {}s",
                                                static_cast<std::int64_t>(env.tunables.first_byte_timeout)));
            if (highest > 0 && now - last_rise > seconds(env.tunables.stall_timeout))
                throw DownloadError(ErrorCode::timeout,
                                    fmt::format("download fermo da {}s",
                                                static_cast<std::int64_t>(env.tunables.stall_timeout)));
        }
    } catch (...) {
        outcome = std::current_exception();
    }
    if (outcome) {
        task.cancel_all(asio::cancellation_type::terminal); // reaches the requests in flight
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        co_await task.join();
        std::rethrow_exception(outcome);
    }
    co_await task.join();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

Task<std::string> download_with_progress_watchdog(const DownloadEnv& env,
                                                  std::shared_ptr<mtproto::Client> client,
                                                  std::string channel_id,
                                                  std::string message_id,
                                                  fs::path destination_path,
                                                  DownloadProgress progress,
                                                  std::optional<int> transient_retries)
{
    const int limit = transient_retries.value_or(env.tunables.transient_retries);
    auto starter = [&env, client, channel_id, message_id, destination_path](DownloadProgress p) {
        return download_file_async(env, client, channel_id, message_id, destination_path, std::move(p));
    };
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await run_with_progress_watchdog(env, starter, progress);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= limit || !is_transient_download_error(failure))
            std::rethrow_exception(failure);
        const double delay = env.tunables.transient_retry_base_seconds * std::pow(2.0, attempt);
        logger()->warn(
            "Download Telegram interrotto; retry automatico {}/{} tra {:.2f}s, checkpoint conservato: {}",
            attempt + 1,
            limit,
            delay,
            error_message(failure));
        co_await env.time().sleep_for(seconds(delay));
    }
}

Task<DownloadClientResult> download_with_pool(const DownloadEnv& env, PoolDownloadRequest request)
{
    const auto refs = co_await resolve_download_source_refs(env, request.channel_id, request.message_id);
    const auto primary = refs.front();
    bool use_bots = request.use_bots;
    int bot_limit = request.bot_limit;
    bool allow_main = request.allow_main_fallback;
    std::vector<storage::index::FilePair> pairs;
    for (const auto& [channel, message] : refs)
        pairs.push_back({ChannelRef{channel}, MessageRef{message}});
    const auto db = env.index_path();
    const auto keys = env.keys;
    const bool saved = co_await run_blocking<bool>(
        *env.runner, [&] { return storage::index::references_include_saved_messages(pairs, db, keys); });
    if (saved) {
        use_bots = false;
        bot_limit = 0;
        allow_main = true;
        logger()->info("Download Saved Messages: uso esclusivamente il client principale per {}/{}",
                       request.channel_id,
                       request.message_id);
    }
    if (refs.size() > 1)
        logger()->info("Download multipart risolto: logical={}/{} physical_parts={} primary={}/{}",
                       request.channel_id,
                       request.message_id,
                       refs.size(),
                       primary.first,
                       primary.second);

    DownloadBotPool* pool = request.bot_pool;
    std::vector<PoolCandidate> candidates;
    if (use_bots && pool)
        candidates = co_await reserve_bots(env, *pool, primary, bot_limit);
    if (candidates.empty() && use_bots && pool) {
        try {
            candidates = co_await pool->clients_for(primary.first, primary.second, std::max(1, bot_limit));
        } catch (const std::exception& e) {
            logger()->warn("Download bot pool non disponibile, fallback main-user: {}", e.what());
        }
    }
    bool main_ready = false;
    std::string main_error;
    if (allow_main) {
        std::tie(main_ready, main_error) = co_await ensure_main_client_ready(env, request.main_client.get());
        if (!main_ready)
            logger()->warn("Download main-user non pronto: {}", main_error);
    }

    bot_limit = std::max(0, bot_limit);
    std::vector<Attempt> attempts;
    int bots = 0;
    bool has_main = false;
    for (auto& c : candidates) {
        if (c.is_bot) {
            if (use_bots && (bot_limit == 0 || bots < bot_limit)) {
                if (c.label.empty())
                    c.label = "bot";
                ++bots;
                attempts.push_back({std::move(c)});
            }
        } else if (!has_main && allow_main && main_ready) {
            has_main = true;
            c.label = "main-user";
            attempts.push_back({std::move(c)});
        }
    }
    // Unreserved candidates still hold leases the reservation took: give back what was dropped.
    for (auto& c : candidates)
        if (c.is_bot && c.lease && c.client) {
            Attempt dropped{std::move(c)};
            co_await release(pool, dropped, "error", "non usato");
        }
    if (!has_main && allow_main && main_ready) {
        attempts.push_back({PoolCandidate{request.main_client, "main-user", false, {}}});
        has_main = true;
    }
    if (attempts.empty())
        throw DownloadError(ErrorCode::unavailable,
                            "Nessun bot disponibile e client principale non pronto: " + main_error);

    const auto& channel = primary.first;
    const bool all_leased = std::all_of(attempts.begin(), attempts.end(), [](const Attempt& a) {
        return !a.candidate.is_bot || static_cast<bool>(a.candidate.lease);
    });
    if (bots >= 2 && all_leased) {
        const std::string main_suffix = has_main ? " + main-user" : "";
        tell_started(request, std::to_string(bots) + " bot" + main_suffix, true);
        std::string labels;
        for (const auto& a : attempts)
            if (a.candidate.is_bot)
                labels += (labels.empty() ? "" : ",") + a.candidate.label;
        if (has_main)
            labels += ",main-user";
        logger()->info("Download Telegram multiclient: channel={} message={} clients={}",
                       request.channel_id,
                       request.message_id,
                       labels);
        std::vector<std::pair<std::shared_ptr<mtproto::Client>, std::exception_ptr>> failed;
        std::exception_ptr failure;
        std::string path;
        try {
            path = co_await run_striped(env, request, attempts, has_main, failed);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            int good = 0;
            for (auto& a : attempts) {
                if (!a.candidate.is_bot)
                    break; // the user account comes last
                const auto bad = std::find_if(failed.begin(), failed.end(), [&](const auto& f) {
                    return f.first == a.candidate.client;
                });
                if (bad != failed.end()) {
                    co_await report_failure(pool, a.candidate, channel, bad->second);
                    co_await release(pool, a, "error", error_message(bad->second));
                } else {
                    ++good;
                    co_await report_success(pool, a.candidate, channel);
                    co_await release(pool, a, "done", "");
                }
            }
            co_return DownloadClientResult{
                path, std::to_string(good) + "/" + std::to_string(bots) + " bot" + main_suffix, good > 0};
        }
        const auto text = error_message(failure);
        for (auto& a : attempts)
            co_await release(pool, a, "error", text);
        if (is_user_stop(failure))
            std::rethrow_exception(failure);
        logger()->warn("Download multiclient fallito, continuo col main-user: {}", text);
        if (!has_main)
            throw DownloadError(ErrorCode::unknown,
                                "Download Telegram fallito con tutti i client disponibili.");
        std::erase_if(attempts, [](const Attempt& a) { return a.candidate.is_bot; });
    }

    std::exception_ptr last;
    for (auto& attempt : attempts) {
        auto& c = attempt.candidate;
        std::exception_ptr failure;
        try {
            const bool resume = co_await run_blocking<bool>(
                *env.runner, [&] { return has_resume_state(request.destination_path); });
            if (!resume)
                co_await run_blocking<void>(*env.runner,
                                            [&] { cleanup_destination_attempt(request.destination_path); });
            if (c.is_bot && !c.lease && pool)
                c.lease = co_await pool->acquire_client(c.client, channel);
            tell_started(request, c.label, c.is_bot);
            logger()->info("Download Telegram: uso {} per channel={} message={}",
                           c.label,
                           request.channel_id,
                           request.message_id);
            auto path =
                co_await download_with_progress_watchdog(env,
                                                         c.client,
                                                         request.channel_id,
                                                         request.message_id,
                                                         request.destination_path,
                                                         request.progress_callback,
                                                         c.is_bot ? 0 : env.tunables.transient_retries);
            co_await report_success(pool, c, channel);
            co_await release(pool, attempt, "done", "");
            co_return DownloadClientResult{std::move(path), c.label, c.is_bot};
        } catch (...) {
            failure = std::current_exception();
        }
        last = failure;
        const auto text = error_message(failure);
        if (is_user_stop(failure)) {
            co_await release(pool, attempt, "paused", text);
            std::rethrow_exception(failure);
        }
        if (!is_runtime_unavailable(failure))
            co_await report_failure(pool, c, channel, failure);
        co_await release(pool, attempt, "error", text);
        logger()->warn("Download con {} fallito, provo prossimo client: {}", c.label, text);
    }
    if (last)
        std::rethrow_exception(last);
    throw DownloadError(ErrorCode::unknown, "Download Telegram fallito con tutti i client disponibili.");
}

} // namespace qv::transfers
