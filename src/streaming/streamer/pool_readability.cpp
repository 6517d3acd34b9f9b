// The stream bot pool's channel readability: in-memory marks, hydration from bot_access.db, probes, the
// stored marks (bot_access.db and the media database's legacy table) and refresh_channel_cache.
#include "streaming/streamer/stream_bot_pool.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "identities/bot_access.h"
#include "identities/channel_peer_candidates.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/media/stream_bot_channel_cache.h"
#include "streaming/streamer/detail/pool_detail.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::streaming {

namespace asio = boost::asio;
using json = nlohmann::json;
using detail::logger;
using detail::seconds;

namespace {

// Reads a loosely typed column as a boolean. A missing key or null is false, a number is true
// unless it is zero, and a string is true unless it is empty or "0", so the text "false" counts as
// true.
bool flag(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_string())
        return !it->get_ref<const std::string&>().empty() && it->get_ref<const std::string&>() != "0";
    return false;
}

// Numbers pass through double, so a fraction is cut towards zero. A missing key, a null or a
// number stored as text gives 0, which hydrate then treats as an expiry already past.
std::int64_t integer(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_number())
        return 0;
    return static_cast<std::int64_t>(it->get<double>());
}

// An absent or non-string value becomes an empty string; the matching in hydrate rejects empty
// identifiers, so two blanks never pair a row with a bot.
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Stored expiries are absolute Unix seconds, so they are compared with the system clock, while the
// in-memory marks are timed with now().
std::int64_t unix_now(const Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}


} // namespace

// Builds a fingerprint of the access database that changes when the write counter, or the time or
// size of its files, changes. With generation 7, a main file at time 123 of 4096 bytes and no
// second file, the result is "7;123:4096;0:0;". It is compared for equality only and never parsed.
asio::awaitable<std::string> StreamBotPool::access_stamp()
{
    // The path is captured by value because the job runs on the blocking runner, keeping file
    // system calls off the calling coroutine's thread.
    std::function<std::string()> times = [file = m_services.access->file()] {
        std::string stamp;
        // SQLite in write-ahead mode puts commits in the "-wal" file first, so the main file alone
        // could look unchanged after another process has written.
        for (const auto& path : {file, std::filesystem::path(file.string() + "-wal")}) {
            // The error_code overloads do not throw on a missing file; it contributes zeros, so
            // its later appearance also alters the stamp.
            std::error_code error;
            const auto at = std::filesystem::last_write_time(path, error);
            const auto size = std::filesystem::file_size(path, error);
            stamp += fmt::format("{}:{};", error ? 0 : at.time_since_epoch().count(), error ? 0 : size);
        }
        return stamp;
    };
    auto stamp = co_await run_blocking<std::string>(*m_services.runner, std::move(times));
    co_return std::to_string(m_services.access->write_generation()) + ';' + stamp;
}

// Records that no bot could read the channel, for recheck_without_reader to test later. The
// channel id is a reference used after a suspension, so the caller's string must live until the
// coroutine ends. Passing `since` starts the lifetime at that moment rather than now.
asio::awaitable<void> StreamBotPool::note_without_reader(const std::string& channel_id,
                                                         std::optional<TimePoint> since)
{
    auto stamp = co_await access_stamp();
    m_without_reader[channel_key(channel_id)] = WithoutReader{since.value_or(now()), std::move(stamp)};
}

// Drops what the pool remembers about a channel without readers once the note is older than the
// lifetime or the database stamp differs. Without a note it does nothing. It starts no search
// itself: it clears the caches so that the next lookup begins afresh.
asio::awaitable<void> StreamBotPool::recheck_without_reader(const std::string& channel_id, double lifetime)
{
    const auto key = channel_key(channel_id);
    const auto found = m_without_reader.find(key);
    if (found == m_without_reader.end())
        co_return;
    // Age is tested first, so an expired note is dropped without going to disk for the stamp.
    const bool stale = now() >= found->second.at + seconds(lifetime);
    if (!stale && co_await access_stamp() == found->second.stamp)
        co_return;
    logger()->debug("Stream bot pool: canale={} senza bot lettori, nuova ricerca ({})",
                    channel_id,
                    stale ? "tempo scaduto" : "bot_access.db cambiato");
    // Bots granted since (through the window, qvctl or another process) are seen without a restart.
    m_without_reader.erase(key);
    m_no_valid_until.erase(key);
    m_registry_misses.erase(key);
    m_order_cache.erase(key);
    // Only negative marks are removed; a bot known to read the channel keeps its mark until that
    // expires. Marks are stored once per form of the id, so each form has to be cleared.
    const auto forms = channel_key_forms(channel_id);
    for (const auto& entry : m_entries) {
        for (const auto& form : forms) {
            const auto mark = entry->channel_cache.find(form);
            if (mark != entry->channel_cache.end() && !mark->second.second)
                entry->channel_cache.erase(mark);
        }
    }
}

