/*
 * Chooses which Telegram client serves a stream, obtains the file's properties through it and
 * supplies the readers, leases and sessions that range reads use. Candidates come from the pool,
 * or are just the main client when there is no pool, and are ranked before being tried in turn;
 * failures and successes flow back to the pool. A session holds the bot targets for one file, and
 * bot leases are shared through the session store, so concurrent ranges can read with the same
 * bot. Nearly everything is a coroutine, so members can change across a co_await, and cancellation
 * is rethrown where other errors are logged or replaced by a fallback.
 */
#include "streaming/streamer/range_streamer.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/this_coro.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "identities/channel_peer_candidates.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"
#include "storage/settings/settings_store.h"
#include "streaming/streamer/raw_reader.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

} // namespace

// Members are initialised in the order the header declares them, not the order listed here.
// m_client, m_pool and m_services must therefore come before the members built from them, and
// m_clock and m_choice before m_sessions. The client must not be null, because its executor is
// taken right away; the pool may be null, and m_choice is told so.
TelegramRangeStreamer::TelegramRangeStreamer(std::shared_ptr<mtproto::Client> client,
                                             std::shared_ptr<StreamBotPool> pool,
                                             StreamTunables tunables,
                                             StreamerServices services)
    : m_client(std::move(client))
    , m_pool(std::move(pool))
    , m_tunables(tunables)
    , m_services(std::move(services))
    , m_clock(m_services.clock != nullptr ? *m_services.clock : qv::system_clock())
    , m_choice(m_clock, m_tunables, m_pool != nullptr)
    , m_small_ranges(m_tunables.small_range_cache_max_bytes, m_tunables.small_range_cache_max_entries)
    , m_hub(std::make_unique<ChunkHub>(m_client->executor(), m_services.hub))
    , m_sessions(
          m_clock,
          SessionOptions{m_tunables.stream_session_ttl,
                         m_tunables.stream_session_lease_idle,
                         m_tunables.stream_session_max},
          m_pool.get(),
          [this](const mtproto::Client& reader) { return !m_choice.slow_reason(reader).empty(); },
          m_services.events)
{
    // The runner is a precondition: peer resolution and settings reads dereference it without
    // checking.
    QV_ASSERT(m_services.runner != nullptr);
    logger()->info("Stream config effettiva: chunk_primo={} chunk_stabile={} max_bot={} tcp_per_bot={} "
                   "rpc_per_bot={} adaptive={}",
                   FIRST_CHUNK_SIZE,
                   STEADY_CHUNK_SIZE,
                   m_services.limits.max_stream_bots,
                   kRawTcpConnections,
                   m_tunables.bot_inflight_requests,
                   "False");
}

TelegramRangeStreamer::~TelegramRangeStreamer() = default;

// Sessions go first, then the raw readers, then the hub.
asio::awaitable<void> TelegramRangeStreamer::close()
{
    co_await m_sessions.close_all();
    // The map is emptied before the first suspension, because raw_reader_for could insert into
    // m_readers while a reader is closing and invalidate the loop's iterators.
    auto readers = std::exchange(m_readers, {});
    for (auto& [id, slot] : readers) {
        try {
            co_await slot.reader->close();
        } catch (const std::exception& e) {
            // An ordinary failure is only logged, so one reader that fails to close does not keep
            // the rest open; cancellation still ends the whole close.
            if (is_cancellation(e))
                throw;
            logger()->debug("Errore chiusura raw reader: {}", e.what());
        }
    }
    m_hub->close();
}

// ---------------------------------------------------------------------------------------------------------
// File properties

std::optional<FileProperties> TelegramRangeStreamer::get_cached_properties(std::string_view channel_id,
                                                                           MessageId message_id,
                                                                           const mtproto::Client* client)
{
    // The client id is part of the key, since access hashes in Telegram belong to the account that
    // received them. A null client looks up the entry stored without an id.
    const auto key = PropertiesCache::key(
        channel_id, format_message_id(message_id), client ? std::optional(client->id()) : std::nullopt);
    return m_props.get(key, m_clock.steady_now());
}

void TelegramRangeStreamer::store_cached_properties(std::string_view channel_id,
                                                    MessageId message_id,
                                                    const FileProperties& props,
                                                    const mtproto::Client* client)
{
    const auto key = PropertiesCache::key(
        channel_id, format_message_id(message_id), client ? std::optional(client->id()) : std::nullopt);
    // Uses the same key and the same steady clock as the lookup, so stored and read times are
    // comparable.
    m_props.store(key, props, m_clock.steady_now());
}

