/*
 * Recycles large strings between messages so that their storage need not be allocated again. Both
 * take methods look for a kept buffer through State::pick and fall back to a fresh string;
 * give_back, called directly or by the deleter that share installs, refills the list. One mutex
 * guards that list.
 */
#include "mtproto/net/buffer_pool.h"

#include <mutex>
#include <optional>
#include <vector>

namespace qv::mtproto::net {

struct BufferPool::State
{
    mutable std::mutex mutex;
    std::vector<std::string> kept;

    /// A kept buffer with room for `size` bytes, the smallest such one.
    std::optional<std::string> pick(std::size_t size)
    {
        // pick takes the lock itself, so a caller must not already hold this non-recursive mutex.
        std::lock_guard lock(mutex);
        auto best = kept.end();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            // Best fit leaves larger buffers for larger requests: for 100 KiB, with 80, 128 and
            // 512 KiB kept, the 128 KiB one is chosen.
            if (it->capacity() >= size && (best == kept.end() || it->capacity() < best->capacity()))
                best = it;
        }
        if (best == kept.end())
            return std::nullopt;
        std::string out = std::move(*best);
        kept.erase(best);
        return out;
    }
};

BufferPool::BufferPool()
    : m_state(std::make_unique<State>())
{}

BufferPool::~BufferPool() = default;

BufferPool& BufferPool::shared()
{
    // Never destroyed: buffers shared with other threads may come back while the process exits.
    static BufferPool* const pool = new BufferPool;
    return *pool;
}

std::string BufferPool::take(std::size_t size)
{
    if (size >= kMinSize && size <= kMaxSize) {
        if (auto buffer = m_state->pick(size)) {
            // A kept buffer keeps its length, so this clears only what it never held.
            buffer->resize(size);
            return std::move(*buffer);
        }
    }
    return std::string(size, '\0');
}

std::string BufferPool::take_empty(std::size_t capacity)
{
    if (capacity >= kMinSize && capacity <= kMaxSize) {
        if (auto buffer = m_state->pick(capacity)) {
            buffer->clear();
            return std::move(*buffer);
        }
    }
    std::string out;
    out.reserve(capacity);
    return out;
}

void BufferPool::give_back(std::string buffer)
{
    // Capacity counts here, not length, so a cleared buffer is still worth keeping.
    if (buffer.capacity() < kMinSize || buffer.capacity() > kMaxSize)
        return;
    std::lock_guard lock(m_state->mutex);
    // When the pool is full, the buffer is freed as the parameter goes out of scope.
    if (m_state->kept.size() < kMaxKept)
        m_state->kept.push_back(std::move(buffer));
}

std::shared_ptr<std::string> BufferPool::share(std::string buffer)
{
    // The deleter holds a plain pointer to the pool, so the pool must outlive every holder; the
    // one from shared() does.
    return std::shared_ptr<std::string>(new std::string(std::move(buffer)), [this](std::string* s) {
        give_back(std::move(*s));
        delete s;
    });
}

std::size_t BufferPool::kept() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->kept.size();
}

} // namespace qv::mtproto::net
