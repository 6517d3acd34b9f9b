/*
 * Finds phone backup messages in the account's own Telegram chat and turns them into files and
 * folders of the drive. Both public calls build a `Run`, which prepares the schema, resolves the
 * account, then reads two text searches as one ascending stream. Discovery only records devices
 * and catalogue rows; import also writes a files row per message, one transaction each. Client
 * calls are awaited under a time limit while database work goes to the blocking runner. Cursors
 * are stored per account and device and move only after the messages they cover, so an interrupted
 * run resumes where it stopped.
 */
#include "smartphone/import_service.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "mtproto/errors.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::smartphone {

namespace {

namespace ix = storage::index;
namespace sq = storage::sqlite;

// Scanned messages between two stored discovery cursors. A larger value means fewer transactions
// but more messages to read again after an interruption.
constexpr int kDiscoveryBatch = 100;
// Scanned messages between two saves of the import cursors. With 120 scanned the last periodic
// save was at 100, so a killed process reads 101 to 120 again; those already written are
// recognised by their reservation row.
constexpr int kImportCursorEvery = 50;
/// Room for every statement one message runs, the folder and counter ones included.
constexpr std::size_t kWriterStatements = 128;

// These texts reach the user as the message of an `ImportError`, one for each way the connection
// can fail, so each must make sense without the technical cause. The cause of a failed connect
// goes to the log instead.
constexpr const char* kNoConnect = "Telegram non è connesso. Ricollega l'account principale e riprova.";
constexpr const char* kConnectFailed = "Connessione a Telegram non disponibile. Quiverly ha provato a "
                                       "ricollegarsi: controlla la rete e riprova.";
constexpr const char* kStillDisconnected =
    "Connessione a Telegram non disponibile. Controlla la rete e riprova.";
constexpr const char* kNotAuthorised =
    "La sessione Telegram non è più autorizzata. Ricollega l'account principale nelle impostazioni.";
constexpr const char* kAuthCheckFailed =
    "Non è stato possibile verificare la sessione Telegram. Controlla la rete e riprova.";
constexpr const char* kNoOwnAccount = "account Telegram personale non disponibile";
constexpr const char* kLinkLost =
    "La connessione a Telegram si è interrotta. Controlla la rete: il controllo potrà "
    "essere ripreso senza perdere dati.";

auto logger()
{
    return log::get("smartphone.import");
}

std::int64_t unix_now(Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// One discovery cursor per account: peer "42" gives "discovery_last_message_id:42". Message ids of
// one account mean nothing in another, so the peer has to stay part of the key.
std::string discovery_key(const std::string& peer)
{
    return "discovery_last_message_id:" + peer;
}

// Reads a stored cursor without failing: " 42 " gives 42, while an empty, non-numeric or
// out-of-range text gives 0. For a cursor 0 means reading the chat from its start, which costs
// time but loses nothing.
std::int64_t as_integer(const std::string& text)
{
    try {
        std::size_t used = 0;
        const auto v = std::stoll(text::trimmed_unicode(text), &used);
        return v;
    } catch (const std::exception&) {
        return 0;
    }
}

// Trims the ids, drops the blank ones and returns the rest sorted and unique: {" b", "a", "b", ""}
// becomes {"a", "b"}. A list of blanks therefore comes out empty, which `import` treats like no
// list at all.
std::vector<std::string> normalized_ids(const std::vector<std::string>& ids)
{
    std::set<std::string> set;
    for (const auto& id : ids)
        if (auto t = text::trimmed_unicode(id); !t.empty())
            set.insert(std::move(t));
    return {set.begin(), set.end()};
}

// An unset callback is skipped and negative numbers are raised to 0. A total of 0 is passed while
// the stream is still being read, since its length is not known until it ends.
void report(const ImportProgress& progress, std::int64_t current, std::int64_t total, const std::string& text)
{
    if (progress)
        progress(std::max<std::int64_t>(0, current), std::max<std::int64_t>(0, total), text);
}

// An unset check means the run cannot be cancelled.
bool cancelled(const CancelCheck& cancel)
{
    return cancel && cancel();
}

/// One backup message as the stream delivers it.
struct Item
{
    mtproto::Message message;
    storage::MediaCaption parsed;
};

} // namespace

// Tells a lost link, which `saved_messages` answers with one reconnection, from an error that must
// reach the caller as it is. The typed errors are tried first and the message text last, so a
// client error with another code can still match by its wording.
bool is_disconnect_error(const std::exception& error)
{
    if (const auto* client = dynamic_cast<const mtproto::ClientError*>(&error)) {
        switch (client->errc()) {
        case mtproto::ClientErrc::disconnected:
        case mtproto::ClientErrc::connection_lost:
        case mtproto::ClientErrc::connect_failed:
        case mtproto::ClientErrc::connection_reset:
        case mtproto::ClientErrc::timeout:
            return true;
        default:
            break;
        }
    }
    // Every code of the operating system's category counts as a lost link, whatever its number.
    // End of file belongs to another Asio category, so it has to be named on its own.
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
        const auto& category = system->code().category();
        if (category == boost::system::system_category() ||
            category == boost::asio::error::get_system_category() ||
            system->code() == boost::asio::error::timed_out || system->code() == boost::asio::error::eof)
            return true;
    }
    // The marks below are compared with the case-folded text, so a new one must be written in
    // lower case or it will not match.
    const std::string text = text::casefold(error.what());
    for (const char* mark : {"while disconnected",
                             "not connected",
                             "connection was closed",
                             "connection reset",
                             "connection lost"})
        if (text.find(mark) != std::string::npos)
            return true;
    return false;
}

