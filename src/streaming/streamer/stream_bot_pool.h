#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async_primitives.h"
#include "base/ids.h"
#include "identities/scheduler/lease_handle.h"
#include "mtproto/client.h"
#include "storage/media/media_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/settings_store.h"
#include "streaming/stream_side_ports.h"
#include "streaming/streamer/stream_candidate.h"
#include "streaming/streamer/stream_scheduler.h"
#include "streaming/streamer/stream_session.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::identities {
class AsyncBotAccess;
class RuntimeActivityRegistry;
} // namespace qv::identities

namespace qv::streaming {

// Constants of the pool (seconds).
inline constexpr double CACHE_TTL = 600;
inline constexpr double PERSISTENT_OK_TTL = 604800;
inline constexpr double PERSISTENT_FAIL_TTL = 1800;
inline constexpr double FAILURE_COOLDOWN = 300;
inline constexpr double NO_VALID_BOTS_COOLDOWN = 120;
inline constexpr double TOKEN_SYNC_INTERVAL = 15;
/// A bot skipped because another process held its session file is tried again after this many seconds.
inline constexpr double HELD_SESSION_RETRY = 60;
/// How long a registry read that listed none of the unknown bots of a channel stands for the next ones.
/// Those bots stay unknown meanwhile (the main client plays, a background probe waits 60 s), so a row
/// written by another process is seen within this bound, well before that probe; a write through the
/// pool's own access object is seen at once.
inline constexpr double REGISTRY_MISS_RECHECK = 10;
inline constexpr int MAX_CONSECUTIVE_ERRORS = 3;
inline constexpr double QUARANTINE_SECONDS = 600;
/// A bot's first quarantine; each next one in a row (no success between) lasts twice as long, up to
/// QUARANTINE_SECONDS.
inline constexpr double QUARANTINE_FIRST_SECONDS = 30;
/// How often a resting bot (cooling down after errors, or quarantined) is asked for a probe read; one that
/// succeeds ends the rest. A flood wait is Telegram's and is never probed.
inline constexpr double REST_PROBE_SECONDS = 10;

enum class Readability
{
    unknown,
    readable,
    unreadable,
};

/// The least time between two success reports of one bot while it streams.
inline constexpr std::chrono::milliseconds kSuccessReportSpacing{250};

/// One started bot of the pool. Owned by the pool; coroutines keep it alive while they use it.
struct StreamBotEntry
{
    using TimePoint = std::chrono::steady_clock::time_point;

    std::string token; // never logged or stored: logs show the label
    std::string sig;
    std::string bot_key;
    std::string token_id;
    std::string username; // "@name" or empty
    std::shared_ptr<mtproto::Client> client;
    std::string label;
    int capacity = 2;
    int in_flight = 0;
    int consecutive_errors = 0;
    int quarantines = 0;     // quarantines in a row, no success between: the next one's length doubles
    TimePoint flood_until{}; // a flood wait: only time ends it
    TimePoint error_cooldown_until{}; // other errors: a successful probe ends it
    TimePoint quarantined_until{};
    std::uint64_t last_lease_seq = 0;
    /// Readability per channel key form: (expiry, readable).
    std::map<std::string, std::pair<TimePoint, bool>> channel_cache;
    /// The scheduler leases handed out for this bot and not yet given back, most recent last.
    std::vector<identities::scheduler::LeaseHandle> leases;
    /// Successes not yet reported to the scheduler, by (channel id, operation), and the report that runs
    /// (set when it has written them all).
    std::map<std::pair<std::string, std::string>, int> unreported_successes;
    std::shared_ptr<AsyncEvent> success_report;
    std::shared_ptr<AsyncEvent> report_now; // ends the running report's spacing wait (a flush)
    std::optional<TimePoint> last_report;   // when the last round of reports was written

    [[nodiscard]] double load() const { return static_cast<double>(in_flight) / std::max(1, capacity); }

    [[nodiscard]] TimePoint cooldown_until() const { return std::max(flood_until, error_cooldown_until); }
};

/// A failure as the pool classifies and records it, copied out of the exception so coroutines can keep it.
struct ClientFailure
{
    std::string kind;    // the error's kind name
    std::string message; // its text
    std::optional<int> flood_seconds;
    bool flood = false;
    bool scheduler_refusal = false;