void TelegramRangeStreamer::forget_cached_properties(std::string_view channel_id,
                                                     MessageId message_id,
                                                     const mtproto::Client* client)
{
    m_props.forget(
        channel_id, format_message_id(message_id), client ? std::optional(client->id()) : std::nullopt);
}

asio::awaitable<std::optional<mtproto::Message>> TelegramRangeStreamer::get_message_from_client(
    std::shared_ptr<mtproto::Client> client, std::string channel_id, MessageId message_id)
{
    std::string message = format_message_id(message_id);
    // One stored channel can be addressed in several forms. They are tried in order, and only an
    // exception moves on to the next.
    const auto forms = co_await identities::mtproto_entity_candidates_for_client(
        client.get(), channel_id, std::move(message), m_services.index_db, *m_services.runner);
    std::exception_ptr last;
    for (const auto& form : forms) {
        // Parentheses matter here: they build a vector holding one id, while braces would build
        // two ids, 1 and the message's. Both vector and peer are made anew in each round because
        // the call below consumes them.
        std::vector<mtproto::MessageId> ids(1, static_cast<mtproto::MessageId>(message_id.value));
        auto peer = identities::to_client_peer(form);
        try {
            auto found = co_await client->get_messages(std::move(peer), std::move(ids));
            // An empty answer is final: the peer was accepted but the message was not there, so
            // the remaining forms are not tried.
            if (found.empty())
                co_return std::nullopt;
            co_return std::move(found.front());
        } catch (const std::exception& e) {
            // Without this rethrow a cancelled request would carry on with the next form.
            if (is_cancellation(e))
                throw;
            last = std::current_exception();
            logger()->debug("Tentativo get_messages fallito: stored_channel={} entity={} message={} error={}",
                            channel_id,
                            std::holds_alternative<std::string>(form)
                                ? std::get<std::string>(form)
                                : std::to_string(std::get<std::int64_t>(form)),
                            message_id.value,
                            e.what());
        }
    }
    // Reached only when no form gave an answer. The last error is the one reported; with no forms
    // at all there is no error and the result is empty.
    if (last)
        std::rethrow_exception(last);
    co_return std::nullopt;
}

asio::awaitable<FileProperties> TelegramRangeStreamer::get_file_properties_from_client(
    std::shared_ptr<mtproto::Client> client, std::string channel_id, MessageId message_id)
{
    logger()->debug(
        "Richiesta proprietà file per channel_id={}, message_id={}", channel_id, message_id.value);
    const auto message = co_await get_message_from_client(client, channel_id, message_id);
    // A message without media counts as not found, just like a missing message.
    if (!message || std::holds_alternative<std::monostate>(message->media))
        throw FileNotFound("Messaggio o media non trovato (props).");
    FileProperties props;
    // Documents fill every field. Photos supply only id, access hash, file reference and data
    // centre, so their size keeps its default and the fallbacks below supply type and name.
    if (const auto* doc = message->document()) {
        props.file_size = doc->size;
        props.mime_type = doc->mime_type;
        props.file_name = doc->attributes.file_name;
        props.id = doc->id;
        props.access_hash = doc->access_hash;
        props.file_reference = doc->file_reference;
        // Zero is treated as no data centre given, leaving props.dc_id at its default.
        if (doc->dc_id != 0)
            props.dc_id = doc->dc_id;
    } else if (const auto* photo = message->photo()) {
        props.id = photo->id;
        props.access_hash = photo->access_hash;
        props.file_reference = photo->file_reference;
        if (photo->dc_id != 0)
            props.dc_id = photo->dc_id;
    } else {
        throw FileNotFound("Media non trovato.");
    }
    if (props.mime_type.empty())
        props.mime_type = "application/octet-stream";
    if (props.file_name.empty())
        props.file_name = "file";
    // Records which client these values were fetched with, since another account cannot be assumed
    // to be able to use them.
    props.stream_client_id = client->id();
    logger()->debug("Proprietà file ottenute: {}", props.describe());
    co_return props;
}