nlohmann::json DiscoveryResult::to_json() const
{
    nlohmann::json out = {{"status", status}, {"scanned", scanned}};
    // The key is left out, not written as null, when `found` has no value; `discover` sets it only
    // when the scan reaches its end, so a cancelled scan has no such key.
    if (found)
        out["found"] = *found;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices)
        list.push_back(d.to_json());
    out["devices"] = std::move(list);
    return out;
}

nlohmann::json ImportResult::to_json() const
{
    return {{"status", status},
            {"scanned", scanned},
            {"imported", imported},
            {"skipped_existing", skipped_existing},
            {"skipped_non_gallery", skipped_non_gallery},
            {"devices", devices},
            {"folders_created", folders_created},
            {"collections", collections}};
}

/// The steps of one run: the bounded client calls, the merged search stream and the database steps on
/// the runner.
class SmartphoneImportService::Run
{
public:
    // The runner is dereferenced here, so it must be set before a run is built; a missing clock
    // falls back to the system one. The object keeps references to the service, its clock and its
    // runner, and all three must outlive it.
    explicit Run(SmartphoneImportService& service)
        : s(service)
        , clock(service.m_services.clock != nullptr ? *service.m_services.clock : system_clock())
        , runner(*service.m_services.runner)
    {}

    SmartphoneImportService& s;
    Clock& clock;
    BlockingRunner& runner;
    /// The run's connection for its per-message transactions: opened on the runner at the first message,
    /// closed there at the end of the run (opening one per message costs more than the writes). Its
    /// statements are prepared once for the run: compiling them (the files upsert with the index's
    /// triggers, the counter updates) cost more than running them.
    std::unique_ptr<sq::Database> writer;
    // Declared after `writer` on purpose of order: members are destroyed in reverse, so the
    // statements also go before their connection when the run ends without `close_writer`.
    std::unique_ptr<sq::KeptStatements> writer_statements;
    /// Each device's folder path for a caption's folders, as the writer found or made it. Valid while no
    /// other connection has committed (`data_version` unchanged, read under the write lock): the writer's
    /// own commits never rename, move or trash a folder. Dropped when a transaction fails, since its new
    /// folders went with it.
    std::map<std::string, DevicePath> writer_paths;
    // Starts at -1 so that the first version read from the database differs from it, clears the
    // map and is stored.
    std::int64_t writer_paths_version = -1;

    // Does nothing when no message opened the writer, and may be called again after a close. The
    // work goes to the runner because that is where the connection is used; the run closes it
    // before saving the final progress and repairing the counters.
    mtproto::Task<void> close_writer()
    {
        if (!writer)
            co_return;
        std::function<void()> close = [this] {
            writer_statements.reset(); // the statements go before their connection
            writer_paths.clear();
            writer.reset();
        };
        co_await blocking<void>(std::move(close));
    }

    std::int64_t now() { return unix_now(clock); }

    // Puts the call limit on one client call. The time-out is turned into the client's own timeout
    // error, which `is_disconnect_error` recognises by type; every other error passes unchanged. A
    // time-out raised inside the call itself takes the same way.
    template <class T> mtproto::Task<T> bounded(mtproto::Task<T> work)
    {
        try {
            co_return co_await with_timeout(clock, s.m_services.call_timeout, std::move(work));
        } catch (const boost::system::system_error& e) {
            if (e.code() != boost::asio::error::timed_out)
                throw;
        }
        // A call that never answers ends the run as a dropped link does.
        throw mtproto::ClientError::timeout(std::chrono::duration<double>(s.m_services.call_timeout).count());
    }

    template <class T> mtproto::Task<T> blocking(std::function<T()> job)
    {
        return run_blocking<T>(runner, std::move(job));
    }

    /// A job on one connection of its own.
    template <class T> mtproto::Task<T> with_db(std::function<T(sq::Database&)> job)
    {
        const auto path = s.m_db_path;
        return blocking<T>([path, job = std::move(job)]() -> T {
            auto db = ix::smartphone_connect(path);
            if (!db.ok())
                throw ErrorException(db.error());
            // A batch runs the same statements for each of its messages: prepared once for the job.
            sq::KeptStatements kept(**db, kWriterStatements);
            const sq::StatementScope scope(**db, kept);
            return job(**db);
        });
    }

    // Must come first in a run: it fills in the service's path when that is empty, and the later
    // steps copy `m_db_path` without checking it. The resolved path stays in the service, so later
    // runs use the same database.
    mtproto::Task<void> ensure_schema()
    {
        // Without a path the index of the settings, resolved here: that may read the settings file.
        std::function<void()> job1 = [this] {
            if (s.m_db_path.empty())
                s.m_db_path = ix::get_db_name();
            if (auto done = ix::ensure_smartphone_import_schema(s.m_db_path); !done.ok())
                throw ErrorException(done.error());
        };
        co_await blocking<void>(std::move(job1));
    }

