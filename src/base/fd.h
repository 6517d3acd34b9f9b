#pragma once

#include <utility>

namespace qv {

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

/// Marks a descriptor close-on-exec (for those a library opens without O_CLOEXEC): a program this process
/// starts by any path, a restart's exec included, must not inherit our sockets. False when fcntl fails.
bool set_close_on_exec(int fd) noexcept;

/// Marks every descriptor from 3 up close-on-exec, for an exec of this process's own image.
void close_on_exec_from(int first) noexcept;

} // namespace qv