asio::awaitable<PropertiesWithClient>
TelegramRangeStreamer::get_file_properties_with_client(std::string channel_id, MessageId message_id)
{
    // Two passes follow over the same ranked list: the first looks only at the cache, the second
    // asks the clients over the network. One bot is requested, with the main client allowed as
    // fallback.
    const auto candidates =
        rank_stream_candidates(co_await candidate_clients(channel_id, message_id, true, 1));
    std::optional<PropertiesWithClient> main_hit;
    bool any_bot = false;
    for (const auto& candidate : candidates) {
        any_bot = any_bot || candidate.is_bot;
        auto cached = get_cached_properties(channel_id, message_id, candidate.client.get());
        if (!cached)
            continue;
        // A cached hit on a bot ends the search at once, whereas a hit on the main client is only
        // remembered until it is known whether the list has a bot.
        if (candidate.is_bot) {
            logger()->debug("Stream properties cache hit; client selezionato {} per channel={} message={}",
                            candidate.label,
                            channel_id,
                            message_id.value);
            co_return PropertiesWithClient{std::move(*cached), candidate};
        }
        main_hit = PropertiesWithClient{std::move(*cached), candidate};
    }
    // The main client's cached entry is used only if no bot is a candidate. With main cached and
    // one uncached bot, any_bot is true and the network pass runs, so that the bot can still be
    // chosen according to its rank.
    if (main_hit && !any_bot) {
        logger()->debug("Stream properties cache hit; client selezionato {} per channel={} message={}",
                        main_hit->candidate.label,
                        channel_id,
                        message_id.value);
        co_return std::move(*main_hit);
    }
    std::exception_ptr last;
    for (const auto& candidate : candidates) {
        // The error is kept and handled after the try block because C++ forbids co_await inside a
        // catch handler, and reporting a bot's failure has to be awaited.
        std::exception_ptr failure;
        FileProperties props;
        try {
            props = co_await get_file_properties_from_client(candidate.client, channel_id, message_id);
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            failure = std::current_exception();
        }
        if (!failure) {
            props.stream_client_id = candidate.client->id();
            logger()->info("Stream properties OK con {} per channel={} message={}",
                           candidate.label,
                           channel_id,
                           message_id.value);
            // Stored under the client that fetched it, so a later lookup hits only when that same
            // client is a candidate.
            store_cached_properties(channel_id, message_id, props, candidate.client.get());
            co_return PropertiesWithClient{std::move(props), candidate};
        }
        last = failure;
        forget_cached_properties(channel_id, message_id, nullptr);
        std::string text;
        ClientFailure reason;
        try {
            // Rethrown only to get at the exception object again. The pointer was captured from a
            // std::exception handler, so this handler matches it.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reason = ClientFailure::from(e);
            text = e.what();
        }
        if (candidate.is_bot) {
            // Only bots are reported to the pool. Errors from the report itself are swallowed
            // there, except cancellation, so the loop goes on to the next candidate.
            co_await mark_client_failure(candidate.client, channel_id, reason);
            logger()->warn("Stream bot {} scartato per channel={} message={}: {}",
                           candidate.label,
                           channel_id,
                           message_id.value,
                           text);
        } else {
            logger()->warn("Stream properties con {} fallite, provo candidato successivo: channel={} "
                           "message={} error={}",
                           candidate.label,
                           channel_id,
                           message_id.value,
                           text);
        }
    }
    // If all candidates failed, the caller sees the last failure; the error below is for an empty
    // candidate list.
    if (last)
        std::rethrow_exception(last);
    throw FileNotFound("Nessun client disponibile per lo stream.");
}

asio::awaitable<FileProperties> TelegramRangeStreamer::get_file_properties(std::string channel_id,
                                                                           MessageId message_id)
{
    auto chosen = co_await get_file_properties_with_client(std::move(channel_id), message_id);
    co_return std::move(chosen.props);
}

// Ranges of one session share an owner name, while each range without a session gets its own: the
// counter is incremented first, so from zero the names run range:1, range:2 and so on. Calling
// this without a session therefore changes state.
std::string TelegramRangeStreamer::turn_owner(const StreamFileSession* session)
{
    if (session != nullptr)
        return "session:" + session->key;
    return "range:" + std::to_string(++m_ranges_without_session);
}