    // Without `force` a client that reports a connection is taken as it is, with no authorisation
    // check. With `force` it connects even then, since a dropped link may not have been noticed
    // yet. Past the early return, the link and the authorisation are both checked, and each
    // failure becomes an `ImportError` with its own text.
    mtproto::Task<void> ensure_connection(bool force)
    {
        bool connected = false;
        try {
            connected = s.m_client->is_connected();
        } catch (const std::exception&) {
            connected = false;
        }
        if (!force && connected)
            co_return;
        if (!s.m_client)
            throw ImportError(kNoConnect);
        try {
            co_await bounded(s.m_client->connect());
        } catch (const std::exception& e) {
            logger()->warn("Connessione Telegram per import smartphone fallita: {}", e.what());
            throw ImportError(kConnectFailed);
        }
        if (!s.m_client->is_connected())
            throw ImportError(kStillDisconnected);
        bool authorised = false;
        try {
            authorised = co_await bounded(s.m_client->is_authorized());
        } catch (const ImportError&) {
            throw;
        } catch (const std::exception&) {
            throw ImportError(kAuthCheckFailed);
        }
        if (!authorised)
            throw ImportError(kNotAuthorised);
    }

    // Reads the account id and the newest message id. `max_id` is the chat's end as seen before
    // the scan, and 0 for an empty chat; finished scans use it to move their cursors past messages
    // that no search returned.
    mtproto::Task<Saved> resolve_once()
    {
        const mtproto::User me = co_await bounded(s.m_client->get_me());
        if (me.id == 0)
            throw ImportError(kNoOwnAccount);
        Saved out;
        out.peer_id = std::to_string(me.id);
        mtproto::HistoryQuery newest;
        newest.limit = 1;
        const auto page = co_await bounded(s.m_client->get_history(mtproto::Self{}, newest));
        out.max_id = page.messages.empty() ? 0 : page.messages.front().id;
        co_return out;
    }

    // Resolves the account, reconnecting once if the link drops on the way. A second drop becomes
    // `kLinkLost`, other errors pass through. The peer is stored as the active one before
    // returning, so the device lists read afterwards see the account of this run.
    mtproto::Task<Saved> saved_messages()
    {
        co_await ensure_connection(false);
        Saved saved;
        // The handler only sets a flag because C++ does not allow `co_await` inside a catch block;
        // the reconnection has to follow it.
        bool retry = false;
        try {
            saved = co_await resolve_once();
        } catch (const ImportError&) {
            throw;
        } catch (const std::exception& e) {
            if (!is_disconnect_error(e))
                throw;
            retry = true;
        }
        if (retry) {
            logger()->warn("Connessione Telegram caduta durante import smartphone; riconnessione");
            co_await ensure_connection(true);
            try {
                saved = co_await resolve_once();
            } catch (const ImportError&) {
                throw;
            } catch (const std::exception& e) {
                if (is_disconnect_error(e))
                    throw ImportError(kLinkLost);
                throw;
            }
        }
        const std::string peer = saved.peer_id;
        std::function<bool(sq::Database&)> job2 = [peer](sq::Database& db) {
            ix::set_smartphone_meta_value(db, ix::kActivePeerKey, peer);
            return true;
        };
        co_await with_db<bool>(std::move(job2));
        co_return saved;
    }

    /// The two searches read side by side above `min_id` and merged into one ascending stream, each id once.
    class Stream
    {
    public:
        // Keeps a reference to the run, so it must not outlive it. Both sources read oldest first,
        // which the merge in `next` relies on; a negative `min_id` is raised to 0.
        Stream(Run& run, std::int64_t min_id)
            : m_run(run)
        {
            for (const auto query : {ix::kMediaSearchQuery, ix::kLegacyMediaSearchQuery}) {
                mtproto::IterQuery q;
                q.min_id = std::max<std::int64_t>(0, min_id);
                q.oldest_first = true;
                q.search = std::string(query);
                m_sources.push_back(
                    {run.s.m_client->iter_messages(mtproto::Self{}, std::move(q)), {}, false});
            }
        }

        // Keeps one waiting message per source and returns the one with the lowest id. With heads
        // 5 and 7 it returns 5 and refills only the first source; if that brings 7 too, one 7 is
        // returned and both heads are cleared. Nothing is returned once both sources have ended.
        mtproto::Task<std::optional<mtproto::Message>> next()
        {
            for (auto& source : m_sources)
                if (!source.head && !source.done) {
                    source.head = co_await m_run.bounded(source.cursor->next());
                    // An empty answer marks the end of this source, which is then not asked again
                    // while the other one goes on.
                    source.done = !source.head;
                }
            Source* least = nullptr;
            for (auto& source : m_sources)
                if (source.head && (least == nullptr || source.head->id < least->head->id))
                    least = &source;
            if (least == nullptr)
                co_return std::nullopt;
            mtproto::Message out = std::move(*least->head);
            least->head.reset();
            for (auto& source : m_sources)
                if (source.head && source.head->id == out.id)
                    source.head.reset(); // a message both texts match comes once
            co_return out;
        }

    private:
        struct Source
        {
            std::unique_ptr<mtproto::MessageCursor> cursor;
            std::optional<mtproto::Message> head;
            bool done = false;
        };

        Run& m_run;
        std::vector<Source> m_sources;
    };

    // ---- discovery ----

