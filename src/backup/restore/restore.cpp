/*
 * Unpacks a backup into a staging folder, checks it there, and then puts it over the live data
 * with a way back. A JSON journal in the root carries the progress: "preparing", "installing",
 * "committed", or "swap_pending" when a busy database leaves the installation to another process.
 * restore_archive decrypts, extracts, checks, merges the settings, makes a safety copy, installs
 * and cleans up, in that order. After an interruption recover_interrupted_restore reads the
 * journal and cleans, finishes or rolls back. The order of journal writes and file changes is what
 * makes this work, so neither may be moved alone.
 */
#include "backup/restore/restore.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "backup/archive/byte_sink.h"
#include "backup/archive/fernet_stream.h"
#include "backup/archive/zip_reader.h"
#include "backup/inventory.h"
#include "backup/restore/member_names.h"
#include "backup/restore/restore_detail.h"
#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/time_format.h"
#include "storage/data_root.h"
#include "storage/sqlite/connection.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

// Empty means no forced stop. It is shared by the whole process and set through
// testing::kill_at_step.
std::string g_kill_step;

// 64 MiB, the limit passed when a JSON member is read into memory.
constexpr std::uint64_t kJsonLimit = 64ull << 20;

std::shared_ptr<log::Logger> logger()
{
    return log::get("settings.gui");
}

// Carries a refusal up to the catch block of restore_archive, where its text becomes the message
// of the outcome.
class Refused : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Turns a failed Result into an exception and drops the error code. Steps whose caller must
// recognise ErrorCode::busy, such as prepare_safety and install, are therefore tested directly
// instead of being wrapped in this.
template <class T> T must(Result<T> r)
{
    if (!r.ok())
        throw Refused(r.error().message);
    if constexpr (!std::is_void_v<T>)
        return std::move(r).value();
}

void report(const RestoreRequest& r, int percent, const std::string& text)
{
    if (r.progress)
        r.progress(percent, text);
}

std::string lower(std::string_view s)
{
    return text::to_lower_ascii(s);
}

// Returns -1 when the database cannot be opened or has no usable files table. Callers must treat
// that as unknown, not as a small count.
std::int64_t count_active_files(const fs::path& db_file)
{
    sqlite3* db = nullptr;
    const std::string uri = "file:" + db_file.string() + "?mode=ro";
    std::int64_t n = -1;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                db,
                "SELECT COUNT(*) FROM files WHERE status IS NULL OR status = '' OR status = 'active'",
                -1,
                &st,
                nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when opening fails, so the close stands outside the
    // branch; closing a null handle does nothing.
    sqlite3_close_v2(db);
    return n;
}

/// One stored Fernet identifier of the index, if it holds any.
std::optional<std::string> sample_token(const fs::path& db_file)
{
    sqlite3* db = nullptr;
    // immutable=1 makes SQLite read without locks and without looking for changes, which fits a
    // staged file that nobody else writes.
    const std::string uri = "file:" + db_file.string() + "?mode=ro&immutable=1";
    std::optional<std::string> token;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // Fernet tokens start with a fixed version byte and a timestamp whose high bytes are zero,
        // which in base64 reads "gAAAA". One such value is enough to test a key.
        if (sqlite3_prepare_v2(
                db,
                "SELECT channel_id FROM files WHERE channel_id LIKE 'gAAAA%' UNION ALL "
                "SELECT message_id FROM files WHERE CAST(message_id AS TEXT) LIKE 'gAAAA%' LIMIT 1",
                -1,
                &st,
                nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
            token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The text has been copied into token by now; SQLite's column pointer is no longer valid
        // once the statement is finalized.
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return token;
}

// Fernet authenticates its tokens, so a successful decryption shows that the key matches and is
// not just a lucky decoding. An empty or malformed key counts as no match.
bool key_decrypts(const std::string& key, const std::string& token)
{
    if (key.empty())
        return false;
    auto f = crypto::Fernet::from_key(key);
    return f.ok() && f.value().decrypt(token).ok();
}

std::string json_text(const nlohmann::json& j)
{
    return j.dump(2) + "\n";
}

// Walks arrays and objects and rewrites string values that are the old root or lie below it. With
// "/a/data" moving to "/b", "/a/data/x" becomes "/b/x", while "/a/data2" stays because the next
// character must be a slash. Object keys are not changed.
void replace_root_paths(nlohmann::json& value, const std::string& old_root, const std::string& new_root)
{
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (s == old_root)
            value = new_root;
        else if (s.size() > old_root.size() && s.compare(0, old_root.size(), old_root) == 0 &&
                 s[old_root.size()] == '/')
            value = new_root + s.substr(old_root.size());
    } else if (value.is_array() || value.is_object()) {
        for (auto& v : value)
            replace_root_paths(v, old_root, new_root);
    }
}

// Null, empty text and an empty list count as blank. The values false and 0 do not, so a setting
// that was deliberately switched off is not taken for a missing one.
bool blank(const nlohmann::json& v)
{
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty());
}

