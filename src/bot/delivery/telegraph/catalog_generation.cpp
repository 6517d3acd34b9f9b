/*
 * Builds and refreshes the Telegraph pages of monitored catalog folders and resolves the link
 * tokens in them. ensure_monitored_catalog does the work: it takes the folder's lease, then the
 * account-wide lock, reads the record and the folder snapshot, and then reuses the pages, waits or
 * publishes. The bulk run and the recovery both go through it, while inspect_monitored_catalog
 * reads without publishing. Each outcome is a CatalogState merged from the snapshot, the stored
 * record and overrides. A thread-local context lets the heartbeat renew the lease during
 * publishing, so one generation stays on one thread.
 */
#include "bot/delivery/telegraph/catalog_generation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "bot/delivery/telegraph/catalog_pages.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "bot/library/catalog_snapshot.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/catalog_records.h"
#include "storage/telegraph/telegraph_store.h"

namespace qv::bot::telegraph {

namespace fs = std::filesystem;
namespace store = storage::telegraph;
namespace botdb = storage::bot;
using nlohmann::ordered_json;

namespace {

// Meta keys of the Telegraph store: where the recovery resumes its round over the roots, and the
// user name last given for the links.
constexpr const char* kRecoveryCursorKey = "recovery_cursor_v1";
constexpr const char* kBotUsernameKey = "bot_username_v1";
constexpr const char* kDefaultName = "Catalogo Quiverly";
constexpr const char* kWaitingText = "Telegraph in attesa";

// A null pointer means the real steady clock; set_generation_clock swaps in another one.
std::atomic<const Clock*> g_clock{nullptr};

std::shared_ptr<qv::log::Logger> logger()
{
    static const auto logger = qv::log::get("bot.telegraph");
    return logger;
}

// Times the heartbeat only. A steady clock does not jump when the system time is set, but its
// values mean nothing in another process, so none of them is stored.
double steady_seconds()
{
    const Clock* clock = g_clock.load();
    const auto now = clock != nullptr ? clock->steady_now() : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

// Seconds since the epoch on the store's own clock, so that waits computed here compare directly
// with the times in the records.
double wall_now()
{
    return store::now_seconds();
}

// Fractions are dropped downwards, so 1700000000.9 becomes 1700000000, which matches the whole
// seconds of the stored ISO text.
pyforms::TimePoint to_time_point(double seconds)
{
    return pyforms::TimePoint(std::chrono::duration_cast<pyforms::TimePoint::duration>(
        std::chrono::duration<double>(std::floor(seconds))));
}

std::string iso_at(double seconds)
{
    return pyforms::iso_seconds(to_time_point(seconds));
}

// Turns a record's ISO text into epoch seconds. Null, a non-string and unparsable text all give
// nullopt, and each caller decides what a missing time means: due at once, no wait, or the first
// back-off.
std::optional<double> parse_time(const ordered_json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto when = pyforms::parse_iso(text::trim_unicode(value.get<std::string>()));
    if (!when)
        return std::nullopt;
    return std::chrono::duration<double>(when->time_since_epoch()).count();
}

// Unwraps a Result or throws its message as a runtime_error. Inside the publishing try block such
// a throw ends as an "error" record; elsewhere in this code it leaves the public function.
template <class T> T need(Result<T> result)
{
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    // A void result has no value to move out, so this branch must be dropped at compile time for
    // it.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// A non-object, a missing key and null all read as an empty string, so callers need a single
// emptiness test. Other values come back as plain text, numbers included.
std::string text_of(const ordered_json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return json::plain_text(*it);
}

std::int64_t int_of(const ordered_json& object, const char* key)
{
    if (!object.is_object())
        return 0;
    const auto it = object.find(key);
    return it == object.end() ? 0 : pyforms::safe_int(*it, 0);
}

// Keeps the stored value as it is, unparsed, and turns a missing key into null so that a state
// carries the key either way.
ordered_json time_of(const ordered_json& record, const char* key)
{
    if (!record.is_object())
        return nullptr;
    const auto it = record.find(key);
    return it == record.end() || it->is_null() ? ordered_json(nullptr) : *it;
}

// Tests the prefix at position 0 only, so "https" passes too, while an empty or relative address
// does not.
bool has_ready_url(const ordered_json& record)
{
    return text_of(record, "url").rfind("http", 0) == 0;
}

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes of non-ASCII text can be.
std::string lower(std::string value)
{
    std::transform(
        value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

// Hashing the root gives a key of fixed length whatever characters the folder id holds.
// mark_schema_current writes under this key and _catalog_schema_current reads it, so both must
// build it here.
std::string render_key(const std::string& root)
{
    return "catalog_render:" + crypto::to_hex(crypto::sha256(root));
}

// The path depends on the configuration and not on the folder, so generations of different folders
// under one configuration run one after another.
fs::path generation_lock_path(const fs::path& config_path)
{
    return fs::path(need(store::state_path(config_path)).string() + ".generation.lock");
}

/// The fields of a snapshot that a state and a record take.
struct Snap
{
    std::string root_folder_id;
    std::string root_name;
    std::string signature;
    std::int64_t item_count = 0;
    std::string mode;
};

// Builds a Snap without reading the folder's contents, for the exits that come before the full
// snapshot. The name falls back from the record to the monitored root's display name, then its
// plain name, then the id itself. The signature is the recorded one, so it says nothing about
// whether the folder has changed since.
Snap minimal_snapshot(const std::string& root, const ordered_json& record)
{
    Snap snap;
    snap.root_folder_id = root;
    snap.root_name = text_of(record, "root_name");
    if (snap.root_name.empty()) {
        // A failed lookup is tolerated here, since only the shown name depends on it.
        const auto monitored = botdb::get_monitored_catalog_root(root);
        if (monitored.ok())
            snap.root_name = !monitored.value().display_name.empty() ? monitored.value().display_name
                                                                     : monitored.value().name;
    }
    if (snap.root_name.empty())
        snap.root_name = root;
    snap.signature = text_of(record, "signature");
    snap.item_count = int_of(record, "item_count");
    snap.mode = text_of(record, "mode");
    if (snap.mode.empty())
        snap.mode = "elementi";
    return snap;
}

Snap full_snapshot(const library::CatalogSnapshot& s)
{
    return {s.root_folder_id, s.root_name, s.signature, s.item_count, s.mode};
}

// The pause this process knows of, in whole seconds rounded down; a block time of 0 or one already
// past gives 0.
int memory_wait()
{
    const double until = telegraph_blocked_until();
    return until > 0 ? std::max(0, static_cast<int>(std::floor(until - wall_now()))) : 0;
}

// The pause kept in the store, the longer of the server's and the transient one. An unreadable
// status counts as no pause, so a store error at this point does not hold up a generation.
int store_wait(const fs::path& config_path)
{
    if (config_path.empty())
        return 0;
    const auto status = store::publisher_status(config_path);
    if (!status.ok()) {
        logger()->debug("Telegraph: cooldown persistente non leggibile");
        return 0;
    }
    const double wait = std::max(status.value().server_wait, status.value().transient_wait);
    // Rounds up so that a short remainder still counts as a wait: 0.2 s gives 1 and exactly 5 s
    // stays 5.
    return wait > 0 ? static_cast<int>(wait + 0.999) : 0;
}

/// The record's own next_retry_at wait; an error's back-off is not a Telegraph pause.
int record_wait(const ordered_json* record)
{
    if (record == nullptr || !record->is_object() || lower(text_of(*record, "status")) == "error")
        return 0;
    // A missing or unreadable time gives no wait. Fractions are cut, so 0.7 s left already counts
    // as 0.
    const auto next = parse_time(time_of(*record, "next_retry_at"));
    return next ? std::max(0, static_cast<int>(*next - wall_now())) : 0;
}

// Lays the snapshot over the record and the overrides over both. The snapshot wins for the root,
// name and signature, whereas the record wins for the count and mode, because those describe the
// published pages. A null `snap` leaves the record and the defaults.
CatalogState merged_state(const Snap* snap,
                          const ordered_json& record,
                          const std::string& status,
                          const ordered_json& overrides)
{
    auto pick = [](const std::string& a, const std::string& b, const std::string& c) {
        return !a.empty() ? a : (!b.empty() ? b : c);
    };
    const Snap none;
    const Snap& s = snap != nullptr ? *snap : none;
    CatalogState state = ordered_json::object();
    state["root_folder_id"] = pick(s.root_folder_id, text_of(record, "root_folder_id"), "");
    state["root_name"] = pick(s.root_name, text_of(record, "root_name"), kDefaultName);
    state["signature"] = pick(s.signature, text_of(record, "signature"), "");
    state["url"] = text_of(record, "url");
    const std::int64_t items = int_of(record, "item_count");
    // A recorded count of 0 is taken as unknown: a record with 0 and a snapshot with 12 give 12.
    state["item_count"] = items != 0 ? items : s.item_count;
    state["page_count"] = int_of(record, "page_count");
    state["mode"] = pick(text_of(record, "mode"), s.mode, "elementi");
    state["status"] = pick(status, text_of(record, "status"), "missing");
    state["error"] = text_of(record, "error");
    state["generated_at"] = time_of(record, "generated_at");
    state["checked_at"] = time_of(record, "checked_at");
    state["next_retry_at"] = time_of(record, "next_retry_at");
    state["cached"] = false;
    state["dirty"] = false;
    // Leaves out the pause kept in the store; callers that need it pass their own retry_after
    // among the overrides.
    state["retry_after"] = std::max(memory_wait(), record_wait(&record));
    // Must stay last, since an override replaces whatever was set above, "error" and "retry_after"
    // included.
    for (const auto& [key, value] : overrides.items())
        state[key] = value;
    return state;
}

// The answer when another generator owns the folder. Pages published earlier stay usable
// meanwhile, so a record with a URL is reported as "ready" and not dirty, and only a folder
// without one shows "generating".
CatalogState in_flight_state(const Snap& snap, const ordered_json& record, const fs::path& config_path)
{
    const bool ready = has_ready_url(record);
    return merged_state(&snap,
                        record,
                        ready ? "ready" : "generating",
                        {{"ready", ready},
                         {"dirty", !ready},
                         {"in_flight", true},
                         {"retry_after", _retry_remaining(&record, config_path)}});
}

// Keeps an absent time apart from an empty text, so that a row rebuilt from a record without
// generated_at leaves the field unset.
std::optional<std::string> optional_text(const ordered_json& record, const char* key)
{
    const auto value = time_of(record, key);
    if (value.is_null())
        return std::nullopt;
    return json::plain_text(value);
}

// Stamps checked_at on each write. _refresh_due measures a record's age from it, and error_backoff
// takes the last wait as next_retry_at minus checked_at, so both times have to be set in the same
// write.
void write_record(const std::string& root, botdb::CatalogRecordFields fields)
{
    fields.checked_at = iso_at(wall_now());
    need(botdb::upsert_telegraph_catalog_record(root, fields));
}

/// Rows W2, G, E1, E2: the snapshot's name, signature, count and mode over the record's URL and pages.
botdb::CatalogRecordFields snapshot_row(const Snap& snap, const ordered_json& record, std::string status)
{
    // The old URL and page count stay in the row, so earlier pages remain reachable while a new
    // generation runs or after it fails. The error and next_retry_at are left unset for the caller
    // to fill.
    botdb::CatalogRecordFields f;
    f.root_name = snap.root_name;
    f.signature = snap.signature;
    f.url = text_of(record, "url");
    f.item_count = snap.item_count;
    f.page_count = int_of(record, "page_count");
    f.mode = snap.mode;
    f.status = std::move(status);
    f.generated_at = optional_text(record, "generated_at");
    return f;
}

/// An error's wait: doubled from the last one while the folder stays the same, else the first.
double error_backoff(const ordered_json& previous, const Snap& snap)
{
    if (lower(text_of(previous, "status")) != "error" || text_of(previous, "signature") != snap.signature)
        return kErrorBackoffFirst;
    const auto next = parse_time(time_of(previous, "next_retry_at"));
    const auto checked = parse_time(time_of(previous, "checked_at"));
    if (!next || !checked)
        return kErrorBackoffFirst;
    // The gap between the two stored times is the wait chosen last time. With checked_at 12:00 and
    // next_retry_at 12:10 the gap is 600 s, so the next wait is 1200 s, within the bounds of the
    // first and the maximum back-off.
    const double last = std::max(kErrorBackoffFirst, *next - *checked);
    return std::min(kErrorBackoffMax, last * 2);
}

/// The calling thread's generation, for the heartbeat that the API access runs before each request.
struct GenerationContext
{
    fs::path config_path;
    std::string root;
    std::string owner;
    // In steady_seconds() time, not wall time.
    double next_heartbeat = 0;
};

// The heartbeat callback takes no arguments, so it finds its lease here. Requests made from
// another thread would see no context and renew nothing.
thread_local std::optional<GenerationContext> t_generation;

void heartbeat()
{
    // Called before each request, so the usual case has to be cheap: it returns without touching
    // the store until the interval is over.
    if (!t_generation || steady_seconds() < t_generation->next_heartbeat)
        return;
    const auto renewed =
        store::renew_generation_lease(t_generation->config_path, t_generation->root, t_generation->owner);
    // Neither a failed nor a refused renewal moves next_heartbeat, so the next request tries again
    // at once. The generation itself is not stopped from here.
    if (!renewed.ok())
        logger()->debug("Telegraph: rinnovo lease non riuscito");
    else if (renewed.value())
        t_generation->next_heartbeat = steady_seconds() + kHeartbeatSeconds;
}

/// Clears the context, releases the lease and then the account-wide lock, whatever happened.
class GenerationScope
{
public:
    // Expects the lease to be held by `owner` already. It takes nothing itself; the destructor
    // gives the lease back on each way out, exceptions included.
    GenerationScope(fs::path config_path, std::string root, std::string owner)
        : m_config(std::move(config_path))
        , m_root(std::move(root))
        , m_owner(std::move(owner))
    {}

    GenerationScope(const GenerationScope&) = delete;
    GenerationScope& operator=(const GenerationScope&) = delete;

    ~GenerationScope()
    {
        // The callback goes first, so no later request on this thread can renew a lease that is
        // being given up. The lease is released while the lock is still held, so the next holder
        // of the lock does not find it in the way.
        t_generation.reset();
        set_thread_heartbeat({});
        const auto released = store::release_generation_lease(m_config, m_root, m_owner);
        if (!released.ok())
            logger()->debug("Telegraph: rilascio lease non riuscito per {}", m_root);
        lock.reset();
    }

    // Called only once the lock is held and the lease confirmed. The first renewal comes due a
    // full interval later, because the caller has just renewed.
    void start_context()
    {
        t_generation = GenerationContext{m_config, m_root, m_owner, steady_seconds() + kHeartbeatSeconds};
        set_thread_heartbeat(heartbeat);
    }

    // Empty until the caller fills it; it may stay empty when a stop ends the wait.
    std::unique_ptr<ProcessLock> lock;

private:
    fs::path m_config;
    std::string m_root;
    std::string m_owner;
};

/// The bot's user name for deep links: the given one (remembered in the store), else the last one a
/// caller gave, so a desktop or command-line refresh never republishes the pages without their links.
std::string effective_username(const fs::path& config_path, const std::string& given)
{
    // Trims the name and drops each leading "@", so "@@name" and "name" are stored alike.
    std::string name = text::trimmed_unicode(given);
    while (!name.empty() && name.front() == '@')
        name.erase(name.begin());
    if (config_path.empty())
        return name;
    if (!name.empty()) {
        // Writes only when the stored name differs. The result of the write is ignored, since the
        // given name is good for this run in any case.
        const auto stored = store::meta_value(config_path, kBotUsernameKey);
        if (!stored.ok() || stored.value() != name)
            (void)store::set_meta_value(config_path, kBotUsernameKey, name);
        return name;
    }
    const auto stored = store::meta_value(config_path, kBotUsernameKey);
    return stored.ok() ? stored.value() : std::string();
}

// Records which render version the folder's pages were built with. When kCatalogRenderVersion
// changes, the stored value no longer matches and the pages count as outdated although the folder
// is the same.
void mark_schema_current(const fs::path& config_path, const std::string& root)
{
    need(store::set_meta_value(config_path, render_key(root), kCatalogRenderVersion));
}

bool stop_requested()
{
    return thread_stop().stop_requested();
}

/// The account-wide lock; with a stop on the thread it is waited for in steps, and none comes back once
/// the stop is asked.
std::unique_ptr<ProcessLock> wait_generation_lock(const fs::path& path)
{
    // A thread without a stop source can simply block on the lock.
    if (!thread_stop().stop_possible())
        return process_lock(path);
    for (;;) {
        // The lock is tried before the stop is looked at, so a free lock is returned even when a
        // stop is already pending; the caller checks the stop again before it publishes.
        if (auto lock = try_process_lock(path))
            return lock;
        if (stop_requested())
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/// A generation whose owner stopped it: the record stays as it is (a publication already begun stays
/// "generating", which the next generation or the recovery resumes), the lease and the lock are released.
CatalogState stopped_state(const Snap& snap, const std::string& root)
{
    logger()->debug("Telegraph: generazione catalogo interrotta per {}", root);
    const ordered_json record = need(botdb::get_telegraph_catalog_record(root));
    // The empty status makes merged_state fall back to the record's own, and dirty tells the
    // caller that work is left.
    return merged_state(&snap, record, "", {{"ready", has_ready_url(record)}, {"dirty", true}});
}

} // namespace

// The longest of the three waits, in seconds. With a null record only the account-wide pauses
// count, which is how the recovery asks whether it may start at all.
int _retry_remaining(const ordered_json* record, const fs::path& config_path)
{
    return std::max({0, memory_wait(), store_wait(config_path), record_wait(record)});
}

// A record that was never checked, or whose time cannot be read, is due. A ttl below 30 s is
// raised to 30, so one checked 20 s ago is not due even with a ttl of 5.
bool _refresh_due(const ordered_json& record, double ttl)
{
    const auto checked = parse_time(time_of(record, "checked_at"));
    if (!checked)
        return true;
    return wall_now() - *checked >= std::max(30.0, ttl);
}

// An unreadable store answers false, which leads to a new publication rather than to keeping pages
// of an unknown version.
bool _catalog_schema_current(const fs::path& config_path, const std::string& root)
{
    if (config_path.empty() || root.empty())
        return false;
    const auto value = store::meta_value(config_path, render_key(root));
    return value.ok() && value.value() == kCatalogRenderVersion;
}

// Returns a state for the expected outcomes, Telegraph failures included, but throws when the
// records or the store cannot be read or written. `force` skips the cached result and the error
// back-off, never the Telegraph pauses. May block for as long as another generation holds the
// lock.
CatalogState ensure_monitored_catalog(const fs::path& config_path,
                                      const std::string& root_folder_id,
                                      const std::string& bot_username,
                                      bool force)
{
    const std::string root = text::trimmed_unicode(root_folder_id);
    if (root.empty())
        return merged_state(nullptr,
                            ordered_json::object(),
                            "missing",
                            {{"ready", false}, {"error", "Root catalogo mancante."}});

    ordered_json record = need(botdb::get_telegraph_catalog_record(root));
    // A fresh owner for each call, so that two calls in the same process compete for the lease
    // like two processes do.
    const std::string owner = store::new_owner();
    std::unique_ptr<ProcessLock> taken;
    if (!need(store::acquire_generation_lease(config_path, root, owner))) {
        // Every live generator holds the account-wide lock or waits for it with its lease taken: when the
        // lock is free at once, the lease's holder died (or is about to find its lease gone at step 5).
        taken = try_process_lock(generation_lock_path(config_path));
        if (!taken)
            return in_flight_state(minimal_snapshot(root, record), record, config_path);
        logger()->info("Telegraph: lease di {} ripreso da un generatore non piu' attivo", root);
        need(store::take_over_generation_lease(config_path, root, owner));
    }
    // Built as soon as the lease is ours and before the lock is waited for, so that each return
    // below releases it.
    GenerationScope scope(config_path, root, owner);
    scope.lock = taken ? std::move(taken) : wait_generation_lock(generation_lock_path(config_path));
    if (!scope.lock)
        return stopped_state(minimal_snapshot(root, record), root);

    // The wait for the lock may have outlasted the lease, and another generator may have taken it.
    // A refused renewal means the folder is no longer ours, so the record is read afresh and
    // reported as in flight.
    if (!need(store::renew_generation_lease(config_path, root, owner))) {
        record = need(botdb::get_telegraph_catalog_record(root));
        return in_flight_state(minimal_snapshot(root, record), record, config_path);
    }
    scope.start_context();

    // Checked before the snapshot is read, so a pause costs no scan of the folder. The row keeps
    // the recorded signature, because nothing here has looked at the current contents and a change
    // must still be noticed later.
    if (const int wait = _retry_remaining(&record, config_path); wait > 0) {
        const Snap snap = minimal_snapshot(root, record);
        botdb::CatalogRecordFields f;
        f.root_name = snap.root_name;
        f.signature = text_of(record, "signature");
        f.url = text_of(record, "url");
        f.item_count = int_of(record, "item_count");
        f.page_count = int_of(record, "page_count");
        f.mode = text_of(record, "mode");
        f.status = "waiting";
        f.error = text_of(record, "error");
        if (f.error.empty())
            f.error = kWaitingText;
        f.generated_at = optional_text(record, "generated_at");
        f.next_retry_at = iso_at(wall_now() + wait);
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(
            &snap, record, "waiting", {{"ready", false}, {"dirty", true}, {"retry_after", wait}});
    }

    const auto full = need(library::get_folder_catalog_snapshot(root));
    if (full.empty()) {
        botdb::CatalogRecordFields f;
        f.status = "missing";
        f.error = "Snapshot catalogo non disponibile.";
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(nullptr, record, "missing", {{"root_folder_id", root}, {"ready", false}});
    }
    const Snap snap = full_snapshot(full);
    // Reading the snapshot sends no request that would run the heartbeat, so the lease is renewed
    // by hand before the record is trusted.
    if (!need(store::renew_generation_lease(config_path, root, owner))) {
        record = need(botdb::get_telegraph_catalog_record(root));
        return in_flight_state(snap, record, config_path);
    }

    // The decisions below rest on the record as it is now, under both the lock and the lease.
    record = need(botdb::get_telegraph_catalog_record(root));
    const std::string status = lower(text_of(record, "status"));
    // Existing pages are reused only if all of it holds: a ready record, a usable URL, the same
    // signature and the current render version. The row is still written, since its new checked_at
    // restarts the refresh interval.
    if (!force && status == "ready" && has_ready_url(record) &&
        text_of(record, "signature") == snap.signature && _catalog_schema_current(config_path, root)) {
        botdb::CatalogRecordFields f;
        f.root_name = snap.root_name;
        f.signature = snap.signature;
        f.url = text_of(record, "url");
        f.item_count = int_of(record, "item_count") != 0 ? int_of(record, "item_count") : snap.item_count;
        f.page_count = int_of(record, "page_count");
        f.mode = !text_of(record, "mode").empty() ? text_of(record, "mode") : snap.mode;
        f.status = "ready";
        f.generated_at = optional_text(record, "generated_at");
        write_record(root, f);
        return merged_state(&snap, record, "ready", {{"ready", true}, {"cached", true}});
    }
    // A failure that retrying cannot mend waits out its back-off unless the folder changed.
    if (!force && status == "error" && text_of(record, "signature") == snap.signature) {
        const auto next = parse_time(time_of(record, "next_retry_at"));
        if (next && *next > wall_now())
            return merged_state(&snap, record, "error", {{"ready", false}, {"dirty", true}});
    }
    // Looks again, since a pause may have begun in the meantime. Storing the new signature here
    // cannot pass old pages off as current, because reuse also asks for the status "ready".
    if (const int wait = _retry_remaining(&record, config_path); wait > 0) {
        auto f = snapshot_row(snap, record, "waiting");
        f.error = text_of(record, "error");
        if (f.error.empty())
            f.error = kWaitingText;
        f.next_retry_at = iso_at(wall_now() + wait);
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(
            &snap, record, "waiting", {{"ready", false}, {"dirty", true}, {"retry_after", wait}});
    }

    // The last point at which a stop leaves the record untouched.
    if (stop_requested())
        return stopped_state(snap, root);
    // Kept for the failure paths: error_backoff needs the status and times from before this run,
    // and `record` is assigned anew inside the try block.
    const ordered_json before = record;
    // Written before the first request, so a process that dies while publishing leaves
    // "generating" behind, which recover_due_catalogs treats as due.
    write_record(root, snapshot_row(snap, record, "generating"));

    std::vector<CatalogFolder> subfolders(full.subfolders.begin(), full.subfolders.end());
    std::vector<CatalogFile> files;
    files.reserve(full.files.size());
    for (const auto& file : full.files)
        files.push_back({file.message_id, file.file_name, file.channel_id});
    try {
        const auto published = publish_catalog_page(config_path,
                                                    snap.root_name.empty() ? kDefaultName : snap.root_name,
                                                    subfolders,
                                                    files,
                                                    effective_username(config_path, bot_username),
                                                    root,
                                                    text_of(before, "url"));
        // Comes before the ready row. If that row cannot be written the mark does no harm, since
        // reuse needs the ready status as well.
        mark_schema_current(config_path, root);
        botdb::CatalogRecordFields f;
        f.root_name = snap.root_name;
        f.signature = snap.signature;
        f.url = published.url;
        // A total or page count of 0 counts as not reported: the total falls back to the
        // snapshot's count, and the pages to 1, as a published catalog has at least one.
        f.item_count = published.total != 0 ? published.total : snap.item_count;
        f.page_count = published.pages != 0 ? published.pages : 1;
        f.mode = !published.mode.empty() ? published.mode : snap.mode;
        f.status = "ready";
        f.generated_at = iso_at(wall_now());
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(&snap, record, "ready", {{"ready", true}, {"cached", published.cached}});
    } catch (const TelegraphError& e) {
        // A stop can surface as an exception from the publication, so it is tested first;
        // otherwise an interrupted run would be recorded as a failure.
        if (stop_requested())
            return stopped_state(snap, root);
        // The error's own wait comes first, then any account-wide pause. A positive wait makes the
        // record "waiting", which is tried again when it ends; without one it is an "error" with a
        // growing back-off. An error carrying 40 s, for example, gives "waiting" and a
        // next_retry_at 40 s from now.
        int retry = e.retry_after();
        if (retry <= 0)
            retry = _retry_remaining(nullptr, config_path);
        const std::string next_status = retry > 0 ? "waiting" : "error";
        auto f = snapshot_row(snap, before, next_status);
        f.error = e.what();
        f.next_retry_at = iso_at(wall_now() + (retry > 0 ? retry : error_backoff(before, snap)));
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(&snap,
                            record,
                            next_status,
                            {{"ready", false}, {"dirty", true}, {"retry_after", std::max(0, retry)}});
    } catch (const std::exception& e) {
        // Same order as above for the other failures, such as a store write that did not succeed.
        // An exception thrown inside either handler is not caught here and reaches the caller.
        if (stop_requested())
            return stopped_state(snap, root);
        logger()->error("Telegraph: generazione catalogo fallita per {}: {}", root, e.what());
        auto f = snapshot_row(snap, before, "error");
        f.error = e.what();
        f.next_retry_at = iso_at(wall_now() + error_backoff(before, snap));
        write_record(root, f);
        record = need(botdb::get_telegraph_catalog_record(root));
        return merged_state(&snap, record, "error", {{"ready", false}, {"dirty", true}});
    }
}

// Takes neither lease nor lock and writes no record, so it can run beside a generation. The folder
// id is mapped to its monitored root first, and the state describes that root.
CatalogState
inspect_monitored_catalog(const fs::path& config_path, const std::string& folder_id, const std::string&)
{
    const auto monitored = need(botdb::get_monitored_catalog_root(text::trimmed_unicode(folder_id)));
    if (monitored.empty())
        return merged_state(
            nullptr,
            ordered_json::object(),
            "missing",
            {{"ready", false}, {"dirty", false}, {"error", "Cartella non collegata a una root monitorata."}});
    const std::string root = monitored.id;
    const ordered_json record = need(botdb::get_telegraph_catalog_record(root));
    const Snap snap = minimal_snapshot(root, record);
    const bool ready = has_ready_url(record);
    const bool refresh_due = ready && (_refresh_due(record) || !_catalog_schema_current(config_path, root));
    std::string status = text_of(record, "status");
    if (status.empty())
        status = "missing";
    // `ready` says that there are pages to open, `dirty` that they should be generated again. A
    // folder can be both, and is then shown as "stale" instead of "ready".
    const bool dirty = lower(status) != "ready" || !ready || refresh_due;
    if (lower(status) == "ready" && ready && dirty)
        status = "stale";
    return merged_state(&snap,
                        record,
                        status,
                        {{"ready", ready},
                         {"dirty", dirty},
                         {"refresh_due", refresh_due},
                         {"retry_after", _retry_remaining(&record, config_path)}});
}

// Handles the folders one by one on the calling thread. An exception from one folder ends the
// whole run, and the states gathered so far are lost with it.
std::vector<CatalogState> ensure_all_monitored_catalogs(const fs::path& config_path,
                                                        const std::string& bot_username,
                                                        bool force,
                                                        const CatalogProgress& progress)
{
    std::vector<CatalogState> out;
    for (const auto& folder : need(botdb::get_all_folder_records())) {
        const std::string root = text::trimmed_unicode(folder.id);
        if (root.empty())
            continue;
        // The callback is optional and runs twice for a folder: with "checking" before the work
        // and with the final state after it.
        if (progress) {
            const std::string name = !folder.display_name.empty()
                                         ? folder.display_name
                                         : (!folder.name.empty() ? folder.name : root);
            progress(ordered_json{{"root_folder_id", root}, {"root_name", name}, {"status", "checking"}});
        }
        out.push_back(ensure_monitored_catalog(config_path, root, bot_username, force));
        if (progress)
            progress(out.back());
    }
    return out;
}

std::vector<CatalogState>
recover_due_catalogs(const fs::path& config_path, const std::string& bot_username, int limit)
{
    // A negative limit becomes 0 and does nothing; a large one is cut to kMaxRecoveryBatch.
    const int batch = std::min(kMaxRecoveryBatch, std::max(0, limit));
    if (batch == 0 || _retry_remaining(nullptr, config_path) > 0)
        return {};
    std::vector<std::string> roots;
    std::set<std::string> seen;
    for (const auto& folder : need(botdb::get_all_folder_records())) {
        const std::string root = text::trimmed_unicode(folder.id);
        // Ids that are equal after trimming are kept once, so a folder takes a single place in the
        // round.
        if (!root.empty() && seen.insert(root).second)
            roots.push_back(root);
    }
    if (roots.empty())
        return {};
    // The cursor is a position in this list, so the order has to be the same from one call to the
    // next.
    std::sort(roots.begin(), roots.end());
    std::map<std::string, ordered_json> records;
    for (auto& record : need(botdb::list_telegraph_catalog_records())) {
        const std::string id = text_of(record, "root_folder_id");
        records[id] = std::move(record);
    }

    const auto count = static_cast<long long>(roots.size());
    long long cursor = 0;
    try {
        const auto stored = store::meta_value(config_path, kRecoveryCursorKey);
        // The double modulo brings a stored value into range even if roots were removed or the
        // number is negative: with 5 roots, 7 becomes 2 and -1 becomes 4. Text that is no number
        // throws and starts the round at 0.
        if (stored.ok())
            cursor = ((std::stoll(text::trimmed_unicode(stored.value())) % count) + count) % count;
    } catch (const std::exception&) {
        cursor = 0;
    }
    std::vector<std::string> selected;
    long long scanned = 0;
    // Goes round the list once at most, wrapping at the end, and stops early when the batch is
    // full.
    for (; scanned < count && static_cast<int>(selected.size()) < batch; ++scanned) {
        const std::string& root = roots[static_cast<std::size_t>((cursor + scanned) % count)];
        const auto it = records.find(root);
        const ordered_json record = it != records.end() ? it->second : ordered_json::object();
        std::string status = lower(text_of(record, "status"));
        if (status.empty())
            status = "missing";
        // An error record gives no wait here, because its next_retry_at is judged in its own
        // branch below.
        const int retry = std::max(memory_wait(), record_wait(it != records.end() ? &record : nullptr));
        bool due = false;
        if (status == "waiting")
            due = retry <= 0;
        else if (status == "ready")
            due = _refresh_due(record) || !_catalog_schema_current(config_path, root);
        else if (status == "missing")
            due = it == records.end() || _refresh_due(record);
        else if (status == "generating")
            due = true;
        else if (status == "error") {
            const auto next = parse_time(time_of(record, "next_retry_at"));
            due = next ? wall_now() >= *next : _refresh_due(record);
        } else
            due = _refresh_due(record);
        if (due && retry <= 0)
            selected.push_back(root);
    }
    // Moves past each root looked at, due or not, and is stored before the work starts, so a root
    // that keeps failing cannot hold back the others. With 5 roots, cursor 3 and a batch of 2
    // filled by roots 3 and 0, three were scanned and the next call starts at (3 + 3) % 5 = 1.
    need(store::set_meta_value(
        config_path, kRecoveryCursorKey, std::to_string((cursor + std::max(1LL, scanned)) % count)));
    std::vector<CatalogState> out;
    for (const auto& root : selected) {
        // One catalog may run into a pause that concerns the whole account, so the rest of the
        // batch is left for a later call.
        if (_retry_remaining(nullptr, config_path) > 0 || stop_requested())
            break;
        out.push_back(ensure_monitored_catalog(config_path, root, bot_username, false));
    }
    return out;
}

// Looks the token up in the store and, until the legacy tokens have been migrated, tries that
// migration first. Throws TelegraphError when no folder is found.
std::string resolve_catalog_folder_token(const fs::path& config_path, const std::string& token_text)
{
    static constexpr const char* kStale = "Link catalogo non piu' valido";
    const std::string token = text::trimmed_unicode(token_text);
    std::string found = need(store::folder_for_token(config_path, token));
    if (need(store::legacy_tokens_migrated(config_path))) {
        if (found.empty())
            throw TelegraphError(kStale);
        return found;
    }
    // Runs even if the token was already found, so the first link opened completes the migration
    // for the later ones.
    const auto migrated = _ensure_legacy_token_migration(config_path);
    if (!migrated.ok()) {
        logger()->error("Telegraph: migrazione token legacy annullata: {}", migrated.error().message);
        // With the migration failed, the cache is read directly so that old links still open. Its
        // entry is preferred to the one found in the store.
        const ordered_json cache = _read_cache(config_path);
        if (const auto map = cache.find("folder_tokens"); map != cache.end() && map->is_object())
            if (const auto it = map->find(token); it != map->end()) {
                const std::string folder = text::trimmed_unicode(json::plain_text(*it));
                if (!folder.empty())
                    return folder;
            }
        if (!found.empty())
            return found;
        throw TelegraphError(kStale);
    }
    // Looked up again because the migration may have added the token or changed its folder.
    found = need(store::folder_for_token(config_path, token));
    if (found.empty())
        throw TelegraphError(kStale);
    return found;
}

// Returns the message id and then the channel id. Both are needed to locate the file, so a
// reference lacking either counts as an expired link.
std::pair<std::string, std::string> resolve_catalog_file_token(const fs::path& config_path,
                                                               const std::string& token)
{
    const auto ref = need(store::file_for_token(config_path, text::trimmed_unicode(token)));
    if (ref.message_id.empty() || ref.channel_id.empty())
        throw TelegraphError("Link file catalogo non piu' valido");
    return {ref.message_id, ref.channel_id};
}

namespace testing {
// Stores the pointer without owning it: the clock must stay alive until another is set, and
// nullptr restores the real one. Wall-clock times, and with them the retry and refresh checks, are
// not affected.
void set_generation_clock(const Clock* clock)
{
    g_clock.store(clock);
}
} // namespace testing

} // namespace qv::bot::telegraph