// Stores the same verdict and expiry under each form of the channel id, so a lookup by another
// form finds it. An earlier mark is overwritten, whichever way it pointed.
void StreamBotPool::write_mark(StreamBotEntry& entry,
                               std::string_view channel_id,
                               bool readable,
                               double lifetime)
{
    const auto until = now() + seconds(lifetime);
    for (const auto& form : channel_key_forms(channel_id))
        entry.channel_cache[form] = {until, readable};
}

// Answers from memory alone, without I/O. "Unknown" means that no live mark exists, which is
// different from a bot known not to read the channel.
Readability StreamBotPool::readability(StreamBotEntry& entry, std::string_view channel_id)
{
    const auto at = now();
    // Quarantine and cooldown concern the bot as a whole, so they override even a live readable
    // mark. The mark itself stays and counts again once the pause ends.
    if (entry.quarantined_until > at || entry.cooldown_until() > at)
        return Readability::unreadable;
    for (const auto& form : channel_key_forms(channel_id)) {
        const auto it = entry.channel_cache.find(form);
        if (it == entry.channel_cache.end())
            continue;
        // Expired marks are removed as they are met and the search goes on, since another form may
        // still hold a live one. An expiry equal to the current time already counts as past.
        if (it->second.first <= at) {
            entry.channel_cache.erase(it);
            continue;
        }
        return it->second.second ? Readability::readable : Readability::unreadable;
    }
    return Readability::unknown;
}

