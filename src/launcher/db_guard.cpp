#include "launcher/db_guard.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/time_format.h"
#include "launcher/boot_log.h"
#include "storage/sqlite/connection.h"

namespace qv::launcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string mb_text(std::uintmax_t bytes)
{
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

double elapsed_ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool present(const fs::path& file)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec));
}

fs::path with_suffix(const fs::path& file, std::string_view suffix)
{
    fs::path out = file;
    out += std::string(suffix);
    return out;
}

/// The files of the set that are there: database.db, then its companions.
std::vector<fs::path> present_set(const fs::path& db)
{
    std::vector<fs::path> out;
    if (present(db))
        out.push_back(db);
    for (const auto suffix : storage::sqlite::companion_suffixes()) {
        if (present(with_suffix(db, suffix)))
            out.push_back(with_suffix(db, suffix));
    }
    return out;
}

Result<void> make_quarantine_folder(const fs::path& folder,
                                    const std::function<void(std::string_view)>& disk_guard)
{
    auto ec = make_directories(folder, kPrivateDirMode);
    if (ec == std::errc::no_space_on_device && disk_guard) {
        disk_guard("quarantena DB runtime");
        ec = make_directories(folder, kPrivateDirMode);
    }
    if (ec)
        return Error(ErrorCode::io, "cannot create " + folder.string() + ": " + ec.message());
    return ok_result();
}

void write_quarantine_marker(const fs::path& folder,
                             const fs::path& db,
                             std::string_view reason,
                             std::chrono::system_clock::time_point now)
{
    // The marker only prevents a later carry-over; its loss is not worth stopping for.
    (void)write_private_file_atomic(folder / kQuarantineMarkerName,
                                    format_local_time(now, "%Y-%m-%d %H:%M:%S") + " | " + db.string() +
                                        " | " + std::string(reason) + "\n");
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty())
            out += '\n';
        out += line;
    }
    return out;
}

std::string access_error_text(const fs::path& db, std::string_view reason, Platform platform)
{
    const char* advice =
        platform == Platform::windows
            ? "Chiudi eventuali altre finestre di Quiverly o riavvia Windows. Se il problema continua, "
              "avvia Quiverly come amministratore una volta."
            : "Chiudi eventuali altre finestre di Quiverly e controlla i permessi della cartella dei "
              "dati.";
    return "Quiverly non riesce ad aprire il database, ma non sembra corrotto.\nPercorso: " + db.string() +
           "\nMotivo: " + std::string(reason) + "\n\n" + advice;
}

std::string unmoved_error_text(std::string_view reason, const QuarantineResult& quarantine)
{
    return "Database non valido rilevato all'avvio.\nMotivo: " + std::string(reason) +
           "\nQuiverly non e' riuscito a mettere da parte i file e non li ha toccati:\n" +
           join_lines(quarantine.lines);
}

std::string replacement_error_text(const fs::path& db, const std::string& error)
{
    return "Quiverly ha messo da parte il database non valido, ma non riesce a creare un nuovo database "
           "pulito.\n"
           "Percorso: " +
           db.string() + "\nMotivo: " + error;
}

} // namespace