std::shared_ptr<TelegramRawGetFileReader>
TelegramRangeStreamer::raw_reader_for(const std::shared_ptr<mtproto::Client>& client,
                                      const std::string& label)
{
    // One reader exists per client id. The label and tunables of the first call stay in force, as
    // later calls return the existing reader and ignore their label.
    const auto id = client->id();
    if (const auto it = m_readers.find(id); it != m_readers.end())
        return it->second.reader;
    RawReaderOptions options;
    options.label = label;
    options.tcp_connections = kRawTcpConnections;
    // The slow-log limit never drops below one second: a tunable of 0.3 becomes 1.0, while 4.0
    // stays 4.0.
    options.slow_log_seconds = std::max(1.0, m_tunables.slow_first_chunk_seconds);
    options.inflight_requests = m_tunables.bot_inflight_requests;
    // The streamer owns the reader and the reader owns this callback, so a strong pointer would
    // form a cycle that keeps both alive. It also means the streamer must itself be held by a
    // shared_ptr, or lock() yields nothing and slow chunks go unrecorded.
    std::weak_ptr<TelegramRangeStreamer> weak = weak_from_this();
    options.slow_callback = [weak, id, label](double elapsed, std::int64_t offset, std::int64_t limit) {
        if (auto self = weak.lock())
            self->m_choice.record_slow_chunk(id, label, elapsed, offset, limit);
    };
    RawReaderServices services;
    services.clock = &m_clock;
    services.scheduler = m_services.scheduler;
    services.turn_ledger = m_turn_ledger;
    auto reader =
        std::make_shared<TelegramRawGetFileReader>(*client, std::move(options), std::move(services));
    // The reader is built from a plain reference to the client, so the slot stores the shared_ptr
    // beside it to keep the client alive as long as the entry.
    m_readers.emplace(id, ReaderSlot{client, reader});
    return reader;
}

// ---------------------------------------------------------------------------------------------------------
// Client choice wrappers: the streamer works without a pool too.

asio::awaitable<std::vector<StreamCandidate>>
TelegramRangeStreamer::candidate_clients(std::string channel_id,
                                         std::optional<MessageId> message_id,
                                         bool allow_main_fallback,
                                         std::optional<int> desired_bots,
                                         const StreamFileSession* session)
{
    const std::string message = message_id ? format_message_id(*message_id) : std::string();
    // Resolved with the main client, even though a bot may end up doing the reading. Without a
    // message id the message text is empty.
    const auto forms = co_await identities::mtproto_entity_candidates_for_client(
        m_client.get(), channel_id, message, m_services.index_db, *m_services.runner);
    const StreamCandidate main{m_client, kMainUserLabel, false};
    // Saved Messages belongs to the user's own account, so bots are no use there. Only the main
    // client is returned, even when allow_main_fallback is false.
    if (!forms.empty()) {
        if (const auto* first = std::get_if<std::string>(&forms.front()); first && *first == "me")
            co_return std::vector<StreamCandidate>{main};
    }
    // Without a pool the list holds the main client or nothing, so callers must cope with an empty
    // result.
    if (!m_pool)
        co_return allow_main_fallback ? std::vector<StreamCandidate>{main} : std::vector<StreamCandidate>{};
    ClientsQuery query;
    query.channel_id = channel_id;
    query.message_id = message_id;
    query.allow_main_fallback = allow_main_fallback;
    query.desired_bots = desired_bots;
    // Both callbacks capture this, and the one below also a raw session pointer, so the query must
    // not be used after either is gone. The channel id is copied into the first.
    query.shared = [this, channel_id] {
        return m_sessions.shared_bots(channel_id);
    };
    query.outside_saved_messages_in = m_services.index_db.value_or(std::filesystem::path{}); // asked above
    query.free_idle_holds = [this, session] {
        return m_sessions.release_idle_holds(session);
    };
    co_return co_await m_pool->clients_for(std::move(query));
}

std::vector<StreamCandidate>
TelegramRangeStreamer::rank_stream_candidates(std::vector<StreamCandidate> candidates)
{
    return m_choice.rank(std::move(candidates));
}

