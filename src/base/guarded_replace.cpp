#include "base/guarded_replace.h"

#include <system_error>

#include <sys/stat.h>

#include "base/process_lock.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Until the error codes carry a conflict of their own, a conflict is busy with this exact prefix.
constexpr std::string_view kConflictPrefix = "changed since it was read: ";

} // namespace

FileStamp stamp_of(const fs::path& file)
{
    struct stat st = {};
    FileStamp stamp;
    if (::stat(file.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return stamp;
}

fs::path guarded_replace_lock_path(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".lock");
}

Result<StampedBytes> read_file_stamped(const fs::path& file)
{
    constexpr int kAttempts = 20;
    for (int attempt = 0;; ++attempt) {
        StampedBytes out;
        out.stamp = stamp_of(file);
        if (!out.stamp.exists) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(file, ec)))
                return out;
        }
        auto bytes = read_file(file);
        if (!bytes.ok()) {
            if (bytes.error().code == ErrorCode::not_found && attempt + 1 < kAttempts)
                continue; // removed between the stat and the open
            return bytes.error();
        }
        // A writer replaced or changed it meanwhile: these bytes may be either version.
        if (stamp_of(file) != out.stamp && attempt + 1 < kAttempts)
            continue;
        out.bytes = std::move(bytes.value());
        return out;
    }
}

Result<void> write_file_guarded(const fs::path& target,
                                std::string_view bytes,
                                const FileStamp& unless_changed_since,
                                const AtomicWriteOptions& options)
{
    QV_TRY(AtomicFile file, AtomicFile::create(target, options));
    QV_TRY_VOID(file.write(bytes));
    std::unique_ptr<ProcessLock> lock;
    try {
        lock = process_lock(guarded_replace_lock_path(target));
    } catch (const std::exception& e) {
        return Error(ErrorCode::io, "cannot lock " + target.string() + ": " + e.what());
    }
    // Every guarded writer compares and renames under this lock, so none renames between the two.
    if (stamp_of(target) != unless_changed_since)
        return Error(ErrorCode::busy, std::string(kConflictPrefix) + target.string()); // the temp file goes
    return file.commit();
}

Result<void>
edit_file_guarded(const fs::path& target, const FileEdit& edit, const AtomicWriteOptions& options)
{
    constexpr int kAttempts = 5; // against a writer that changes the file without the lock
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<ProcessLock> lock;
        try {
            lock = process_lock(guarded_replace_lock_path(target));
        } catch (const std::exception& e) {
            return Error(ErrorCode::io, "cannot lock " + target.string() + ": " + e.what());
        }
        QV_TRY(const StampedBytes current, read_file_stamped(target));
        QV_TRY(const std::optional<std::string> bytes, edit(current));
        if (!bytes)
            return {};
        QV_TRY(AtomicFile file, AtomicFile::create(target, options));
        QV_TRY_VOID(file.write(*bytes));
        if (stamp_of(target) == current.stamp)
            return file.commit();
        if (attempt + 1 >= kAttempts)
            return Error(ErrorCode::busy, std::string(kConflictPrefix) + target.string());
    }
}

bool is_write_conflict(const Error& error)
{
    return error.code == ErrorCode::busy && error.message.starts_with(kConflictPrefix);
}

} // namespace qv
