/*
 * Owns and flags raw descriptors: one is closed when replaced, and others are marked so that an
 * exec drops them, singly or as a range.
 */
#include "base/fd.h"

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace qv {

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool set_close_on_exec(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void close_on_exec_from(int first) noexcept
{
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: each open descriptor, as /proc lists them.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // "." and ".." read as 0, which a positive `first` leaves out; the listing's own
        // descriptor is skipped because closedir ends it.
        const int fd = std::atoi(entry->d_name);
        if (fd >= first && fd != own)
            set_close_on_exec(fd);
    }
    ::closedir(dir);
}

} // namespace qv
