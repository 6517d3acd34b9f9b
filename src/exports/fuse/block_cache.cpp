/*
 * Serves byte ranges of files out of fixed-size aligned blocks, which a supplied function loads
 * and a least-recently-used list keeps within a byte budget. A read first moves the open file's
 * cursor, which may queue the next blocks for worker threads, then gathers its bytes block by
 * block. Readers and workers go through the same block lookup, so they share kept data, fetches in
 * flight and the limit on concurrent fetches. Separate mutexes guard the cache with its flights,
 * the fetch slots and the queue; none is held while another is taken or while a fetch runs.
 */
#include "exports/fuse/block_cache.h"

#include <algorithm>
#include <future>

namespace qv::exports::fuse {

using Bytes = std::shared_ptr<const std::string>;

// One fetch under way: the thread that creates it fulfils the promise once, the others wait on
// copies of the future. `promise` must stay declared before `result`, whose initializer uses it.
struct BlockCache::Flight
{
    std::promise<Result<Bytes>> promise;
    std::shared_future<Result<Bytes>> result = promise.get_future().share();
};

BlockCache::BlockCache(Options options, Fetch fetch)
    : m_options(std::move(options))
    , m_fetch(std::move(fetch))
{
    if (m_options.read_ahead && m_options.read_ahead_blocks > 0) {
        const std::size_t threads = std::max<std::size_t>(1, m_options.read_ahead_threads);
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { read_ahead_loop(); });
    }
}

// Queued blocks are dropped, but a worker already inside a block finishes it before join returns,
// so destruction can last as long as a fetch. The flag is set under the mutex so that a worker
// about to sleep cannot miss the wake-up.
BlockCache::~BlockCache()
{
    {
        const std::lock_guard lock(m_queue_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_queue_ready.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

std::string BlockCache::block_key(const BridgeFile& file, std::int64_t block)
{
    return file.key() + '#' + std::to_string(block);
}

Result<std::string> BlockCache::read(const BridgeFile& file, ReadCursor& cursor, std::int64_t offset, std::size_t size)
{
    advance(file, cursor, offset, size);
    return fetch(file, offset, size);
}

void BlockCache::advance(const BridgeFile& file, ReadCursor& cursor, std::int64_t offset, std::size_t size)
{
    if (offset < 0 || offset >= file.size || size == 0)
        return;
    // Clipped to the file's end, with at least one byte left, so `last` is a block that exists.
    // With 1 MiB blocks, 1000 bytes at 1048000 end at byte 1048999 and touch blocks 0 and 1.
    size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), file.size - offset));
    const auto block_bytes = static_cast<std::int64_t>(m_options.block_bytes);
    const std::int64_t first = offset / block_bytes;
    const std::int64_t last = (offset + static_cast<std::int64_t>(size) - 1) / block_bytes;
    for (std::int64_t index = first; index <= last; ++index) {
        // The initial -1 makes block 0 the start of a run: blocks 0 and 1 give a run of 2. A first
        // read at block 7 resets the run to 1, and block 8 then brings it to 2. Reading the last
        // block again changes nothing.
        if (index == cursor.last_block + 1) {
            ++cursor.run;
            cursor.last_block = index;
        } else if (index != cursor.last_block && index != cursor.last_block - 1) {
            cursor.run = 1;
            cursor.last_block = index;
        }
        // The block just behind the last one is a read that began at the same time and came second: the
        // run holds.
    }
    if (cursor.run >= 2 && m_options.read_ahead)
        queue_ahead(file, cursor.last_block);
}

Result<std::string> BlockCache::fetch(const BridgeFile& file, std::int64_t offset, std::size_t size)
{
    if (offset < 0)
        return Error(ErrorCode::invalid_argument, "posizione negativa");
    if (offset >= file.size || size == 0)
        return std::string();
    size = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), file.size - offset));
    const auto block_bytes = static_cast<std::int64_t>(m_options.block_bytes);
    const std::int64_t first = offset / block_bytes;
    const std::int64_t last = (offset + static_cast<std::int64_t>(size) - 1) / block_bytes;

    std::string out;
    out.reserve(size);
    for (std::int64_t index = first; index <= last; ++index) {
        // One failed block fails the whole read; the bytes gathered so far are dropped.
        auto bytes = block(file, index, true);
        if (!bytes.ok())
            return bytes.error();
        const std::string& data = **bytes;
        const std::int64_t block_start = index * block_bytes;
        // Positions are relative to the block. With blocks of 100, 100 bytes at 250 take [50, 100)
        // of block 2 and [0, 50) of block 3.
        const std::int64_t from = std::max(offset, block_start) - block_start;
        const std::int64_t wanted_end = std::min(offset + static_cast<std::int64_t>(size), block_start + block_bytes);
        const std::int64_t to = std::min(wanted_end - block_start, static_cast<std::int64_t>(data.size()));
        if (to > from)
            out.append(data, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        // Going on would join the next block's bytes directly to a short one and put them at the
        // wrong offset.
        if (static_cast<std::int64_t>(data.size()) < block_bytes)
            break; // the data ends inside this block
    }
    return out;
}

