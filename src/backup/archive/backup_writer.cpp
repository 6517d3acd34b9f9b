/*
 * Writes a backup archive: it gathers the items, copies each SQLite database to a snapshot, and
 * packs everything with a manifest and a config snapshot into a zip, encrypted with Fernet when
 * asked. Bytes flow from ZipWriter through the optional FernetWriter into a FileSink on a .partial
 * file, which gets its final name only after the zip is closed. Helpers report failure by
 * throwing; write_backup turns that into an outcome with status "err" and removes the partial file
 * and the snapshot folder. A run that gets as far as writing also clears old leftovers from the
 * target folder.
 */
#include "backup/archive/backup_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include "backup/archive/byte_sink.h"
#include "backup/archive/fernet_stream.h"
#include "backup/archive/zip_writer.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/settings/settings_store.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

// Leftovers younger than this are kept, since they may belong to a backup still running in another
// process.
constexpr auto kStaleAge = std::chrono::hours(12);

std::shared_ptr<log::Logger> logger()
{
    return log::get("settings.gui");
}

// Carries a message for the user from any depth of a run to the catch in write_backup, which puts
// "Errore backup: " before it.
class RunError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Turns a failed Result into a RunError, so the steps of a run share one way out and one cleanup.
// For Result<void> it just returns.
template <class T> T must(Result<T> r)
{
    if (!r.ok())
        throw RunError(r.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(r).value();
}

// The entry's name inside the zip, with forward slashes and no leading ones: "\data\a.db" becomes
// "data/a.db". Without an archive path the source's file name is used. A path of slashes alone
// gives an empty name, and write_backup then skips the item.
std::string member_name(const BackupItem& item)
{
    std::string name =
        item.archive_path.empty() ? fs::path(item.source_path).filename().string() : item.archive_path;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string() : name.substr(first);
}

// Flattens an archive path into one file name, so no subfolders are needed: position 1 with
// "db/index.db" gives "0001-db__index.db". The position keeps names apart that flatten alike, such
// as "a/b" and "a__b".
std::string snapshot_file_name(std::size_t position, const std::string& archive_path)
{
    std::string flat;
    for (const char ch : archive_path) {
        if (ch == '/' || ch == '\\')
            flat += "__";
        else if (ch == ':')
            flat += '_';
        else
            flat += ch;
    }
    char prefix[24]; // room for every size_t
    std::snprintf(prefix, sizeof prefix, "%04zu-", position);
    return prefix + flat;
}

// The latest change of a file, or of a folder and what lies in it. The maximum time stands for
// "could not be read", and remove_stale_artefacts leaves such an entry alone.
fs::file_time_type newest_time(const fs::path& p)
{
    std::error_code ec;
    fs::file_time_type newest = fs::last_write_time(p, ec);
    if (ec)
        return fs::file_time_type::max();
    if (fs::is_directory(p, ec))
        for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const auto t = fs::last_write_time(it->path(), e2);
            if (e2)
                return fs::file_time_type::max();
            newest = std::max(newest, t);
        }
    return newest;
}

bool starts_with(const std::string& s, std::string_view p)
{
    return s.rfind(p, 0) == 0;
}