// Fills in marks from the access database for bots that have no live one, and returns the
// channel's counters. Bots with a live mark are left untouched, so a fresh probe result is not
// overwritten by an older row. When no read is needed, the counters of the last read are returned.
asio::awaitable<StreamBotPool::ChannelStats> StreamBotPool::hydrate(std::string channel_id)
{
    const auto key = channel_key(channel_id);
    const auto at = now();
    // Shared pointers keep these entries alive across the database read below, even if the pool
    // drops a bot meanwhile; the raw pointers in `matched` rely on that.
    std::vector<std::shared_ptr<StreamBotEntry>> missing;
    for (const auto& entry : m_entries) {
        bool known = false;
        for (const auto& form : channel_key_forms(channel_id)) {
            const auto it = entry->channel_cache.find(form);
            if (it != entry->channel_cache.end() && it->second.first > at) {
                known = true;
                break;
            }
        }
        if (!known)
            missing.push_back(entry);
    }
    const auto last_stats = [this, &key] {
        return m_stats.contains(key) ? m_stats[key] : ChannelStats{};
    };
    if (missing.empty())
        co_return last_stats();
    // Asked before every range: a recent read that listed none of these bots still holds.
    const auto generation = m_services.access->write_generation();
    if (const auto miss = m_registry_misses.find(key); miss != m_registry_misses.end()) {
        // The earlier miss must cover each bot now lacking a mark. A miss noted for bots A and B
        // still answers for A alone, but not for A and C, because C was never looked up.
        const bool covered = std::all_of(missing.begin(), missing.end(), [&miss](const auto& entry) {
            return miss->second.sigs.contains(entry->sig);
        });
        if (miss->second.until > at && miss->second.generation == generation && covered)
            co_return last_stats();
        m_registry_misses.erase(miss);
    }
    const auto remember_miss = [&] {
        // The generation was taken before the read, so a write that lands during the read makes
        // this miss outdated and the next call reads again.
        RegistryMiss miss{now() + seconds(REGISTRY_MISS_RECHECK), generation, {}};
        for (const auto& entry : missing)
            miss.sigs.insert(entry->sig);
        m_registry_misses[key] = std::move(miss);
    };

    std::optional<std::string> channel = channel_id;
    auto rows = co_await m_services.access->list_channel_access(std::move(channel), true);
    // A failed read is not remembered as a miss and writes no marks, so the next call tries the
    // database again.
    if (!rows.ok()) {
        logger()->debug("Stream bot pool: lettura bulk bot_access.db fallita: {}", rows.error().message);
        co_return ChannelStats{};
    }
    ChannelStats stats;
    stats.db_rows = static_cast<std::int64_t>(rows->size());
    // With no rows at all nothing is marked unreadable: the bots stay unknown, and the miss merely
    // spares repeated reads for a while.
    if (rows->empty()) {
        m_stats[key] = stats;
        remember_miss();
        co_return stats;
    }
    const auto wall = unix_now(m_clock);
    std::set<StreamBotEntry*> matched;
    for (const auto& row : *rows) {
        const bool active = flag(row, "active");
        // This counter is wider than the readable test below: membership or admin rights count
        // here, but a mark becomes readable only through can_read on an active row.
        if (active && (flag(row, "can_read") || flag(row, "is_member") || flag(row, "is_admin")))
            ++stats.db_read_active;
        const auto sig = text_of(row, "bot_sig");
        const auto bot = text_of(row, "bot_key");
        // The signature is tried first and the bot key is the fallback. Rows for bots outside
        // `missing` match nothing and are skipped, though they have already been counted above.
        auto it = std::find_if(
            missing.begin(), missing.end(), [&sig](const auto& e) { return !sig.empty() && e->sig == sig; });
        if (it == missing.end())
            it = std::find_if(missing.begin(), missing.end(), [&bot](const auto& e) {
                return !bot.empty() && e->bot_key == bot;
            });
        if (it == missing.end())
            continue;
        const bool readable = active && flag(row, "can_read");
        const auto expires = integer(row, "expires_at");
        // A stored expiry still ahead sets the remaining life: with wall time 1000 and expires_at
        // 1090 the mark lasts 90 seconds. An absent or past expiry falls back to the default for
        // the verdict.
        const double lifetime = expires > wall
                                    ? static_cast<double>(std::max<std::int64_t>(1, expires - wall))
                                    : (readable ? PERSISTENT_OK_TTL : PERSISTENT_FAIL_TTL);
        write_mark(**it, channel_id, readable, lifetime);
        if (readable)
            ++stats.db_matched_clients;
        matched.insert(it->get());
    }
    if (!matched.empty()) {
        // The registry knows this channel: a bot it does not list is unlikely to read it.
        for (const auto& entry : missing) {
            // The shorter of the two durations is used because this verdict is inferred from a
            // missing row, not read from one.
            if (!matched.contains(entry.get()))
                write_mark(*entry, channel_id, false, std::min(PERSISTENT_FAIL_TTL, NO_VALID_BOTS_COOLDOWN));
        }
    } else {
        remember_miss();
    }
    m_stats[key] = stats;
    co_return stats;
}

// Writes the channel's pool counters to the log without flooding it. A healthy channel with no
// unknown bots gets a debug line at most once every 30 seconds; with no valid bot, a valid one
// busy or a warm-up running, each call writes an info line. Unknown bots also bypass the quiet
// period, but stay at debug unless there is such trouble.
void StreamBotPool::log_pool_state(const std::string& channel_id,
                                   const ChannelStats& stats,
                                   std::size_t started,
                                   std::size_t valid,
                                   std::size_t busy_valid,
                                   std::size_t unknown)
{
    const auto key = channel_key(channel_id);
    const auto at = now();
    const bool troubled = valid == 0 || m_warming || busy_valid > 0;
    const auto quiet = m_state_log_quiet_until.find(key);
    const bool quiet_over = quiet == m_state_log_quiet_until.end() || quiet->second <= at;
    if (!(quiet_over || troubled || unknown > 0))
        return;
    // Each line written restarts the quiet period, including those that bypassed it.
    m_state_log_quiet_until[key] = at + std::chrono::seconds(30);
    const auto line = fmt::format("Stream bot pool: canale={} db_read_active={} db_rows={} client_avviati={} "
                                  "client_validi_pronti={} validi_occupati={} sconosciuti={} warmup={}",
                                  channel_id,
                                  stats.db_read_active,
                                  stats.db_rows,
                                  started,
                                  valid,
                                  busy_valid,
                                  unknown,
                                  m_warming ? "True" : "False");
    if (troubled)
        logger()->info("{}", line);
    else
        logger()->debug("{}", line);
}

