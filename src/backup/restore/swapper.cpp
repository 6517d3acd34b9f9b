/*
 * Finishes a restore left pending, in a separate process, once the running program has let go of
 * the data root. spawn_swapper_process starts that process, and run_swapper_args hands its
 * arguments to swapper_cli. The processes share only the journal and the instance lock:
 * swapper_cli checks the journal, waits for the lock, reads the journal again, then takes the
 * safety copy, installs, and commits or rolls back. The journal's state is written before the
 * first file changes and again at the end, so a later start can tell how far the swap came.
 */
#include "backup/restore/swapper.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <unistd.h>

#include "backup/inventory.h"
#include "backup/restore/restore.h"
#include "backup/restore/restore_detail.h"
#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/time_format.h"

namespace qv::backup {

namespace fs = std::filesystem;

namespace {

class SwapLog
{
public:
    explicit SwapLog(const fs::path& root)
    {
        (void)ensure_directory(root / "logs", kPrivateDirMode);
        // Append mode keeps the lines of earlier swaps. A folder that could not be made shows up
        // as a stream that is not open, and line() then writes to the logger alone.
        m_out.open(root / kSwapLogName, std::ios::app);
    }

    void line(const std::string& text)
    {
        const std::string stamped =
            format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + " [SWAP] " + text;
        log::get("settings.gui")->debug("[SWAP] {}", text);
        if (m_out) {
            m_out << stamped << '\n';
            // Flushed per line so that the log still shows the last step reached if the process is
            // killed.
            m_out.flush();
        }
    }

private:
    std::ofstream m_out;
};

bool exec_ok(sqlite3* db, const char* sql, std::string* error = nullptr)
{
    char* msg = nullptr;
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok && error)
        *error = msg ? msg : "errore";
    // The message belongs to SQLite: it is copied above, then freed here. sqlite3_free accepts
    // null, so success needs no branch.
    sqlite3_free(msg);
    return ok;
}

// A statement that fails, a result without rows and a NULL first column all give an empty string.
// The text is copied before the finalize, which invalidates SQLite's pointer.
std::string first_text(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

} // namespace

bool try_unlock_sqlite(const fs::path& path, int attempts, double base_sleep)
{
    if (!is_sqlite_file(path))
        return true;
    auto logger = log::get("settings.gui");
    logger->debug("[SQLITE] unlock: {}", path.string());
    for (int i = 0; i < attempts; ++i) {
        sqlite3* db = nullptr;
        std::string error;
        bool locked_ok = false;
        std::string mode;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            // Each statement waits at most about 50 ms for a lock; the longer waiting is left to
            // the growing pause between attempts.
            sqlite3_busy_timeout(db, 50);
            mode = first_text(db, "PRAGMA journal_mode");
            logger->debug("[SQLITE] journal_mode={}", mode);
            // Moves the WAL's content into the main file and empties the WAL. A failure is only
            // logged, because the lock probe below decides the attempt.
            if (mode == "wal") {
                if (exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)", &error))
                    logger->debug("[SQLITE] checkpoint(TRUNCATE) OK");
                else
                    logger->debug("[SQLITE] checkpoint fail: {}", error);
            }
            // Getting the write lock proves that no other connection is writing. It is given back
            // at once, with nothing changed.
            if (exec_ok(db, "BEGIN IMMEDIATE", &error) || exec_ok(db, "BEGIN EXCLUSIVE", &error)) {
                locked_ok = true;
                exec_ok(db, "ROLLBACK");
            } else {
                logger->debug("[SQLITE] BEGIN fail: {}", error);
            }
            if (locked_ok) {
                mode = first_text(db, "PRAGMA journal_mode=DELETE");
                exec_ok(db, "PRAGMA optimize");
            }
        } else {
            error = sqlite3_errmsg(db);
        }
        // Runs after a failed open too, since SQLite may hand out a handle that still has to be
        // closed. It also comes before the companions are removed, so this function's own
        // connection no longer uses them.
        sqlite3_close_v2(db);
        if (locked_ok && mode != "wal") {
            for (const char* suffix : {"-wal", "-shm", "-journal"}) {
                fs::path side = path;
                side += suffix;
                std::error_code ec;
                if (fs::exists(side, ec)) {
                    if (fs::remove(side, ec))
                        logger->debug("[SQLITE] sidecar removed: {}", side.string());
                    else
                        logger->debug("[SQLITE] sidecar not removable: {} ({})", side.string(), ec.message());
                }
            }
            return true;
        }
        logger->debug(
            "[SQLITE] attempt {}/{} fail: {}", i + 1, attempts, error.empty() ? "database in uso" : error);
        // The pause doubles each time: with 6 attempts and a base of 0.1 it is 0.1, 0.2, 0.4, 0.8,
        // 1.6 and 3.2 seconds, about 6.3 in all, the last one coming before the false.
        std::this_thread::sleep_for(std::chrono::duration<double>(base_sleep * (1 << i)));
    }
    return false;
}