    mtproto::Task<void>
    flush_discovery(const std::string& peer, std::vector<Item> batch, std::optional<std::int64_t> cursor)
    {
        // An empty batch with a cursor still has to be written: it records that the messages up to
        // there were read, even though none named a device.
        if (batch.empty() && !cursor)
            co_return;
        const std::int64_t at = now();
        std::function<bool(sq::Database&)> job3 = [peer, batch = std::move(batch), cursor, at](
                                                      sq::Database& db) {
            // The rows and the cursor commit together. A cursor stored ahead of its rows would
            // make the next discovery skip messages that were not recorded.
            SQLite::Transaction tx(db);
            for (const auto& item : batch) {
                const std::string device = caption_device_id(item.parsed);
                if (device.empty())
                    continue;
                ix::register_smartphone_device(
                    db, device, caption_device_name(item.parsed), item.message.id, "", at);
                ix::upsert_peer_progress(
                    db,
                    peer,
                    device,
                    {.cursor = {}, .latest = item.message.id, .imported_at = {}, .result = {}},
                    at);
                upsert_catalog_message(db, peer, item.message, item.parsed, "remote", at);
            }
            if (cursor) {
                // The stored cursor does not go backwards: with 900 stored, a flush carrying 850
                // writes 900 again.
                const std::int64_t stored = as_integer(ix::smartphone_meta_value(db, discovery_key(peer)));
                ix::set_smartphone_meta_value(
                    db, discovery_key(peer), std::to_string(std::max(stored, *cursor)));
            }
            tx.commit();
            return true;
        };
        co_await with_db<bool>(std::move(job3));
    }

    mtproto::Task<std::vector<ix::SmartphoneDevice>> device_list()
    {
        const auto path = s.m_db_path;
        const std::int64_t at = now();
        std::function<std::vector<ix::SmartphoneDevice>()> job4 = [path, at] {
            auto list = ix::list_smartphone_devices(path, at);
            if (!list.ok())
                throw ErrorException(list.error());
            return std::move(list).value();
        };
        co_return co_await blocking<std::vector<ix::SmartphoneDevice>>(std::move(job4));
    }

    // Reads the chat above the stored cursor and registers the devices and backup messages it
    // finds, without creating files or folders. Also used by `import`, both for a run over all
    // devices and when none of the requested ids is registered.
    mtproto::Task<DiscoveryResult> discover(const ImportProgress& progress, const CancelCheck& cancel)
    {
        co_await ensure_schema();
        const Saved saved = co_await saved_messages();
        const std::string peer = saved.peer_id;
        std::function<std::int64_t(sq::Database&)> job5 = [peer](sq::Database& db) {
            return std::max<std::int64_t>(0, as_integer(ix::smartphone_meta_value(db, discovery_key(peer))));
        };
        const std::int64_t cursor = co_await with_db<std::int64_t>(std::move(job5));
        DiscoveryResult result;
        std::int64_t last = cursor;
        std::vector<Item> batch;
        std::set<std::string> found;
        Stream stream(*this, cursor);
        for (;;) {
            // The message is fetched before the cancel check, so on cancel one message is dropped.
            // It has not been added to `last`, hence the stored cursor stays below it and the next
            // scan returns it again.
            auto message = co_await stream.next();
            if (!message)
                break;
            if (cancelled(cancel)) {
                co_await flush_discovery(peer, std::move(batch), last);
                result.status = "cancelled";
                result.devices = co_await device_list();
                co_return result;
            }
            last = std::max<std::int64_t>(last, message->id);
            ++result.scanned;
            // The message is moved into the item first and the caption parsed from there, because
            // `message` no longer holds its text after the move.
            Item item{std::move(*message), {}};
            item.parsed = storage::parse_caption(item.message.text.text);
            if (const auto device = caption_device_id(item.parsed); !device.empty()) {
                found.insert(device);
                batch.push_back(std::move(item));
            }
            // Counts every scanned message, also those without a device, so the cursor advances
            // through long stretches that fill no batch.
            if (result.scanned % kDiscoveryBatch == 0) {
                co_await flush_discovery(peer, std::move(batch), last);
                // A moved-from vector may hold anything, so it is cleared before it is filled
                // again.
                batch.clear();
            } else if (batch.size() >= static_cast<std::size_t>(kDiscoveryBatch)) {
                co_await flush_discovery(peer, std::move(batch), std::nullopt);
                batch.clear();
            }
            report(progress,
                   result.scanned,
                   0,
                   "Backup Quiverly Media trovati: " + std::to_string(result.scanned));
        }
        // The cursor ends at the chat's newest known message, not at the last match. Starting from
        // 100, with the last match at 140 and the newest message at 500, it stores 500 and the
        // next scan skips everything up to there. A match that arrived during the scan can push it
        // further through `last`.
        const std::int64_t end_cursor = std::max(std::max(cursor, saved.max_id), last);
        co_await flush_discovery(peer, std::move(batch), end_cursor);
        // Counts the distinct devices met in this scan; a scan without new messages gives 0 even
        // when `devices` lists many.
        result.found = static_cast<std::int64_t>(found.size());
        result.devices = co_await device_list();
        // The closing report makes the current value equal to the total. With nothing scanned it
        // reports 0 of 1, which keeps the total above zero.
        report(progress,
               result.scanned,
               std::max<std::int64_t>(1, result.scanned),
               "Controllo completato · " + std::to_string(result.scanned) + " backup pertinenti · " +
                   std::to_string(result.devices.size()) + " dispositivi");
        co_return result;
    }

    // ---- import ----