    [[nodiscard]] static ClientFailure from(const std::exception& error);
    [[nodiscard]] static ClientFailure text(std::string kind, std::string message);
    /// "<kind>: <message>".
    [[nodiscard]] std::string full_text() const;
    /// The kind, ": ", the message, line breaks as blanks, cut to 240 characters: for logs and stores.
    [[nodiscard]] std::string safe_reason() const;
};

/// A missing file, an expired reference, a bad range, missing media: never the bot's fault.
[[nodiscard]] bool is_file_level_error(const ClientFailure& failure);
/// The bot cannot see the channel (private, not a participant, not found ...).
[[nodiscard]] bool is_channel_access_error(const ClientFailure& failure);

/// The channel key (the bare id, else the trimmed text) and the key forms of channel_id_variants.
[[nodiscard]] std::string channel_key(std::string_view channel_id);
[[nodiscard]] std::vector<std::string> channel_key_forms(std::string_view channel_id);

/// What the pool runs on. Every SQLite, file and scheduler call goes through `runner`.
struct StreamPoolServices
{
    std::shared_ptr<mtproto::ClientFactory> client_factory; // bot clients on session files
    std::shared_ptr<StreamScheduler> scheduler;
    std::shared_ptr<identities::AsyncBotAccess> access;        // the permission registry
    storage::media::MediaDb media_db{std::filesystem::path()}; // empty path: media_db_path()
    BlockingRunner* runner = nullptr;
    qv::Clock* clock = nullptr; // empty: the system clock
    /// Identities other workers of this process hold; empty: the process's registry.
    identities::RuntimeActivityRegistry* activity = nullptr;
    /// Empty: read_config(). A failed read leaves the bots as they are (no token list changed).
    storage::settings::SettingsSource settings;
    std::filesystem::path data_root;               // empty: the process's data root
    std::optional<std::filesystem::path> index_db; // the Saved Messages test; empty: the settings' index
    /// The stored account login, for API credentials the main client lacks; empty: the index's row.
    std::function<std::optional<storage::sessions::SavedLogin>()> saved_login;
    /// Environment lookup (QUIVERLY_STREAM_BOT_LAZY_SYNC); empty: the process environment.
    std::function<std::optional<std::string>(const char*)> environment;
};

struct StreamPoolOptions
{
    std::string session_subdir = "stream_bots";
    std::string runtime_plugin = "streaming";
    std::string runtime_operation = "stream_read";
};

/// One candidate search of `clients_for`.
struct ClientsQuery
{
    std::string channel_id; // as stored or given
    std::optional<MessageId> message_id;
    bool allow_background_probe = true;
    bool allow_main_fallback = true;
    std::optional<int> desired_bots;
    /// The bots this process's stream sessions already hold leases of on the channel (asked again after
    /// each wait of the search, since another range may have taken one meanwhile). They serve every
    /// session: they count neither as busy nor as valid but unavailable, and while readable they lead
    /// the answer, so a range goes on at once with them instead of waiting for others to free.
    std::function<std::vector<const mtproto::Client*>()> shared;
    /// Set by a caller that already found the reference outside Saved Messages, to the index it asked
    /// (empty: the settings' index); the pool skips its own test of the same index (one per range less).
    std::optional<std::filesystem::path> outside_saved_messages_in;
    /// Asked when the scheduler leaves no valid bot, before the wait for one to free and again after it:
    /// gives back the leases that stream sessions without a running range keep warm, so a paused player
    /// does not keep every other file from starting for its idle time. True when it gave any back.
    std::function<boost::asio::awaitable<bool>()> free_idle_holds;
};

struct AcquireQuery
{
    std::string channel_id;
    std::optional<MessageId> message_id;
    bool allow_background_probe = true;
    bool allow_main_fallback = true;
    std::string operation = "stream_read";
    std::set<std::string> exclude_labels;
};

struct AcquiredCandidate
{
    StreamCandidate candidate;
    identities::scheduler::LeaseHandle lease; // empty for the main client
};

/// A channel to refresh: id, title and library reference (`library_ref` may be empty).
struct RefreshChannel
{
    std::string channel_id;
    std::string title;
    std::string library_ref;
};

struct RefreshRow
{
    std::string channel_id;
    std::string channel_title;
    std::string library_ref;
    std::string bot_sig;
    std::string bot_key;
    std::string token_id;
    std::string bot_label;
    bool ok = false;
    std::string status; // "ok" or "non leggibile"
};

struct RefreshSummary
{
    bool ok = false;
    std::string message;
    std::size_t channels = 0;
    std::size_t bots = 0;
    std::size_t ok_count = 0;
    std::vector<RefreshRow> rows;
};

using RefreshProgress = std::function<void(std::size_t done, std::size_t total, const RefreshRow& row)>;

/// Gives every reader of Telegram file bytes started bot clients that can read a channel, in a usable
/// order and with leases from the bot scheduler, and falls back to the user's own client ("main-user").
/// It only reads. Bots start from the settings' BOT_TOKENS (the primary BOT_TOKEN excluded) on session
/// files `<data root>/plugin/server/stream_bots/stream_bot_<token_id>` (folder 0700, files 0600). A change
/// of the token list starts new bots and stops dropped ones (their leases given back first); bots whose
/// token stayed keep their client, counters and leases. Which bot reads which channel is kept in memory,
/// hydrated from bot_access.db and confirmed by probes, and written back to bot_access.db and to the media
/// database's legacy `stream_bot_channel_cache`.
/// Thread: the user client's loop; every operation runs there. Held by shared_ptr (background probes and
/// the warm-up keep it alive).
class StreamBotPool final : public BotPoolPort,
                            public SessionLeasePort,
                            public std::enable_shared_from_this<StreamBotPool>
{
public:
    StreamBotPool(std::shared_ptr<mtproto::Client> main_client, StreamPoolServices services);
    StreamBotPool(std::shared_ptr<mtproto::Client> main_client,
                  StreamPoolServices services,
                  StreamPoolOptions options);
    ~StreamBotPool() override;
    StreamBotPool(const StreamBotPool&) = delete;
    StreamBotPool& operator=(const StreamBotPool&) = delete;

    // BotPoolPort
    void begin_warm_up() override;
    /// A forced token synchronisation; a failure is logged and swallowed.
    boost::asio::awaitable<void> warm_up() override;
    boost::asio::awaitable<void> close() override;

    /// The ordered candidates for reading from a channel (possibly none).
    boost::asio::awaitable<std::vector<StreamCandidate>> clients_for(ClientsQuery query);
    /// Picks and reserves one candidate in one step; none when nothing is available.
    boost::asio::awaitable<std::optional<AcquiredCandidate>> acquire_candidate_for(AcquireQuery query);
    /// Counts one operation on a pool bot and opens its scheduler lease (an empty handle for a client that
    /// is not a pool bot). Throws the scheduler's BotRuntimeUnavailable on a refusal (nothing counted).
    boost::asio::awaitable<identities::scheduler::LeaseHandle> acquire_client(
        std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string operation) override;
    /// Gives one operation back and closes `lease` (or, with an empty handle, the bot's most recent one)
    /// with the status and error text. A lease of a bot that left the pool is still closed.
    boost::asio::awaitable<void> release_client(std::shared_ptr<mtproto::Client> client,
                                                identities::scheduler::LeaseHandle lease,
                                                std::string status,
                                                std::string error) override;
    boost::asio::awaitable<void>
    mark_success(std::shared_ptr<mtproto::Client> client, std::string channel_id, std::string operation);
    /// mark_success without a coroutine of its own, for a caller on `executor` (the pool's loop) that
    /// counts a success per chunk read: its report, when one must begin, is spawned there.
    void note_success(const mtproto::Client* client,
                      std::string_view channel_id,
                      std::string_view operation,
                      const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<void>
    mark_failure(std::shared_ptr<mtproto::Client> client, std::string channel_id, ClientFailure reason);
    /// Why a pool bot cannot take work now ("quarantena 12s", "cooldown 7s", "capacity piena 2/2"); empty
    /// when usable or not a pool bot.
    [[nodiscard]] std::string client_busy_reason(const mtproto::Client& client) const;
    /// The quarantine or cooldown of a pool bot ("cooldown 7s"); empty when none or not a pool bot. A bot
    /// cooling down serves no more requests, whoever holds its lease.
    [[nodiscard]] std::string client_cooling_reason(const mtproto::Client& client) const;
    /// A small read through a resting bot of a file of the channel it failed on: true when it answered.
    using RestProbe = std::function<boost::asio::awaitable<bool>(std::shared_ptr<mtproto::Client> client,
                                                                 std::string channel_id)>;

    /// Set by the streamer: without one a rest ends only with its time.
    void set_rest_probe(RestProbe probe) { m_rest_probe = std::move(probe); }

    /// Probes every bot on every channel and stores the results.
    boost::asio::awaitable<RefreshSummary> refresh_channel_cache(std::vector<RefreshChannel> channels,
                                                                 RefreshProgress progress);

    /// Synchronises the bots with the settings' token list (unforced: at most every 15 s).
    boost::asio::awaitable<void> sync_tokens(bool force);

    [[nodiscard]] const std::shared_ptr<mtproto::Client>& main_client() const { return m_main; }

    [[nodiscard]] std::vector<std::shared_ptr<StreamBotEntry>> entries() const { return m_entries; }

    [[nodiscard]] std::shared_ptr<StreamBotEntry> entry_of(const mtproto::Client* client) const;
    /// In-memory readability of a bot for a channel (a cooling or quarantined bot reads unreadable).
    [[nodiscard]] Readability readability(StreamBotEntry& entry, std::string_view channel_id);

    [[nodiscard]] bool warming_up() const { return m_warming; }

    /// The last search of the channel found no bot that can read it (none configured, every one known
    /// unreadable, or every unknown one refused by its probe), as opposed to readers all busy.
    [[nodiscard]] bool without_reader(std::string_view channel_id) const
    {
        return m_without_reader.contains(channel_key(channel_id));
    }

    /// Background probes waiting or running (tests).
    [[nodiscard]] std::size_t background_probes() const { return m_probes.size(); }

    struct ChannelStats
    {
        std::int64_t db_rows = 0;
        std::int64_t db_read_active = 0;
        std::int64_t db_matched_clients = 0;
    };

    struct Probe;

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    [[nodiscard]] TimePoint now() const;
    [[nodiscard]] StreamCandidate main_candidate() const;
    [[nodiscard]] std::string busy_reason(const StreamBotEntry& entry) const;
    [[nodiscard]] std::string cooling_reason(const StreamBotEntry& entry) const;
    /// The settings from `source` (empty: read_config()), or why they could not be read; blocking, so for
    /// the worker side of a hop.
    [[nodiscard]] static Result<nlohmann::json> settings_now(const storage::settings::SettingsSource& source);
    boost::asio::awaitable<Result<nlohmann::json>> read_settings();
    /// Notes a failed read of the settings: one warning until a read succeeds again.
    void settings_unreadable(const std::string& reason);

    void settings_readable() { m_settings_unreadable = false; }

    [[nodiscard]] bool lazy_sync_enabled() const;
    /// A bot skipped because another process held its session is due for another start.
    [[nodiscard]] bool held_retry_due() const;

    // Tokens and clients.
    boost::asio::awaitable<void> recover_stale_leases();
    boost::asio::awaitable<std::shared_ptr<StreamBotEntry>> start_entry(
        std::string token, std::filesystem::path session_dir, int api_id, std::string api_hash, int capacity);
    boost::asio::awaitable<void> drop_entries(std::vector<std::shared_ptr<StreamBotEntry>> dropped);
    void clear_channel_state();
    /// What tells a change of bot_access.db: this process's writes and the file's (and its log's) times.
    boost::asio::awaitable<std::string> access_stamp();
    /// A channel left without a reader is looked up again once bot_access.db changed or its lookup is
    /// older than `lifetime`: its unreadable marks and remembered misses are dropped.
    boost::asio::awaitable<void> recheck_without_reader(const std::string& channel_id, double lifetime);
    /// Marks the channel without a reader since `since` (its first empty look-up), else since now.
    boost::asio::awaitable<void> note_without_reader(const std::string& channel_id,
                                                     std::optional<TimePoint> since);
    void start_lazy_warm_up();

    // Order and filtering.
    [[nodiscard]] std::vector<std::shared_ptr<StreamBotEntry>>
    base_order(std::vector<std::shared_ptr<StreamBotEntry>> entries) const;
    [[nodiscard]] std::optional<std::vector<std::shared_ptr<StreamBotEntry>>>
    cached_order(const std::string& key, const std::vector<std::shared_ptr<StreamBotEntry>>& valid);
    void store_order(const std::string& key,
                     const std::vector<std::shared_ptr<StreamBotEntry>>& order,
                     double lifetime);
    boost::asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> scheduler_filter(
        std::vector<std::shared_ptr<StreamBotEntry>> entries, std::string channel_id, std::size_t requested);
    /// scheduler_filter, or `entries` as they are when the scheduler fails (logged at debug level).
    boost::asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> filter_or_keep(
        std::vector<std::shared_ptr<StreamBotEntry>> entries, std::string channel_id, std::size_t requested);
    /// When the query's `free_idle_holds` gave something back: filter_or_keep of `valid` in base order.
    /// Nothing otherwise.
    boost::asio::awaitable<std::vector<std::shared_ptr<StreamBotEntry>>> filter_after_freeing(
        const ClientsQuery& query, std::vector<std::shared_ptr<StreamBotEntry>> valid, std::size_t requested);
    [[nodiscard]] std::vector<StreamCandidate>
    as_candidates(const std::vector<std::shared_ptr<StreamBotEntry>>& entries) const;
    bool cold_log_allowed(double interval);

    // Readability (pool_readability.cpp).
    void write_mark(StreamBotEntry& entry, std::string_view channel_id, bool readable, double lifetime);
    boost::asio::awaitable<ChannelStats> hydrate(std::string channel_id);
    void log_pool_state(const std::string& channel_id,
                        const ChannelStats& stats,
                        std::size_t started,
                        std::size_t valid,
                        std::size_t busy_valid,
                        std::size_t unknown);
    void start_background_probe(std::string channel_id, double delay_seconds);
    static boost::asio::awaitable<void>
    probe_task(std::shared_ptr<StreamBotPool> pool, std::string channel_id, double delay_seconds);
    boost::asio::awaitable<void> run_background_probe(std::string channel_id, double delay_seconds);
    boost::asio::awaitable<bool> forced_probe(std::shared_ptr<StreamBotEntry> entry, std::string channel_id);
    boost::asio::awaitable<void> stored_mark(std::shared_ptr<StreamBotEntry> entry,
                                             std::string channel_id,
                                             bool readable,
                                             double lifetime,
                                             std::string error,
                                             std::string source);
    /// Writes the entry's unreported successes, one report per channel and operation, until none is left.
    static boost::asio::awaitable<void> report_successes(std::shared_ptr<StreamBotPool> pool,
                                                         std::shared_ptr<StreamBotEntry> entry);
    /// Waits until every success counted on the entry so far is written.
    static boost::asio::awaitable<void> flush_successes(std::shared_ptr<StreamBotEntry> entry);
    /// Probes a resting bot every REST_PROBE_SECONDS while it rests; a probe read that succeeds ends the
    /// rest here and in bot_access.db.
    void start_rest_probe(const std::shared_ptr<StreamBotEntry>& entry, std::string channel_id);
    static boost::asio::awaitable<void> rest_probe_task(std::shared_ptr<StreamBotPool> pool,
                                                        std::shared_ptr<StreamBotEntry> entry,
                                                        std::string channel_id);
    /// Writes a quarantine into bot_access.db as the bot's cooldown, so the scheduler and the window see it.
    boost::asio::awaitable<void> report_quarantine(std::shared_ptr<StreamBotEntry> entry,
                                                   std::string channel_id,
                                                   double seconds,
                                                   std::string reason);
    boost::asio::awaitable<void> report_exception(std::shared_ptr<StreamBotEntry> entry,
                                                  std::string channel_id,
                                                  ClientFailure failure,
                                                  std::string rotation,
                                                  bool requeued);

    std::shared_ptr<mtproto::Client> m_main;
    StreamPoolServices m_services;
    StreamPoolOptions m_options;
    qv::Clock& m_clock;

    std::vector<std::shared_ptr<StreamBotEntry>> m_entries;
    std::vector<std::string> m_signatures;
    bool m_synced_once = false; // the tuple above was computed at least once
    TimePoint m_last_sync{};
    bool m_settings_unreadable = false; // the last read failed (warned once)
    bool m_sync_owed = false;           // a forced synchronisation found the settings unreadable
    bool m_recovered = false;
    std::uint64_t m_lease_seq = 0;
    bool m_warming = false;
    bool m_closed = false;
    std::shared_ptr<Probe> m_warm_up_task; // the lazy warm-up, when one runs
    std::map<std::string, TimePoint> m_no_valid_until;
    // Token signature -> when a bot whose session another process held is started again.
    std::map<std::string, TimePoint> m_held_retry_at;
    std::map<std::string, std::pair<TimePoint, std::vector<std::weak_ptr<StreamBotEntry>>>> m_order_cache;
    TimePoint m_cold_log_at{};
    std::map<std::string, std::shared_ptr<Probe>> m_probes;
    RestProbe m_rest_probe;
    std::map<std::string, TimePoint> m_state_log_quiet_until;
    std::map<std::string, ChannelStats> m_stats;

    // Per channel key: the registry's last read listed none of these bots (sigs), valid until the instant
    // and while the access object's write generation stays.
    struct RegistryMiss
    {
        TimePoint until{};
        std::uint64_t generation = 0;
        std::set<std::string> sigs;
    };

    std::map<std::string, RegistryMiss> m_registry_misses;

    // Per channel key left without a reader: when it was looked up and bot_access.db's stamp then.
    struct WithoutReader
    {
        TimePoint at{};
        std::string stamp;
    };

    std::map<std::string, WithoutReader> m_without_reader;
    AsyncMutex m_pool_lock;
    AsyncMutex m_lease_lock;
    AsyncMutex m_probe_lock;
    // One success report writes at a time for the whole pool: bots writing side by side only wait for
    // SQLite's write lock (sleeping on worker threads the index lookups need), and successes counted
    // meanwhile join the next batch anyway.
    AsyncMutex m_report_turn;
};

} // namespace qv::streaming