// Starts a probe of the pool's bots for one channel and returns at once. While an unfinished probe
// exists for the same channel key, further calls do nothing, and a closed pool starts none.
void StreamBotPool::start_background_probe(std::string channel_id, double delay_seconds)
{
    const auto key = channel_key(channel_id);
    if (const auto it = m_probes.find(key); it != m_probes.end() && !it->second->finished)
        return;
    if (m_closed)
        return;
    auto probe = std::make_shared<Probe>();
    // Registered before the coroutine is spawned, so a repeated call finds it and the completion
    // handler has an entry to remove.
    m_probes[key] = probe;
    std::weak_ptr<StreamBotPool> weak = weak_from_this();
    asio::co_spawn(m_main->executor(),
                   probe_task(shared_from_this(), channel_id, delay_seconds),
                   asio::bind_cancellation_slot(probe->cancel.slot(), [probe, weak, key](std::exception_ptr) {
                       probe->finished = true;
                       if (auto pool = weak.lock()) {
                           // The identity check matters because a newer probe may have taken the
                           // same key; the old handler must not remove it.
                           if (const auto it = pool->m_probes.find(key);
                               it != pool->m_probes.end() && it->second == probe)
                               pool->m_probes.erase(it);
                       }
                   }));
}

// Taking the pool by shared pointer places it in the coroutine frame, so it cannot be destroyed
// while the probe is suspended.
asio::awaitable<void>
StreamBotPool::probe_task(std::shared_ptr<StreamBotPool> pool, std::string channel_id, double delay_seconds)
{
    co_await pool->run_background_probe(std::move(channel_id), delay_seconds);
}

asio::awaitable<void> StreamBotPool::run_background_probe(std::string channel_id, double delay_seconds)
{
    try {
        // The delay comes before the lock, so a waiting probe does not hold up those of other
        // channels.
        if (delay_seconds > 0)
            co_await m_clock.sleep_for(seconds(delay_seconds));
        // One lock serves all channels, so background probes run one after another instead of
        // questioning the bots in parallel.
        auto guard = co_await m_probe_lock.lock();
        // A copy is walked because each probe suspends, and m_entries may change in the meantime.
        const auto snapshot = m_entries;
        for (const auto& entry : snapshot) {
            // Checked just before each bot's turn, not once at the start, since a bot can become
            // busy while the earlier ones are probed.
            if (!busy_reason(*entry).empty())
                continue;
            co_await forced_probe(entry, channel_id);
        }
    } catch (const std::exception& e) {
        // Cancellation has to pass through to end the coroutine; other errors end this pass with a
        // debug line.
        if (is_cancellation(e))
            throw;
        logger()->debug("Probe bot streaming background fallito per canale={}: {}", channel_id, e.what());
    }
}

