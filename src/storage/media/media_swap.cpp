/*
 * Replaces the media database file by renaming a candidate over it, and completes a replacement
 * that was cut short. The swap first waits until the log is folded in and no other process holds
 * the file, then writes a journal, renames, clears the empty companions and drops the journal
 * last. That order lets the finishing function work from what it finds on disk: a candidate still
 * present means the rename is due, a missing one means only the cleanup is left.
 */
#include "storage/media/media_swap.h"

#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// The suffix is appended to the whole name, extension included: `media.db` with `-wal` gives
// `media.db-wal`, the name SQLite uses.
fs::path companion(const fs::path& file, const char* suffix)
{
    return fs::path(file.string() + suffix);
}

/// Whether another process holds the file open in WAL mode: its connections keep a read lock on the
/// shared-memory file's DMS byte (SQLite's unix VFS, offset 128) for as long as they are open. Asked only
/// once this process has no connection to the file, since closing our descriptor drops our own locks.
bool held_elsewhere(const fs::path& file)
{
    const auto shm = companion(file, "-shm");
    const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe = {};
    // A write lock conflicts with shared locks too, so asking for one reveals plain readers.
    // F_GETLK takes no lock: it sets l_type to F_UNLCK when nothing conflicts, else describes the
    // lock in the way.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 128;
    probe.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

Result<void> fsync_file(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error(ErrorCode::io, "apertura non riuscita: " + file.string());
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0)
        return Error(ErrorCode::io, "fsync non riuscito: " + file.string());
    return {};
}

/// The log folded into the file and emptied by a connection of our own, the last of this process.
Result<bool> checkpoint_truncate(const fs::path& file)
{
    sqlite::OpenOptions options;
    // A missing database must stay missing here, not be created empty by the checkpoint.
    options.create = false;
    options.file_mode = std::nullopt;
    QV_TRY(auto db, sqlite::open(file, options));
    try {
        SQLite::Statement checkpoint(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (!checkpoint.executeStep())
            return false;
        return checkpoint.getColumn(0).getInt() == 0;
    } catch (const std::exception& e) {
        if (sqlite::is_busy_error(e))
            return false;
        return Error(ErrorCode::database, e.what());
    }
}

void remove_empty_companions(const fs::path& file)
{
    std::error_code ec;
    const auto wal = companion(file, "-wal");
    // A log with content is kept together with its -shm, since it may hold committed pages; only
    // an absent or zero-length one is cleared.
    if (!fs::exists(wal, ec) || fs::file_size(wal, ec) == 0) {
        fs::remove(wal, ec);
        fs::remove(companion(file, "-shm"), ec);
    }
}

} // namespace

fs::path media_swap_journal(const fs::path& file)
{
    return companion(file, ".swap.json");
}

Result<void> swap_media_db_file(const fs::path& file,
                                const fs::path& candidate,
                                std::chrono::milliseconds busy_wait,
                                const std::function<void(std::string_view)>& step)
{
    // The journal records bare file names that are resolved against this folder, and a rename
    // cannot cross filesystems. The paths are compared as written, so a relative and an absolute
    // spelling of one folder do not match.
    if (candidate.parent_path() != file.parent_path())
        return Error(ErrorCode::invalid_argument, "il file candidato non e' accanto al DB media");
    QV_TRY_VOID(fsync_file(candidate));
    return sqlite::with_kept_connections_released(file, [&]() -> Result<void> {
        const auto deadline = std::chrono::steady_clock::now() + busy_wait;
        // At least one attempt is made, even with a zero wait. With 250 ms and instant attempts,
        // tries fall at about 0, 100, 200 and 300 ms, and the last one refuses.
        for (;;) {
            QV_TRY(const bool folded, checkpoint_truncate(file));
            if (folded && !held_elsewhere(file))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                return Error(ErrorCode::busy, "DB media aperto da un altro processo: ripristino rifiutato.");
            std::this_thread::sleep_for(100ms);
        }
        const nlohmann::json journal{{"candidate", candidate.filename().string()},
                                     {"file", file.filename().string()}};
        AtomicWriteOptions options;
        options.file_mode = kPrivateFileMode;
        QV_TRY_VOID(write_file_atomic(
            media_swap_journal(file), qv::json::write(journal, qv::json::compact()), options));
        if (step)
            step("journal");
        std::error_code ec;
        fs::rename(candidate, file, ec);
        if (ec) {
            fs::remove(media_swap_journal(file), ec);
            return Error(ErrorCode::io, "sostituzione del DB media non riuscita: " + ec.message());
        }
        // The rename is flushed to the folder before the journal is removed, so that a crash does
        // not leave the old name in place with no journal to finish from.
        sync_directory(file.parent_path());
        if (step)
            step("renamed");
        remove_empty_companions(file);
        fs::remove(media_swap_journal(file), ec);
        sync_directory(file.parent_path());
        return {};
    });
}

Result<void> finish_media_db_swap(const fs::path& file)
{
    const auto journal_file = media_swap_journal(file);
    std::error_code ec;
    if (!fs::exists(journal_file, ec))
        return {};
    QV_TRY(const auto text, read_file(journal_file));
    const auto journal = qv::json::parse(text);
    const std::string name = journal && journal->is_object() ? journal->value("candidate", "") : "";
    // Only the last path component counts, so the candidate is looked for beside the database
    // whatever folder the journal text names.
    const fs::path candidate = file.parent_path() / fs::path(name).filename();
    if (!name.empty() && fs::is_regular_file(candidate, ec)) {
        logger().warn("Ripristino DB media interrotto: completo la sostituzione con {}", candidate.string());
        fs::rename(candidate, file, ec);
        // Returning here leaves the journal in place, so a later call tries again.
        if (ec)
            return Error(ErrorCode::io, "sostituzione del DB media non completata: " + ec.message());
        sync_directory(file.parent_path());
    }
    remove_empty_companions(file);
    fs::remove(journal_file, ec);
    sync_directory(file.parent_path());
    return {};
}

} // namespace qv::storage::media