bool ends_with(const std::string& s, std::string_view p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

/// A final name and its temporary name that are both free.
std::pair<fs::path, fs::path> free_names(const fs::path& target, bool encrypt)
{
    const fs::path folder = target.parent_path();
    std::string stem = target.filename().string();
    if (ends_with(stem, ".zip"))
        stem.resize(stem.size() - 4);
    // With "b.zip" taken the next try is "b-2.zip", or "b-2.zip.enc" for an encrypted backup.
    for (int n = 1;; ++n) {
        std::string zip = stem;
        if (n != 1) // appended, not "-" + ...: GCC 12 misreads that insert at the front as an overlap
            zip.append("-").append(std::to_string(n));
        zip += ".zip";
        const fs::path final_path = folder / (encrypt ? zip + ".enc" : zip);
        fs::path partial = final_path;
        partial += ".partial";
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as taken. The plain zip
        // name has to be free for an encrypted backup too, because the outcome reports that name
        // as its archive.
        if (!fs::exists(fs::symlink_status(final_path, ec)) && !fs::exists(fs::symlink_status(partial, ec)) &&
            !fs::exists(fs::symlink_status(folder / zip, ec)))
            return {final_path, partial};
    }
}

// What one snapshot needs from the run around it; the references make it valid for that call only.
// `position` counts from 1 and `done_items` from 0: the third item has 3 and 2.
struct SnapshotContext
{
    const StopToken& stop;
    const BackupProgressFn& progress;
    const Clock& clock;
    SnapshotLimits limits;
    int step_pages;
    std::size_t position;
    int total_items;
    int done_items;
    double speed;
};

// Copies a live database through SQLite's backup interface, a few pages per step, so stop, time
// limits and progress are handled between steps. A plain file copy could catch the database in the
// middle of a write. Throws RunError on failure, after both connections are closed.
void snapshot_database(const fs::path& source, const fs::path& target, SnapshotContext& ctx)
{
    const std::string what = "snapshot SQLite fallito per " + source.string() + ": ";
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    auto close_all = [&] {
        sqlite3_close_v2(dst);
        sqlite3_close_v2(src);
    };
    if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // The message belongs to the connection and must be copied before it is closed. SQLite
        // usually gives a handle even when opening fails, so it still has to be closed; closing a
        // null one does nothing.
        const std::string m = sqlite3_errmsg(src);
        close_all();
        throw RunError(what + m);
    }
    sqlite3_busy_timeout(src, 30000);
    if (sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string m = sqlite3_errmsg(dst);
        close_all();
        throw RunError(what + m);
    }
    ::chmod(target.c_str(), 0600);
    sqlite3_busy_timeout(dst, 30000);
    // The snapshot is a temporary copy made anew in each run, so it can do without a rollback
    // journal and without syncing to disk.
    sqlite3_exec(dst, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(dst, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) {
        const std::string m = sqlite3_errmsg(dst);
        close_all();
        throw RunError(what + m);
    }
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    // A size that cannot be read counts as 0, which leaves the configured overall limit in force.
    const auto limit = ctx.limits.overall_for(ec ? 0 : size);
    const auto started = ctx.clock.steady_now();
    auto last_gain = started;
    // Starts below 0 so that even a first step with nothing copied counts as a gain and starts the
    // stall clock.
    int best = -1;
    std::string failure;
    while (true) {
        const int rc = sqlite3_backup_step(b, ctx.step_pages);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_DONE) {
            failure = what + sqlite3_errstr(rc);
            break;
        }
        // Another connection holds a lock: this is no failure yet, and the same step is tried
        // again after a pause. The checks below still run, so a lock that stays ends at the stall
        // limit.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Checked before SQLITE_DONE, so a stop that arrives during the last step still cancels
        // the snapshot.
        if (ctx.stop.stop_requested()) {
            failure = what + "Backup annullato dall'utente.";
            break;
        }
        if (rc == SQLITE_DONE)
            break;
        // The page count is 0 until a step has read it; the floor of 1 keeps the percentage below
        // from dividing by zero. With 400 pages and 300 remaining, copied is 100 and the text
        // shows 25.0%.
        const int total = std::max(1, sqlite3_backup_pagecount(b));
        const int copied = total - sqlite3_backup_remaining(b);
        const auto now = ctx.clock.steady_now();
        // SQLite restarts the copy when another connection changes the source, and `copied` then
        // falls back. Only a new highest value counts as a gain, so a copy that restarts again and
        // again without getting further runs into the stall limit.
        if (copied > best) {
            best = copied;
            last_gain = now;
        }
        if (now - last_gain > ctx.limits.stall) {
            failure = "snapshot SQLite fermo da oltre " + std::to_string(ctx.limits.stall.count()) + "s su " +
                      source.filename().string();
            break;
        }
        if (now - started > limit) {
            failure = "snapshot SQLite oltre timeout " + std::to_string(limit.count()) + "s su " +
                      source.filename().string();
            break;
        }
        if (ctx.progress) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%.1f", 100.0 * copied / total);
            ctx.progress(ctx.done_items,
                         ctx.total_items,
                         "Snapshot database " + std::to_string(ctx.position) + "/" +
                             std::to_string(ctx.total_items) + "  -  " + pct + "%",
                         ctx.speed);
        }
    }
    // Needed on every way out of the loop, and before the connections close. Its result matters
    // just when the loop ended well, so that an earlier message is not overwritten.
    const int finished = sqlite3_backup_finish(b);
    if (failure.empty() && finished != SQLITE_OK)
        failure = what + sqlite3_errstr(finished);
    if (failure.empty())
        sqlite3_exec(dst, "PRAGMA optimize", nullptr, nullptr, nullptr);
    close_all();
    if (!failure.empty())
        throw RunError(failure);
}