asio::awaitable<void> TelegramRangeStreamer::mark_client_failure(std::shared_ptr<mtproto::Client> client,
                                                                 std::string channel_id,
                                                                 ClientFailure failure,
                                                                 std::optional<MessageId> message)
{
    // A refused lease says nothing about the bot's health.
    if (failure.scheduler_refusal || !m_pool || !client)
        co_return;
    // Keeps the latest file per client, overwriting the previous one. Calls without a message,
    // such as those from the properties search, leave the entry as it is.
    if (message)
        m_rest_files[client->id()] = {channel_id, *message};
    // The probe is handed to the pool once, on the first failure that gets this far.
    if (!m_rest_probe_given) {
        m_rest_probe_given = true;
        // The pool is shared and may outlive this streamer, so it gets a weak pointer; once the
        // streamer is gone the probe answers false.
        std::weak_ptr<TelegramRangeStreamer> weak = weak_from_this();
        m_pool->set_rest_probe(
            [weak](std::shared_ptr<mtproto::Client> bot, std::string channel) -> asio::awaitable<bool> {
                // The locked pointer lives in the coroutine frame and keeps the streamer alive
                // until the probe read finishes.
                auto streamer = weak.lock();
                if (!streamer)
                    co_return false;
                co_return co_await streamer->probe_read(std::move(bot), std::move(channel));
            });
    }
    // Failure bookkeeping must not replace the read error the caller is already handling, so
    // anything but cancellation is only logged.
    try {
        co_await m_pool->mark_failure(std::move(client), std::move(channel_id), std::move(failure));
    } catch (const std::exception& e) {
        if (is_cancellation(e))
            throw;
        logger()->debug("Errore mark_failure bot stream: {}", e.what());
    }
}

asio::awaitable<void> TelegramRangeStreamer::mark_client_success(StreamCandidate candidate,
                                                                 std::string channel_id)
{
    // Fetches the executor of the running coroutine, which the plain function below cannot obtain
    // by itself and must be given.
    const auto executor = co_await asio::this_coro::executor;
    note_client_success(candidate, channel_id, executor);
}

void TelegramRangeStreamer::note_client_success(const StreamCandidate& candidate,
                                                std::string_view channel_id,
                                                const asio::any_io_executor& executor)
{
    // Success is tracked for bots only; the main client is ignored. A pool error is logged and
    // dropped, so a good read is not turned into a failed one.
    if (!candidate.is_bot || !m_pool)
        return;
    try {
        m_pool->note_success(candidate.client.get(), channel_id, "stream_read", executor);
    } catch (const std::exception& e) {
        logger()->debug("Errore mark_success bot stream: {}", e.what());
    }
}

// An empty string means no reason is known. That is also the answer without a pool or when the
// check throws, so a failed check looks the same as a client that is not busy.
std::string TelegramRangeStreamer::client_busy_reason(const mtproto::Client& client) const
{
    if (!m_pool)
        return {};
    try {
        return m_pool->client_busy_reason(client);
    } catch (const std::exception& e) {
        logger()->debug("Errore controllo busy bot stream: {}", e.what());
        return {};
    }
}

ClientChoice::BusyReason TelegramRangeStreamer::busy_probe() const
{
    // The returned function holds a raw this and must not outlive the streamer.
    return [this](const mtproto::Client& client) {
        return client_busy_reason(client);
    };
}

asio::awaitable<TelegramRangeStreamer::AttemptLease> TelegramRangeStreamer::acquire_attempt_lease(
    StreamCandidate candidate, std::string channel_id, SessionPtr session)
{
    // For the main client, or without a pool, the lease stays empty; release_attempt_lease accepts
    // that and does nothing.
    AttemptLease lease;
    if (!candidate.is_bot || !m_pool)
        co_return lease;
    // Every stream read of a bot goes through the process's shared lease of it: a second session, or a
    // range without one, reads with the bot another already holds instead of being refused it.
    try {
        lease.shared = co_await m_sessions.share_lease(session.get(), candidate, std::move(channel_id));
    } catch (const identities::scheduler::BotRuntimeUnavailable& e) {
        // An unavailable bot gets its own log text, and this handler must stay ahead of the
        // general one to be reached if the type derives from std::exception. Both rethrow, leaving
        // it to the caller to move on; cancellation passes through unlogged.
        logger()->debug("Bot stream non acquisito: {}", e.what());
        throw;
    } catch (const std::exception& e) {
        if (!is_cancellation(e))
            logger()->debug("Errore acquire bot stream: {}", e.what());
        throw;
    }
    co_return lease;
}

asio::awaitable<void> TelegramRangeStreamer::release_attempt_lease(AttemptLease lease)
{
    if (lease.shared)
        co_await m_sessions.let_go(std::move(lease.shared), "done", "");
}

