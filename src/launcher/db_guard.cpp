#include "launcher/db_guard.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/time_format.h"
#include "launcher/boot_log.h"
#include "storage/index/index_db.h"

namespace qv::launcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCompanions[] = {"database.db", "database.db-wal", "database.db-shm"};

std::string mb_text(std::uintmax_t bytes)
{
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

double elapsed_ms(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char* check_name(DbCheck check)
{
    switch (check) {
    case DbCheck::integrity_check:
        return "integrity_check";
    case DbCheck::quick_check:
        return "quick_check(1)";
    case DbCheck::metadata:
        break;
    }
    return "metadata probe";
}

/// A file: URI for SQLite: every byte outside the unreserved set (and '/') is percent-encoded.
std::string file_uri(const fs::path& file, std::string_view query)
{
    std::string out = "file:";
    for (unsigned char c : file.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out + "?" + std::string(query);
}

/// Runs the check; "ok" or the failing text.
std::string run_check(SQLite::Database& db, DbCheck check)
{
    if (check == DbCheck::metadata) {
        db.execAndGet("PRAGMA schema_version;");
        SQLite::Statement one(db, "SELECT name FROM sqlite_master LIMIT 1");
        one.executeStep();
        return "ok";
    }
    SQLite::Statement statement(
        db, check == DbCheck::integrity_check ? "PRAGMA integrity_check;" : "PRAGMA quick_check(1);");
    std::string first;
    if (statement.executeStep())
        first = statement.getColumn(0).getString();
    if (qv::text::to_lower_ascii(text::trim_ascii(first)) == "ok")
        return "ok";
    if (text::trim_ascii(first).empty())
        return check == DbCheck::integrity_check ? "integrity_check failed" : "quick_check failed";
    return first;
}

/// "db.malformed-<stamp>", else "-1", "-2", ...: the first name that is free.
fs::path quarantine_name(const fs::path& folder, const std::string& name, const std::string& stamp)
{
    const std::string base = name + ".malformed-" + stamp;
    std::error_code ec;
    fs::path candidate = folder / base;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / (base + "-" + std::to_string(n));
    return candidate;
}

Result<void> make_quarantine_folder(const fs::path& folder,
                                    const std::function<void(std::string_view)>& disk_guard)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec == std::errc::no_space_on_device && disk_guard) {
        disk_guard("quarantena DB runtime");
        ec.clear();
        fs::create_directories(folder, ec);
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
    std::ofstream out(folder / kQuarantineMarkerName, std::ios::binary | std::ios::trunc);
    out << format_local_time(now, "%Y-%m-%d %H:%M:%S") << " | " << db.string() << " | " << reason << '\n';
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

bool is_access_problem(std::string_view reason)
{
    return storage::index::classify_failure(reason) == storage::index::FailureKind::access;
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
        return {false, "stat failed: " + ec.message()};
    }
    if (size == 0) {
        boot_line("db guard: database.db vuoto");
        return {false, "empty database file"};
    }
    const int wait_ms = static_cast<int>(lock_wait.count());
    std::string error;
    try {
        SQLite::Database connection(db.string(), SQLite::OPEN_READWRITE, wait_ms);
        const std::string result = run_check(connection, check);
        if (result != "ok")
            return {false, result};
        boot_line(fmt::format("db guard: database.db ok via {} ({} MB, {} ms)",
                              check_name(check),
                              mb_text(size),
                              format_ms(elapsed_ms(start))));
        return {true, "ok"};
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (qv::text::to_lower_ascii(error).find("locking protocol") != std::string::npos) {
        try {
            SQLite::Database connection(
                file_uri(db, "mode=ro&immutable=1"), SQLite::OPEN_READONLY | SQLite::OPEN_URI, wait_ms);
            const std::string result = run_check(connection, check);
            if (result != "ok")
                return {false, result};
            boot_line(
                fmt::format("db guard: database.db ok via immutable {} dopo locking protocol ({} MB, {} ms)",
                            check_name(check),
                            mb_text(size),
                            format_ms(elapsed_ms(start))));
            return {true, "ok"};
        } catch (const std::exception& failure) {
            boot_line(std::string("db guard: fallback immutable fallito per database.db: ") + failure.what());
        }
    }
    boot_line(fmt::format("db guard: database.db fallito ({} MB, {} ms): {}",
                          mb_text(size),
                          format_ms(elapsed_ms(start)),
                          error));
    return {false, error};
}

QuarantineResult quarantine_database(const fs::path& root_dir,
                                     std::string_view reason,
                                     std::chrono::system_clock::time_point now,
                                     const std::function<void(std::string_view)>& disk_guard)
{
    QuarantineResult result;
    const fs::path folder = root_dir / kQuarantineDirRel;
    if (auto made = make_quarantine_folder(folder, disk_guard); !made) {
        result.lines.push_back((root_dir / "database.db").string() + " -> ERRORE: " + made.error().message);
        return result;
    }
    const std::string stamp = file_stamp(now);
    std::vector<std::pair<fs::path, fs::path>> moved;
    bool failed = false;
    for (const char* name : kCompanions) {
        const fs::path source = root_dir / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(source, ec)))
            continue;
        const fs::path target = quarantine_name(folder, name, stamp);
        ec = move_no_replace(source, target);
        if (ec) {
            failed = true;
            result.lines.push_back(source.string() + " -> ERRORE: " + ec.message());
        } else {
            moved.emplace_back(source, target);
            result.lines.push_back(target.string());
        }
    }
    if (failed) {
        // A database without its journal companions is worse than the broken original: put the set back.
        for (const auto& [source, target] : moved) {
            const std::error_code ec = move_no_replace(target, source);
            if (ec)
                result.lines.push_back(target.string() + " -> ERRORE: " + ec.message());
        }
        return result;
    }
    result.all_moved = true;
    try {
        write_quarantine_marker(folder, root_dir / "database.db", reason, now);
    } catch (...) {
        // the marker only prevents a later carry-over; its loss is not worth stopping for
    }
    result.report = "Database non valido rilevato all'avvio.\nMotivo: " + std::string(reason) +
                    "\nI file sono stati messi da parte, senza cancellarli:\n" + join_lines(result.lines);
    return result;
}

Result<void> create_empty_database(const fs::path& db)
{
    std::error_code ec;
    fs::create_directories(db.parent_path(), ec);
    if (ec)
        return Error(ErrorCode::io, "cannot create " + db.parent_path().string() + ": " + ec.message());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = db.string() + suffix;
        if (fs::exists(fs::symlink_status(file, ec)))
            return Error(ErrorCode::already_exists, file.string() + " is still present");
    }
    try {
        SQLite::Database connection(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 10000);
        connection.exec("PRAGMA journal_mode=DELETE;");
        connection.exec("PRAGMA user_version = 0;");
    } catch (const std::exception& failure) {
        return Error(ErrorCode::database, failure.what());
    }
    return ok_result();
}

DbGuardOutcome run_database_guard(const fs::path& root_dir, const DbGuardOptions& options)
{
    DbGuardOutcome outcome;
    if (options.disk_guard)
        options.disk_guard("avvio");
    const fs::path db = root_dir / "database.db";
    const ProbeResult first = probe_database(db, options.check, options.lock_wait);
    if (first.usable)
        return outcome;
    if (is_access_problem(first.reason)) {
        // A healthy file that is only held or unreadable right now is never moved aside.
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
