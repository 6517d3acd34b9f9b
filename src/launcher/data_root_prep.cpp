#include "launcher/data_root_prep.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/time_format.h"
#include "storage/runtime_paths.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool same_dir(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

/// Copies through a temporary name in the target folder, so an interrupted copy never leaves a half file
/// under the real name; keeps the modification time. Never replaces an existing target.
bool copy_new_file(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || path_exists(target))
        return false;
    if (make_directories(target.parent_path(), kPrivateDirMode))
        return false;
    const fs::path temporary = target.parent_path() / (target.filename().string() + ".carry-over.tmp");
    fs::remove(temporary, ec);
    // Owner-only before it gets its name: these files hold databases, logins and Google tokens.
    bool copied = fs::copy_file(source, temporary, ec);
    if (copied) {
        fs::permissions(temporary, kPrivateFileMode, fs::perm_options::replace, ec);
        copied = !ec;
    }
    if (!copied) {
        fs::remove(temporary, ec);
        return false;
    }
    const auto time = fs::last_write_time(source, ec);
    if (!ec)
        fs::last_write_time(temporary, time, ec);
    if (path_exists(target)) {
        fs::remove(temporary, ec);
        return false;
    }
    if (move_no_replace(temporary, target)) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

bool is_db_file(std::string_view rel)
{
    for (auto db : DB_REL_PATHS) {
        if (rel == db)
            return true;
    }
    return false;
}

void carry_over_files(const LauncherDirs& dirs, bool quarantined_before)
{
    for (auto rel : MIGRATE_REL_PATHS) {
        const fs::path target = dirs.root_dir / std::string(rel);
        if (path_exists(target))
            continue;
        const bool db = is_db_file(rel);
        if (db && quarantined_before)
            continue;
        for (const fs::path& source_dir : {dirs.app_dir, dirs.res_dir}) {
            if (db && source_dir != dirs.app_dir)
                break;
            if (copy_new_file(source_dir / std::string(rel), target))
                break;
        }
    }
}

void carry_over_sessions(const LauncherDirs& dirs)
{
    for (const fs::path& source_dir : {dirs.app_dir, dirs.res_dir}) {
        std::error_code ec;
        for (fs::directory_iterator it(source_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code entry_ec;
            if (!matches_migrate_pattern(name) || !it->is_regular_file(entry_ec))
                continue;
            copy_new_file(it->path(), dirs.root_dir / name);
        }
    }
}

void write_carry_over_marker(const fs::path& root_dir)
{
    // A marker that cannot be written means one more carry-over attempt next time, which skips what exists.
    (void)write_private_file_atomic(root_dir / kCarryOverMarkerName,
                                    format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") +
                                        "\n");
}

} // namespace

bool matches_migrate_pattern(std::string_view name)
{
    for (auto pattern : MIGRATE_GLOB_PATTERNS) {
        const std::string_view suffix = pattern.substr(1);
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            return true;
    }
    return false;
}

Result<void> prepare_user_data_dir(const LauncherDirs& dirs)
{
    if (same_dir(dirs.root_dir, dirs.res_dir))
        return ok_result();
    const bool quarantined_before = path_exists(dirs.root_dir / kQuarantineMarkerRel);
    const storage::RuntimePathRule rule{dirs.root_dir, dirs.res_dir};
    for (auto rel : storage::MUTABLE_REL_PATHS)
        QV_TRY_VOID(storage::mirror_mutable_file(rule, std::string(rel)));
    if (!path_exists(dirs.root_dir / kCarryOverMarkerName)) {
        carry_over_files(dirs, quarantined_before);
        carry_over_sessions(dirs);
        write_carry_over_marker(dirs.root_dir);
    }
    for (const char* folder : {"backups", "cache", "plugin/bot/exports"}) {
        const std::error_code ec = make_directories(dirs.root_dir / folder, kPrivateDirMode);
        if (ec)
            return Error(ErrorCode::io,
                         "cannot create " + (dirs.root_dir / folder).string() + ": " + ec.message());
    }
    return ok_result();
}

} // namespace qv::launcher