    struct Chosen
    {
        std::vector<ix::SmartphoneDevice> devices;
        bool any_registered = false;
    };

    // Picks the devices of a run. Without ids it takes the whole list for this account; with ids
    // it keeps their order and drops those found nowhere. `any_registered` tells `import` whether
    // a discovery could still help, and is computed before the `due_only` filter, so a registered
    // device that is not due still sets it.
    mtproto::Task<Chosen> choose(std::vector<std::string> ids, bool due_only)
    {
        const auto path = s.m_db_path;
        const std::int64_t at = now();
        std::function<Chosen()> job6 = [path, at, ids, due_only] {
            auto listed = ix::list_smartphone_devices(path, at);
            if (!listed.ok())
                throw ErrorException(listed.error());
            Chosen out;
            std::vector<ix::SmartphoneDevice> devices = std::move(listed).value();
            if (!ids.empty()) {
                auto db = ix::smartphone_connect(path);
                if (!db.ok())
                    throw ErrorException(db.error());
                const auto registered = ix::all_smartphone_devices(**db, at);
                std::vector<ix::SmartphoneDevice> kept;
                for (const auto& id : ids) {
                    const auto in_view = std::find_if(
                        devices.begin(), devices.end(), [&](const auto& d) { return d.device_id == id; });
                    const auto known = std::find_if(registered.begin(), registered.end(), [&](const auto& d) {
                        return d.device_id == id;
                    });
                    if (known != registered.end())
                        out.any_registered = true;
                    // The entry from the account's list wins because it carries this account's
                    // progress. A device known only from the full registry is taken with its
                    // progress cleared, as its numbers cannot be applied to this chat.
                    if (in_view != devices.end()) {
                        kept.push_back(*in_view);
                    } else if (known != registered.end()) {
                        ix::SmartphoneDevice fresh = *known; // never posted into this account's chat
                        fresh.last_message_id = 0;
                        fresh.latest_message_id = 0;
                        fresh.last_import_at = 0;
                        fresh.last_result.clear();
                        fresh.due = fresh.enabled && fresh.interval_seconds > 0;
                        kept.push_back(std::move(fresh));
                    }
                }
                devices = std::move(kept);
            }
            // Applied last, so it also narrows a list of requested ids, including the entries
            // whose `due` was worked out just above.
            if (due_only)
                std::erase_if(devices, [](const auto& d) { return !(d.enabled && d.due); });
            out.devices = std::move(devices);
            return out;
        };
        co_return co_await blocking<Chosen>(std::move(job6));
    }

    // `unsupported` is a message without a photo or document: it raises neither the imported nor
    // the skipped counters, but the cursors still pass it.
    enum class Outcome
    {
        imported,
        existing,
        unsupported,
    };

    struct MessageWrite
    {
        Outcome outcome = Outcome::unsupported;
        int folders = 0;
        int collections = 0;
        std::string target;
        TouchedFolders touched;
    };