std::uint64_t free_bytes(const fs::path& p)
{
    struct statvfs s
    {
    };

    // An unknown amount is reported as the largest number, so a file system that cannot be queried
    // does not block the restore.
    if (::statvfs(p.c_str(), &s) != 0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

std::uint64_t file_size_or_zero(const fs::path& p)
{
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // A missing file counts as 0, which is right for the space estimate: a file that does not
    // exist yet needs no safety copy.
    return ec ? 0 : n;
}

fs::path numbered_safety_folder(const fs::path& backups, const std::string& stamp)
{
    (void)ensure_directory(backups, kPrivateDirMode);
    // mkdir both tests and claims the name in one step, so two runs cannot share a folder. A taken
    // name leads on to "-2", "-3" and so on up to "-999"; any other error ends the search at once.
    for (int n = 1; n < 1000; ++n) {
        std::string name = "pre-restore-" + stamp;
        if (n != 1) // appended, not "-" + ...: GCC 12 misreads that insert at the front as an overlap
            name.append("-").append(std::to_string(n));
        const fs::path p = backups / name;
        if (::mkdir(p.c_str(), 0700) == 0)
            return p;
        if (errno != EEXIST)
            break;
    }
    throw Refused("impossibile creare la copia di sicurezza in " + backups.string());
}

/// The label of the install phase for a destination, from its path (file names are never shown).
std::string copy_phase_label(const std::string& rel)
{
    // The first matching test wins, so their order matters: "plugin/bot/database.db" is announced
    // as a database, because that test stands before the one for bot data.
    const std::string p = text::to_lower_ascii(rel);
    const std::string n = text::to_lower_ascii(fs::path(rel).filename().string());
    auto has = [&](std::string_view part) {
        return p.find(part) != std::string::npos;
    };
    if (n == "credentials.json" || n == "drive_token.json" || n == "token.json")
        return "importazione credenziali";
    if (is_legacy_settings_name(n) || n == "app_config.json" || n == "config_snapshot.json" ||
        n == "manifest.json")
        return "importazione file di configurazione";
    if (n == "quiverly_media.db" || has("plugin/server") || has("media_"))
        return "importazione infrastruttura media/server";
    if (n == "database.db" || (n.ends_with(".db") && n.find("database") != std::string::npos))
        return "importazione database";
    if (n == "cache_channels.db" || (n.find("channels") != std::string::npos && n.ends_with(".db")))
        return "importazione canali";
    if (has("plugin/bot") || has("/bot/") || n.find("bot") != std::string::npos)
        return "importazione dati bot";
    if (has("telegram") || has("sessions") || has("users") || has("utenti"))
        return "importazione utenti";
    if (has("backup"))
        return "importazione backup";
    return "importazione file applicazione";
}

AtomicWriteOptions private_copy_options()
{
    AtomicWriteOptions o;
    o.file_mode = kPrivateFileMode;
    o.dir_mode = kPrivateDirMode;
    return o;
}

} // namespace

namespace detail {

void maybe_kill(const std::string& step)
{
    // SIGKILL cannot be caught and runs no destructors or handlers, so what recovery finds
    // afterwards is exactly what had reached the disk by this step.
    if (!g_kill_step.empty() && g_kill_step == step)
        ::kill(::getpid(), SIGKILL);
}

fs::path journal_path(const fs::path& root)
{
    return root / kRestoreJournalName;
}

// Throws Refused when the write fails, so no step goes on under a state that was not recorded.
// Because of this install can also leave by exception, not just through its Result.
void write_journal(const fs::path& root, const nlohmann::json& journal)
{
    must(write_private_file_atomic(journal_path(root), journal.dump(2)));
}

// No value means that no journal could be read. A journal with damaged JSON becomes an empty
// object instead, so a restore still sees it as pending and recovery handles it like a missing
// state.
std::optional<nlohmann::json> read_journal(const fs::path& root)
{
    auto text = read_file(journal_path(root));
    if (!text.ok())
        return std::nullopt;
    auto j = nlohmann::json::parse(text.value(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return nlohmann::json::object();
    return j;
}

// Returns the first result row as text, which is "ok" for a healthy database, or an error message.
// Callers compare with "ok" and treat all else as damage. Use immutable for staged files; a live
// database may have a write-ahead log that has to be read.
std::string sqlite_check(const fs::path& file, const char* pragma, bool immutable)
{
    sqlite3* db = nullptr;
    const std::string uri = "file:" + file.string() + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
    // Stays in place when the statement ends without a row, so an empty result cannot pass for
    // "ok".
    std::string row = "nessun risultato";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        // The message belongs to the handle and has to be copied before the close.
        row = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return row;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    const int prepared = sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
    if (prepared != SQLITE_OK)
        row = sqlite3_errmsg(db);
    else {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW && sqlite3_column_text(st, 0))
            row = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else if (rc != SQLITE_DONE)
            row = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return row;
}

bool has_index_schema(const fs::path& file)
{
    sqlite3* db = nullptr;
    const std::string uri = "file:" + file.string() + "?mode=ro";
    int tables = 0;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                db,
                "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('files','folders')",
                -1,
                &st,
                nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            tables = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    // Table names are unique within a database, so a count of two means that both tables are
    // there.
    return tables == 2;
}

// For a closed source, a staged file or a safety copy, written into a database that must already
// exist.
Result<void> online_restore(const fs::path& source,
                            const fs::path& live,
                            int attempts,
                            const std::function<void()>& between)
{
    return online_copy(source, true, live, attempts, between);
}

// source_immutable also tells the direction. True copies a closed file into an existing live
// database; false reads a live database and may create the target, as the safety copy needs. In
// that second case the parameter named live is the new copy.
Result<void> online_copy(const fs::path& source,
                         bool source_immutable,
                         const fs::path& live,
                         int attempts,
                         const std::function<void()>& between)
{
    std::string last = "nessun tentativo";
    // Zero or negative attempts still make one try.
    for (int i = 0; i < std::max(1, attempts); ++i) {
        if (i > 0) {
            // A given callback replaces the pause of 200 ms between tries, so it has to do any
            // waiting itself.
            if (between)
                between();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        sqlite3* src = nullptr;
        sqlite3* dst = nullptr;
        const std::string uri =
            "file:" + source.string() + (source_immutable ? "?mode=ro&immutable=1" : "?mode=ro");
        bool retry = false;
        if (sqlite3_open_v2(uri.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
                SQLITE_OK ||
            sqlite3_open_v2(live.c_str(),
                            &dst,
                            SQLITE_OPEN_READWRITE | (source_immutable ? 0 : SQLITE_OPEN_CREATE),
                            nullptr) != SQLITE_OK) {
            // dst is still null when the source failed to open, so the message comes from the
            // connection that caused the failure.
            last = sqlite3_errmsg(dst ? dst : src);
        } else {
            sqlite3_busy_timeout(src, 1000);
            sqlite3_busy_timeout(dst, 1000);
            // Moves the destination's write-ahead log into its main file before the pages are
            // replaced. The result is not checked; a lock that still matters shows up in the
            // backup calls below.
            sqlite3_exec(dst, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
            if (!b) {
                last = sqlite3_errmsg(dst);
                retry = sqlite3_errcode(dst) == SQLITE_BUSY || sqlite3_errcode(dst) == SQLITE_LOCKED;
            } else {
                // -1 copies all pages in a single step, so the destination changes in one
                // transaction and does not keep a half-copied state.
                const int rc = sqlite3_backup_step(b, -1);
                // Finish must follow a failed step too: it releases the backup and rolls back an
                // incomplete copy. The copy counts as done when both calls succeed.
                const int fin = sqlite3_backup_finish(b);
                if (rc == SQLITE_DONE && fin == SQLITE_OK) {
                    sqlite3_exec(dst, "PRAGMA optimize", nullptr, nullptr, nullptr);
                    sqlite3_close_v2(dst);
                    sqlite3_close_v2(src);
                    return {};
                }
                // The step's own error is the more telling one; the code from finish is used when
                // the step itself reached the end.
                last = sqlite3_errstr(rc == SQLITE_DONE ? fin : rc);
                retry =
                    rc == SQLITE_BUSY || rc == SQLITE_LOCKED || fin == SQLITE_BUSY || fin == SQLITE_LOCKED;
            }
        }
        sqlite3_close_v2(dst);
        sqlite3_close_v2(src);
        // Just a busy or locked database is worth another try. Other errors, a failed open among
        // them, return at once.
        if (!retry) {
            logger()->debug("[SQLITE][RESTORE][EXC] {}", last);
            return Error(ErrorCode::database, last);
        }
        logger()->debug("[SQLITE][RESTORE] locked, retry: {}", last);
    }
    // The busy code matters to restore_archive, which then hands the installation to the swap
    // process instead of failing.
    return Error(ErrorCode::busy, "database in uso: " + live.string() + " (" + last + ")");
}

void remove_companions(const fs::path& file)
{
    for (const auto suffix : storage::sqlite::companion_suffixes()) {
        fs::path c = file;
        // += appends to the file name, where / would add a path component. A leftover log beside a
        // new main file could otherwise be replayed into it.
        c += std::string(suffix);
        std::error_code ec;
        fs::remove(c, ec);
    }
}

/// Puts every file of the journal back as the safety copy holds it (idempotent).
Result<void> roll_back(const fs::path& root, const nlohmann::json& journal)
{
    const fs::path safety = journal.value("safety", std::string());
    const auto& files = journal.contains("files") ? journal["files"] : nlohmann::json::array();
    std::string failures;
    // Files after the one being installed when the run stopped were never touched.
    const auto n = static_cast<std::ptrdiff_t>(files.size());
    // With five files and attempting at 2, last is 2 and the loop runs over entries 2, 1 and 0. A
    // value of -1 means nothing was touched and the loop is empty; a missing value means all
    // files.
    const std::ptrdiff_t last = std::min<std::ptrdiff_t>(n - 1, journal.value("attempting", n - 1));
    for (auto it = files.rend() - (last + 1); it != files.rend(); ++it) {
        const std::string rel = it->value("rel", std::string());
        if (rel.empty())
            continue;
        const fs::path dest = root / rel;
        const bool existed = it->value("existed", false);
        const bool db = it->value("db", false);
        std::error_code ec;
        // The file came with the restore, so undoing it means deleting it. Repeating this is
        // harmless, because a missing file is no error here.
        if (!existed) {
            fs::remove(dest, ec);
            if (db)
                remove_companions(dest);
            continue;
        }
        const fs::path saved = safety / rel;
        Result<void> back;
        // A database still in place is written through SQLite, so that other connections to it see
        // a proper transaction; a plain copy would change the file beneath them. If it is gone, a
        // file copy is enough.
        if (db && fs::exists(dest, ec))
            back = online_restore(saved, dest, 30, {});
        else
            back = copy_file_atomic(saved, dest, private_copy_options());
        // One failure does not stop the loop: the remaining files are still put back and the
        // errors are reported together.
        if (!back.ok())
            failures += (failures.empty() ? "" : "; ") + rel + ": " + back.error().message;
    }
    if (!failures.empty())
        return Error(ErrorCode::io, "ripristino della copia di sicurezza incompleto: " + failures);
    return {};
}

/// Installs every staged file of the journal, then proves each database. An error leaves the caller to
/// roll back.
Result<void> install(const fs::path& root,
                     nlohmann::json& journal,
                     int attempts,
                     const std::function<void(int, int)>& progress)
{
    const fs::path staging = journal.value("staging", std::string());
    const fs::path files_dir = staging / "files";
    // A reference into the journal itself. Changing "attempting" below leaves it valid, because
    // the default object type of this library is a std::map, whose entries do not move.
    const auto& files = journal["files"];
    int k = 0;
    const int n = static_cast<int>(files.size());
    for (const auto& f : files) {
        // Recorded before file k is touched, so a stop in the middle of it still includes that
        // file in the rollback.
        journal["attempting"] = k;
        write_journal(root, journal);
        const std::string rel = f.value("rel", std::string());
        const fs::path src = files_dir / rel;
        const fs::path dest = root / rel;
        const bool db = f.value("db", false);
        std::error_code ec;
        if (!fs::exists(src, ec)) {
            // Installed by an earlier run of this journal (a rename leaves no staged copy).
            if (!fs::exists(dest, ec))
                return Error(ErrorCode::not_found, "file preparato mancante: " + rel);
        } else if (db && fs::exists(dest, ec)) {
            if (auto done = online_restore(src, dest, attempts, {}); !done.ok()) {
                // The online backup writes in one transaction: a failed one left the database as it was.
                journal["attempting"] = k - 1;
                // Written with k - 1, so the rollback leaves this unchanged database alone and
                // does not try to open a file that is in use.
                write_journal(root, journal);
                return done;
            }
        } else {
            QV_TRY_VOID(ensure_directory(dest.parent_path(), kPrivateDirMode));
            // The main file does not exist here, but companions of an earlier one may; they must
            // go before the new database takes that name.
            if (db)
                remove_companions(dest);
            // Staging lies inside the root, so this is normally a rename within one file system:
            // the destination is either the old file or the complete new one.
            fs::rename(src, dest, ec);
            if (ec)
                return Error(ErrorCode::io, "impossibile installare " + rel + ": " + ec.message());
            // The rename is an entry in the directory, so the directory is synced as well to make
            // it survive a power loss.
            sync_directory(dest.parent_path());
        }
        ++k;
        maybe_kill("installed-" + std::to_string(k));
        if (progress)
            progress(k, n);
    }
    // A second pass, after the last file is in place, so each database is checked as the program
    // will find it.
    for (const auto& f : files) {
        if (!f.value("db", false))
            continue;
        const std::string rel = f.value("rel", std::string());
        const fs::path dest = root / rel;
        // Not immutable, because the live database may have a log beside it. quick_check leaves
        // out the comparison of indexes with their tables; the full integrity_check has already
        // run on the staged copy.
        const std::string quick = sqlite_check(dest, "PRAGMA quick_check", false);
        if (lower(quick) != "ok")
            return Error(ErrorCode::corrupt, "database ripristinato non valido: " + rel + " (" + quick + ")");
        if (lower(fs::path(rel).filename().string()) == "database.db" && !has_index_schema(dest))
            return Error(ErrorCode::corrupt, "database.db ripristinato senza lo schema dell'indice");
    }
    return {};
}

// Copies each live file that is about to be replaced and adds "existed", "db" and "safety" to the
// journal, which install and roll_back depend on. The journal is changed in memory here; the
// caller must write it before the first file is installed.
Result<void> prepare_safety(const fs::path& root, nlohmann::json& journal, int attempts)
{
    const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    fs::path safety;
    try {
        safety = numbered_safety_folder(root / "backups", stamp);
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, e.what());
    }
    std::error_code ec;
    int copied = 0;
    for (auto& f : journal["files"]) {
        const std::string rel = f.value("rel", std::string());
        const fs::path dest = root / rel;
        const bool existed = fs::is_regular_file(dest, ec);
        // SQLite copying needs a database on both sides. If the live file under that name is
        // something else, db becomes false and the file is saved and replaced as plain bytes.
        const bool db = f.value("staged_db", false) && (!existed || is_sqlite_file(dest));
        f["existed"] = existed;
        f["db"] = db;
        if (!existed)
            continue;
        const fs::path saved = safety / rel;
        Result<void> done = ensure_directory(saved.parent_path(), kPrivateDirMode);
        // A live database goes through the online backup, which gives a consistent copy even while
        // another connection is using it.
        if (done.ok())
            done = db ? online_copy(dest, false, saved, attempts, {})
                      : copy_file_atomic(dest, saved, private_copy_options());
        if (!done.ok()) {
            // An incomplete copy must not be taken for a usable one, so the whole folder goes. Up
            // to here no live file has been changed.
            fs::remove_all(safety, ec);
            return done;
        }
        ::chmod(saved.c_str(), 0600);
        ++copied;
    }
    nlohmann::json manifest = {{"created_at", stamp}, {"root", root.string()}, {"files", copied}};
    if (auto w = write_private_file_atomic(safety / "manifest.json", manifest.dump(2)); !w.ok()) {
        fs::remove_all(safety, ec);
        return w;
    }
    logger()->debug("[RESTORE] snapshot sicurezza creato: {} ({} file)", safety.string(), copied);
    logger()->debug("[RESTORE][SAFETY] snapshot={}", safety.string());
    journal["safety"] = safety.string();
    return {};
}

// Used by recovery for a pending swap. It does not undo a failed installation; the caller has to
// roll back with the same journal object, which by then holds the safety path and the last
// attempted file.
Result<void> install_with_safety(const fs::path& root, nlohmann::json& journal, int attempts)
{
    journal["attempting"] = -1; // nothing is installed before the safety copy exists
    QV_TRY_VOID(prepare_safety(root, journal, attempts));
    // The state, the safety path and an untouched position reach the disk together, before the
    // first file moves.
    journal["state"] = "installing";
    journal["attempting"] = -1;
    write_journal(root, journal);
    return install(root, journal, attempts, {});
}

// Staging goes first and the journal last, so a stop in between leaves a journal that still names
// the folder. The safety copy stays where it is.
void finish_cleanup(const fs::path& root, const nlohmann::json& journal)
{
    std::error_code ec;
    const std::string staging = journal.value("staging", std::string());
    if (!staging.empty())
        fs::remove_all(staging, ec);
    fs::remove(journal_path(root), ec);
    sync_directory(root);
}

} // namespace detail

using namespace detail;

namespace testing {
// Takes a step name as passed to maybe_kill, for example "extracted" or "installed-1"; an empty
// name switches the stop off.
void kill_at_step(std::string step)
{
    g_kill_step = std::move(step);
}
} // namespace testing

fs::path effective_restore_root(const fs::path& root, bool is_frozen)
{
    if (!is_frozen)
        return root;
    std::error_code ec;
    // The given folder is already the data folder when it holds both backend and plugin or is
    // itself called _internal. Otherwise the data belongs one level down, and that folder is
    // created here.
    if ((fs::is_directory(root / "backend", ec) && fs::is_directory(root / "plugin", ec)) ||
        lower(root.filename().string()) == "_internal")
        return root;
    const fs::path inner = root / "_internal";
    fs::create_directories(inner, ec);
    return inner;
}

// Everything up to the safety copy works on the staging folder, so a refusal there costs nothing
// but that folder. Errors are thrown as exceptions inside the try block and end up as a failed
// outcome with the message.
RestoreOutcome restore_archive(const RestoreRequest& request)
{
    RestoreOutcome out;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(request.root, ec), ec);
    fs::path staging;
    // These two flags tell the catch block how much to undo: with neither set it removes staging,
    // journal_written adds the journal, and installing requires a rollback before both.
    bool journal_written = false;
    bool installing = false;
    nlohmann::json journal;
    try {
        must(ensure_directory(root, kPrivateDirMode));
        root = effective_restore_root(fs::canonical(root), request.is_frozen);
        logger()->debug("[RESTORE][ROOTS] BASE_ROOT={}", request.root.string());
        logger()->debug("[RESTORE][ROOTS] RESTORE_ROOT={}", root.string());
        // A second run would overwrite the journal, which is the record of how to undo the first.
        // Inspections are refused as well while one is pending.
        if (read_journal(root))
            throw Refused(
                "un ripristino precedente non e' terminato: avvia Quiverly o usa qvctl backup recover");
        report(request, 0, "Preparazione ripristino…");

        const bool encrypted = lower(request.archive.filename().string()).size() >= 4 &&
                               lower(request.archive.filename().string()).ends_with(".enc");
        const std::string key(text::trim_ascii(request.key));
        if (encrypted && key.empty())
            throw Refused("Backup .enc ma ENCRYPTION_KEY_ENC assente.");
        // A malformed key is reported here, before a folder is created or any data decrypted.
        if (encrypted)
            must(check_fernet_key(key));
        if (!fs::is_regular_file(request.archive, ec))
            throw Refused("backup non trovato: " + request.archive.string());

        // An inspection stages outside the root and keeps no journal: it touches nothing there.
        std::error_code tec;
        const fs::path staging_parent = request.inspect_only ? fs::temp_directory_path(tec) : root;
        std::string tmpl = (staging_parent / "restore_XXXXXX").string();
        // mkdtemp replaces the six X in the buffer with a unique ending and creates the folder for
        // this user alone, so the path is read back from tmpl.
        if (!::mkdtemp(tmpl.data()))
            throw Refused("impossibile creare la cartella di lavoro in " + root.string());
        staging = tmpl;
        logger()->debug("[RESTORE][STAGING] {}", staging.string());
        journal = {
            {"state", "preparing"}, {"staging", staging.string()}, {"archive", request.archive.string()}};
        if (!request.inspect_only) {
            // Written as soon as the folder exists, so that an interrupted run can find and remove
            // it.
            write_journal(root, journal);
            journal_written = true;
        }
        maybe_kill("preparing");

        report(request, 2, "Lettura backup…");
        logger()->debug("[RESTORE] lettura backup: {}", request.archive.string());
        fs::path zip_file = request.archive;
        if (encrypted) {
            // The encrypted file is base64 text, where four characters hold three bytes: a 400 MiB
            // archive needs at most 300 MiB once decrypted.
            const std::uint64_t need = file_size_or_zero(request.archive) * 3 / 4;
            if (free_bytes(root) < need)
                throw Refused("Spazio libero insufficiente per decifrare il backup.");
            zip_file = staging / "archive.zip";
            auto sink = must(FileSink::create(zip_file));
            must(decrypt_fernet_file(request.archive, key, *sink));
        }

        report(request, 5, "Apertura archivio…");
        auto zip = must(ZipReader::open(zip_file));
        std::vector<std::pair<std::uint64_t, std::string>> accepted;
        std::optional<std::uint64_t> manifest_index, snapshot_index;
        std::uint64_t entries = 0, needed = 0;
        for (const auto& m : zip->members()) {
            if (m.directory)
                continue;
            ++entries;
            const MemberVerdict v = classify_member(m.name, m.symlink);
            // Three outcomes: a reason means refused and is listed for the user, no reason and no
            // path means ignored, and a path means the member will be extracted.
            if (!v.reason.empty()) {
                logger()->debug("[RESTORE][SKIP] {} -> {}", m.name, v.reason);
                out.skipped.push_back(m.name + " -> " + v.reason);
                continue;
            }
            if (!v.path) {
                // classify_member gives no path for these two, so they are recognised here by
                // their exact name at the top level and read later from the archive instead of
                // being extracted.
                if (m.name == "manifest.json")
                    manifest_index = m.index;
                else if (m.name == "config_snapshot.json")
                    snapshot_index = m.index;
                continue;
            }
            accepted.emplace_back(m.index, *v.path);
            needed += m.size;
        }
        logger()->debug("[RESTORE][ZIP] entries={}", entries);
        // A settings snapshot alone does not count as content to restore.
        if (accepted.empty())
            throw Refused("Il backup non contiene file ripristinabili.");

        // Room for the staged files and for the safety copy of every file they replace.
        std::uint64_t replaced = 0;
        for (const auto& [index, rel] : accepted)
            replaced += file_size_or_zero(root / rel);
        // The extra 1 << 20 is 1 MiB of reserve beyond the staged files and the safety copy.
        if (free_bytes(root) < needed + replaced + (1 << 20))
            throw Refused("Spazio libero insufficiente: servono " +
                          std::to_string((needed + replaced) >> 20) +
                          " MiB per i file e la copia di sicurezza.");

        const fs::path files_dir = staging / "files";
        must(ensure_directory(files_dir, kPrivateDirMode));
        const fs::path canonical_files = fs::canonical(files_dir);
        std::map<std::string, std::uint64_t> staged_sizes;
        int k = 0;
        for (const auto& [index, rel] : accepted) {
            // A stop is honoured between files and within an extraction. After this loop it is no
            // longer looked at, so checks and installation run to their end.
            if (request.stop.stop_requested())
                throw Refused("Ripristino annullato.");
            // Different member names can lead to one path, for example "database.db" and
            // "__PROJ__/database.db". The later one would silently replace the first, so the
            // archive is refused.
            if (staged_sizes.count(rel))
                throw Refused("voce ZIP ripetuta: " + rel);
            const fs::path dest = files_dir / rel;
            must(ensure_directory(dest.parent_path(), kPrivateDirMode));
            // The name has already passed classify_member; this checks the real folder after links
            // are resolved. A relative path that is empty or begins with ".." lies outside.
            const fs::path parent = fs::canonical(dest.parent_path());
            const auto inside = parent.lexically_relative(canonical_files);
            if (inside.empty() || *inside.begin() == "..")
                throw Refused("percorso fuori dalla cartella di lavoro: " + rel);
            must(zip->extract(index, dest, request.stop));
            // The index stored with the path is also used as the position in members(), so both
            // must keep the same numbering.
            staged_sizes[rel] = zip->members()[index].size;
            ++k;
            // Extraction covers 5 to 55 percent: the second of four files gives 5 + 50 * 2 / 4 =
            // 30.
            report(request,
                   5 + 50 * k / static_cast<int>(accepted.size()),
                   "Importazione archivio… (" + std::to_string(k) + "/" + std::to_string(accepted.size()) +
                       ")");
        }
        // The decrypted archive is deleted once its files are out, which gives its space back
        // before the safety copy. The later reads go through the reader opened above.
        if (encrypted)
            fs::remove(zip_file, ec);
        maybe_kill("extracted");

        // The manifest: every listed item present at its size.
        if (manifest_index) {
            const std::string text = must(zip->read(*manifest_index, kJsonLimit));
            const auto manifest = nlohmann::json::parse(text, nullptr, false);
            if (manifest.is_discarded() || !manifest.is_object())
                throw Refused("manifest.json illeggibile");
            for (const auto& item : manifest.value("items", nlohmann::json::array())) {
                // Listed paths go through the same function as the member names, so old prefixes
                // and separators end up in the same form. Items that would not be restored anyway
                // are passed over.
                const MemberVerdict v = classify_member(item.value("archive_path", std::string()), false);
                if (!v.path)
                    continue;
                const auto found = staged_sizes.find(*v.path);
                if (found == staged_sizes.end())
                    throw Refused("Backup incompleto: manca " + *v.path);
                // An item without a whole-number size is checked for presence alone.
                if (item.contains("size") && item["size"].is_number_integer() &&
                    item["size"].get<std::int64_t>() != static_cast<std::int64_t>(found->second))
                    throw Refused("Backup incompleto: " + *v.path +
                                  " ha una dimensione diversa dal manifest");
            }
        }
        // Every database whole.
        std::map<std::string, bool> is_db;
        for (const auto& [rel, size] : staged_sizes) {
            const bool db = is_sqlite_file(files_dir / rel);
            is_db[rel] = db;
            if (!db)
                continue;
            // Runs the full check, because the staged copy can still be thrown away without loss.
            // Immutable access also keeps SQLite from leaving companion files in staging.
            const std::string row = sqlite_check(files_dir / rel, "PRAGMA integrity_check", true);
            if (lower(row) != "ok") {
                logger()->debug("[RESTORE] {}: integrity_check non valido: {}", rel, row);
                throw Refused("Database danneggiato nel backup: " + rel + " (integrity_check: " + row + ")");
            }
        }
        // The index: not smaller than the live one unless the user says so.
        const fs::path staged_index = files_dir / "database.db";
        if (fs::exists(staged_index, ec)) {
            out.archive_files = count_active_files(staged_index);
            if (fs::exists(root / "database.db", ec))
                out.live_files = count_active_files(root / "database.db");
            // An unknown count of -1 on either side skips the comparison. The question to the user
            // comes last in the condition, so it is asked just when 80 files would replace 100,
            // say, and neither accept_fewer nor an inspection has settled it.
            if (out.live_files >= 0 && out.archive_files >= 0 && out.archive_files < out.live_files &&
                !request.accept_fewer && !request.inspect_only &&
                !(request.confirm_fewer && request.confirm_fewer(out.archive_files, out.live_files)))
                throw Refused("Il backup contiene meno file attivi (" + std::to_string(out.archive_files) +
                              ") dell'indice attuale (" + std::to_string(out.live_files) +
                              "): ripristino annullato.");
        }
        // The settings: config.json from the snapshot, with this machine's secrets where the archive has
        // none and the old root's paths moved under this one.
        nlohmann::json current = nlohmann::json::object();
        // A missing or damaged config.json leaves an empty object; then there are no local secrets
        // to carry over and the restore goes on.
        if (auto text = read_file(root / "config.json"); text.ok()) {
            auto parsed = nlohmann::json::parse(text.value(), nullptr, false);
            if (parsed.is_object())
                current = parsed;
        }
        std::optional<nlohmann::json> restored_config;
        if (snapshot_index) {
            auto snap = nlohmann::json::parse(must(zip->read(*snapshot_index, kJsonLimit)), nullptr, false);
            if (snap.is_discarded() || !snap.is_object())
                throw Refused("config_snapshot.json illeggibile");
            // Local values fill gaps and nothing more: a secret that the archive does hold is
            // kept, and a key missing on both sides stays missing.
            for (const char* secret : kSnapshotSecretKeys)
                if ((!snap.contains(secret) || blank(snap[secret])) && current.contains(secret))
                    snap[secret] = current[secret];
            if ((!snap.contains("BOT_TOKENS") || blank(snap["BOT_TOKENS"])) && current.contains("BOT_TOKENS"))
                snap["BOT_TOKENS"] = current["BOT_TOKENS"];
            const std::string old_root = snap.value("ROOT_DIR", std::string());
            // A root of "/" is not rewritten, since a setting whose whole value is "/" would then
            // be turned into this root.
            if (!old_root.empty() && old_root != "/")
                replace_root_paths(snap, old_root, root.string());
            // Set even if the snapshot names no root, and after the rewrite, so the restored
            // settings point at this folder.
            snap["ROOT_DIR"] = root.string();
            restored_config = snap;
        }
        // Identifiers encrypted with a key this machine will not have are refused.
        if (fs::exists(staged_index, ec)) {
            // An index without encrypted identifiers gives no token, and then there is nothing a
            // wrong key could make unreadable.
            if (const auto token = sample_token(staged_index)) {
                const std::string restored_key =
                    restored_config ? restored_config->value("ENCRYPTION_KEY_ENC", std::string())
                                    : std::string();
                const std::string current_key = current.value("ENCRYPTION_KEY_ENC", std::string());
                // The archive's own key fits, so the restored settings stay as they are and this
                // branch is empty on purpose.
                if (key_decrypts(restored_key, *token)) {
                } else if (key_decrypts(current_key, *token)) {
                    // The index was written with this machine's key, so that key must replace the
                    // one in the restored settings, which has just failed to open it.
                    if (restored_config) {
                        (*restored_config)["ENCRYPTION_KEY_ENC"] = current_key;
                        (*restored_config)["ENABLE_DB_ENCRYPTION"] = true;
                    }
                } else {
                    throw Refused(
                        "L'indice del backup e' cifrato con una chiave che non e' ne' quella del backup "
                        "ne' quella attuale: ripristino rifiutato.");
                }
            }
        }
        if (restored_config) {
            // Written after the extraction, so the merged settings replace a config.json the
            // archive may have brought along.
            must(write_private_file_atomic(files_dir / "config.json", json_text(*restored_config)));
            // The size no longer matters at this point; from here on just the names and number of
            // entries in the map are used. As a plain file it will be installed by rename.
            staged_sizes["config.json"] = 0;
            is_db["config.json"] = false;
        }
        maybe_kill("checked");
        // An inspection has now passed the same checks on the archive. It ends before the order,
        // the safety copy and any change to live data.
        if (request.inspect_only) {
            out.end = RestoreOutcome::End::inspected;
            out.files = static_cast<std::int64_t>(staged_sizes.size());
            out.message =
                "Backup verificato: " + std::to_string(staged_sizes.size()) + " file ripristinabili.";
            fs::remove_all(staging, ec);
            return out;
        }

        // The order of installation: pinned databases first, then shorter paths.
        std::vector<std::string> order;
        for (const auto& [rel, size] : staged_sizes)
            order.push_back(rel);
        // The two databases are matched by file name in any folder. Coming first, they let a lock
        // show itself before the plain files have moved. Paths of equal length keep the
        // alphabetical order of the map.
        std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
            auto pinned = [](const std::string& r) {
                const std::string n = text::to_lower_ascii(fs::path(r).filename().string());
                return n == "database.db" || n == "cache_channels.db";
            };
            if (pinned(a) != pinned(b))
                return pinned(a);
            return a.size() < b.size();
        });
        nlohmann::json files = nlohmann::json::array();
        for (const auto& rel : order)
            files.push_back({{"rel", rel}, {"staged_db", is_db[rel]}});
        journal["files"] = files;
        auto hand_over = [&]() -> RestoreOutcome {
            // The program still holds a database: the swap process installs the same checked files once it
            // has the root to itself, with a safety copy made then.
            journal["state"] = "swap_pending";
            // Any earlier safety copy no longer applies, because the swap process makes its own
            // just before it installs.
            journal.erase("safety");
            write_journal(root, journal);
            // Started after the journal is written, since the other process reads its task from
            // there. If the start fails, must throws and the catch block removes staging and
            // journal.
            must(request.spawn_swapper(staging, root));
            out.end = RestoreOutcome::End::handed_over;
            out.files = static_cast<std::int64_t>(order.size());
            out.message = kCloseToFinishText;
            report(request, 100, out.message);
            return out;
        };

        report(request, 54, "Creazione copia di sicurezza…");
        if (auto safe = prepare_safety(root, journal, request.online_restore_attempts); !safe.ok()) {
            // No live file has changed yet, so a busy database can be left to the swap process
            // without a rollback.
            if (safe.error().code == ErrorCode::busy && request.spawn_swapper)
                return hand_over();
            throw Refused(safe.error().message);
        }
        out.safety_copy = journal["safety"].get<std::string>();
        // Read back because prepare_safety changed the entries inside the journal, while this
        // variable was a separate copy.
        files = journal["files"];
        maybe_kill("safety");

        journal["state"] = "installing";
        journal["attempting"] = -1;
        write_journal(root, journal);
        // Set after the journal is on disk and before the first file moves. From here any
        // exception leads to a rollback.
        installing = true;
        maybe_kill("installing");

        const int total = static_cast<int>(files.size());
        // The callback counts from 1, hence the i - 1. Installation covers 55 to 95 percent: file
        // 2 of 4 gives 55 + 40 * 2 / 4 = 75.
        auto installed = install(root, journal, request.online_restore_attempts, [&](int i, int n) {
            const std::string rel = files[static_cast<std::size_t>(i - 1)].value("rel", std::string());
            report(request,
                   55 + 40 * i / std::max(1, n),
                   copy_phase_label(rel) + "… (" + std::to_string(i) + "/" + std::to_string(n) + ")");
        });
        if (!installed.ok()) {
            const Error cause = installed.error();
            // The old data goes back before it is decided whether to hand over, so the program
            // keeps running on its previous files in either case.
            auto back = roll_back(root, journal);
            // installing is still true at this throw, so the catch block tries the rollback once
            // more and keeps the journal if that fails too.
            if (!back.ok())
                throw Refused(cause.message + "; " + back.error().message);
            // The rollback is complete; clearing the flag keeps the catch block from repeating it.
            installing = false;
            if (cause.code == ErrorCode::busy && request.spawn_swapper)
                return hand_over();
            throw Refused(cause.message);
        }
        maybe_kill("verified");
        // Recorded before staging is removed: a stop after this write makes recovery finish the
        // cleanup, while a stop before it makes recovery roll back.
        journal["state"] = "committed";
        write_journal(root, journal);
        maybe_kill("committed");
        finish_cleanup(root, journal);
        out.end = RestoreOutcome::End::restored;
        out.files = total;
        out.message = "Ripristino completato. Riavvio applicazione…";
        report(request, 100, out.message);
        return out;
    } catch (const std::exception& e) {
        logger()->debug("[RESTORE][EXC] {}", e.what());
        if (installing) {
            if (auto back = roll_back(root, journal); !back.ok()) {
                out.message = std::string(e.what()) + "; " + back.error().message;
                out.end = RestoreOutcome::End::failed;
                report(request, 100, "Errore ripristino:\n" + out.message);
                return out; // the journal stays: the next start or qvctl backup recover rolls back again
            }
        }
        // Reached when nothing was installed or the rollback succeeded, so staging and journal are
        // no longer needed.
        if (!staging.empty())
            fs::remove_all(staging, ec);
        if (journal_written)
            fs::remove(journal_path(root), ec);
        out.end = RestoreOutcome::End::failed;
        out.message = e.what();
        report(request, 100, "Errore ripristino:\n" + out.message);
        return out;
    }
}

// The journal's state alone decides what happens. Without a journal the default outcome is
// returned and nothing is touched.
RecoveryOutcome recover_interrupted_restore(const fs::path& root)
{
    RecoveryOutcome out;
    auto journal = read_journal(root);
    if (!journal)
        return out;
    const std::string state = journal->value("state", std::string());
    std::error_code ec;
    // "preparing" is left behind before any live file is replaced, so removing staging is enough.
    // An empty state also covers a journal whose JSON could not be read.
    if (state == "preparing" || state.empty()) {
        finish_cleanup(root, *journal);
        out.end = RecoveryOutcome::End::cleaned;
        out.message = "Ripristino interrotto prima dell'installazione: nessun file modificato.";
        return out;
    }
    if (state == "committed") {
        finish_cleanup(root, *journal);
        out.end = RecoveryOutcome::End::finished;
        out.message = "Ripristino completato.";
        return out;
    }
    if (state == "rolled_back") {
        const std::string why = journal->value("message", std::string());
        finish_cleanup(root, *journal);
        out.end = RecoveryOutcome::End::rolled_back;
        out.message = "Ripristino annullato, i dati precedenti sono stati rimessi al loro posto" +
                      (why.empty() ? std::string(".") : ": " + why);
        return out;
    }
    if (state == "swap_pending") {
        // Thirty tries with 200 ms between them give a database that is still closing about six
        // seconds, besides SQLite's own waiting time.
        auto installed = install_with_safety(root, *journal, 30);
        if (installed.ok()) {
            (*journal)["state"] = "committed";
            // As in restore_archive, the committed state goes to disk before the cleanup, so a
            // stop in between does not undo a finished installation.
            write_journal(root, *journal);
            finish_cleanup(root, *journal);
            out.end = RecoveryOutcome::End::finished;
            out.message = "Ripristino completato.";
            return out;
        }
        // Kept for the final message; control then falls through to the rollback. If the safety
        // copy was what failed, attempting is -1 and the rollback has no files to put back.
        out.message = installed.error().message;
    }
    // "installing" (or an install above that failed): the old data goes back.
    if (auto back = roll_back(root, *journal); !back.ok()) {
        // The journal is left in place, so a later call can try the same rollback again.
        out.end = RecoveryOutcome::End::failed;
        out.message = back.error().message;
        return out;
    }
    finish_cleanup(root, *journal);
    out.end = RecoveryOutcome::End::rolled_back;
    out.message = "Ripristino interrotto: i dati precedenti sono stati rimessi al loro posto" +
                  (out.message.empty() ? std::string(".") : " (" + out.message + ").");
    return out;
}

// Closing the descriptor releases the lock, and the system does the same when the process dies, so
// a leftover lock file does not block the next start.
RootLock::~RootLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// True means this object holds the lock, false that it was not granted, and an error that the lock
// file could not be opened.
Result<bool> RootLock::try_acquire(const fs::path& root)
{
    // Needed for repeated calls: flock belongs to the open file, so a second open in the same
    // process would be refused by the first.
    if (m_fd >= 0)
        return true;
    const fs::path file = root / storage::kInstanceLockFileName;
    // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited copy would
    // hold the lock after this process has closed its own.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(ErrorCode::io, "cannot open " + file.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

} // namespace qv::backup