// Works on its own copy of the config. Without `keep_secrets` the secret keys are set to blank
// values, and are added blank if they were absent; anything but an object is replaced by an empty
// one.
nlohmann::json config_snapshot(nlohmann::json config, bool keep_secrets)
{
    if (!config.is_object())
        config = nlohmann::json::object();
    if (!keep_secrets) {
        for (const char* key : kSnapshotSecretKeys)
            config[key] = "";
        config["BOT_TOKENS"] = nlohmann::json::array();
    }
    return config;
}

} // namespace

SnapshotLimits SnapshotLimits::from_environment()
{
    SnapshotLimits l;
    l.overall = std::chrono::seconds(env_int("QUIVERLY_BACKUP_SQLITE_TIMEOUT", 1800, 300, 1LL << 40));
    l.stall = std::chrono::seconds(env_int("QUIVERLY_BACKUP_SQLITE_STALL_TIMEOUT", 180, 60, 1LL << 40));
    return l;
}

// One second per 8 MiB, capped at 3600, but never less than `overall`. With `overall` at 1800, 10
// GiB gives 1280 and stays at 1800, 20 GiB gives 2560, and 40 GiB gives 5120, cut to 3600.
std::chrono::seconds SnapshotLimits::overall_for(std::uint64_t bytes) const
{
    const auto by_size = std::min<std::int64_t>(3600, static_cast<std::int64_t>(bytes / 8388608));
    return std::chrono::seconds(std::max<std::int64_t>(overall.count(), by_size));
}

// Steps of 1024 with one decimal: 1023 gives "1023.0 B" and 1536 gives "1.5 KB". PB is the last
// unit, so larger values simply grow in it.
std::string format_size(double bytes)
{
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 5) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

// Both kinds of leftover are recognised by name and type, so other files in the folder are not
// touched. A partial file whose target name does not begin with "quiverly-backup-" is not picked
// up. Failing to remove an entry is logged and does not stop the backup.
void remove_stale_artefacts(const fs::path& folder, std::chrono::system_clock::time_point now)
{
    const auto cutoff = now - kStaleAge;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code tec;
        // A link to a folder is not taken for a snapshot folder.
        const bool dir = it->is_directory(tec) && !it->is_symlink(tec);
        const bool snap = dir && starts_with(name, "quiverly-backup-snap-");
        const bool partial = !dir && it->is_regular_file(tec) && starts_with(name, "quiverly-backup-") &&
                             (ends_with(name, ".zip.partial") || ends_with(name, ".zip.enc.partial"));
        if (!snap && !partial)
            continue;
        const auto t = newest_time(it->path());
        if (t == fs::file_time_type::max())
            continue;
        const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(t));
        // At 20:00 the cutoff is 08:00: an entry last changed at 09:30 stays, one from 07:59 goes.
        // For a snapshot folder the newest file inside counts as well, so one still being filled
        // is kept.
        if (when >= cutoff)
            continue;
        std::error_code rec;
        if (snap)
            fs::remove_all(it->path(), rec);
        else
            fs::remove(it->path(), rec);
        if (rec)
            logger()->debug(
                "[BACKUP][CLEAN][WARN] impossibile rimuovere {}: {}", it->path().string(), rec.message());
        else if (snap)
            logger()->debug("[BACKUP][CLEAN] rimossa snapshot temporanea vecchia: {}", it->path().string());
        else
            logger()->debug("[BACKUP][CLEAN] rimosso zip parziale vecchio: {}", it->path().string());
    }
}

