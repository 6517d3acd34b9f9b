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
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/time_format.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> kCompanionSuffixes = {"-wal", "-shm", "-journal"};
constexpr int kMaxQuarantineCounter = 1000;

fs::path with_suffix(const fs::path& file, const char* suffix)
{
    fs::path out = file;
    out += suffix;
    return out;
}

struct Move
{
    fs::path from;
    fs::path to;
};

void undo_moves(const std::vector<Move>& done)
{
    for (auto it = done.rbegin(); it != done.rend(); ++it)
        (void)move_no_replace(it->to, it->from);
}

// Moves the set under one base name; EEXIST on any name means "try the next counter".
Result<bool> try_move_set(const std::vector<Move>& moves)
{
    std::vector<Move> done;
    for (const auto& move : moves) {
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

} // namespace

Result<void> backup_to(Database& source, const fs::path& target)
{
    std::error_code ec;
    if (fs::exists(with_suffix(target, "-wal"), ec))
        return Error(ErrorCode::already_exists, "backup target has a live WAL file: " + target.string());
    fs::path partial = target;
    partial += ".partial-" + std::to_string(::getpid());
    fs::remove(partial, ec);
    try {
        {
            Database copy(partial.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup backup(copy, source);
            const int rc = backup.executeStep(-1);
            if (rc != SQLITE_DONE) {
                throw SQLite::Exception(std::string("backup did not complete: ") + sqlite3_errstr(rc), rc);
            }
        }
        fs::rename(partial, target);
        return ok_result();
    } catch (const SQLite::Exception& e) {
        fs::remove(partial, ec);
        for (const char* suffix : kCompanionSuffixes)
            fs::remove(with_suffix(partial, suffix), ec);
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

Result<fs::path> quarantine(const fs::path& file, const fs::path& folder)
{
    return quarantine(file, folder, std::chrono::system_clock::now());
}

Result<fs::path>
quarantine(const fs::path& file, const fs::path& folder, std::chrono::system_clock::time_point now)
{
    std::error_code ec;
    if (!fs::exists(file, ec))
        return Error(ErrorCode::not_found, "no database file to quarantine: " + file.string());
    fs::create_directories(folder, ec);
    if (ec)
        return Error(ErrorCode::io, "cannot create " + folder.string() + ": " + ec.message());

    std::vector<const char*> companions;
    for (const char* suffix : kCompanionSuffixes) {
        if (fs::exists(with_suffix(file, suffix), ec))
            companions.push_back(suffix);
    }
    const std::string base = file.filename().string() + ".malformed-" + file_stamp(now);
    for (int counter = 0; counter < kMaxQuarantineCounter; ++counter) {
        const fs::path target = folder / (counter == 0 ? base : base + "-" + std::to_string(counter));
        std::vector<Move> moves{{file, target}};
        for (const char* suffix : companions)
            moves.push_back({with_suffix(file, suffix), with_suffix(target, suffix)});
        QV_TRY(bool moved, try_move_set(moves));
        if (moved)
            return target;
    }
    return Error(ErrorCode::already_exists, "too many quarantined copies named " + base);
}

} // namespace qv::storage::sqlite