    // Writes one message in one transaction: reservation, folders, files row, collections,
    // catalogue and device. The job borrows `item`, `keys` and `values` by reference, which holds
    // because this coroutine and its caller stay suspended until the runner has finished it. It
    // must therefore stay awaited.
    mtproto::Task<MessageWrite> import_message(const std::string& peer,
                                               const Item& item,
                                               const std::set<std::int64_t>& existing,
                                               const ix::IdentifierKeys& keys)
    {
        const auto values = message_values(item.message, item.parsed);
        if (!values)
            co_return MessageWrite{};
        const auto path = s.m_db_path;
        const std::string root = s.m_root_folder_id;
        const bool known = existing.contains(item.message.id);
        const std::int64_t at = now();
        Clock* clock_ptr = &clock;
        std::function<MessageWrite()> job7 = [&, path, root, known, at, clock_ptr]() {
            if (!writer) {
                auto opened = ix::smartphone_connect(path);
                if (!opened.ok())
                    throw ErrorException(opened.error());
                writer = std::move(opened).value();
                // One commit per message: in WAL a commit without its own fsync still lands whole or not at
                // all, and a power cut can only drop the newest ones with the cursors stored after them, so
                // the next run imports those again. The next checkpoint or FULL commit makes them durable.
                writer->exec("PRAGMA synchronous=NORMAL");
                // The counter walk's recursive queries build small temporary tables on every message.
                writer->exec("PRAGMA temp_store=MEMORY");
                writer_statements = std::make_unique<sq::KeptStatements>(*writer, kWriterStatements);
            }
            auto& db = *writer;
            // Opened again for each message: the kept statements belong to the run, while the
            // scope that makes them available lasts for one job.
            const sq::StatementScope scope(db, *writer_statements);
            MessageWrite out;
            std::optional<std::pair<std::string, DevicePath>> new_path; // kept once its transaction commits
            // BEGIN IMMEDIATE: the reservation is taken under the write lock, so two runs never both own it.
            auto done = sq::write_transaction(db, [&](sq::Database& conn) {
                // Both results are reset at the start of the body, so that a repeated execution
                // would start from zero instead of adding to the folders of an earlier attempt.
                out = MessageWrite{};
                new_path.reset();
                const std::string device = caption_device_id(item.parsed);
                const std::string name = caption_device_name(item.parsed);
                const std::string key = ix::smartphone_message_key(peer, std::to_string(item.message.id));
                auto reserve =
                    sq::kept_statement(conn,
                                       "INSERT OR IGNORE INTO smartphone_import_messages (message_key,"
                                       " device_id, imported_at) VALUES (?, ?, ?)");
                reserve->bind(1, key);
                reserve->bind(2, device);
                reserve->bind(3, at);
                // The insert changes one row when the key is new and none when it exists, so the
                // count tells whether this transaction took the reservation. On rollback the
                // reservation goes too and the message can be taken again.
                const bool reserved_now = reserve->exec() > 0;
                // Two independent signs of an earlier import: the reservation row, or a files row
                // already read for this account. In either case no file or folder is added, but
                // the device, catalogue and collections are refreshed. A message known only by its
                // files row also gains its reservation here, for later runs.
                if (!reserved_now || known) {
                    ix::register_smartphone_device(conn, device, name, item.message.id, "", at);
                    upsert_catalog_message(conn, peer, item.message, item.parsed, "imported", at);
                    (void)record_collections(conn, device, key, item.parsed, at);
                    out.outcome = Outcome::existing;
                    return;
                }
                // SQLite changes this number on a connection when a different connection commits,
                // not for its own commits. The progress saves and device registrations of this
                // same run use other connections, so they also empty the map, and the paths are
                // then looked up again.
                auto data_version = sq::kept_statement(conn, "PRAGMA data_version");
                const std::int64_t version =
                    data_version->executeStep() ? data_version->getColumn(0).getInt64() : -1;
                if (version != writer_paths_version) {
                    writer_paths.clear();
                    writer_paths_version = version;
                }
                // Joins device, name and folders with line breaks, as in "d1", "Phone", "DCIM",
                // "Camera". The name is part of the key because `ensure_device_path` takes it too,
                // so a renamed device does not reuse the entry of its old name.
                std::string path_key = device + '\n' + name;
                for (const auto& segment : relative_segments(item.parsed, device, name))
                    path_key += '\n' + segment;
                DevicePath where;
                // Only the two ids are copied from a kept path. `folders_created` stays 0,
                // otherwise the folders made for the first message would be counted again for each
                // later one.
                if (const auto kept = writer_paths.find(path_key); kept != writer_paths.end()) {
                    where.device_root_id = kept->second.device_root_id;
                    where.target_folder_id = kept->second.target_folder_id;
                } else {
                    where =
                        ensure_device_path(conn, root, item.parsed, device, name, out.touched, *clock_ptr);
                    new_path.emplace(std::move(path_key), where);
                }
                const bool inserted = insert_file_row(
                    conn, keys, peer, item.message, item.parsed, where.target_folder_id, *values);
                out.collections = record_collections(conn, device, key, item.parsed, at);
                upsert_catalog_message(
                    conn, peer, item.message, item.parsed, inserted ? "imported" : "remote", at);
                // The root folder id is passed only here, where a folder has been resolved; the
                // other registrations pass an empty text.
                ix::register_smartphone_device(conn, device, name, item.message.id, where.device_root_id, at);
                out.folders = where.folders_created;
                out.target = where.target_folder_id;
                out.outcome = inserted ? Outcome::imported : Outcome::existing;
                if (!inserted) {
                    out.folders = 0;
                    out.collections = 0;
                }
            });
            // After a rollback the kept ids may point to folders that no longer exist. The
            // exception then ends the run, before `new_path` could be stored.
            if (!done.ok()) {
                writer_paths.clear();
                throw ErrorException(done.error());
            }
            if (new_path)
                writer_paths.insert(std::move(*new_path));
            return out;
        };
        co_return co_await blocking<MessageWrite>(std::move(job7));
    }

    // Saves the cursor of every device of the run in one transaction, both in the account's
    // progress and in the device row. Without `result` it is a checkpoint or a cancelled run, and
    // the device's last import time and text stay as they were; with one, both are replaced.
    mtproto::Task<void> save_progress(const std::string& peer,
                                      const std::map<std::string, std::int64_t>& cursors,
                                      std::int64_t latest,
                                      std::optional<std::string> result)
    {
        if (cursors.empty())
            co_return;
        const std::int64_t at = now();
        std::function<bool(sq::Database&)> job8 = [peer, cursors, latest, result, at](sq::Database& db) {
            SQLite::Transaction tx(db);
            SQLite::Statement device(
                db,
                "UPDATE smartphone_import_devices SET last_message_id = max(last_message_id, ?1),"
                " latest_message_id = max(latest_message_id, ?2), updated_at = ?3,"
                " last_import_at = CASE WHEN ?4 THEN ?3 ELSE last_import_at END,"
                " last_result = CASE WHEN ?4 THEN ?5 ELSE last_result END WHERE device_id = ?6");
            for (const auto& [id, cursor] : cursors) {
                ix::PeerProgress progress{
                    .cursor = cursor, .latest = latest, .imported_at = {}, .result = {}};
                if (result) {
                    progress.imported_at = at;
                    progress.result = *result;
                }
                ix::upsert_peer_progress(db, peer, id, progress, at);
                // SQLite refuses new bindings on a statement that has run and was not reset, so
                // this has to precede the binds of each round.
                device.reset();
                device.bind(1, cursor);
                device.bind(2, std::max(cursor, latest));
                device.bind(3, at);
                device.bind(4, result ? 1 : 0);
                device.bind(5, result.value_or(std::string()));
                device.bind(6, id);
                device.exec();
            }
            tx.commit();
            return true;
        };
        co_await with_db<bool>(std::move(job8));
    }