bool is_truthy_switch(std::string_view text)
{
    const std::string value = qv::text::to_lower_ascii(text::trim_ascii(text));
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

DbCheck startup_db_check()
{
    if (is_truthy_switch(env_text("QUIVERLY_STARTUP_FULL_DB_CHECK").value_or("")))
        return DbCheck::integrity_check;
    if (is_truthy_switch(env_text("QUIVERLY_STARTUP_QUICK_DB_CHECK").value_or("")))
        return DbCheck::quick_check;
    return DbCheck::metadata;
}

ProbeResult probe_database(const fs::path& db, DbCheck check, std::chrono::milliseconds lock_wait)
{
    const auto start = Clock::now();
    std::error_code ec;
    const auto status = fs::status(db, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) {
        boot_line("db guard: database.db assente");
        return {true, "missing"};
    }
    const std::uintmax_t size = ec ? 0 : fs::file_size(db, ec);
    if (ec) {
        boot_line("db guard: stat fallita per database.db: " + ec.message());
        return {false, "stat failed: " + ec.message(), storage::sqlite::classify_errno(ec.value())};
    }
    if (size == 0) {
        boot_line("db guard: database.db vuoto");
        return {false, "empty database file", FailureKind::damaged};
    }
    storage::sqlite::ProbeOptions options;
    options.check = check;
    options.lock_wait_seconds = static_cast<double>(lock_wait.count()) / 1000.0;
    options.immutable_fallback = true;
    const auto outcome = storage::sqlite::probe_without_writing(db, options);
    const bool via_immutable = !outcome.read_only_failure.empty();
    if (outcome.ok) {
        const std::string after = (outcome.read_only_code & 0xff) == SQLITE_PROTOCOL
                                      ? std::string("locking protocol")
                                      : outcome.read_only_failure;
        boot_line(via_immutable
                      ? fmt::format("db guard: database.db ok via immutable {} dopo {} ({} MB, {} ms)",
                                    storage::sqlite::check_name(check),
                                    after,
                                    mb_text(size),
                                    format_ms(elapsed_ms(start)))
                      : fmt::format("db guard: database.db ok via {} ({} MB, {} ms)",
                                    storage::sqlite::check_name(check),
                                    mb_text(size),
                                    format_ms(elapsed_ms(start))));
        return {true, "ok"};
    }
    if (outcome.check_failed) {
        const std::string first(text::trim_ascii(outcome.reason));
        if (!first.empty())
            return {false, first, FailureKind::damaged};
        return {false,
                check == DbCheck::integrity_check ? "integrity_check failed" : "quick_check failed",
                FailureKind::damaged};
    }
    std::string reason = outcome.reason;
    FailureKind kind = outcome.kind;
    if (via_immutable && kind != FailureKind::damaged) {
        // The immutable reading found no damage either: what stands is why the file could not be read.
        boot_line("db guard: fallback immutable fallito per database.db: " + outcome.reason);
        reason = outcome.read_only_failure;
        kind = FailureKind::access;
    }
    boot_line(fmt::format("db guard: database.db fallito ({} MB, {} ms): {}",
                          mb_text(size),
                          format_ms(elapsed_ms(start)),
                          reason));
    return {false, reason, kind};
}

QuarantineResult quarantine_database(const fs::path& root_dir,
                                     std::string_view reason,
                                     std::chrono::system_clock::time_point now,
                                     const std::function<void(std::string_view)>& disk_guard)
{
    QuarantineResult result;
    const fs::path db = root_dir / "database.db";
    const fs::path folder = root_dir / kQuarantineDirRel;
    const auto files = present_set(db);
    const auto fail_all = [&](const std::string& error) {
        for (const auto& file : files)
            result.lines.push_back(file.string() + " -> ERRORE: " + error);
        if (files.empty())
            result.lines.push_back(db.string() + " -> ERRORE: " + error);
        return result;
    };
    if (auto made = make_quarantine_folder(folder, disk_guard); !made)
        return fail_all(made.error().message);
    auto moved = storage::sqlite::quarantine_set(db, folder, now);
    if (!moved)
        return fail_all(moved.error().message);
    for (const auto& move : moved.value())
        result.lines.push_back(move.to.string());
    result.all_moved = true;
    write_quarantine_marker(folder, db, reason, now);
    result.report = "Database non valido rilevato all'avvio.\nMotivo: " + std::string(reason) +
                    "\nI file sono stati messi da parte, senza cancellarli:\n" + join_lines(result.lines);
    return result;
}

Result<void> create_empty_database(const fs::path& db)
{
    QV_TRY_VOID(ensure_directory(db.parent_path(), kPrivateDirMode));
    if (const auto files = present_set(db); !files.empty())
        return Error(ErrorCode::already_exists, files.front().string() + " is still present");

    // A fixed name of our own: a leftover of a start killed while making it holds an empty database at
    // most, and is made anew.
    const fs::path building = with_suffix(db, ".replacement");
    std::error_code ec;
    fs::remove(building, ec);
    for (const auto suffix : storage::sqlite::companion_suffixes())
        fs::remove(with_suffix(building, suffix), ec);
    try {
        storage::sqlite::OpenOptions options;
        options.lock_wait_seconds = 10.0;
        auto connection = storage::sqlite::open_or_throw(building, options);
        connection->exec("PRAGMA journal_mode=DELETE;");
        connection->exec("PRAGMA user_version = 0;");
    } catch (const std::exception& failure) {
        return Error(storage::sqlite::to_error(failure).code, failure.what());
    }
    if (present(with_suffix(building, "-journal")))
        return Error(ErrorCode::io, "the new database was left with a journal: " + building.string());
    if (const auto moved = move_no_replace(building, db))
        return Error(ErrorCode::io,
                     "cannot move " + building.string() + " to " + db.string() + ": " + moved.message());
    return ok_result();
}

DbGuardOutcome run_database_guard(const fs::path& root_dir, const DbGuardOptions& options)
{
    DbGuardOutcome outcome;
    if (options.disk_guard)
        options.disk_guard("avvio");
    const fs::path db = root_dir / "database.db";
    const ProbeResult first = probe_database(db, options.check, options.lock_wait);
    if (first.usable) {
        if (first.reason == "ok" && storage::sqlite::has_recovery_companions(db)) {
            // The first writing open lets SQLite roll the journal back or fold the -wal in; whatever that
            // does, the bytes found here stay under backups/.
            const auto copy =
                storage::sqlite::copy_set_before_recovery(db, root_dir / kBackupsDirRel, options.now());
            if (!copy) {
                boot_line("db guard: copia pre-ripristino fallita: " + copy.error().message);
                outcome.messages.access_error = access_error_text(
                    db,
                    "copia di sicurezza prima del ripristino fallita: " + copy.error().message,
                    options.platform);
                return outcome;
            }
            boot_line("db guard: copia pre-ripristino in " + copy.value().string());
        }
        return outcome;
    }
    if (first.kind != FailureKind::damaged) {
        // A file that could not be read now is never moved aside: only SQLite's verdict of damage is.
        std::string reason = first.reason;
        if (options.platform == Platform::windows) {
            const auto closed =
                options.close_old_instances ? options.close_old_instances() : std::vector<std::string>{};
            const ProbeResult second = probe_database(db, options.check, options.lock_wait);
            if (second.usable) {
                if (!closed.empty())
                    outcome.messages.unlocked =
                        "Quiverly ha chiuso una vecchia istanza che teneva il database occupato:\n" +
                        join_lines(closed);
                return outcome;
            }
            reason = second.reason;
            if (!options.elevated_retry && options.start_elevated && options.start_elevated(reason)) {
                outcome.exit_code = 0;
                return outcome;
            }
        }
        boot_line("db guard: database.db non accessibile, nessuna quarantena: " + reason);
        outcome.messages.access_error = access_error_text(db, reason, options.platform);
        return outcome;
    }
    const QuarantineResult quarantine =
        quarantine_database(root_dir, first.reason, options.now(), options.disk_guard);
    if (!quarantine.all_moved) {
        boot_line("db guard: quarantena non riuscita, database lasciato al suo posto");
        outcome.messages.access_error = unmoved_error_text(first.reason, quarantine);
        return outcome;
    }
    outcome.messages.quarantined = quarantine.report;
    boot_line("db guard: database.db messo in quarantena");
    if (auto created = create_empty_database(db); !created) {
        outcome.messages.access_error = replacement_error_text(db, created.error().message);
        return outcome;
    }
    outcome.replaced = true;
    return outcome;
}

void export_guard_messages(const DbGuardMessages& messages)
{
    const std::pair<const char*, const std::string*> vars[] = {
        {"QUIVERLY_DB_UNLOCKED", &messages.unlocked},
        {"QUIVERLY_DB_ACCESS_ERROR", &messages.access_error},
        {"QUIVERLY_DB_QUARANTINED", &messages.quarantined},
    };
    for (const auto& [name, text] : vars) {
        if (!text->empty())
            ::setenv(name, text->c_str(), 1);
    }
}

} // namespace qv::launcher
