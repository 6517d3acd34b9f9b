#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qv::mtproto::net {

/// Message buffers of file parts, kept for the next message: a megabyte taken fresh for every part costs
/// its page faults and its return to the kernel each time, more than the copy into it. Process-wide and
/// thread-safe; it keeps a few buffers only, each of a part's size, never a packet of the 16 MiB limit.
class BufferPool final
{
public:
    /// Buffers below this are left to the allocator: small messages reuse its own free lists.
    static constexpr std::size_t kMinSize = 64 * 1024;
    /// A buffer kept holds at most this much, so a rare large message is not kept for ever.
    static constexpr std::size_t kMaxSize = 2 * 1024 * 1024;
    /// Buffers kept at once: the parts of one window in flight, as a download or upload holds them.
    static constexpr std::size_t kMaxKept = 8;

    /// The process's pool.
    static BufferPool& shared();

    /// A string of `size` bytes of no particular value: a kept buffer when one is large enough.
    [[nodiscard]] std::string take(std::size_t size);
    /// An empty string with room for `capacity` bytes, to append to.
    [[nodiscard]] std::string take_empty(std::size_t capacity);
    /// Keeps `buffer` for a later take, when it is of a part's size and the pool has room; else frees it.
    void give_back(std::string buffer);
    /// Shares `buffer`; it comes back to the pool once the last holder lets go.
    [[nodiscard]] std::shared_ptr<std::string> share(std::string buffer);

    /// Buffers kept now (tests).
    [[nodiscard]] std::size_t kept() const;

    BufferPool();
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace qv::mtproto::net
