// The stream bot pool's candidate search, reservations, lease accounting and health marks.
#include "streaming/streamer/stream_bot_pool.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/channel_peer_candidates.h"
#include "streaming/streamer/detail/pool_detail.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_tunables.h"

namespace qv::streaming {

namespace asio = boost::asio;
namespace scheduler = identities::scheduler;
using json = nlohmann::json;
using detail::candidate_of;
using detail::logger;
using detail::seconds;

namespace {

std::string fallback_suffix(bool allowed)
{
    return allowed ? ", uso subito main-user per non ritardare il Play" : "";
}

} // namespace

// Builds the ordered list of clients that may read the channel. The stages run in a fixed order:
// Saved Messages, warm-up, comparison of the configured tokens with the pool, stored marks, then
// sorting the bots into shared, free and unknown ones, and the first group that isn't empty
// decides the answer. Each co_await lets other coroutines change the pool, so later stages work on
// their own snapshots and ask again where a stale answer would matter.
asio::awaitable<std::vector<StreamCandidate>> StreamBotPool::clients_for(ClientsQuery query)
{
    const bool fallback = query.allow_main_fallback;
    // With fallback off this gives an empty list, so every early return through it means "no
    // client at all" for such an asker, not the account.
    const auto main_only = [&]() {
        return fallback ? std::vector<StreamCandidate>{main_candidate()} : std::vector<StreamCandidate>{};
    };
    const std::string message = query.message_id ? format_message_id(*query.message_id) : std::string();
    std::vector<storage::PeerRef> peers;
    // When the asker names this pool's own index database here, the look-up is skipped and peers
    // stays empty, so the Saved Messages shortcut below can't be taken.
    if (query.outside_saved_messages_in != m_services.index_db.value_or(std::filesystem::path{}))
        peers = co_await identities::mtproto_entity_candidates_for_client(
            m_main.get(), query.channel_id, message, m_services.index_db, *m_services.runner);
    if (!peers.empty()) {
        // Only the first peer counts, and only if it is the text "me". The account is returned
        // even when fallback is off, as bots have no way to read that chat.
        if (const auto* first = std::get_if<std::string>(&peers.front()); first && *first == "me")
            co_return std::vector<StreamCandidate>{
                main_candidate()}; // Saved Messages: only the account reads it
    }

    // Warm-up doesn't block the search: with no bot ready it ends here, otherwise it goes on with
    // the bots that are already in the pool.
    if (m_warming) {
        if (m_entries.empty()) {
            if (cold_log_allowed(15))
                logger()->info("Stream bot pool: warm-up in corso, nessun client bot ancora pronto{}",
                               fallback_suffix(fallback));
            co_return main_only();
        }
        if (cold_log_allowed(15))
            logger()->info(
                "Stream bot pool: warm-up in corso, uso {} client bot gia' pronti filtrati dal DB canale",
                m_entries.size());
    }

    // Only what the search needs of the settings crosses back: the document and the token hashes stay on
    // the worker.
    struct SearchSettings
    {
        std::vector<std::string> sigs;
        double order_lifetime = 0;
        std::optional<std::string> unreadable; // why the settings could not be read
    };

    // The lambda runs on a worker, so it captures a copy of the settings source and nothing of the
    // pool itself. If reading fails, the order lifetime is still filled in, taken from an empty
    // document, so the caller can use it without checking the error first.
    std::function<SearchSettings()> read_search = [source = m_services.settings] {
        const auto settings = settings_now(source);
        if (!settings.ok())
            return SearchSettings{{}, candidate_cache_seconds(json::object()), settings.error().message};
        return SearchSettings{detail::signatures_of(detail::pool_tokens(*settings)),
                              candidate_cache_seconds(*settings),
                              std::nullopt};
    };
    // The search is suspended here while other coroutines may add or remove bots, which is why
    // m_entries and m_signatures are looked at only after it resumes.
    const auto search_settings =
        co_await run_blocking<SearchSettings>(*m_services.runner, std::move(read_search));
    const auto& sigs = search_settings.sigs;
    if (search_settings.unreadable) {
        // Nothing to compare the bots with: they serve as they are.
        settings_unreadable(*search_settings.unreadable);
        if (m_entries.empty())
            co_return main_only();
    } else if (sigs != m_signatures) {
        settings_readable();
        // An asker with a fallback is answered at once and the synchronisation is left for later.
        // Without one there is nobody else to read, so the branch below waits for the
        // synchronisation to finish.
        if (fallback) {
            // A synchronisation that met unreadable settings is done once they read again.
            if (lazy_sync_enabled() || m_sync_owed) {
                start_lazy_warm_up();
                logger()->info("Stream bot pool: sincronizzazione bot avviata in background{}",
                               fallback_suffix(true));
                // The account alone answers here even if bots are ready, because the pool no
                // longer matches the configured tokens and is about to be changed.
                co_return main_only();
            }
            // Neither lazy synchronisation nor an owed one applies, so the search continues with
            // the bots of the old token list, or with the account if there are none.
            if (cold_log_allowed(30))
                logger()->info("Stream bot pool: sincronizzazione bot rimandata fuori dal Play; uso bot gia' "
                               "pronti o main-user");
            if (m_entries.empty())
                co_return main_only();
        } else {
            co_await sync_tokens(true);
        }
    } else {
        settings_readable();
        if (fallback && held_retry_due())
            start_lazy_warm_up(); // a bot another process let go of joins without delaying this Play
        else
            co_await sync_tokens(false);
    }

    const std::string key = channel_key(query.channel_id);
    // Taken after any synchronisation and not refreshed after the suspensions that follow; the
    // cooldown check and the log lines use this one number.
    const std::size_t total = m_entries.size();
    co_await recheck_without_reader(query.channel_id, search_settings.order_lifetime);
    const auto stats = co_await hydrate(query.channel_id);
    // A recent search that found no usable bot is remembered for a while, and until then the
    // sorting below is skipped. An empty pool ignores the mark, and finding a shared or valid bot
    // erases it.
    if (total > 0) {
        if (const auto it = m_no_valid_until.find(key); it != m_no_valid_until.end() && it->second > now())
            co_return main_only();
    }
    // A channel still without a reader keeps the time of its first empty look-up, so reads more frequent
    // than the bound never put its re-lookup off.
    std::optional<TimePoint> empty_since;
    // Extracting removes the mark as well as reading it. It is written again only by the endings
    // that call note_without_reader, so a search that finds a reader leaves the channel unmarked.
    if (auto mark = m_without_reader.extract(key))
        empty_since = mark.mapped().at;

    // The asker's callback is called anew each time instead of being kept as one list, because the
    // set of shared clients can change while the search is suspended.
    const auto shared_now = [&query] {
        return query.shared ? query.shared() : std::vector<const mtproto::Client*>{};
    };
    const auto held = shared_now();
    std::vector<std::shared_ptr<StreamBotEntry>> valid, unknown, own;
    std::size_t busy = 0, busy_valid = 0;
    // There is no suspension inside this loop, so the groups describe one moment. The shared check
    // comes before the busy check, and a bot that is neither readable nor unknown falls into no
    // group. The groups own their entries, so a bot that leaves the pool later stays valid memory.
    for (const auto& entry : m_entries) {
        const auto readable = readability(*entry, query.channel_id);
        if (std::find(held.begin(), held.end(), entry->client.get()) != held.end()) {
            // The process's own lease is what makes it look busy: it serves every session while readable
            // (a cooling or quarantined bot reads unreadable).
            if (readable == Readability::readable)
                own.push_back(entry);
            continue;
        }
        // A busy bot is counted whatever its readability, and separately if it could have read the
        // channel. It is not placed in unknown, so it isn't probed while it works.
        if (!busy_reason(*entry).empty()) {
            ++busy;
            if (readable == Readability::readable)
                ++busy_valid;
            continue;
        }
        if (readable == Readability::readable)
            valid.push_back(entry);
        else if (readable == Readability::unknown)
            unknown.push_back(entry);
    }
    log_pool_state(query.channel_id, stats, total, valid.size() + own.size(), busy_valid, unknown.size());

    const double order_lifetime = search_settings.order_lifetime;
    // Turns the wish of the asker into a count between 1 and the number of bots. With 3 bots, a
    // wish of 5 gives 3, a wish of 0 gives 1, and no wish gives all 3. A length of 0 with a wish
    // still gives 1.
    const auto requested = [&query](std::size_t length) {
        if (!query.desired_bots)
            return length;
        const int wanted = std::max(1, *query.desired_bots);
        return std::clamp<std::size_t>(static_cast<std::size_t>(wanted), 1, std::max<std::size_t>(1, length));
    };

    // Valid bots that a range of this process took meanwhile (the scheduler now leaves them out as
    // leased): shared, they join the answer instead of counting as unavailable.
    const auto taken_meanwhile = [&](const std::vector<std::shared_ptr<StreamBotEntry>>& answer) {
        const auto now_shared = shared_now();
        std::vector<std::shared_ptr<StreamBotEntry>> more;
        for (const auto& entry : valid) {
            if (std::find(now_shared.begin(), now_shared.end(), entry->client.get()) != now_shared.end() &&
                std::find(answer.begin(), answer.end(), entry) == answer.end())
                more.push_back(entry);
        }
        return more;
    };

    if (!own.empty()) {
        // Free valid bots join the shared ones up to the count the asker wants; none is waited for, since
        // the asker already has bots to read with.
        m_no_valid_until.erase(key);
        // All shared bots go in, even if there are more than the asker wants; the wanted count
        // only limits how many free bots are added after them.
        auto answer = base_order(own);
        const std::size_t wanted = query.desired_bots
                                       ? static_cast<std::size_t>(std::max(1, *query.desired_bots))
                                       : own.size() + valid.size();
        // With a wish of 4, one shared bot and five free ones, more is min(4 - 1, 5) = 3. If the
        // filter returns only 2 of them the answer has 3 bots, and one bot taken meanwhile may
        // fill the last place.
        if (wanted > answer.size() && !valid.empty()) {
            auto order = cached_order(key, valid).value_or(base_order(valid));
            const auto more = std::min(wanted - answer.size(), order.size());
            order = co_await filter_or_keep(std::move(order), query.channel_id, more);
            // Cuts the list to the open places whatever length the filter returned, so the answer
            // can't grow past the wanted count here.
            order.resize(std::min(order.size(), more));
            answer.insert(answer.end(), order.begin(), order.end());
            for (const auto& entry : taken_meanwhile(answer)) {
                if (answer.size() < wanted)
                    answer.push_back(entry);
            }
        }
        // This order isn't stored in the cache: it depends on which bots the process shares at the
        // moment, not just on the channel.
        co_return as_candidates(answer);
    }

    // Free readable bots exist, so from here on the search tries ever slower ways to get one of
    // them: the filter, bots taken meanwhile, freeing idle sessions, a short wait, and freeing
    // once more. The first that gives a bot ends it.
    if (!valid.empty()) {
        m_no_valid_until.erase(key);
        auto order = cached_order(key, valid).value_or(base_order(valid));
        const auto count = requested(order.size());
        auto filtered = co_await filter_or_keep(std::move(order), query.channel_id, count);
        store_order(key, filtered, order_lifetime);
        // With an empty answer, taken_meanwhile returns every valid bot that is shared by now.
        // These results are not stored, unlike those that come from the filter.
        if (filtered.empty())
            filtered = base_order(taken_meanwhile(filtered));
        if (filtered.empty()) {
            // Idle sessions give their bots back before the wait for one to free, and once more after it
            // (a player that paused just before has been quiet long enough by then).
            filtered = co_await filter_after_freeing(query, valid, requested(valid.size()));
            store_order(key, filtered, order_lifetime);
        }
        if (filtered.empty()) {
            bool retried = false;
            try {
                // The version is read before the wait starts, so that the scheduler has a starting
                // point against which to recognise a change.
                const auto version = m_services.scheduler->resource_version();
                co_await m_services.scheduler->wait_for_resource_change(query.channel_id, version, 1.5);
                auto again = base_order(valid);
                filtered = co_await scheduler_filter(again, query.channel_id, requested(again.size()));
                store_order(key, filtered, order_lifetime);
                // Set last in the block: if the wait or the filter throws, it stays false and the
                // second round of freeing is skipped.
                retried = true;
            } catch (const std::exception& e) {
                // Cancellation must pass through. Swallowed here, it would look like a failed
                // filter and the search would carry on for an asker that is gone.
                if (is_cancellation(e))
                    throw;
                logger()->debug("Stream bot pool: nuovo filtro runtime fallito: {}", e.what());
                filtered.clear();
            }
            if (filtered.empty())
                filtered = base_order(taken_meanwhile(filtered));
            if (filtered.empty() && retried) {
                filtered = co_await filter_after_freeing(query, valid, requested(valid.size()));
                store_order(key, filtered, order_lifetime);
            }
            // The answer is empty even when fallback is allowed. Bots that can read the channel
            // exist but are all taken, and the account isn't offered in their place, so callers
            // must handle an empty list in that case too.
            if (filtered.empty()) {
                logger()->info(
                    "Stream bot pool: canale={} bot validi ma non disponibili nel runtime centrale",
                    query.channel_id);
                co_return std::vector<StreamCandidate>{};
            }
        }
        co_return as_candidates(filtered);
    }

    if (!unknown.empty()) {
        // Without the account, the unknown bots are the last chance, so the asker waits while they
        // are probed one after the other. All of them are tried, whatever number was wanted.
        if (!fallback) {
            std::vector<std::shared_ptr<StreamBotEntry>> passed;
            // Each probe suspends, and a bot later in the list may have become busy since the
            // groups were built, so its state is checked again right before its own probe.
            for (const auto& entry : unknown) {
                if (!busy_reason(*entry).empty())
                    continue;
                if (co_await forced_probe(entry, query.channel_id))
                    passed.push_back(entry);
            }
            if (!passed.empty()) {
                auto order = base_order(passed);
                const auto count = requested(order.size());
                order = co_await filter_or_keep(std::move(order), query.channel_id, count);
                co_return as_candidates(order);
            }
            if (query.allow_background_probe)
                start_background_probe(query.channel_id, 60);
            logger()->info("Stream bot pool: canale={} nessun bot leggibile per WebDAV e fallback main-user "
                           "disabilitato",
                           query.channel_id);
            co_await note_without_reader(query.channel_id, empty_since);
            co_return std::vector<StreamCandidate>{};
        }
        // The account serves this request, and the background probe settles the unknown marks so
        // that a later search can choose bots.
        if (query.allow_background_probe)
            start_background_probe(query.channel_id, 60);
        logger()->info("Stream bot pool: canale={} senza cache bot valida, uso subito main-user e controllo "
                       "bot in background",
                       query.channel_id);
        co_return main_only();
    }

    // Busy bots may become free at any moment, so this ending sets neither the cooldown nor the
    // mark for a channel without a reader. Either would keep later searches from noticing them.
    if (busy > 0) {
        logger()->info("Stream bot pool: canale={} bot_occupati={}/{} bot_validi_occupati={}{}",
                       query.channel_id,
                       busy,
                       total,
                       busy_valid,
                       fallback ? ", uso main-user" : "");
    } else {
        // Reached when no bot was shared, free, unknown or busy. The cooldown spares the next
        // searches the same work; an empty pool gets none, so new bots are considered as soon as
        // they are there.
        if (total > 0) {
            m_no_valid_until[key] = now() + seconds(NO_VALID_BOTS_COOLDOWN);
            logger()->info(
                "Stream bot pool: canale={} bot_configurati={} bot_validi=0, uso fallback main-user",
                query.channel_id,
                total);
        }
        co_await note_without_reader(query.channel_id, empty_since);
    }
    co_return main_only();
}

// Finds one client and reserves it in the same step. The lock is held over both the search and the
// reservation, so two concurrent calls can't both choose from the same state of the pool. Bots are
// tried in the order of the search; the account comes last and carries an empty lease.
asio::awaitable<std::optional<AcquiredCandidate>> StreamBotPool::acquire_candidate_for(AcquireQuery query)
{
    auto guard = co_await m_lease_lock.lock();
    ClientsQuery search;
    search.channel_id = query.channel_id;
    search.message_id = query.message_id;
    search.allow_background_probe = query.allow_background_probe;
    search.allow_main_fallback = query.allow_main_fallback;
    search.desired_bots = 1;
    const auto candidates = co_await clients_for(search);
    std::optional<StreamCandidate> main_seen;
    for (const auto& candidate : candidates) {
        const std::string label =
            candidate.label.empty() ? (candidate.is_bot ? "bot" : kMainUserLabel) : candidate.label;
        if (query.exclude_labels.contains(label))
            continue;
        if (!candidate.is_bot) {
            // Remembered but not returned yet: a bot further down the list is still preferred. An
            // excluded label never gets here, so the account can be excluded like a bot.
            main_seen = StreamCandidate{candidate.client, label, false};
            continue;
        }
        try {
            auto lease = co_await acquire_client(candidate.client, query.channel_id, query.operation);
            co_return AcquiredCandidate{StreamCandidate{candidate.client, label, true}, std::move(lease)};
        } catch (const scheduler::BotRuntimeUnavailable&) {
            // refused by the scheduler: the next bot
        } catch (const std::exception& e) {
            // Only cancellation ends the loop. Any other failure, such as a bot that left the pool
            // during its reservation, leads to the next candidate.
            if (is_cancellation(e))
                throw;
            logger()->debug("Stream bot pool: acquire {} fallito: {}", label, e.what());
        }
    }
    if (query.allow_main_fallback && main_seen)
        co_return AcquiredCandidate{*main_seen, {}};
    co_return std::nullopt;
}

// Asks the scheduler for a lease and enters it in the pool's own accounts, where release_client
// takes it out again. A client that isn't a pool bot, such as the account, gets an empty handle
// and no accounting. A refusal is thrown, so a returned handle for a bot means the reservation
// stands.
asio::awaitable<scheduler::LeaseHandle> StreamBotPool::acquire_client(std::shared_ptr<mtproto::Client> client,
                                                                      std::string channel_id,
                                                                      std::string operation)
{
    auto entry = entry_of(client.get());
    if (!entry)
        co_return scheduler::LeaseHandle{};
    std::string op(text::trim_ascii(operation));
    if (op.empty())
        op = "stream_read";
    // Four hours unless the operation is a stream session, whose length comes from the settings.
    // They are read only in that case, and unreadable ones count as an empty document.
    std::int64_t ttl = 14400;
    if (op == "stream_session") {
        const auto settings = co_await read_settings();
        ttl = stream_session_lease_seconds(settings.value_or(json::object()));
    }
    scheduler::LeaseRequest request;
    request.candidate = candidate_of(*entry);
    request.channel_id = channel_id;
    request.plugin = m_options.runtime_plugin;
    request.operation = op;
    request.permission = "read";
    request.ttl_seconds = ttl;
    auto acquired = co_await m_services.scheduler->acquire_operation(std::move(request));
    if (!acquired.ok())
        throw std::runtime_error(acquired.error().message);
    auto lease = std::move(*acquired);
    // Comparing the entries, not just testing for one, also catches a client that now belongs to a
    // different entry. Without this check the lease would be entered on an object the pool no
    // longer uses.
    if (entry_of(client.get()) != entry) {
        // The bot left the pool while the scheduler answered: its lease must not stay open.
        std::string status = "interrupted";
        std::string none;
        co_await m_services.scheduler->release(lease, std::move(status), std::move(none));
        throw std::runtime_error("bot stream non piu' nel pool");
    }
    // Nothing suspends from the check above to the return, so the counter, the sequence number and
    // the lease list change together.
    ++entry->in_flight;
    entry->last_lease_seq = ++m_lease_seq;
    entry->leases.push_back(lease);
    co_return lease;
}

// Undoes acquire_client. It should be called once for each acquisition, since the counter goes
// down on every call for a pool bot, even if the lease was released before. If the bot has left
// the pool the accounts are skipped, but a lease that was passed in is still given back.
asio::awaitable<void> StreamBotPool::release_client(std::shared_ptr<mtproto::Client> client,
                                                    scheduler::LeaseHandle lease,
                                                    std::string status,
                                                    std::string error)
{
    if (auto entry = entry_of(client.get())) {
        entry->in_flight = std::max(0, entry->in_flight - 1);
        auto& stack = entry->leases;
        // A given lease is found by its id, wherever it is in the list. Without one the newest is
        // taken, and it is removed before the suspension below so that a second call can't take
        // the same lease.
        if (lease) {
            const auto id = lease.lease_id();
            std::erase_if(
                stack, [&id](const scheduler::LeaseHandle& held) { return held && held.lease_id() == id; });
        } else if (!stack.empty()) {
            lease = stack.back();
            stack.pop_back();
        }
    }
    // Stops for the account's empty handle and for a lease that is already closed, so the
    // scheduler isn't told twice.
    if (!lease || lease.released())
        co_return;
    if (status.empty())
        status = "done";
    co_await detail::quietly(m_services.scheduler->release(lease, std::move(status), std::move(error)),
                             "Errore release bot stream");
}

// Returns without waiting for the scheduler: it only looks up the executor on which note_success
// starts the report.
asio::awaitable<void> StreamBotPool::mark_success(std::shared_ptr<mtproto::Client> client,
                                                  std::string channel_id,
                                                  std::string operation)
{
    const auto executor = co_await asio::this_coro::executor;
    note_success(client.get(), channel_id, operation, executor);
}

void StreamBotPool::note_success(const mtproto::Client* client,
                                 std::string_view channel_id,
                                 std::string_view operation,
                                 const asio::any_io_executor& executor)
{
    auto entry = entry_of(client);
    if (!entry)
        return;
    // Ends the streak of errors, so the next quarantine starts from the shortest again. Cooldown
    // and quarantine times that are already running are left alone; a successful rest probe is
    // what clears those early.
    entry->consecutive_errors = 0;
    entry->quarantines = 0;
    // The read goes on at once: the success reaches the scheduler from a report of the bot's own, and
    // successes counted while it writes go in its next round, so a bot costs one SQLite write at a time
    // rather than one per chunk that every read waits for. The report begins on a later turn of the loop:
    // even its set-up (the report, the hand-off to a worker) would otherwise delay the bytes just read.
    ++entry->unreported_successes[{
        std::string(channel_id),
        std::string(operation.empty() ? std::string_view("stream_read") : operation)}];
    // A running report looks at the counters again before it ends, so it will pick this success up
    // and a second report isn't needed.
    if (entry->success_report && !entry->success_report->is_set())
        return;
    // Both events are made anew for each report. The old ones may already be set, and then a flush
    // would not wait and the spacing would be cut short.
    entry->success_report = std::make_shared<AsyncEvent>();
    entry->report_now = std::make_shared<AsyncEvent>();
    auto done = entry->success_report;
    auto report = report_successes(shared_from_this(), entry);
    // The completion handler sets the event even if the report ends with an exception, so a flush
    // waiting for it can't hang. The event is captured by itself because the entry may hold a
    // newer one by then.
    asio::co_spawn(executor, std::move(report), [done](std::exception_ptr) { done->set(); });
}

asio::awaitable<void> StreamBotPool::report_successes(std::shared_ptr<StreamBotPool> pool,
                                                      std::shared_ptr<StreamBotEntry> entry)
{
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const auto now = entry->report_now;
    for (bool first = true; !entry->unreported_successes.empty(); first = false) {
        // While a bot streams its rounds are a spacing apart, unless a flush asks for them now: each
        // costs a worker a SQLite transaction, and a streaming bot's chunks succeed hundreds of times a
        // second. A lone success is recorded without delay; one that follows a round closely waits out
        // the rest of its spacing, as the rounds of one report do (a report that took everything ends,
        // and the next success would otherwise start the next round at once).
        auto wait = first ? std::chrono::steady_clock::duration::zero() : kSuccessReportSpacing;
        // The first round waits only for what is left of the spacing. If the spacing were 5
        // seconds and the last round ended 2 seconds ago, it would wait 3; after 5 or more it
        // starts at once.
        if (first && entry->last_report) {
            const auto since = pool->m_clock.steady_now() - *entry->last_report;
            if (since < kSuccessReportSpacing)
                wait = kSuccessReportSpacing - since;
        }
        if (wait > std::chrono::steady_clock::duration::zero()) {
            const bool asked = co_await now->wait_for(pool->m_clock, wait);
            (void)asked;
        }
        // One turn is shared by the whole pool, so the reports of different bots write one after
        // the other. It is kept until the round ends.
        auto turn = co_await pool->m_report_turn.lock();
        // The counters are emptied after the turn is obtained and before the first write.
        // Successes counted while waiting for the turn join this round, those counted during the
        // writes go to the next, and the loop below walks a map nobody else changes.
        const auto batch = std::exchange(entry->unreported_successes, {});
        for (const auto& [scope, count] : batch) {
            scheduler::SuccessReport report;
            report.candidate = candidate_of(*entry);
            report.channel_id = scope.first;
            report.plugin = pool->m_options.runtime_plugin;
            report.operation = scope.second;
            report.permission = "read";
            report.count = count;
            co_await detail::quietly(pool->m_services.scheduler->record_success(std::move(report)),
                                     "Stream bot pool: record_success fallito");
        }
        entry->last_report = pool->m_clock.steady_now();
    }
    // No suspension since the last look: a success counted from here on starts a new report.
    entry->success_report->set();
}

// Waits until the successes counted so far are written, asking the report to skip its spacing. The
// local copy of the event keeps it alive should the entry receive a new one during the wait. With
// no report running there is nothing pending, since note_success starts one for each uncovered
// success.
asio::awaitable<void> StreamBotPool::flush_successes(std::shared_ptr<StreamBotEntry> entry)
{
    if (auto running = entry->success_report; running && !running->is_set()) {
        if (entry->report_now)
            entry->report_now->set();
        co_await running->wait();
    }
}

// Puts a bot to rest after a failed read and tells the scheduler. The rest times are set in memory
// before the first suspension, so other coroutines see them at once; the stored mark, the pending
// successes and the reports follow in that order.
asio::awaitable<void> StreamBotPool::mark_failure(std::shared_ptr<mtproto::Client> client,
                                                  std::string channel_id,
                                                  ClientFailure reason)
{
    // Done before the checks below, so the channel's cached order is dropped even for a client
    // outside the pool or an error of the file itself.
    if (!channel_id.empty())
        m_order_cache.erase(channel_key(channel_id));
    auto entry = entry_of(client.get());
    if (!entry)
        co_return;
    // The fault lies with the file, so any other bot would meet it too; no error is counted and
    // the scheduler gets no report.
    if (is_file_level_error(reason)) {
        logger()->info("Stream bot {} non messo in cooldown per errore del file su canale={}: {}",
                       entry->label,
                       channel_id,
                       reason.safe_reason());
        co_return;
    }
    const auto at = now();
    if (reason.flood) {
        // A flood wait without a length, or with one of 0, uses the general failure cooldown. A
        // new wait replaces the old one, even a longer one, and doesn't count towards a
        // quarantine.
        const int wait = reason.flood_seconds.value_or(0);
        const double cooldown = wait > 0 ? std::max(1, wait) : FAILURE_COOLDOWN;
        entry->flood_until = at + seconds(cooldown);
        entry->error_cooldown_until = {}; // Telegram's wait replaces any earlier cooldown
    }
    std::optional<double> quarantine;
    if (!reason.flood) {
        ++entry->consecutive_errors;
        // The later of the two times wins, so a new failure can extend a rest but not shorten it.
        // The error counter isn't reset by a quarantine, so once at the limit each further failure
        // brings another one until a success clears it.
        entry->error_cooldown_until = std::max(entry->error_cooldown_until, at + std::chrono::seconds(30));
        // A quarantine starts short and doubles with each one in a row, up to the longest.
        if (entry->consecutive_errors >= MAX_CONSECUTIVE_ERRORS) {
            // The first quarantine lasts 1 times the base length, the next 2, then 4 and 8 times,
            // until the maximum cuts it off. The limit of 16 keeps the shift within the range of
            // int however long the streak gets.
            const int doublings = std::min(entry->quarantines, 16);
            quarantine =
                std::min(QUARANTINE_SECONDS, QUARANTINE_FIRST_SECONDS * static_cast<double>(1 << doublings));
            ++entry->quarantines;
            entry->quarantined_until = std::max(entry->quarantined_until, at + seconds(*quarantine));
        }
    }
    // Two marks are written: one in memory for the short cooldown, which takes effect now, and a
    // stored one with the longer persistent lifetime.
    if (is_channel_access_error(reason)) {
        write_mark(*entry, channel_id, false, FAILURE_COOLDOWN);
        std::string detail = reason.safe_reason();
        std::string source = "stream_failure";
        co_await stored_mark(
            entry, channel_id, false, PERSISTENT_FAIL_TTL, std::move(detail), std::move(source));
    }
    logger()->warn("Stream bot {} in cooldown/quarantena per canale={}: {}",
                   entry->label,
                   channel_id,
                   reason.safe_reason());
    // The successes before this failure are written first, or a late one would end its cooldown.
    co_await flush_successes(entry);
    std::string rotation = "next_client";
    co_await report_exception(entry, channel_id, reason, rotation, true);
    if (quarantine)
        co_await report_quarantine(entry, channel_id, *quarantine, reason.safe_reason());
    // After a flood the end of the rest is set by Telegram, and an early trial read could not
    // shorten it, so only other failures get a probe.
    if (!reason.flood)
        start_rest_probe(entry, channel_id);
}

asio::awaitable<void> StreamBotPool::report_quarantine(std::shared_ptr<StreamBotEntry> entry,
                                                       std::string channel_id,
                                                       double seconds_long,
                                                       std::string reason)
{
    scheduler::CooldownReport report;
    report.candidate = candidate_of(*entry);
    // Rounded up to whole seconds, so 90.2 becomes 91 and the scheduler's rest isn't shorter than
    // the pool's.
    report.seconds = static_cast<std::int64_t>(std::ceil(seconds_long));
    report.channel_id = std::move(channel_id);
    report.plugin = m_options.runtime_plugin;
    report.operation = m_options.runtime_operation;
    report.permission = "read";
    report.reason = "quarantena " + std::to_string(report.seconds) + "s: " + reason;
    report.error_type = "quarantine";
    co_await detail::quietly(m_services.scheduler->record_cooldown(std::move(report)),
                             "Stream bot pool: record_cooldown fallito");
}

// Starts at most one trial-read task per bot. A second failure while it runs, even on another
// channel, starts nothing; the running task goes on reading the channel of the first. Without a
// probe function the rests simply run out.
void StreamBotPool::start_rest_probe(const std::shared_ptr<StreamBotEntry>& entry, std::string channel_id)
{
    if (!m_rest_probe || m_closed)
        return;
    const auto key = "rest:" + entry->sig;
    if (const auto it = m_probes.find(key); it != m_probes.end() && !it->second->finished)
        return;
    auto probe = std::make_shared<Probe>();
    m_probes[key] = probe;
    std::weak_ptr<StreamBotPool> weak = weak_from_this();
    // The handler holds the probe, so the cancellation signal lives as long as the task bound to
    // its slot. It removes the map entry only if that is still its own, since the key may have
    // been given to a newer probe.
    asio::co_spawn(m_main->executor(),
                   rest_probe_task(shared_from_this(), entry, std::move(channel_id)),
                   asio::bind_cancellation_slot(probe->cancel.slot(), [probe, weak, key](std::exception_ptr) {
                       probe->finished = true;
                       if (auto pool = weak.lock()) {
                           if (const auto it = pool->m_probes.find(key);
                               it != pool->m_probes.end() && it->second == probe)
                               pool->m_probes.erase(it);
                       }
                   }));
}

asio::awaitable<void> StreamBotPool::rest_probe_task(std::shared_ptr<StreamBotPool> pool,
                                                     std::shared_ptr<StreamBotEntry> entry,
                                                     std::string channel_id)
{
    // True while an early read could help: the pool is open, no flood wait is running, and a
    // cooldown or quarantine is still ahead. The task therefore ends by itself when the rest runs
    // out.
    const auto resting = [&] {
        const auto at = pool->now();
        return !pool->m_closed && entry->flood_until <= at &&
               (entry->error_cooldown_until > at || entry->quarantined_until > at);
    };
    while (resting()) {
        co_await pool->m_clock.sleep_for(seconds(REST_PROBE_SECONDS));
        // Checked again because the rest may have ended, a flood may have begun or the pool may
        // have closed during the sleep.
        if (!resting())
            break;
        bool answered = false;
        try {
            answered = co_await pool->m_rest_probe(entry->client, channel_id);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            logger()->debug("Stream bot {}: lettura di prova fallita: {}", entry->label, e.what());
        }
        // The read took time as well. If a flood arrived meanwhile, its result must not clear the
        // bot's state; the loop condition then ends the task.
        if (!answered || !resting())
            continue;
        // Restores the bot fully, cutting short the times that note_success leaves running. The
        // cached order of the channel is dropped too, as it may have been built without this bot.
        entry->consecutive_errors = 0;
        entry->error_cooldown_until = {};
        entry->quarantined_until = {};
        entry->quarantines = 0;
        if (!channel_id.empty())
            pool->m_order_cache.erase(channel_key(channel_id));
        logger()->info("Stream bot {} di nuovo disponibile: lettura di prova riuscita su canale={}",
                       entry->label,
                       channel_id);
        // The scheduler's cooldowns of the bot end with a recorded success, in bot_access.db as here.
        scheduler::SuccessReport report;
        report.candidate = candidate_of(*entry);
        report.channel_id = channel_id;
        report.plugin = pool->m_options.runtime_plugin;
        report.operation = pool->m_options.runtime_operation;
        report.permission = "read";
        co_await detail::quietly(pool->m_services.scheduler->record_success(std::move(report)),
                                 "Stream bot pool: record_success fallito");
        break;
    }
}

asio::awaitable<void> StreamBotPool::report_exception(std::shared_ptr<StreamBotEntry> entry,
                                                      std::string channel_id,
                                                      ClientFailure failure,
                                                      std::string rotation,
                                                      bool requeued)
{
    scheduler::ExceptionReport report;
    report.candidate = candidate_of(*entry);
    scheduler::BotError error;
    error.type_name = failure.kind;
    error.message = failure.message;
    error.is_text = false;
    // The wait is passed on only for a flood with a known length; otherwise the field keeps its
    // default.
    if (failure.flood && failure.flood_seconds)
        error.seconds = *failure.flood_seconds;
    report.error = std::move(error);
    report.channel_id = channel_id;
    report.plugin = m_options.runtime_plugin;
    report.operation = m_options.runtime_operation;
    report.permission = "read";
    report.rotation = rotation;
    report.requeued = requeued;
    co_await detail::quietly(m_services.scheduler->record_exception(std::move(report)),
                             "Stream bot pool: record_exception fallito");
}

} // namespace qv::streaming
