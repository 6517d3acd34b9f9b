#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/ids.h"
#include "identities/scheduler/lease_handle.h"
#include "mtproto/client.h"
#include "streaming/stream_side_ports.h"
#include "streaming/streamer/active_streamers.h"
#include "streaming/streamer/byte_destination.h"
#include "streaming/streamer/chunk_hub.h"
#include "streaming/streamer/client_choice.h"
#include "streaming/streamer/fair_turns.h"
#include "streaming/streamer/file_properties.h"
#include "streaming/streamer/small_range_cache.h"
#include "streaming/streamer/stream_candidate.h"
#include "streaming/streamer/stream_limits.h"
#include "streaming/streamer/stream_session.h"
#include "streaming/streamer/stream_tasks.h"
#include "streaming/streamer/stream_tunables.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::identities::scheduler {
class AsyncBotRuntime;
}

namespace qv::streaming {

class StreamBotPool;
class StreamEventPort;
class TelegramRawGetFileReader;
struct ClientFailure;

/// What the streamer runs on.
struct StreamerServices
{
    BlockingRunner* runner = nullptr;              // SQLite and settings reads, off the loop
    qv::Clock* clock = nullptr;                    // empty: the system clock
    std::function<nlohmann::json()> settings;      // read on each use of STREAM_SINGLE_BOT_PART_THRESHOLD
    std::optional<std::filesystem::path> index_db; // the Saved Messages test; empty: the settings' index
    /// Where the raw readers report flood waits (empty: not reported).
    std::shared_ptr<identities::scheduler::AsyncBotRuntime> scheduler;
    std::shared_ptr<StreamEventPort> events; // progress of streams with an id; empty: none
    StreamLimits limits;
    ChunkHub::Options hub;
};

/// One range of one message for the part-range retry: the multi-part stream's parts, the WebDAV and FUSE
/// reads of single files.
struct PartRangeRequest
{
    std::string channel_id; // as stored
    MessageId message_id;
    std::int64_t start = 0;
    std::int64_t end = 0; // inclusive
    std::shared_ptr<ByteDestination> destination;
    std::int64_t chunk_size = TELEGRAM_REQUEST_SIZE;
    bool allow_main_fallback = true;
    std::string affinity_scope; // "<client>:<file name>"
    std::optional<double> stream_id;
    std::string stream_kind = "playback";
    std::optional<std::int64_t> part_count;
    SessionPtr session; // the player's stream session, if any
    ReaderNote on_reader;
    std::optional<int> part_threshold; // read by the caller for the whole group; empty: the session's
};

/// One attempt of one client at a range.
struct ClientAttempt
{
    StreamCandidate candidate;
    std::string channel_id;
    MessageId message_id;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::shared_ptr<ByteDestination> destination;
    std::int64_t chunk_size = TELEGRAM_REQUEST_SIZE;
    std::optional<double> stream_id; // progress events; none for parts
    std::optional<FileProperties> props;
    std::string affinity_scope;
    StreamFileSession* session = nullptr; // notes of first bytes and progress; held by the caller
    ReaderNote on_reader;
    /// Another bot may take the range: a flood wait is handed back at once and a first byte is awaited
    /// FIRST_BYTE_BUDGET_SECONDS at most (FirstByteStall), instead of holding the player.
    bool hand_off = false;
};

/// The properties a stream starts from, and the client that read them.
struct PropertiesWithClient
{
    FileProperties props;
    StreamCandidate candidate;
};

/// Turns a byte range of the document in one message into bytes written, in order, to a destination,
/// reading through the user account's client and the bots of the stream bot pool. It picks clients
/// (ranking, affinity, hints, health marks), caches file properties per client and small ranges, reads
/// through one raw reader per client and through the chunk hub (so concurrent ranges of a document ask
/// each block once), and falls back to the client library's download iterator. A failure after bytes
/// reached the destination is never retried.
/// Thread: the user client's loop; every operation runs there. Held by shared_ptr.
/// Owns: its raw readers (closed by close()) and the leases it takes (given back when each attempt ends).
class TelegramRangeStreamer final : public RangeStreamerPort,
                                    public StreamCanceller,
                                    public std::enable_shared_from_this<TelegramRangeStreamer>
{
public:
    TelegramRangeStreamer(std::shared_ptr<mtproto::Client> client,
                          std::shared_ptr<StreamBotPool> pool,
                          StreamTunables tunables,
                          StreamerServices services);
    ~TelegramRangeStreamer() override;

    /// Closes every stream session, raw reader and the chunk hub.
    boost::asio::awaitable<void> close() override;

    [[nodiscard]] const std::shared_ptr<mtproto::Client>& client() const { return m_client; }

    [[nodiscard]] const std::shared_ptr<StreamBotPool>& bot_pool() const { return m_pool; }

    [[nodiscard]] const StreamTunables& tunables() const { return m_tunables; }

    [[nodiscard]] const StreamLimits& limits() const { return m_services.limits; }

    [[nodiscard]] qv::Clock& clock() const { return m_clock; }

    /// Where progress of streams with an id goes (may be empty).
    [[nodiscard]] const std::shared_ptr<StreamEventPort>& events() const { return m_services.events; }

    [[nodiscard]] SmallRangeCache& small_range_cache() { return m_small_ranges; }

    [[nodiscard]] ChunkHub& chunk_hub() { return *m_hub; }

    [[nodiscard]] ClientChoice& choice() { return m_choice; }

    [[nodiscard]] StreamSessions& sessions() { return m_sessions; }

    // File properties.
    [[nodiscard]] std::optional<FileProperties>
    get_cached_properties(std::string_view channel_id, MessageId message_id, const mtproto::Client* client);
    void store_cached_properties(std::string_view channel_id,
                                 MessageId message_id,
                                 const FileProperties& props,
                                 const mtproto::Client* client);
    void forget_cached_properties(std::string_view channel_id,
                                  MessageId message_id,
                                  const mtproto::Client* client);
    /// The message through one client, trying every peer form of the stored channel id.
    boost::asio::awaitable<std::optional<mtproto::Message>> get_message_from_client(
        std::shared_ptr<mtproto::Client> client, std::string channel_id, MessageId message_id);
    boost::asio::awaitable<FileProperties> get_file_properties_from_client(
        std::shared_ptr<mtproto::Client> client, std::string channel_id, MessageId message_id);
    boost::asio::awaitable<PropertiesWithClient> get_file_properties_with_client(std::string channel_id,
                                                                                 MessageId message_id);
    boost::asio::awaitable<FileProperties> get_file_properties(std::string channel_id, MessageId message_id);
    /// Who a range's requests are for in a bot's turns: its session's key, else a name of the range's own.
    [[nodiscard]] std::string turn_owner(const StreamFileSession* session);
    /// The client's raw reader, made on first use (it keeps the label it was made with).
    [[nodiscard]] std::shared_ptr<TelegramRawGetFileReader>
    raw_reader_for(const std::shared_ptr<mtproto::Client>& client, const std::string& label);

    // Client choice.
    /// `session`: the asking stream session, whose bots count as its own (ClientsQuery::held); it must
    /// outlive the call.
    boost::asio::awaitable<std::vector<StreamCandidate>>
    candidate_clients(std::string channel_id,
                      std::optional<MessageId> message_id,
                      bool allow_main_fallback,
                      std::optional<int> desired_bots,
                      const StreamFileSession* session = nullptr);
    [[nodiscard]] std::vector<StreamCandidate>
    rank_stream_candidates(std::vector<StreamCandidate> candidates);
    /// `message`: the file the bot failed on, which its rest probe reads (the pool's probe reads the
    /// last one given for the bot).
    boost::asio::awaitable<void> mark_client_failure(std::shared_ptr<mtproto::Client> client,
                                                     std::string channel_id,
                                                     ClientFailure failure,
                                                     std::optional<MessageId> message = std::nullopt);
    /// The pool's rest probe: the first 4096 bytes of the last file the bot failed on, within the
    /// first-byte budget.
    boost::asio::awaitable<bool> probe_read(std::shared_ptr<mtproto::Client> client, std::string channel_id);
    boost::asio::awaitable<void> mark_client_success(StreamCandidate candidate, std::string channel_id);
    /// mark_client_success for a caller on `executor` that needs no coroutine for it (a chunk read).
    void note_client_success(const StreamCandidate& candidate,
                             std::string_view channel_id,
                             const boost::asio::any_io_executor& executor);
    [[nodiscard]] std::string client_busy_reason(const mtproto::Client& client) const;

    /// The lease of one attempt with a bot: a hold on the process's shared lease of that bot on the
    /// channel (taken now when nobody holds it); empty for the user account.
    struct AttemptLease
    {
        SharedLeasePtr shared;
    };

    boost::asio::awaitable<AttemptLease>
    acquire_attempt_lease(StreamCandidate candidate, std::string channel_id, SessionPtr session);
    boost::asio::awaitable<void> release_attempt_lease(AttemptLease lease);

    // Ranges.
    /// What a range needs to know of the session's earlier ranges for its seek burst.
    struct SeekBurstRange
    {
        const FileProperties* props = nullptr;
        std::string kind;
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::string stream_kind;
        std::string channel_id;
        std::string message_id;
    };

    /// The bot target after the seek burst (`_seek_burst_bot_target`): when the burst exceeds `target`, it
    /// becomes the target and the session's bot target is raised with `reason`
    /// (`_raise_session_bot_target`, its lock taken).
    boost::asio::awaitable<int>
    apply_seek_burst(int target, SeekBurstRange range, SessionPtr session, std::string reason);
    /// The bot target a seek burst asks for the range (apply_seek_burst changes nothing unless it is above
    /// the range's target).
    [[nodiscard]] int seek_burst_of(const SeekBurstRange& range, const SessionPtr& session) const;
    /// One range of one message, trying each candidate once; bytes written (the cached start included).
    boost::asio::awaitable<std::int64_t> stream_message_range_with_retry(PartRangeRequest request);
    /// Writes the cached start of the range; the bytes written.
    boost::asio::awaitable<std::int64_t>
    serve_small_range_cache(std::string channel_id,
                            MessageId message_id,
                            std::int64_t start,
                            std::int64_t end,
                            std::shared_ptr<ByteDestination> destination);
    /// The cached start of the range, if the small-range cache holds one: a range that finds none (nearly
    /// every one) awaits nothing for it.
    [[nodiscard]] std::optional<ByteChunk>
    small_range_hit(std::string_view channel_id, MessageId message_id, std::int64_t start, std::int64_t end);
    /// Writes a hit of small_range_hit that starts at `start`; the bytes written.
    boost::asio::awaitable<std::int64_t> serve_small_range_hit(ByteChunk bytes,
                                                               std::string channel_id,
                                                               MessageId message_id,
                                                               std::int64_t start,
                                                               std::shared_ptr<ByteDestination> destination);
    /// One client's attempt at a single-file range: raw read, else the download iterator.
    boost::asio::awaitable<std::int64_t> stream_to_destination_once(ClientAttempt attempt);
    /// One client's attempt at a part range: raw read, else the download iterator.
    boost::asio::awaitable<std::int64_t> stream_message_range_once(ClientAttempt attempt);
    /// After a hand-off failure of the last candidate: the channel's readable clients not tried yet join
    /// `candidates`; with none, the last one is listed again as patient (it waits its flood once).
    boost::asio::awaitable<void> add_hand_off_candidates(std::vector<StreamCandidate>& candidates,
                                                         std::vector<bool>& patient,
                                                         const std::string& channel_id,
                                                         MessageId message_id,
                                                         bool allow_main_fallback,
                                                         const StreamFileSession* session);
    /// The single-client raw read through the chunk hub.
    boost::asio::awaitable<std::int64_t> stream_raw_getfile_to_destination_once(ClientAttempt attempt);
    /// The client library's download iterator from the range's start.
    boost::asio::awaitable<std::int64_t> stream_iter_download_to_destination_once(ClientAttempt attempt);
    // Entry points (on the loop, except cancel_stream).
    /// Starts a single-file range as a task of its own; its registry entry exists before it first runs.
    StartedStream start_stream_task(StreamTaskRequest request);
    /// start_stream_task for playback without initial properties; only the id.
    std::optional<double> start_stream(StreamTaskRequest request);
    /// Cancels the task of that id, or the most recent one; from any thread, takes effect on the loop.
    void cancel_stream(std::optional<double> stream_id) override;
    /// Whether cancel_stream still knows the task of that id (only while it runs); from any thread.
    [[nodiscard]] bool knows_stream_task(double stream_id) const;
    /// The body of a range task: events, the session, the retry; always ends the destination. A failure
    /// before any byte reached the destination is passed on (its awaiting route still answers it); a later
    /// one ends the task normally with the body short.
    /// `id` is the stream id as its log lines show it, formatted once for them all.
    boost::asio::awaitable<void>
    stream_to_destination(StreamTaskRequest request, std::optional<double> stream_id, std::string id);
    /// The single-file range over the clients that can read it; a failure after bytes is never retried.
    /// `threshold` is the task's single-bot part threshold, read once for the range.
    boost::asio::awaitable<void> stream_to_destination_with_retry(StreamTaskRequest request,
                                                                  std::optional<double> stream_id,
                                                                  std::string scope,
                                                                  SessionPtr session,
                                                                  int threshold);
    /// A range across a group's parts, in order; always ends the destination; a closed client ends quietly.
    boost::asio::awaitable<void> stream_multipart_to_destination(MultipartStreamRequest request);
    /// A part of a multi-part range. Once the body has begun (`body_started`), a refusal for load before
    /// any byte of the part (no reader free now) is waited out for at most kPartReaderWaitSeconds instead
    /// of ending the body short; any other failure passes at once.
    boost::asio::awaitable<std::int64_t> stream_part_waiting_for_a_reader(PartRangeRequest request,
                                                                          bool body_started);
    static constexpr double kPartReaderWaitSeconds = 20.0;
    /// The stream session of the reads one client makes of one file by scope (the share's and the FUSE
    /// bridge's ranges): its ranges share the session's bots, so a player's next range finds them held
    /// instead of leasing them anew. None when sessions are off or for a probe.
    boost::asio::awaitable<SessionPtr>
    scope_session(std::string scope, std::string file_name, std::string mime_type, std::string stream_kind);
    /// One range of one message without scope or session; bytes written; the destination stays open.
    boost::asio::awaitable<std::int64_t> stream_message_range(PartRangeRequest request);

    /// The whole document of a message, through the first client that can read it.
    boost::asio::awaitable<mtproto::Bytes>
    download_direct(std::string channel_id, MessageId message_id, bool allow_main_fallback);

private:
    [[nodiscard]] ClientChoice::BusyReason busy_probe() const;
    /// The parts of a multi-part range in order (the body of its task; `self` keeps the streamer alive).
    static boost::asio::awaitable<void> walk_parts(std::shared_ptr<TelegramRangeStreamer> self,
                                                   MultipartStreamRequest request,
                                                   std::optional<double> stream_id,
                                                   std::int64_t total,
                                                   std::string file_name);
    boost::asio::awaitable<int> part_threshold();
    /// Properties for an attempt: the given ones, else read through the client and cached for it.
    boost::asio::awaitable<FileProperties> attempt_properties(const ClientAttempt& attempt);
    void emit_progress(const ClientAttempt& attempt, const std::string& file_name, std::int64_t file_size);
    static void note_reader(const ClientAttempt& attempt);
    /// The raw read; after a failure before any byte, the download iterator (logged as a part's or not).
    boost::asio::awaitable<std::int64_t> raw_else_iter_download(ClientAttempt attempt, bool part);

    struct ReaderSlot
    {
        std::shared_ptr<mtproto::Client> client; // a reader refers to its client: keep it alive with it
        std::shared_ptr<TelegramRawGetFileReader> reader;
    };

    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<StreamBotPool> m_pool;
    StreamTunables m_tunables;
    StreamerServices m_services;
    qv::Clock& m_clock;
    PropertiesCache m_props;
    std::map<mtproto::ClientId, std::pair<std::string, MessageId>>
        m_rest_files; // by bot: its last failed file
    bool m_rest_probe_given = false;
    std::map<mtproto::ClientId, ReaderSlot> m_readers;
    // Every reader's turns see what each session has on the wire of any bot.
    std::shared_ptr<TurnLedger> m_turn_ledger = std::make_shared<TurnLedger>();
    ClientChoice m_choice;
    SmallRangeCache m_small_ranges;
    std::unique_ptr<ChunkHub> m_hub;
    StreamSessions m_sessions;
    mutable std::mutex m_tasks_mutex; // the task registry is read by cancel_stream from the GUI thread
    std::map<double, StreamTask> m_stream_tasks;
    StreamTask m_last_task;
    std::uint64_t m_ranges_without_session = 0;
    // Fixed: raw reads are always tried first, single-client reads never widen, one connection per reader.
    static constexpr bool kRawGetFileEnabled = true;
    static constexpr int kRawTcpConnections = MAX_INFLIGHT_REQUESTS_PER_BOT;
};

} // namespace qv::streaming
