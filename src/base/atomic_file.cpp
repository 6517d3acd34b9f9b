#include "base/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_fail_step{-1}; // index of the step that fails next, -1 = off
std::atomic<int> g_step_counter{0};

constexpr int kTempNameAttempts = 64;
constexpr ::mode_t kDefaultNewFileMode = 0666; // the umask applies, as for any new file

/// True when fault injection wants this step to fail (fires once, then turns itself off).
bool injected_failure()
{
    const int target = g_fail_step.load();
    if (target < 0)
        return false;
    if (g_step_counter.fetch_add(1) != target)
        return false;
    g_fail_step.store(-1);
    return true;
}

Error os_error(std::string_view what, const fs::path& path, int err)
{
    const ErrorCode code = err == ENOENT                     ? ErrorCode::not_found
                           : (err == EACCES || err == EPERM) ? ErrorCode::permission_denied
                                                             : ErrorCode::io;
    return Error(code, std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

Error step_error(std::string_view what, const fs::path& path, bool injected)
{
    if (injected)
        return Error(ErrorCode::io, std::string(what) + " " + path.string() + ": injected failure");
    return os_error(what, path, errno);
}

::mode_t to_mode(fs::perms perms)
{
    return static_cast<::mode_t>(perms & fs::perms::mask);
}

std::string random_suffix()
{
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = rng();
    std::string out(12, '0');
    for (char& c : out) {
        c = kHex[value & 0xf];
        value >>= 4;
    }
    return out;
}

/// Temporary file beside the target; the dot keeps it out of folder listings.
struct TempFile
{
    int fd = -1;
    fs::path path;

    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty())
            ::unlink(path.c_str());
    }

    void keep() { path.clear(); }
};

Result<void> open_temp(const fs::path& target, ::mode_t create_mode, TempFile& temp)
{
    const bool injected = injected_failure();
    for (int attempt = 0; attempt < kTempNameAttempts && !injected; ++attempt) {
        fs::path candidate =
            target.parent_path() / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            temp.fd = fd;
            temp.path = std::move(candidate);
            return ok_result();
        }
        if (errno != EEXIST)
            return os_error("cannot create a temporary file for", target, errno);
    }
    if (injected)
        return step_error("cannot create a temporary file for", target, true);
    return Error(ErrorCode::io, "cannot find a free temporary name for " + target.string());
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path)
{
    if (injected_failure())
        return step_error("cannot write", path, true);
    while (!bytes.empty()) {
        const ::ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_result();
}

/// The mode the replacement gets: the one asked for, else the old file's (a rewrite must not widen
/// access to a file someone restricted), else nullopt (the umask-based mode of a new file).
std::optional<::mode_t> final_mode(const fs::path& target, const AtomicWriteOptions& options)
{
    if (options.file_mode)
        return to_mode(*options.file_mode);

    struct stat st
    {
    };

    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    return std::nullopt;
}

void fsync_directory(const fs::path& dir)
{
    // The rename already happened: a failing folder sync costs durability on power loss only,
    // so it is not reported as a failed write.
    if (injected_failure())
        return;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::error_code make_directories(const fs::path& dir, std::optional<fs::perms> mode)
{
    if (dir.empty())
        return {};
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st
        {
        };

        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT)
            return {errno, std::generic_category()};
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode ? to_mode(*mode) : 0777) != 0) {
            if (errno == EEXIST && fs::is_directory(*it))
                continue; // created by someone else meanwhile: not ours to chmod
            return {errno, std::generic_category()};
        }
        if (mode && ::chmod(it->c_str(), to_mode(*mode)) != 0)
            return {errno, std::generic_category()};
    }
    return {};
}

Result<void> ensure_directory(const fs::path& dir, std::optional<fs::perms> mode)
{
    if (const auto ec = make_directories(dir, mode)) {
        const ErrorCode code =
            ec == std::errc::no_such_file_or_directory ? ErrorCode::not_found
            : (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
                ? ErrorCode::permission_denied
                : ErrorCode::io;
        return Error(code, "cannot create folder " + dir.string() + ": " + ec.message());
    }
    return ok_result();
}

Result<void>
write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options)
{
    if (target.filename().empty())
        return Error(ErrorCode::invalid_argument, "no file name in " + target.string());
    const fs::path dir = target.parent_path();
    if (options.create_parent_dirs)
        QV_TRY_VOID(ensure_directory(dir, options.dir_mode));

    const std::optional<::mode_t> mode = final_mode(target, options);
    TempFile temp;
    // With a known final mode the file starts owner-only, so the bytes are never readable by others.
    QV_TRY_VOID(open_temp(target, mode ? 0600 : kDefaultNewFileMode, temp));
    QV_TRY_VOID(write_all(temp.fd, bytes, temp.path));

    bool injected = injected_failure();
    if (injected || ::fsync(temp.fd) != 0)
        return step_error("cannot sync", temp.path, injected);
    if (mode) {
        injected = injected_failure();
        if (injected || ::fchmod(temp.fd, *mode) != 0)
            return step_error("cannot set the mode of", temp.path, injected);
    }
    injected = injected_failure();
    const int fd = temp.fd;
    temp.fd = -1;
    if (injected || ::close(fd) != 0) {
        if (injected)
            ::close(fd);
        return step_error("cannot close", temp.path, injected);
    }
    injected = injected_failure();
    if (!options.replace_existing && !injected) {
        if (const auto moved = move_no_replace(temp.path, target)) {
            if (moved == std::errc::file_exists)
                return Error(ErrorCode::already_exists, target.string() + " already exists");
            return os_error("cannot create", target, moved.value());
        }
    } else if (injected || ::rename(temp.path.c_str(), target.c_str()) != 0) {
        return step_error("cannot replace", target, injected);
    }
    temp.keep();
    fsync_directory(dir);
    return ok_result();
}

Result<void> write_private_file_atomic(const fs::path& target, std::string_view bytes)
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    return write_file_atomic(target, bytes, options);
}

Result<std::string> read_file(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error("cannot open", file, errno);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ::ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return os_error("cannot read", file, err);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    namespace fs = std::filesystem;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int error = errno;
    std::error_code ec;
    if (error == EINVAL || error == ENOSYS) {
        if (fs::exists(to, ec))
            return std::make_error_code(std::errc::file_exists);
        fs::rename(from, to, ec);
        return ec;
    }
    if (error == EXDEV) {
        fs::copy_file(from, to, fs::copy_options::none, ec); // fails when `to` exists
        if (ec)
            return ec;
        fs::remove(from, ec); // the copy is complete; this is the second half of the move
        return ec;
    }
    return {error, std::generic_category()};
}

namespace testing {

void fail_atomic_write_step(int n)
{
    g_step_counter.store(0);
    g_fail_step.store(n);
}

} // namespace testing

} // namespace qv
