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

} // namespace qv
