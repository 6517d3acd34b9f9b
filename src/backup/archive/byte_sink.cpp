/*
 * Writes an archive file in order, syncs it and renames it into place, returning each failure with
 * the path it concerns. A write, the finish of an open file and a rename each first ask
 * archive_step_fails(), which reads and advances process-wide counters that the testing functions
 * set. A caller creates the sink, writes, finishes and only then renames, because finish() is what
 * syncs the data.
 */
#include "backup/archive/byte_sink.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "base/atomic_file.h"

namespace qv::backup {

namespace {

int g_fail_at = -1;
int g_kill_at = -1;
int g_kill_steps = 0;
int g_steps = 0;

Error io_error(const std::string& what, const std::filesystem::path& p, int err)
{
    return Error(ErrorCode::io, what + " " + p.string() + ": " + std::strerror(err));
}

} // namespace

namespace detail {
bool archive_step_fails()
{
    // The kill counter advances only while a kill is armed, whereas g_steps below counts each
    // step.
    if (g_kill_at >= 0 && g_kill_steps++ == g_kill_at)
        ::kill(::getpid(), SIGKILL);
    const bool fails = g_fail_at >= 0 && g_steps == g_fail_at;
    ++g_steps;
    return fails;
}
} // namespace detail

namespace testing {
int fail_archive_step(int n)
{
    // The old count tells a test how far to go: after a run of 5 steps with -1, n from 0 to 4 hits
    // each one.
    const int steps = g_steps;
    g_fail_at = n;
    g_steps = 0;
    return steps;
}

void kill_at_archive_step(int n)
{
    g_kill_at = n;
    g_kill_steps = 0;
}
} // namespace testing

FileSink::FileSink(int fd, std::filesystem::path file)
    : m_fd(fd)
    , m_file(std::move(file))
{}

FileSink::~FileSink()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return io_error("cannot create", file, errno);
    return std::unique_ptr<FileSink>(new FileSink(fd, file));
}

Result<void> FileSink::write(std::string_view bytes)
{
    if (m_fd < 0)
        return Error(ErrorCode::io, "write after finish: " + m_file.string());
    if (detail::archive_step_fails())
        return io_error("cannot write", m_file, ENOSPC);
    // write() may take only part of the bytes, so the rest is sent again; a call interrupted by a
    // signal is repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_error("cannot write", m_file, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        m_written += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> FileSink::finish()
{
    if (m_fd < 0)
        return {};
    const bool injected = detail::archive_step_fails();
    const int synced = injected ? -1 : ::fsync(m_fd);
    // Saved before close(), which can overwrite errno. The descriptor is closed even after a
    // failed sync, and -1 keeps the destructor from closing it twice.
    const int err = injected ? EIO : errno;
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (synced != 0)
        return io_error("cannot sync", m_file, err);
    if (closed != 0)
        return io_error("cannot close", m_file, errno);
    return {};
}

Result<void> rename_archive(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (detail::archive_step_fails())
        return io_error("cannot rename", from, EIO);
    if (const auto ec = move_no_replace(from, to)) {
        if (ec == std::errc::file_exists)
            return Error(ErrorCode::already_exists, to.string() + " exists");
        return Error(ErrorCode::io, "cannot rename " + from.string() + ": " + ec.message());
    }
    sync_directory(to.parent_path());
    return {};
}

} // namespace qv::backup