// Asks Telegram whether the bot can resolve the channel, ignoring existing marks. The id forms are
// tried in turn and the first that resolves settles it; the bot counts as unable only when none
// does. Either verdict goes to memory first and then to the stored tables, with separate lifetimes
// for the two.
asio::awaitable<bool> StreamBotPool::forced_probe(std::shared_ptr<StreamBotEntry> entry,
                                                  std::string channel_id)
{
    std::optional<ClientFailure> last;
    for (const auto& form : storage::mtproto_entity_candidates(channel_id)) {
        auto peer = identities::to_client_peer(form);
        try {
            (void)co_await entry->client->get_entity(std::move(peer));
            // Resolving the channel is enough: the bot can see it.
            write_mark(*entry, channel_id, true, CACHE_TTL);
            // Success also lifts the bot's general error pause and quarantine; otherwise
            // readability would go on answering unreadable despite the new mark.
            entry->consecutive_errors = 0;
            entry->error_cooldown_until = {};
            entry->quarantined_until = {};
            // A flood wait is Telegram's: a probe that happens to pass does not end it.
            std::string source = "stream_probe";
            std::string none;
            co_await stored_mark(
                entry, channel_id, true, PERSISTENT_OK_TTL, std::move(none), std::move(source));
            co_return true;
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
            // Kept for after the loop: another form may still succeed, and C++ does not allow
            // co_await inside a handler. Only the last form's failure is reported.
            last = ClientFailure::from(e);
        }
    }
    // The fallback text covers an id that yields no candidate forms, where nothing was thrown.
    const auto failure = last.value_or(ClientFailure::text("Exception", "canale non leggibile dal bot"));
    write_mark(*entry, channel_id, false, FAILURE_COOLDOWN);
    std::string detail = failure.safe_reason();
    std::string source = "stream_probe";
    std::string rotation = "probe_skip";
    co_await stored_mark(entry, channel_id, false, PERSISTENT_FAIL_TTL, std::move(detail), std::move(source));
    co_await report_exception(entry, channel_id, failure, std::move(rotation), false);
    logger()->debug(
        "Stream bot {} non valido per canale={}: {}", entry->label, channel_id, failure.safe_reason());
    co_return false;
}

// Persists one verdict in both the access database and the legacy media table. Write errors
// returned by either store are logged at debug level and not passed on, so the in-memory mark
// holds and a failure of the first does not stop the second.
asio::awaitable<void> StreamBotPool::stored_mark(std::shared_ptr<StreamBotEntry> entry,
                                                 std::string channel_id,
                                                 bool readable,
                                                 double lifetime,
                                                 std::string error,
                                                 std::string source)
{
    std::optional<json> current;
    identities::BotRef bot;
    bot.bot_key = entry->bot_key;
    bot.bot_sig = entry->sig;
    auto found = co_await m_services.access->get_channel_access(channel_id, std::move(bot));
    if (found.ok())
        current = *found;
    // A probe shows reading only, so the send, edit, delete and admin rights are carried over from
    // the current row. They are copied only when the probe succeeded and that row is active; in
    // other cases the new row holds them as false.
    const bool copy_rights = readable && current && flag(*current, "active");
    const auto copied = [&](const char* key) {
        return copy_rights && flag(*current, key);
    };
    std::string status = copy_rights ? text_of(*current, "status") : std::string();
    if (status.empty())
        status = readable ? "lettura ok" : "non leggibile";
    // The cut counts code points rather than bytes, so a multi-byte UTF-8 character is not split.
    const std::string detail = text::first_code_points(error, 240);
    json row = json::object();
    row.update(json{{"channel_id", channel_id},
                    {"bot_sig", entry->sig},
                    {"bot_key", entry->bot_key},
                    {"token_id", entry->token_id},
                    {"bot_label", entry->label},
                    {"can_read", readable},
                    {"ok", readable},
                    {"can_send", copied("can_send")},
                    {"can_edit", copied("can_edit")},
                    {"can_delete", copied("can_delete")},
                    {"is_admin", copied("is_admin")},
                    {"is_member", readable},
                    {"status", status},
                    {"detail", detail},
                    {"remove_from_access", false}});
    identities::SaveAccessOptions options;
    options.source = source;
    // Both options get the same value, so the lifetime chosen by the caller applies whichever
    // verdict the row carries. Fractions of a second are dropped.
    options.ok_ttl_seconds = static_cast<std::int64_t>(lifetime);
    options.fail_ttl_seconds = static_cast<std::int64_t>(lifetime);
    json rows = json::array();
    rows.push_back(std::move(row));
    auto saved = co_await m_services.access->save_channel_access_rows(std::move(rows), std::move(options));
    if (!saved.ok())
        logger()->debug("Stream bot pool: scrittura bot_access.db fallita: {}", saved.error().message);

    storage::media::StreamBotChannelCacheRow legacy;
    legacy.channel_id = channel_id;
    legacy.bot_sig = entry->sig;
    legacy.bot_label = entry->label;
    legacy.bot_key = entry->bot_key;
    legacy.can_read = readable;
    legacy.is_member = readable;
    legacy.checked_at = unix_now(m_clock);
    // A readable row gets 0 instead of a date, whatever the lifetime. An unreadable one lasts at
    // least a second: checked at 1000, a lifetime of 600 gives 1600 and one of 0.5 gives 1001.
    legacy.expires_at =
        readable ? 0 : legacy.checked_at + std::max<std::int64_t>(1, static_cast<std::int64_t>(lifetime));
    legacy.last_error = detail;
    legacy.source = source;
    auto media = m_services.media_db;
    // The job owns copies of the row and the database handle, as it runs on the blocking runner.
    // An empty path selects a default-constructed MediaDb.
    std::function<Result<void>()> job = [media, legacy]() -> Result<void> {
        const auto db = media.file().empty() ? storage::media::MediaDb() : media;
        return storage::media::upsert_stream_bot_channel_cache(db, legacy);
    };
    const auto stored = co_await run_blocking<Result<void>>(*m_services.runner, std::move(job));
    if (!stored.ok())
        logger()->debug("Stream bot pool: scrittura cache persistente fallita: {}", stored.error().message);
}