BackupOutcome
write_backup(const BackupRequest& request, const StopToken& stop, const BackupProgressFn& progress)
{
    const Clock& clock = request.clock ? *request.clock : system_clock();
    BackupOutcome out;
    out.archive = request.target;
    const std::string key(text::trim_ascii(request.key));
    // The way out for refusals made before anything is written, when there is nothing to clean up
    // yet.
    auto fail = [&](const std::string& text) {
        out.status = "err";
        out.extra = text;
        out.written.clear();
        return out;
    };
    // An encrypted backup never exists as a plain zip: a missing or bad key stops it before any write.
    if (request.encrypt && key.empty())
        return fail("Nessuna chiave in ENCRYPTION_KEY_ENC.");
    if (request.encrypt)
        if (auto checked = check_fernet_key(key); !checked.ok())
            return fail("Errore backup: " + checked.error().message);

    std::vector<BackupItem> items = request.items;
    nlohmann::ordered_json manifest =
        request.manifest.is_object() ? request.manifest : nlohmann::ordered_json::object();
    if (request.discovery) {
        if (progress)
            progress(0, 0, "Analisi dati da includere nel backup…", 0);
        Discovery d = discover_backup_items(request.discovery->data_root,
                                            request.discovery->app_root,
                                            request.discovery->config,
                                            request.discovery->selected_categories,
                                            !request.encrypt);
        if (d.items.empty())
            return fail("Errore backup: Nessun dato trovato per le categorie selezionate.");
        // Discovery replaces the items passed in, and its manifest keys override the request's
        // keys of the same name; the request's other keys stay.
        items = std::move(d.items);
        for (auto& [k, v] : d.manifest.items())
            manifest[k] = v;
        if (d.manifest.contains("excluded_categories"))
            out.excluded_categories = d.manifest["excluded_categories"].get<std::vector<std::string>>();
    }
    if (!request.encrypt) {
        // Items handed in directly obey the same rule as discovered ones: nothing that logs in by itself.
        std::erase_if(items, [](const BackupItem& item) {
            // An unknown category gives null and is not treated as sensitive, so such an item is
            // judged by its archive path alone.
            const BackupCategory* cat = find_category(item.category_id);
            return (cat && cat->sensitive) ||
                   std::find(kPlainExcludedFiles.begin(), kPlainExcludedFiles.end(), item.archive_path) !=
                       kPlainExcludedFiles.end();
        });
    }
    // Checked again here, because the filter above may have removed the last item and a request
    // without discovery may have come with none.
    if (items.empty())
        return fail("Errore backup: Nessun dato trovato per le categorie selezionate.");

    const fs::path folder = request.target.parent_path();
    fs::path partial;
    fs::path snap_dir;
    try {
        must(ensure_directory(folder, kPrivateDirMode));
        remove_stale_artefacts(folder, clock.system_now());
        const auto [final_path, partial_path] = free_names(request.target, request.encrypt);
        // Declared outside the try block so that the cleanup at the end can see it; an empty path
        // means there is nothing to remove.
        partial = partial_path;
        // stem() drops the last extension, so "b.zip.enc" is reported as "b.zip" here; the file
        // really written is in out.written.
        out.archive = request.encrypt ? final_path.parent_path() / final_path.stem() : final_path;

        // mkdtemp replaces the XXXXXX in place and creates the folder with access for its owner
        // alone, which also covers the database copies put in it.
        std::string snap_template = (folder / "quiverly-backup-snap-XXXXXX").string();
        if (!::mkdtemp(snap_template.data()))
            throw RunError("cannot create the snapshot folder in " + folder.string());
        snap_dir = snap_template;

        auto file = must(FileSink::create(partial));
        std::unique_ptr<FernetWriter> fernet;
        // The zip writes to `sink` without knowing whether encryption lies beneath. The
        // declaration order file, fernet, zip matters: on an exception they are destroyed in
        // reverse, each before the one it writes to.
        ByteSink* sink = file.get();
        if (request.encrypt) {
            const auto now =
                std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch());
            fernet = must(FernetWriter::create(*file, key, static_cast<std::uint64_t>(now.count())));
            sink = fernet.get();
        }
        ZipWriter zip(*sink);

        const int total_items = std::max<int>(1, static_cast<int>(items.size()));
        std::int64_t total_bytes = 0;
        for (const auto& it : items)
            total_bytes += it.size;
        total_bytes = std::max<std::int64_t>(1, total_bytes);
        std::int64_t written = 0;
        double speed = 0;
        auto last_report = clock.steady_now();
        std::int64_t last_written = 0;
        const SnapshotLimits limits = SnapshotLimits::from_environment();
        nlohmann::ordered_json stored_items = nlohmann::ordered_json::array();

        for (std::size_t i = 0; i < items.size(); ++i) {
            const BackupItem& item = items[i];
            if (stop.stop_requested())
                throw RunError("Backup annullato dall'utente.");
            const BackupCategory* cat = find_category(item.category_id);
            const std::string label =
                cat ? std::string(cat->label)
                    : (!item.category_id.empty() ? item.category_id : std::string("Dati"));
            const std::string name = member_name(item);
            std::error_code ec;
            std::int64_t bytes = 0;
            // An item without a usable name, or whose source is no longer a regular file, is left
            // out without failing the backup. It still advances the progress count, with 0 bytes.
            if (!name.empty() && fs::is_regular_file(item.source_path, ec)) {
                if (item.kind == "sqlite") {
                    const fs::path snap = snap_dir / snapshot_file_name(i + 1, item.archive_path);
                    SnapshotContext ctx{stop,
                                        progress,
                                        clock,
                                        limits,
                                        request.snapshot_step_pages,
                                        i + 1,
                                        total_items,
                                        static_cast<int>(i),
                                        speed};
                    snapshot_database(item.source_path, snap, ctx);
                    bytes = static_cast<std::int64_t>(must(zip.add_file(name, snap, stop)));
                    // Removed as soon as it is packed, so the disk holds one database snapshot at
                    // a time and not all of them.
                    fs::remove(snap, ec);
                } else {
                    bytes = static_cast<std::int64_t>(must(zip.add_file(name, item.source_path, stop)));
                }
                BackupItem stored = item;
                stored.size = bytes; // the bytes the archive holds, which the restore checks
                stored_items.push_back(stored.to_json());
                out.items++;
            }
            written += bytes;
            const auto now = clock.steady_now();
            const double secs = std::max(1e-6, std::chrono::duration<double>(now - last_report).count());
            const double inst = static_cast<double>(written - last_written) / secs;
            // A smoothed rate in bytes per second, where 0 means no rate yet. After 10 MB/s, an
            // item at 20 MB/s gives 0.2 * 20 + 0.8 * 10 = 12 MB/s, so one small file does not make
            // the display jump.
            speed = speed == 0 ? inst : 0.2 * inst + 0.8 * speed;
            last_report = now;
            last_written = written;
            if (progress)
                progress(static_cast<int>(i + 1),
                         total_items,
                         "Backup " + label + ": " + std::to_string(i + 1) + "/" +
                             std::to_string(total_items) + "  -  " +
                             format_size(static_cast<double>(written)) + " / " +
                             format_size(static_cast<double>(total_bytes)) + "  -  " +
                             (speed == 0 ? std::string("0 B/s") : format_size(speed) + "/s"),
                         speed);
        }
        out.bytes = written;
        // Replaces the planned list with what was really stored, so skipped items vanish and the
        // sizes are those read while packing. The manifest therefore has to be written after the
        // items.
        if (manifest.contains("items")) {
            manifest["items"] = stored_items;
            manifest["items_count"] = stored_items.size();
            manifest["items_bytes"] = written;
        }
        must(zip.add_bytes("manifest.json", manifest.dump(2)));
        const nlohmann::json config =
            request.read_config ? request.read_config() : storage::settings::get_config();
        // Secrets stay in the config copy only when the archive is encrypted.
        must(zip.add_bytes("config_snapshot.json", config_snapshot(config, request.encrypt).dump(2)));
        // The order counts: the zip is closed first, then the encrypting layer is released, then
        // the file beneath it, and only then does the archive get its final name. A backup that
        // breaks off earlier never appears under that name.
        must(zip.close());
        fernet.reset();
        file.reset();
        must(rename_archive(partial, final_path));
        // The file now has its final name; an empty path keeps the cleanup below from looking for
        // it.
        partial.clear();
        out.written = final_path;
        out.status = "ok";
        if (request.encrypt)
            out.extra = final_path.string();
        else
            out.notice = kPlainNotice;
    } catch (const std::exception& e) {
        // By now the try block's locals are destroyed, the file sink among them, so the cleanup
        // below works on a file this run no longer writes to.
        out.status = "err";
        out.extra = "Errore backup: " + std::string(e.what());
        out.written.clear();
        logger()->debug("[BACKUP][EXC] {}", e.what());
    }
    std::error_code ec;
    if (!partial.empty())
        fs::remove(partial, ec);
    // Reached after success and failure alike. Errors while removing are ignored and do not change
    // the outcome; what remains is left to remove_stale_artefacts in a later run.
    if (!snap_dir.empty())
        fs::remove_all(snap_dir, ec);
    return out;
}

} // namespace qv::backup
