/*
 * Copies, quarantines and sets aside SQLite databases together with their -wal, -shm and -journal
 * files. Live copies go through SQLite's backup API into a partial file that is renamed at the
 * end; plain file copies go through cp into a temporary file that is then committed. Moves treat
 * the database and its companions as one set: try_move_set moves them all or tries to put back
 * those already moved, and its callers find a free name or folder by counting up from a time
 * stamp.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "base/time_format.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSetCounter = 1000;

fs::path with_suffix(const fs::path& file, std::string_view suffix)
{
    fs::path out = file;
    out += std::string(suffix);
    return out;
}

// symlink_status does not follow links, so a dangling link counts as present and is moved with the
// set; a lookup that fails counts as absent.
bool present(const fs::path& file)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec));
}

// Goes backwards through the finished moves and ignores failures, as the caller already has an
// error or a clash to report. move_no_replace keeps it from overwriting a file that has taken the
// old name meanwhile.
void undo_moves(const std::vector<SetFile>& done)
{
    for (auto it = done.rbegin(); it != done.rend(); ++it)
        (void)move_no_replace(it->to, it->from);
}

// Moves the set under one base name; EEXIST on any name means "try the next counter".
Result<bool> try_move_set(const std::vector<SetFile>& moves)
{
    std::vector<SetFile> done;
    for (const auto& move : moves) {
        // Example: if the database has moved but the target for its -wal exists, the database goes
        // back and false is returned, so that the caller can try the next name for both.
        if (auto ec = move_no_replace(move.from, move.to)) {
            undo_moves(done);
            if (ec == std::errc::file_exists)
                return false;
            return Error(ErrorCode::io,
                         "cannot move " + move.from.string() + " to " + move.to.string() + ": " +
                             ec.message());
        }
        done.push_back(move);
    }
    return true;
}

/// A new folder "<backups>/<base>" (0700), "-1", "-2" ... after the base when one exists.
Result<fs::path> make_numbered_folder(const fs::path& backups, const std::string& base)
{
    QV_TRY_VOID(ensure_directory(backups, kPrivateDirMode));
    for (int counter = 0; counter < kMaxSetCounter; ++counter) {
        const fs::path candidate = backups / (counter == 0 ? base : base + "-" + std::to_string(counter));
        // mkdir tests and claims the name in one step, so two processes with the same stamp get
        // different folders: the base, then base-1, up to base-999.
        if (::mkdir(candidate.c_str(), 0700) == 0)
            return candidate;
        if (errno != EEXIST)
            return Error(ErrorCode::io,
                         "cannot create " + candidate.string() + ": " +
                             std::generic_category().message(errno));
    }
    return Error(ErrorCode::already_exists, "too many copies named " + base);
}

} // namespace

Result<void> backup_to(Database& source, const fs::path& target)
{
    std::error_code ec;
    // SQLite finds a log by its name, so a -wal left beside the target would be taken for the log
    // of the new file after the rename.
    if (fs::exists(with_suffix(target, "-wal"), ec))
        return Error(ErrorCode::already_exists, "backup target has a live WAL file: " + target.string());
    fs::path partial = target;
    partial += ".partial-" + std::to_string(::getpid());
    fs::remove(partial, ec);
    try {
        {
            // The inner block finishes the backup and closes the copy before the rename, so this
            // connection is gone when the file gets its final name.
            auto copy = open_or_throw(partial); // owner-only, like every database the product writes
            SQLite::Backup backup(*copy, source);
            // -1 copies all remaining pages in one step. SQLiteCpp returns BUSY and LOCKED instead
            // of throwing, so any result but DONE is thrown here to share the clean-up below.
            const int rc = backup.executeStep(-1);
            if (rc != SQLITE_DONE) {
                throw SQLite::Exception(std::string("backup did not complete: ") + sqlite3_errstr(rc), rc);
            }
        }
        fs::rename(partial, target);
        return ok_result();
    } catch (const SQLite::Exception& e) {
        fs::remove(partial, ec);
        for (const auto suffix : companion_suffixes())
            fs::remove(with_suffix(partial, suffix), ec);
        // SQLite keeps the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
        // 0xff gives 5, which is SQLITE_BUSY, so extended codes are reported as busy too.
        const int primary = e.getErrorCode() & 0xff;
        const bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
        return Error(busy ? ErrorCode::busy : ErrorCode::database,
                     "backup to " + target.string() + ": " + e.what());
    } catch (const fs::filesystem_error& e) {
        fs::remove(partial, ec);
        return Error(ErrorCode::io, e.what());
    }
}

Result<void> backup_file(const fs::path& source, const fs::path& target)
{
    OpenOptions options;
    options.create = false;
    QV_TRY(auto db, open(source, options));
    return backup_to(*db, target);
}

const std::vector<std::string_view>& companion_suffixes()
{
    static const std::vector<std::string_view> suffixes = {"-wal", "-shm", "-journal"};
    return suffixes;
}

Result<std::vector<SetFile>>
quarantine_set(const fs::path& file, const fs::path& folder, std::chrono::system_clock::time_point now)
{
    if (!present(file))
        return Error(ErrorCode::not_found, "no database file to quarantine: " + file.string());
    QV_TRY_VOID(ensure_directory(folder, kPrivateDirMode));

    const std::string base = file.filename().string() + ".malformed-" + file_stamp(now);
    std::vector<SetFile> done;
    // Kept connections go first: one closed after the move would delete the companions of the file
    // that takes the name next.
    QV_TRY_VOID(with_kept_connections_released(file, [&]() -> Result<void> {
        // Looked for once they are closed: the last close may have folded the log in and removed it.
        std::vector<std::string_view> companions;
        for (const auto suffix : companion_suffixes()) {
            if (present(with_suffix(file, suffix)))
                companions.push_back(suffix);
        }
        for (int counter = 0; counter < kMaxSetCounter; ++counter) {
            const fs::path target = folder / (counter == 0 ? base : base + "-" + std::to_string(counter));
            // The database goes first, which quarantine relies on when it returns the front entry.
            // The companions take the same new base name, as SQLite would not find them otherwise.
            std::vector<SetFile> moves{{file, target}};
            for (const auto suffix : companions)
                moves.push_back({with_suffix(file, suffix), with_suffix(target, suffix)});
            QV_TRY(bool moved, try_move_set(moves));
            if (moved) {
                done = std::move(moves);
                return ok_result();
            }
        }
        return Error(ErrorCode::already_exists, "too many quarantined copies named " + base);
    }));
    // A quarantined copy holds the same secrets as the database it was.
    for (const auto& move : done) {
        std::error_code ec;
        fs::permissions(move.to, kPrivateFileMode, fs::perm_options::replace, ec);
    }
    return done;
}

Result<fs::path> quarantine(const fs::path& file, const fs::path& folder)
{
    return quarantine(file, folder, std::chrono::system_clock::now());
}

Result<fs::path>
quarantine(const fs::path& file, const fs::path& folder, std::chrono::system_clock::time_point now)
{
    QV_TRY(auto moves, quarantine_set(file, folder, now));
    return moves.front().to;
}

// A missing or empty log holds nothing to replay, so only a size above zero counts. -shm is not
// looked at, as it is merely an index that SQLite can rebuild from the -wal.
bool has_recovery_companions(const fs::path& file)
{
    for (const std::string_view suffix : {"-journal", "-wal"}) {
        std::error_code ec;
        const auto size = fs::file_size(with_suffix(file, suffix), ec);
        if (!ec && size > 0)
            return true;
    }
    return false;
}

Result<void> copy_database_file(const fs::path& source, const fs::path& target, bool replace)
{
    const auto cp = find_on_path("cp");
    if (!cp)
        return Error(ErrorCode::unavailable, "cannot copy " + source.string() + ": cp is not on the path");
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.create_parent_dirs = false;
    options.replace_existing = replace;
    // cp writes into the owner-only temporary file and keeps its mode; a failed copy leaves no target.
    QV_TRY(auto copy, AtomicFile::create(target, options));
    // cp runs as its own process. On POSIX, closing any descriptor of a file drops the fcntl locks
    // this process holds on it, so reading the source here could break those of an open SQLite
    // connection. The "--" keeps a path that starts with a dash from being read as an option.
    const auto run = run_program_capture(
        {cp->string(), "--", source.string(), copy.temp_path().string()}, std::chrono::hours(1), 4096);
    if (!run.ok() || run->exit_code != 0) {
        const std::string why = !run.ok() ? run.error().message : std::string(text::trim_ascii(run->err));
        return Error(ErrorCode::io, "cannot copy " + source.string() + " to " + target.string() + ": " + why);
    }
    return copy.commit();
}

Result<fs::path> copy_set_before_recovery(const fs::path& file,
                                          const fs::path& backups,
                                          std::chrono::system_clock::time_point now)
{
    QV_TRY(const fs::path folder, make_numbered_folder(backups, "pre-recovery-" + file_stamp(now)));
    std::vector<fs::path> sources{file};
    for (const auto suffix : companion_suffixes())
        sources.push_back(with_suffix(file, suffix));
    for (const auto& source : sources) {
        if (!present(source))
            continue;
        const fs::path target = folder / source.filename();
        // The first failed copy ends the call with its error and leaves the folder with the files
        // copied so far.
        QV_TRY_VOID(copy_database_file(source, target, false));
    }
    return folder;
}

Result<fs::path> move_set_aside(const fs::path& file,
                                const std::vector<fs::path>& extra,
                                const fs::path& backups,
                                std::string_view prefix,
                                std::chrono::system_clock::time_point now)
{
    QV_TRY(const fs::path folder, make_numbered_folder(backups, std::string(prefix) + "-" + file_stamp(now)));
    std::vector<SetFile> moves;
    std::vector<fs::path> sources{file};
    for (const auto suffix : companion_suffixes())
        sources.push_back(with_suffix(file, suffix));
    sources.insert(sources.end(), extra.begin(), extra.end());
    for (const auto& source : sources) {
        if (present(source))
            moves.push_back({source, folder / source.filename()});
    }
    auto moved = try_move_set(moves);
    // Two different failures: an error from a move, or false for a clash. As the folder is new, a
    // clash points to two sources with one file name, such as a/x.json and b/x.json in extra.
    if (!moved || !*moved) {
        std::error_code ec;
        // fs::remove deletes a directory only when it is empty, so a file that could not be moved
        // back is not lost with it.
        fs::remove(folder, ec); // empty again: every move went back
        if (!moved)
            return moved.error();
        return Error(ErrorCode::already_exists, "two files of the set share a name in " + folder.string());
    }
    for (const auto& move : moves) {
        std::error_code ec;
        fs::permissions(move.to, kPrivateFileMode, fs::perm_options::replace, ec);
    }
    return folder;
}

} // namespace qv::storage::sqlite