asio::awaitable<int> TelegramRangeStreamer::part_threshold()
{
    // The job captures its own copy of the settings source rather than this, so it touches no
    // streamer state while running on the runner.
    auto source = m_services.settings;
    std::function<int()> job = [source] {
        try {
            return single_bot_part_threshold(source ? source() : storage::settings::get_config());
        } catch (const std::exception&) {
            // If the settings cannot be read the threshold falls back to 2 instead of failing the
            // stream.
            return 2;
        }
    };
    co_return co_await run_blocking<int>(*m_services.runner, std::move(job));
}

asio::awaitable<SessionPtr> TelegramRangeStreamer::scope_session(std::string scope,
                                                                 std::string file_name,
                                                                 std::string mime_type,
                                                                 std::string stream_kind)
{
    // Null is a normal result, returned when sessions are disabled or the request is a probe.
    // Functions here that take a session accept null.
    if (!m_sessions.enabled() || is_probe_kind(stream_kind))
        co_return nullptr;
    int max_bots = 1;
    // The bot target counts only for a new session: a known one costs no settings read.
    if (!m_sessions.find(stream_session_key(scope, file_name))) {
        const int threshold = co_await part_threshold();
        max_bots = target_bots_for_stream(
            limits(), nullptr, file_kind(file_name, mime_type), std::nullopt, threshold);
    }
    co_return co_await m_sessions.get_session(scope, file_name, mime_type, stream_kind, max_bots);
}

int TelegramRangeStreamer::seek_burst_of(const SeekBurstRange& range, const SessionPtr& session) const
{
    // Copies just the fields the rule needs. Without a session the rule gets a null pointer rather
    // than an empty state, so it can tell the two apart.
    SessionRangeState state;
    if (session) {
        state.range_count = session->range_count;
        state.last_range_start = session->last_range_start;
        state.last_range_end = session->last_range_end;
        state.raw_file_size = session->raw_file_size;
    }
    return seek_burst_bot_target(limits(),
                                 range.props,
                                 range.kind,
                                 range.start,
                                 range.end,
                                 session ? &state : nullptr,
                                 range.stream_kind);
}

asio::awaitable<int> TelegramRangeStreamer::apply_seek_burst(int target,
                                                             SeekBurstRange range,
                                                             SessionPtr session,
                                                             std::string reason)
{
    const int burst = seek_burst_of(range, session);
    // A burst can only raise the target: with target 3 and burst 2 the result is 3 and the session
    // stays untouched.
    if (burst <= target)
        co_return target;
    target = burst;
    // The session's share is capped by the bot limit, but the returned target is not. With target
    // 2, burst 6 and a limit of 4, the session is raised to 4 and the caller gets 6. The inner max
    // keeps the upper bound at 1 or more, since std::clamp is undefined when its bounds are
    // reversed.
    const int raised = std::clamp(target, 1, std::max(1, limits().max_stream_bots));
    if (!session || raised <= 1)
        co_return target;
    // The session may be shared by concurrent ranges, so its limits are changed under its lock,
    // held until this coroutine returns.
    auto guard = co_await session->lock.lock();
    const int before = session->max_bots;
    // Each limit only grows here, so a smaller burst arriving later cannot undo what a bigger one
    // granted.
    session->max_bots = std::max(session->max_bots, raised);
    session->raw_target_bot_count = std::max(std::max(1, session->raw_target_bot_count), raised);
    session->current_bot_limit = std::max(std::max(1, session->current_bot_limit), raised);
    // Video alone also gets its downscale floor raised to the burst size.
    if (session->file_kind == kKindVideo)
        session->raw_downscale_floor = std::max(session->raw_downscale_floor, raised);
    // Every burst that gets this far restarts the full-bot period from now, even if the limits
    // were already high enough. The cast is needed because the length is in fractional seconds and
    // the clock counts whole ticks.
    session->full_bot_until =
        m_clock.steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(VIDEO_FULL_BOT_WARMUP_SECONDS));
    // Logged only when the limit really rose, so repeated seeks at the same level stay quiet.
    if (session->max_bots != before)
        logger()->info("Stream range burst: abilito {} bot reason={} channel={} message={} range={}-{} "
                       "ranges={} file={}",
                       session->max_bots,
                       reason,
                       range.channel_id,
                       range.message_id,
                       range.start,
                       range.end,
                       session->range_count,
                       session->file_name);
    co_return target;
}

} // namespace qv::streaming
