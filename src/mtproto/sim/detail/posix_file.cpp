/*
 * Positioned reads and writes on a caller's descriptor, looping over short transfers and turning a
 * failed system call into an error that names the path.
 */
#include "mtproto/sim/detail/posix_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace mtproto::sim::detail {

qv::Error file_error(std::string_view what, const std::filesystem::path& path, int err)
{
    return {err == ENOENT ? qv::ErrorCode::not_found : qv::ErrorCode::io,
            std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

qv::Result<void> read_range(int fd,
                            const std::filesystem::path& path,
                            std::int64_t offset,
                            std::int64_t size,
                            const std::function<qv::Result<void>(std::string_view)>& take)
{
    constexpr std::int64_t kBuffer = 1 << 20;
    // A 3000-byte range allocates 3000 bytes; 2.5 MiB allocates 1 MiB and needs at least three
    // reads.
    std::vector<char> buffer(static_cast<std::size_t>(std::min(size, kBuffer)));
    while (size > 0) {
        const ::ssize_t n =
            ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min(size, kBuffer)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return file_error("cannot read", path, errno);
        // End of file with `size` still above zero; without this return the loop would never
        // finish.
        if (n == 0)
            return qv::Error{qv::ErrorCode::io, path.string() + " ends before the bytes it should hold"};
        // The view points into `buffer`, which the next read overwrites, so `take` must copy what
        // it keeps. Its error ends the loop.
        QV_TRY_VOID(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
        offset += n;
        size -= n;
    }
    return qv::ok_result();
}

qv::Result<void>
write_at(int fd, const std::filesystem::path& path, std::int64_t offset, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ::ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return file_error("cannot write", path, errno);
        // After 4 of 10 bytes, the other 6 go to `offset` + 4. A later failure leaves the earlier
        // bytes written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return qv::ok_result();
}

} // namespace mtproto::sim::detail
