#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace mtproto::sim::detail {

/// An open file descriptor, closed on destruction (which also lets go of a flock taken through it).
class Fd final
{
public:
    Fd() = default;

    explicit Fd(int fd)
        : m_fd(fd)
    {}

    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {}

    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }

    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }

    [[nodiscard]] explicit operator bool() const { return m_fd >= 0; }

    void reset(int fd = -1);

private:
    int m_fd = -1;
};

/// `what` `path`: the system's text for `err` (not_found for ENOENT, io otherwise).
[[nodiscard]] qv::Error file_error(std::string_view what, const std::filesystem::path& path, int err);

/// Hands `take` the `size` bytes at `offset` of `fd` (the file `path`) in pieces of at most 1 MiB; a file
/// that ends before them is an io error.
[[nodiscard]] qv::Result<void> read_range(int fd,
                                          const std::filesystem::path& path,
                                          std::int64_t offset,
                                          std::int64_t size,
                                          const std::function<qv::Result<void>(std::string_view)>& take);

/// All of `bytes` at `offset`.
[[nodiscard]] qv::Result<void>
write_at(int fd, const std::filesystem::path& path, std::int64_t offset, std::string_view bytes);

} // namespace mtproto::sim::detail
