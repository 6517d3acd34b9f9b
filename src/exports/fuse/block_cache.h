#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "exports/fuse/bridge_client.h"

namespace qv::exports::fuse {

/// How one open file has been read, for read-ahead.
struct ReadCursor
{
    std::int64_t last_block = -1;
    int run = 0; // consecutive blocks read in order, the last included
};

/// Aligned blocks of files: a single fetch per block however many readers wait for it, a bounded LRU of
/// what was read, and read-ahead once a file is read sequentially. Thread-safe.
class BlockCache final
{
public:
    struct Options
    {
        std::size_t block_bytes = 1 << 20;
        std::size_t cache_bytes = std::size_t{512} << 20;
        std::size_t max_fetches = 16;                 // fetches at once, readers' and read-ahead's
        std::chrono::milliseconds queue_timeout{30000}; // a reader's wait for a fetch slot
        bool read_ahead = true;
        std::size_t read_ahead_blocks = 3;
        std::size_t read_ahead_threads = 12;
        std::size_t read_ahead_queue = 4096; // the oldest queued blocks go first past this
    };
    using Fetch = std::function<BlockRead(const BridgeFile& file, std::int64_t offset, std::size_t length)>;

    BlockCache(Options options, Fetch fetch);
    ~BlockCache();
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    /// The bytes of [offset, offset + size) of the file, shorter at its end; io for a block that could not
    /// be read. `cursor` is the open file's, updated (advance, then fetch).
    [[nodiscard]] Result<std::string> read(const BridgeFile& file, ReadCursor& cursor, std::int64_t offset,
                                           std::size_t size);
    /// The first half of a read, which never blocks: the cursor learns of it and read-ahead is queued
    /// once the file is read in order. The kernel has several reads of one file under way at once (its
    /// own read-ahead), so a caller advances the shared cursor under its lock as each read begins; a
    /// cursor updated only when a read ends would never see two in order.
    void advance(const BridgeFile& file, ReadCursor& cursor, std::int64_t offset, std::size_t size);
    /// The second half: the bytes, from the cache, a fetch in flight or a new fetch.
    [[nodiscard]] Result<std::string> fetch(const BridgeFile& file, std::int64_t offset, std::size_t size);

    /// Forgets every block kept (the index changed).
    void clear();

    [[nodiscard]] std::size_t bytes() const;

private:
    struct Flight;
    struct Slot
    {
        std::string key;
        std::shared_ptr<const std::string> bytes;
    };
    struct Queued
    {
        BridgeFile file;
        std::int64_t block = 0;
    };

    static std::string block_key(const BridgeFile& file, std::int64_t block);
    /// The block's bytes, fetched by this caller or by the one already fetching it.
    Result<std::shared_ptr<const std::string>> block(const BridgeFile& file, std::int64_t index, bool wait_slot);
    std::shared_ptr<const std::string> cached_locked(const std::string& key);
    void keep_locked(const std::string& key, std::shared_ptr<const std::string> bytes);
    void queue_ahead(const BridgeFile& file, std::int64_t after);
    void read_ahead_loop();
    bool take_slot(bool wait);
    void give_slot();

    const Options m_options;
    const Fetch m_fetch;

    mutable std::mutex m_mutex;
    std::list<Slot> m_order; // most recently used first
    std::unordered_map<std::string, std::list<Slot>::iterator> m_slots;
    std::size_t m_bytes = 0;
    std::unordered_map<std::string, std::shared_ptr<Flight>> m_flights;
    std::uint64_t m_generation = 0; // clear() makes fetches started before it keep nothing

    std::mutex m_slot_mutex;
    std::condition_variable m_slot_freed;
    std::size_t m_fetching = 0;

    std::mutex m_queue_mutex;
    std::condition_variable m_queue_ready;
    std::deque<Queued> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace qv::exports::fuse
