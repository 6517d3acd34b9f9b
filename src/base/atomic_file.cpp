#include "base/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/blocking_check.h"
#include "base/file_name_fit.h"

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

constexpr std::size_t kSuffixDigits = 12;
constexpr std::string_view kTempTail = ".tmp";

std::string random_suffix()
{
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = rng();
    std::string out(kSuffixDigits, '0');
    for (char& c : out) {
        c = kHex[value & 0xf];
        value >>= 4;
    }
    return out;
}

/// The target's name as its temporary name holds it: whole, or (a target of 238 bytes or more, whose
/// temporary name would pass the file system's limit) cut with a digest of the whole, so two long names
/// that share their start never take each other's temporary files for their own.
std::string temp_stem(std::string_view target)
{
    constexpr std::size_t kFixed = 2 + kSuffixDigits + kTempTail.size();
    return fit_companion_name("", target, "", kNameMaxBytes - kFixed);
}

int create_exclusive(const fs::path& path, ::mode_t mode)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

/// The temporary file: a fixed name when the format gives one (a leftover of an interrupted write is
/// removed first: O_EXCL then refuses anything that appears meanwhile), else a unique hidden name (the dot
/// keeps it out of folder listings).
Result<std::pair<int, fs::path>>
open_temp(const fs::path& target, const std::optional<std::string>& fixed_name, ::mode_t create_mode)
{
    if (injected_failure())
        return step_error("cannot create a temporary file for", target, true);
    if (fixed_name) {
        fs::path path = target.parent_path() / *fixed_name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return os_error("cannot remove the old temporary file", path, errno);
        const int fd = create_exclusive(path, create_mode);
        if (fd < 0)
            return os_error("cannot create a temporary file for", target, errno);
        return std::pair{fd, std::move(path)};
    }
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        fs::path candidate = target.parent_path() / ("." + temp_stem(target.filename().string()) + "." +
                                                     random_suffix() + std::string(kTempTail));
        const int fd = create_exclusive(candidate, create_mode);
        if (fd >= 0)
            return std::pair{fd, std::move(candidate)};
        if (errno != EEXIST)
            return os_error("cannot create a temporary file for", target, errno);
    }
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
std::optional<unsigned> final_mode(const fs::path& target, const AtomicWriteOptions& options)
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
    if (injected_failure())
        return;
    sync_directory(dir);
}

} // namespace

void sync_directory(const fs::path& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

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

AtomicFile::AtomicFile(fs::path target, AtomicWriteOptions options)
    : m_target(std::move(target))
    , m_options(std::move(options))
{}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_target(std::move(other.m_target))
    , m_options(std::move(other.m_options))
    , m_final_mode(other.m_final_mode)
    , m_temp(std::move(other.m_temp))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_failed(other.m_failed)
{
    other.m_temp.clear();
}

AtomicFile::~AtomicFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp.empty())
        ::unlink(m_temp.c_str());
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, const AtomicWriteOptions& options)
{
    assert_may_block("an atomic file write");
    if (target.filename().empty())
        return Error(ErrorCode::invalid_argument, "no file name in " + target.string());
    if (options.temp_name && (options.temp_name->empty() || fs::path(*options.temp_name).has_parent_path() ||
                              *options.temp_name == target.filename().string()))
        return Error(ErrorCode::invalid_argument, "unusable temporary name for " + target.string());
    if (options.create_parent_dirs)
        QV_TRY_VOID(ensure_directory(target.parent_path(), options.dir_mode));
    AtomicFile file(target, options);
    file.m_final_mode = final_mode(target, options);
    // With a known final mode the file starts owner-only, so the bytes are never readable by others.
    QV_TRY(auto opened, open_temp(target, options.temp_name, file.m_final_mode ? 0600 : kDefaultNewFileMode));
    file.m_fd = opened.first;
    file.m_temp = std::move(opened.second);
    return file;
}

Result<void> AtomicFile::write(std::string_view bytes)
{
    if (m_fd < 0 || m_failed)
        return Error(ErrorCode::io, "write to " + m_target.string() + " after a failure or commit");
    auto written = write_all(m_fd, bytes, m_temp);
    m_failed = !written.ok();
    return written;
}

Result<void> AtomicFile::commit()
{
    if (m_fd < 0 || m_failed)
        return Error(ErrorCode::io, "commit of " + m_target.string() + " after a failure or commit");
    m_failed = true; // until every step below passed
    bool injected = false;
    if (m_options.durable) {
        injected = injected_failure();
        if (injected || ::fsync(m_fd) != 0)
            return step_error("cannot sync", m_temp, injected);
    }
    if (m_final_mode) {
        injected = injected_failure();
        if (injected || ::fchmod(m_fd, static_cast<::mode_t>(*m_final_mode)) != 0)
            return step_error("cannot set the mode of", m_temp, injected);
    }
    injected = injected_failure();
    const int fd = std::exchange(m_fd, -1);
    // close() reports write-back errors some file systems defer; afterwards the descriptor is gone anyway.
    const bool closed = ::close(fd) == 0;
    if (injected || !closed)
        return step_error("cannot close", m_temp, injected);
    injected = injected_failure();
    if (!m_options.replace_existing && !injected) {
        if (const auto moved = move_no_replace(m_temp, m_target)) {
            if (moved == std::errc::file_exists)
                return Error(ErrorCode::already_exists, m_target.string() + " already exists");
            return os_error("cannot create", m_target, moved.value());
        }
    } else if (injected || ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        return step_error("cannot replace", m_target, injected);
    }
    m_temp.clear();
    m_failed = false;
    if (m_options.durable)
        fsync_directory(m_target.parent_path());
    return ok_result();
}

Result<void>
write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options)
{
    QV_TRY(auto file, AtomicFile::create(target, options));
    QV_TRY_VOID(file.write(bytes));
    return file.commit();
}

Result<void>
copy_file_atomic(const fs::path& source, const fs::path& target, const AtomicWriteOptions& options)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return os_error("cannot open", source, errno);

    struct Closer
    {
        int fd;

        ~Closer() { ::close(fd); }
    } closer{in};

    QV_TRY(auto file, AtomicFile::create(target, options));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ::ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error("cannot read", source, errno);
        if (n == 0)
            break;
        QV_TRY_VOID(file.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    return file.commit();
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

bool is_atomic_write_temp_of(std::string_view name, std::string_view target)
{
    // "." target "." digits tail, the target cut as temp_stem cuts it
    const auto stem = temp_stem(target);
    if (name.size() != stem.size() + 2 + kSuffixDigits + kTempTail.size() || name[0] != '.' ||
        name.substr(1, stem.size()) != stem || name[stem.size() + 1] != '.' || !name.ends_with(kTempTail))
        return false;
    const auto digits = name.substr(stem.size() + 2, kSuffixDigits);
    return std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    namespace fs = std::filesystem;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int error = errno;
    std::error_code ec;
    if (error == EINVAL || error == ENOSYS) {
        // link() never replaces a name either, so racing writers stay safe where renameat2 is missing.
        if (::link(from.c_str(), to.c_str()) == 0) {
            fs::remove(from, ec);
            return ec;
        }
        if (errno == EEXIST)
            return std::make_error_code(std::errc::file_exists);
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