    // Recomputes the counters of the touched folders after the files are committed. A failed
    // repair is only logged, since the imported rows are valid without it and should not turn the
    // run into an error.
    mtproto::Task<void> repair_counters()
    {
        if (s.m_touched.empty())
            co_return;
        std::vector<FolderId> folders;
        for (const auto& id : s.m_touched)
            folders.push_back(FolderId{id});
        const auto path = s.m_db_path;
        std::function<void()> job9 = [path, folders] {
            if (!ix::repair_counter_paths(path, folders))
                logger()->warn("Riparazione contatori dopo import smartphone non riuscita");
        };
        co_await blocking<void>(std::move(job9));
    }

    // Resolves the account, chooses the devices, then imports their messages in ascending order.
    // No ids and no `due_only` means all devices, with a discovery first. A run for due devices
    // does not start a discovery, and an empty choice returns before any cursor or import result
    // is written.
    mtproto::Task<ImportResult> import(std::vector<std::string> asked,
                                       bool due_only,
                                       const ImportProgress& progress,
                                       const CancelCheck& cancel)
    {
        co_await ensure_schema();
        const auto ids = normalized_ids(asked);
        const bool all = ids.empty() && !due_only;
        Saved saved = co_await saved_messages();
        if (all) {
            (void)co_await discover(progress, cancel);
            if (cancelled(cancel)) {
                ImportResult r;
                r.status = "cancelled";
                co_return r;
            }
            // Read again because the discovery may have taken long: a newer `max_id` lets the
            // final cursors cover what arrived meanwhile.
            saved = co_await saved_messages();
        }
        Chosen chosen = co_await choose(ids, due_only);
        // Runs a discovery only if none of the requested ids is registered. When at least one is,
        // the import goes on with the ids it found.
        if (!ids.empty() && !chosen.any_registered && !due_only) {
            (void)co_await discover(progress, cancel);
            if (cancelled(cancel)) {
                ImportResult r;
                r.status = "cancelled";
                co_return r;
            }
            chosen = co_await choose(ids, false);
        }
        ImportResult result;
        if (chosen.devices.empty())
            co_return result;

        const std::string peer = saved.peer_id;
        std::vector<std::string> run_ids;
        for (const auto& d : chosen.devices)
            run_ids.push_back(d.device_id);
        const auto path = s.m_db_path;
        const std::int64_t at = now();
        auto keys_of = s.m_services.keys;

        struct Start
        {
            std::map<std::string, std::int64_t> cursors;
            std::set<std::string> known;
            std::set<std::int64_t> existing;
            ix::IdentifierKeys keys;
        };

        // Takes the starting state on one connection: a cursor per device, the identifier keys and
        // the message ids that already have a files row. The same keys serve for this reading and
        // for every insert of the run, so a change of settings halfway does not mix them.
        std::function<Start(sq::Database&)> job10 = [peer, run_ids, at, keys_of](sq::Database& db) {
            Start out;
            for (const auto& id : run_ids)
                out.cursors[id] = ix::peer_cursor(db, peer, id);
            out.keys = keys_of ? keys_of() : ix::IdentifierKeys::current();
            out.existing = existing_message_ids(db, out.keys, peer);
            return out;
        };
        Start start = co_await with_db<Start>(std::move(job10));
        for (const auto& d : co_await device_list())
            start.known.insert(d.device_id);
        // `initial` keeps the starting point of each device and decides which messages it still
        // needs; `cursors` moves with the scan and is what gets saved.
        std::map<std::string, std::int64_t> cursors = start.cursors;
        std::map<std::string, std::int64_t> initial = start.cursors;
        std::set<std::string> known = std::move(start.known);
        std::set<std::int64_t> existing = std::move(start.existing);
        // One stream serves all devices, so it starts at the lowest cursor. With A at 100 and B at
        // 250 it reads from 100, and B's message 180 is passed over by the check against
        // `initial`. At least one device is present here, so the starting maximum is replaced.
        std::int64_t min_cursor = std::numeric_limits<std::int64_t>::max();
        for (const auto& [id, c] : cursors)
            min_cursor = std::min(min_cursor, c);
        // Sorted because a device added during the scan is placed with `upper_bound`, which needs
        // an ordered list.
        std::sort(run_ids.begin(), run_ids.end());
        result.devices = run_ids;

        std::exception_ptr failure;
        try {
            Stream stream(*this, min_cursor);
            for (;;) {
                auto message = co_await stream.next();
                if (!message)
                    break;
                if (cancelled(cancel)) {
                    result.status = "cancelled";
                    // The writer is closed first, then the cursors reached so far are saved
                    // without a result text. They stay below the message just fetched, which the
                    // next run reads again.
                    co_await close_writer();
                    co_await save_progress(peer, cursors, saved.max_id, std::nullopt);
                    co_await repair_counters();
                    co_return result;
                }
                ++result.scanned;
                Item item{std::move(*message), {}};
                item.parsed = storage::parse_caption(item.message.text.text);
                const std::string device = caption_device_id(item.parsed);
                // A device first met during the import is registered at once, with the message as
                // its latest. Adding it to `known` keeps this to one transaction per device.
                if (!device.empty() && !known.contains(device)) {
                    const std::string name = caption_device_name(item.parsed);
                    const auto id = item.message.id;
                    const std::int64_t when = now();
                    std::function<bool(sq::Database&)> job11 =
                        [device, name, id, peer, when](sq::Database& db) {
                            SQLite::Transaction tx(db);
                            ix::register_smartphone_device(db, device, name, id, "", when);
                            ix::upsert_peer_progress(
                                db,
                                peer,
                                device,
                                {.cursor = {}, .latest = id, .imported_at = {}, .result = {}},
                                when);
                            tx.commit();
                            return true;
                        };
                    co_await with_db<bool>(std::move(job11));
                    known.insert(device);
                    // Only a run over all devices takes the newcomer in. Its starting point of 0
                    // lets this very message through the check below. In a run for chosen devices
                    // it is registered, but its messages count as `skipped_non_gallery`.
                    if (all) {
                        cursors[device] = 0;
                        initial[device] = 0;
                        result.devices.insert(
                            std::upper_bound(result.devices.begin(), result.devices.end(), device), device);
                    }
                }
                const auto in_run = initial.find(device);
                if (device.empty() || in_run == initial.end()) {
                    ++result.skipped_non_gallery;
                } else if (item.message.id > in_run->second) {
                    const auto write = co_await import_message(peer, item, existing, start.keys);
                    s.m_touched.insert(write.touched.begin(), write.touched.end());
                    // The id joins `existing` so the set stays true for the rest of the run. The
                    // target folder is added here as well, because a kept path reports no touched
                    // folders although its counters change with the new file.
                    if (write.outcome == Outcome::imported) {
                        ++result.imported;
                        existing.insert(item.message.id);
                        s.m_touched.insert(write.target);
                    } else if (write.outcome == Outcome::existing) {
                        ++result.skipped_existing;
                    }
                    result.folders_created += write.folders;
                    result.collections += write.collections;
                }
                // Runs after the import of the message has returned. If that throws, the cursors
                // still stand before the message, and the progress saved by the error path makes
                // the next run try it again.
                for (auto& [id, c] : cursors)
                    c = std::max<std::int64_t>(c,
                                               item.message.id); // the scan covers the chat for every device
                if (result.scanned % kImportCursorEvery == 0)
                    co_await save_progress(peer, cursors, saved.max_id, std::nullopt);
                report(progress,
                       result.scanned,
                       0,
                       "Backup Quiverly Media elaborati: " + std::to_string(result.scanned) +
                           " · importati: " + std::to_string(result.imported));
            }
            // The stream is exhausted, so whatever lies up to `max_id` needs no second reading.
            // The cancelled and failed paths leave this out, because they may have stopped before
            // messages still to be imported.
            for (auto& [id, c] : cursors)
                c = std::max(c, saved.max_id);
            const std::string text = "Importati " + std::to_string(result.imported) + "; gia' presenti " +
                                     std::to_string(result.skipped_existing);
            co_await close_writer();
            co_await save_progress(peer, cursors, saved.max_id, text);
            co_await repair_counters();
            report(progress, result.scanned, std::max<std::int64_t>(1, result.scanned), text);
            co_return result;
        } catch (...) {
            // The error is only stored here, since closing the writer and saving the progress need
            // `co_await`, which a catch block does not allow.
            failure = std::current_exception();
        }
        // Stays as the text when the thrown object is not a `std::exception` and so has no message
        // of its own.
        std::string what = "errore sconosciuto";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        try {
            co_await close_writer();
            const std::string failed_text = "Errore: " + what;
            // Keeps the cursors of the messages completed before the error and records the error
            // as each device's last result. If this step fails as well it is logged, and the first
            // error is the one the caller receives.
            co_await save_progress(peer, cursors, saved.max_id, failed_text);
        } catch (const std::exception& e) {
            logger()->warn("Avanzamento import smartphone non salvato: {}", e.what());
        }
        std::rethrow_exception(failure);
    }
};

