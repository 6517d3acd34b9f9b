/*
 * Maps paths that point into a resource directory, or relative ones, to a writable root directory
 * under one process-wide rule. A lookup copies the installed rule, then classifies the path as
 * absolute or relative, mutable or not, read or write. Mutable files are first copied into the
 * root and used from there whatever the intent. Until a rule is installed, and whenever
 * redirection fails, callers get their own path back, so a result equal to the input is not an
 * error signal.
 */
#include "storage/runtime_paths.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "base/atomic_file.h"
#include "storage/settings/legacy_settings.h"

namespace qv::storage {

namespace fs = std::filesystem;

namespace {

static_assert(MUTABLE_REL_PATHS[0].ends_with(settings::kLegacySettingsExtension));

std::mutex g_rule_mutex;
std::optional<RuntimePathRule> g_rule;

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Resolves symlinks in the part of the path that exists, so a file not yet created can still be
// compared with a base directory. If that fails, only "." and ".." are folded, without touching
// the disk.
fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

/// The position of `path` inside `base`, or nullopt when it lies elsewhere (both already resolved).
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& base)
{
    if (base.empty())
        return std::nullopt;
    fs::path rel = path.lexically_relative(base);
    if (rel.empty() || rel == ".")
        return std::nullopt;
    // A leading ".." means the path climbs out of the base: /app2/x against /app gives ../app2/x,
    // which a plain text prefix test would have taken for inside.
    if (auto first = *rel.begin(); first == "..")
        return std::nullopt;
    return rel;
}

bool is_windows_network_path(const fs::path& path)
{
    const std::string text = path.string();
    return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

fs::path redirect_or_throw(const RuntimePathRule& rule, const fs::path& path, PathIntent intent)
{
    if (path.empty() || is_windows_network_path(path))
        return path;
    const bool writes = intent != PathIntent::read;
    if (path.is_absolute()) {
        const fs::path real = resolved(path);
        const auto rel = relative_inside(real, resolved(rule.res_dir));
        if (!rel)
            return path;
        if (is_mutable_rel_path(*rel)) {
            auto mirrored = mirror_mutable_file(rule, *rel);
            return mirrored ? mirrored.value() : path;
        }
        // An absolute read stays on the resource file even if the root holds a copy; only relative
        // reads look in the root first.
        if (!writes)
            return path;
        // With res_dir /app and root_dir /data, writing /app/cache/a.db yields /data/cache/a.db.
        // Parent directories are created for the write intent alone; other non-read intents just
        // get the location.
        fs::path target = rule.root_dir / *rel;
        if (intent == PathIntent::write && make_directories(target.parent_path(), kPrivateDirMode))
            return path;
        return target;
    }
    if (is_mutable_rel_path(path)) {
        auto mirrored = mirror_mutable_file(rule, path);
        return mirrored ? resolved(mirrored.value()) : path;
    }
    const fs::path in_root = resolved(rule.root_dir / path);
    if (intent == PathIntent::write && make_directories(in_root.parent_path(), kPrivateDirMode))
        return path;
    if (writes)
        return in_root;
    if (path_exists(in_root))
        return in_root;
    if (const fs::path in_res = resolved(rule.res_dir / path); path_exists(in_res))
        return in_res;
    // Found in neither place: the root location is returned, so the caller's open fails there or
    // its later check looks there.
    return in_root;
}

} // namespace

bool is_mutable_rel_path(const fs::path& rel)
{
    // Normalising lets "./a/../b" match "b"; the whole relative path must match, not just the file
    // name.
    const std::string text = rel.lexically_normal().generic_string();
    for (auto candidate : MUTABLE_REL_PATHS) {
        if (text == candidate)
            return true;
    }
    return false;
}

Result<fs::path> mirror_mutable_file(const RuntimePathRule& rule, const fs::path& rel)
{
    const fs::path target = rule.root_dir / rel;
    if (path_exists(target))
        return target;
    std::error_code ec;
    if (const auto made = make_directories(target.parent_path(), kPrivateDirMode))
        return Error(ErrorCode::io, "cannot create " + target.parent_path().string() + ": " + made.message());
    const fs::path source = rule.res_dir / rel;
    std::string bytes;
    // Without a regular source file the bytes stay empty and an empty target is created.
    const bool shipped = fs::is_regular_file(source, ec);
    if (shipped) {
        auto read = read_file(source);
        if (!read)
            return Error(ErrorCode::io, "cannot copy " + source.string() + ": " + read.error().message);
        bytes = std::move(read).value();
    }
    // Owner-only like every file of the data root (these hold tokens and passwords), and never over a copy
    // made meanwhile by someone else.
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    options.replace_existing = false;
    if (auto written = write_file_atomic(target, bytes, options); !written) {
        // Another writer got there first; its copy is kept and counts as success.
        if (written.error().code == ErrorCode::already_exists)
            return target;
        return written.error();
    }
    // The copy takes over the source's modification time; failing to do so is ignored, as the
    // content is already in place.
    if (shipped) {
        const auto time = fs::last_write_time(source, ec);
        if (!ec)
            fs::last_write_time(target, time, ec);
    }
    return target;
}

fs::path redirect_path(const RuntimePathRule& rule, const fs::path& path, PathIntent intent)
{
    try {
        return redirect_or_throw(rule, path, intent);
    } catch (const std::exception&) {
        return path;
    }
}

void install_runtime_paths(const RuntimePathRule& rule)
{
    // The first rule wins; later calls change nothing while one is installed.
    std::lock_guard lock(g_rule_mutex);
    if (!g_rule)
        g_rule = rule;
}

bool runtime_paths_installed()
{
    std::lock_guard lock(g_rule_mutex);
    return g_rule.has_value();
}

fs::path resolve_data_path(const fs::path& path, PathIntent intent)
{
    std::optional<RuntimePathRule> rule;
    {
        // The lock covers only the copy, so slow file system work never holds up other threads.
        std::lock_guard lock(g_rule_mutex);
        rule = g_rule;
    }
    return rule ? redirect_path(*rule, path, intent) : path;
}

std::string resolve_sqlite_path(std::string_view name)
{
    if (name.substr(0, 5) == "file:")
        return std::string(name);
    // Write intent makes the parent directory, which SQLite does not create itself when it opens a
    // new database.
    return resolve_data_path(fs::path(std::string(name)), PathIntent::write).string();
}

namespace testing {
void uninstall_runtime_paths()
{
    std::lock_guard lock(g_rule_mutex);
    g_rule.reset();
}
} // namespace testing

} // namespace qv::storage