int swapper_cli(const fs::path& staging, const fs::path& root, const SwapOptions& options)
{
    const auto sleep = [&](std::chrono::milliseconds d) {
        if (options.sleep)
            options.sleep(d);
        else
            std::this_thread::sleep_for(d);
    };
    SwapLog log(root);
    try {
        log.line("start. staging=" + staging.string() + " root=" + root.string());
        auto journal = detail::read_journal(root);
        std::error_code ec;
        // An unreadable journal arrives as an empty object, so its state is empty and it ends here
        // too. Both staging paths are made canonical, so that a relative or linked spelling of the
        // same folder still matches.
        if (!journal || journal->value("state", std::string()) != "swap_pending" ||
            fs::weakly_canonical(journal->value("staging", std::string()), ec) !=
                fs::weakly_canonical(staging, ec)) {
            log.line("nessun ripristino in attesa per questa cartella: niente da fare.");
            return 0;
        }
        RootLock lock;
        // With the default options this waits up to 600 times 500 ms, about five minutes. An error
        // from try_acquire counts as not held and is retried.
        for (int i = 0; i < options.lock_attempts; ++i) {
            auto got = lock.try_acquire(root);
            if (got.ok() && got.value())
                break;
            if (i == 0)
                log.line("attendo la chiusura di Quiverly (instance lock)...");
            sleep(options.lock_delay);
        }
        // The journal is left at "swap_pending", the state from which recover_interrupted_restore
        // can still install the staging.
        if (!lock.held()) {
            log.line("GIVEUP: Quiverly non si e' chiuso; il prossimo avvio completera' il ripristino.");
            return 0;
        }
        journal = detail::read_journal(root); // the program may have finished it before it closed
        if (!journal || journal->value("state", std::string()) != "swap_pending") {
            log.line("ripristino gia' concluso.");
            return 0;
        }
        // A copy, so the names used in the messages do not depend on later changes to the journal.
        const auto files = (*journal)["files"];
        log.line("files totali: " + std::to_string(files.size()));
        // Only preparation: a database that stays busy does not stop the swap here, as the result
        // is ignored and the online restore makes its own tries.
        for (const auto& f : files)
            if (f.value("staged_db", false))
                (void)try_unlock_sqlite(root / f.value("rel", std::string()), 6, 0.1);
        int k = 0;
        (*journal)["attempting"] = -1; // nothing is installed before the safety copy exists
        auto installed = detail::prepare_safety(root, *journal, options.file_attempts);
        if (installed.ok()) {
            log.line("copia di sicurezza: " + journal->value("safety", std::string()));
            (*journal)["state"] = "installing";
            (*journal)["attempting"] = -1;
            // Must be on disk before install touches the first file: from here on, a kill makes
            // the next start roll back from the safety copy instead of installing again.
            detail::write_journal(root, *journal);
            installed = detail::install(root, *journal, options.file_attempts, [&](int i, int n) {
                k = i;
                log.line("[" + std::to_string(i) + "/" + std::to_string(n) + "] replace OK: " +
                         (*journal)["files"][static_cast<std::size_t>(i - 1)].value("rel", std::string()));
            });
        }
        if (!installed.ok()) {
            // k is the 1-based number of the last file reported as installed, hence also the
            // 0-based index of the next one. After two of five files, k is 2, files[2] is the
            // third, and the log says [3/5].
            const std::string rel = k < static_cast<int>(files.size())
                                        ? files[static_cast<std::size_t>(k)].value("rel", std::string())
                                        : std::string();
            log.line("[" + std::to_string(k + 1) + "/" + std::to_string(files.size()) + "] GIVEUP: " + rel +
                     " -> " + installed.error().message);
            auto back = detail::roll_back(root, *journal);
            // When the roll-back fails, the return below comes before the staging is removed, so
            // both the folder and the journal stay for the next start.
            if (!back.ok()) {
                log.line("rollback incompleto: " + back.error().message);
                (*journal)["state"] = "installing"; // the next start rolls back again
                detail::write_journal(root, *journal);
                return 0;
            }
            std::error_code rec;
            // The error code form does not throw on a folder that cannot be removed, so the
            // "rolled_back" state is still written.
            fs::remove_all(journal->value("staging", std::string()), rec);
            (*journal)["state"] = "rolled_back";
            (*journal)["message"] = installed.error().message;
            detail::write_journal(root, *journal);
            log.line("rollback completato: i dati precedenti sono al loro posto.");
            return 0;
        }
        (*journal)["state"] = "committed";
        // Written before the cleanup: a kill in between leaves a finished restore that only needs
        // cleaning up, not one that would be rolled back.
        detail::write_journal(root, *journal);
        detail::finish_cleanup(root, *journal);
        log.line("staging eliminato.");
    } catch (const std::exception& e) {
        // A journal write that throws ends here, and the journal keeps the last state that reached
        // the disk. The exit code is 0 on this path as well, so the outcome is read from the log
        // and the journal.
        log.line(std::string("EXC swapper: ") + e.what());
    }
    return 0;
}

int run_swapper_args(int argc, char** argv)
{
    // Four arguments are the program, the flag, the staging and the root. The flag itself is not
    // compared here; that is up to the caller.
    if (argc < 4 || !argv[2] || !argv[3] || !*argv[2] || !*argv[3]) {
        log::get("settings.gui")->debug("[SWAPPER] argomenti mancanti.");
        std::cerr << "[SWAPPER] argomenti mancanti." << std::endl;
        return 2;
    }
    return swapper_cli(argv[2], argv[3]);
}

} // namespace qv::backup

namespace qv::backup {

Result<void> spawn_swapper_process(const fs::path& program, const fs::path& staging, const fs::path& root)
{
    log::get("settings.gui")->debug("[SWAPPER] start. staging={} root={}", staging.string(), root.string());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the child from the caller's terminal, so a hang-up there does
    // not end the swap.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // argv needs writable char pointers, so the strings are named locals that live until
    // posix_spawn has returned.
    std::string a0 = program.string(), a1 = "--swapper", a2 = staging.string(), a3 = root.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, a0.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno. Zero means only that the
    // process was started; its result is never collected here.
    if (rc != 0) {
        log::get("settings.gui")->debug("[SWAPPER][ERR] avvio fallito: {}", std::strerror(rc));
        return Error(ErrorCode::unavailable,
                     std::string("avvio del processo di scambio fallito: ") + std::strerror(rc));
    }
    log::get("settings.gui")->debug("[SWAPPER] processo avviato.");
    return {};
}

} // namespace qv::backup