// Probes each bot against each listed channel, one pair at a time, and returns a row per pair.
// Unlike the background probe it does not skip busy bots or take the probe lock, so its duration
// grows with channels times bots.
asio::awaitable<RefreshSummary> StreamBotPool::refresh_channel_cache(std::vector<RefreshChannel> channels,
                                                                     RefreshProgress progress)
{
    const auto started = now();
    // Tokens are synchronised before the snapshot below, so the bots probed are those the pool
    // holds after the update.
    co_await sync_tokens(true);
    std::vector<RefreshChannel> normalized;
    std::set<std::string> seen;
    for (auto& channel : channels) {
        RefreshChannel item;
        item.channel_id = std::string(text::trim_ascii(channel.channel_id));
        item.title = channel.title.empty() ? item.channel_id : channel.title;
        item.library_ref = std::string(text::trim_ascii(channel.library_ref));
        // Blank ids and "qvmulti" are dropped, and so are repeats, keeping the first. Repeats are
        // compared as trimmed text: " 42" and "42" are one channel.
        if (item.channel_id.empty() || item.channel_id == "qvmulti" || !seen.insert(item.channel_id).second)
            continue;
        normalized.push_back(std::move(item));
    }
    RefreshSummary summary;
    summary.channels = normalized.size();
    const auto snapshot = m_entries;
    summary.bots = snapshot.size();
    // Having no bots is the one case reported as not ok; a run in which no bot can read a channel
    // still ends with ok set and a zero count.
    if (snapshot.empty()) {
        summary.ok = false;
        summary.message = "Nessun BOT_TOKENS configurato o avviabile.";
        co_return summary;
    }
    // Three channels and four bots give 12 steps, with `done` running from 1 to 12. The lower
    // bound of 1 keeps the total from being zero.
    const std::size_t total =
        std::max<std::size_t>(1, normalized.size() * std::max<std::size_t>(1, snapshot.size()));
    std::size_t done = 0;
    for (const auto& channel : normalized) {
        for (const auto& entry : snapshot) {
            const bool ok = co_await forced_probe(entry, channel.channel_id);
            RefreshRow row;
            row.channel_id = channel.channel_id;
            row.channel_title = channel.title;
            row.library_ref = channel.library_ref;
            row.bot_sig = entry->sig;
            row.bot_key = entry->bot_key;
            row.token_id = entry->token_id;
            row.bot_label = entry->label;
            row.ok = ok;
            row.status = ok ? "ok" : "non leggibile";
            summary.ok_count += ok ? 1 : 0;
            summary.rows.push_back(row);
            ++done;
            if (progress) {
                // The callback runs inline between probes, so a slow one delays the refresh, while
                // a standard exception from it is logged and the remaining pairs still run.
                try {
                    progress(done, total, row);
                } catch (const std::exception& e) {
                    logger()->debug("Stream bot pool: progress refresh fallito: {}", e.what());
                }
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(now() - started).count();
    summary.ok = true;
    summary.message =
        fmt::format("Cache bot streaming aggiornata: {}/{} accessi validi, {} canali, {} bot, {:.1f}s.",
                    summary.ok_count,
                    summary.rows.size(),
                    summary.channels,
                    summary.bots,
                    elapsed);
    co_return summary;
}

} // namespace qv::streaming