// Looks in the cache, then among the flights, and otherwise registers a flight, all under one hold
// of m_mutex, so two callers cannot both start a fetch of the same block.
Result<Bytes> BlockCache::block(const BridgeFile& file, std::int64_t index, bool wait_slot)
{
    const std::string key = block_key(file, index);
    std::shared_ptr<Flight> flight;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(m_mutex);
        if (auto kept = cached_locked(key))
            return kept;
        if (const auto running = m_flights.find(key); running != m_flights.end()) {
            // The copied future outlives the flight's removal from the map. The lock must go
            // before the wait, since the fetching thread needs m_mutex to finish.
            auto result = running->second->result;
            lock.unlock();
            return result.get();
        }
        flight = std::make_shared<Flight>();
        m_flights.emplace(key, flight);
        generation = m_generation;
    }
    // Stands as the answer when no slot is obtained; waiters on this flight get the same error.
    Result<Bytes> result = Error(ErrorCode::timeout, "nessuno slot di lettura libero in tempo");
    if (take_slot(wait_slot)) {
        const auto block_bytes = static_cast<std::int64_t>(m_options.block_bytes);
        const std::int64_t start = index * block_bytes;
        const auto length = static_cast<std::size_t>(std::min(block_bytes, file.size - start));
        BlockRead read;
        try {
            read = m_fetch(file, start, length);
        } catch (const std::exception& e) {
            read = BlockRead{BlockRead::Status::io_error, {}, e.what()};
        }
        give_slot();
        // `end` is no error here: its bytes, none when they come from BridgeClient, form a block
        // that is kept like the others. An exception caught above takes the io_error path, so
        // waiters are still answered.
        if (read.status == BlockRead::Status::io_error)
            result = Error(ErrorCode::io, read.error);
        else
            result = Bytes(std::make_shared<const std::string>(std::move(read.bytes)));
    }
    {
        const std::lock_guard lock(m_mutex);
        // Keeping the block and dropping the flight in one critical section leaves no gap in which
        // a new caller finds neither. Failures are not kept, so a later call fetches again.
        if (result.ok() && generation == m_generation)
            keep_locked(key, *result);
        m_flights.erase(key);
    }
    flight->promise.set_value(result);
    return result;
}

Bytes BlockCache::cached_locked(const std::string& key)
{
    const auto it = m_slots.find(key);
    if (it == m_slots.end())
        return nullptr;
    // splice moves the node without invalidating iterators, so the entry in m_slots stays right.
    // The caller holds m_mutex.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->bytes;
}

void BlockCache::keep_locked(const std::string& key, Bytes bytes)
{
    // A block larger than the whole budget would push out everything and then itself.
    if (m_slots.count(key) != 0 || bytes->size() > m_options.cache_bytes)
        return;
    m_bytes += bytes->size();
    m_order.push_front(Slot{key, std::move(bytes)});
    m_slots.emplace(key, m_order.begin());
    // Evicts from the least recently used end. A reader still holding the shared pointer keeps its
    // bytes, which no longer count in m_bytes.
    while (m_bytes > m_options.cache_bytes && !m_order.empty()) {
        m_bytes -= m_order.back().bytes->size();
        m_slots.erase(m_order.back().key);
        m_order.pop_back();
    }
}

void BlockCache::queue_ahead(const BridgeFile& file, std::int64_t after)
{
    const auto block_bytes = static_cast<std::int64_t>(m_options.block_bytes);
    std::vector<std::int64_t> wanted;
    {
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 1; i <= m_options.read_ahead_blocks; ++i) {
            const std::int64_t index = after + static_cast<std::int64_t>(i);
            // With 1 MiB blocks, a file of 3.5 MiB and `after` 1, blocks 2 and 3 are wanted and
            // block 4 is past the end.
            if (index * block_bytes >= file.size)
                break;
            const std::string key = block_key(file, index);
            // Only a filter: the state may change before a worker takes the block, and block()
            // checks again.
            if (m_slots.count(key) == 0 && m_flights.count(key) == 0)
                wanted.push_back(index);
        }
    }
    if (wanted.empty())
        return;
    {
        const std::lock_guard lock(m_queue_mutex);
        for (const std::int64_t index : wanted) {
            const bool queued = std::any_of(m_queue.begin(), m_queue.end(), [&](const Queued& q) {
                return q.block == index && q.file.key() == file.key();
            });
            if (!queued)
                m_queue.push_back(Queued{file, index});
        }
        while (m_queue.size() > std::max<std::size_t>(1, m_options.read_ahead_queue))
            m_queue.pop_front();
    }
    m_queue_ready.notify_all();
}

// Each worker loads blocks only to fill the cache, so results are ignored, errors included. The
// queue lock is released before the fetch so readers can go on queueing.
void BlockCache::read_ahead_loop()
{
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(m_queue_mutex);
            m_queue_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        (void)block(next.file, next.block, true);
    }
}

// True means a slot is held and must be returned with give_slot(). Without `wait` it answers at
// once; a limit of 0 counts as 1.
bool BlockCache::take_slot(bool wait)
{
    std::unique_lock lock(m_slot_mutex);
    const auto free = [this] { return m_fetching < std::max<std::size_t>(1, m_options.max_fetches); };
    if (wait ? !m_slot_freed.wait_for(lock, m_options.queue_timeout, free) : !free())
        return false;
    ++m_fetching;
    return true;
}

void BlockCache::give_slot()
{
    {
        const std::lock_guard lock(m_slot_mutex);
        --m_fetching;
    }
    m_slot_freed.notify_one();
}

void BlockCache::clear()
{
    const std::lock_guard lock(m_mutex);
    m_order.clear();
    m_slots.clear();
    m_bytes = 0;
    // Fetches under way are not cancelled: their waiters still get the bytes, but the changed
    // number keeps the result out of the emptied cache.
    ++m_generation;
}

std::size_t BlockCache::bytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_bytes;
}

} // namespace qv::exports::fuse