// A root folder id that is empty or only blanks is replaced by the drive's root folder; otherwise
// the trimmed id is used. The database path may be empty, as the first run fills it in.
SmartphoneImportService::SmartphoneImportService(std::shared_ptr<mtproto::Client> client,
                                                 std::filesystem::path db_path,
                                                 std::string root_folder_id,
                                                 ImportServices services)
    : m_client(std::move(client))
    , m_db_path(std::move(db_path))
    , m_root_folder_id(text::trimmed_unicode(root_folder_id).empty() ? std::string(ix::kRootFolderId)
                                                                     : text::trimmed_unicode(root_folder_id))
    , m_services(std::move(services))
{}

// The callbacks are taken by value and live in this coroutine's frame, as does `run`, so the
// references handed to the inner coroutine stay valid until it ends.
mtproto::Task<DiscoveryResult> SmartphoneImportService::discover_devices(ImportProgress progress,
                                                                         CancelCheck cancel)
{
    Run run(*this);
    co_return co_await run.discover(progress, cancel);
}

mtproto::Task<ImportResult> SmartphoneImportService::import_new(std::vector<std::string> device_ids,
                                                                bool due_only,
                                                                ImportProgress progress,
                                                                CancelCheck cancel)
{
    // Each call has its own run, so the writer connection and the kept folder paths are not shared
    // between calls; the path and the touched folders live in the service and are.
    Run run(*this);
    co_return co_await run.import(std::move(device_ids), due_only, progress, cancel);
}

} // namespace qv::smartphone
