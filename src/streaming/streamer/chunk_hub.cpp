/*
 * Shares file fetches between overlapping range requests, block by block. Each block of a request
 * comes from the LRU cache, from a flight already under way or from a new flight, and the returned
 * ticket records which. Awaiting bytes() on the ticket waits for those flights and cuts the range
 * out of their answers, while finish() puts complete blocks into the cache for later requests.
 * Hub, tickets and flight coroutines share the state, so it can outlive the hub. It has no lock:
 * all of them must run on one thread or strand.
 */
#include "streaming/streamer/chunk_hub.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"

namespace qv::streaming {

namespace {

using BlockKey = std::pair<std::int64_t, std::int64_t>; // (document, block index)

[[noreturn]] void throw_aborted()
{
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

} // namespace

// One fetch of consecutive blocks, shared by the tickets that wait for any of them. Once done is
// set, failure must be tested before data is used.
struct ChunkHub::Flight
{
    std::int64_t document = 0;
    std::int64_t file_size = 0;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::int64_t first_block = 0;
    std::int64_t blocks = 1;
    // Identity of the ticket that started the flight, compared by address and never dereferenced.
    // It tells bytes() whether its own fetch failed or another ticket's.
    const void* owner = nullptr;
    // Tickets still counting on this flight. It starts at 0, and whoever calls start_flight must
    // add itself.
    int interest = 0;
    bool finished = false;
    mtproto::SharedBytes data;
    std::exception_ptr failure;
    AsyncEvent done;
    boost::asio::cancellation_signal cancel;
};

struct ChunkHub::State
{
    State(boost::asio::any_io_executor executor_, Options options_)
        : executor(std::move(executor_))
        , options(options_)
    {}

    struct Cached
    {
        ByteChunk chunk;
        std::list<BlockKey>::iterator lru;
    };

    boost::asio::any_io_executor executor;
    Options options;
    bool closed = false;
    std::uint64_t fetches = 0;
    // The newest flight for each block, which later requests join. A flight of two blocks has two
    // entries.
    std::map<BlockKey, std::shared_ptr<Flight>> in_flight;
    // Every unfinished flight, including those whose in_flight entry a newer flight took over, so
    // that close() reaches them all.
    std::set<std::shared_ptr<Flight>> running;
    std::map<BlockKey, Cached> cache;
    std::list<BlockKey> lru; // least recent first
    std::int64_t cached_bytes = 0;

    // With 512 KiB blocks and a 1300 KiB file, blocks 0 and 1 have 512 KiB, block 2 has 276 KiB
    // and block 3 has 0.
    [[nodiscard]] std::int64_t expected_block_size(std::int64_t file_size, std::int64_t block) const
    {
        return std::clamp<std::int64_t>(file_size - block * options.block_size, 0, options.block_size);
    }

    std::optional<ByteChunk> cached(const BlockKey& key)
    {
        const auto it = cache.find(key);
        if (it == cache.end())
            return std::nullopt;
        // splice relinks the node and keeps the iterator in the cache entry valid.
        lru.splice(lru.end(), lru, it->second.lru);
        return it->second.chunk;
    }

    void store(const BlockKey& key, ByteChunk chunk)
    {
        // A chunk above the whole budget would push out every other block and then itself. The
        // closed test matters because flights still reach finish() after close().
        if (closed || static_cast<std::int64_t>(chunk.size()) > options.cache_bytes)
            return;
        if (const auto it = cache.find(key); it != cache.end()) {
            cached_bytes -= static_cast<std::int64_t>(it->second.chunk.size());
            lru.erase(it->second.lru);
            cache.erase(it);
        }
        lru.push_back(key);
        cached_bytes += static_cast<std::int64_t>(chunk.size());
        cache.emplace(key, Cached{std::move(chunk), std::prev(lru.end())});
        // Eviction stops before the block just added: it is last in the list and fits the budget
        // alone.
        while (cached_bytes > options.cache_bytes && !lru.empty()) {
            const auto victim = cache.find(lru.front());
            cached_bytes -= static_cast<std::int64_t>(victim->second.chunk.size());
            cache.erase(victim);
            lru.pop_front();
        }
    }

    /// The view of `block` inside a finished flight's answer (shorter than the block when the answer was).
    [[nodiscard]] ByteChunk block_of(const Flight& flight, std::int64_t block) const
    {
        // With 512 KiB blocks, a two-block flight answered with 700 KiB gives its first block 512
        // KiB and its second 188 KiB. With 300 KiB, available is negative for the second block,
        // which becomes an empty view.
        const auto from = (block - flight.first_block) * options.block_size;
        const auto available = static_cast<std::int64_t>(flight.data.size()) - from;
        const auto size =
            std::clamp<std::int64_t>(available, 0, expected_block_size(flight.file_size, block));
        return ByteChunk(flight.data,
                         static_cast<std::size_t>(std::max<std::int64_t>(0, from)),
                         static_cast<std::size_t>(size));
    }

    // Runs after success, failure and cancellation alike, and never suspends, so no other
    // coroutine on the thread sees a half-finished flight. The expected size shrinks at the end of
    // the file: a 1024 KiB window at offset 1024 KiB of a 1300 KiB file is complete with 276 KiB.
    void finish(const std::shared_ptr<Flight>& flight)
    {
        // An answer short of its window is not trusted as a whole: none of its blocks is kept, so the
        // request that repeats it asks Telegram again.
        const bool short_answer =
            !flight->failure &&
            static_cast<std::int64_t>(flight->data.size()) <
                std::clamp<std::int64_t>(flight->file_size - flight->offset, 0, flight->limit);
        for (std::int64_t b = flight->first_block; b < flight->first_block + flight->blocks; ++b) {
            const BlockKey key{flight->document, b};
            // request_own() or a retry may have put a newer flight under this key; erasing that
            // one would hide it from later requests.
            if (const auto it = in_flight.find(key); it != in_flight.end() && it->second == flight)
                in_flight.erase(it);
            if (flight->failure || short_answer)
                continue;
            auto chunk = block_of(*flight, b);
            // A short block is no block: the next range asks again.
            if (static_cast<std::int64_t>(chunk.size()) == expected_block_size(flight->file_size, b) &&
                !chunk.empty())
                store(key, std::move(chunk));
        }
        flight->finished = true;
        running.erase(flight);
        flight->done.set();
    }
};

namespace {

// An exception must not escape before finish(), or the waiters on done would never wake. State and
// callable are taken by value because this frame may outlive both the hub and the ticket.
mtproto::Task<void>
run_flight(std::shared_ptr<ChunkHub::State> state, std::shared_ptr<ChunkHub::Flight> flight, ChunkFetch fetch)
{
    try {
        flight->data = co_await fetch(flight->offset, flight->limit);
    } catch (...) {
        flight->failure = std::current_exception();
    }
    state->finish(flight);
}

// Registers the flight under its blocks before spawning it, so that the next request can join it.
// An entry already there is replaced, not cancelled: the older flight goes on for the tickets that
// hold it.
std::shared_ptr<ChunkHub::Flight> start_flight(const std::shared_ptr<ChunkHub::State>& state,
                                               std::int64_t document,
                                               std::int64_t file_size,
                                               std::int64_t first_block,
                                               std::int64_t blocks,
                                               const void* owner,
                                               const ChunkFetch& fetch)
{
    auto flight = std::make_shared<ChunkHub::Flight>();
    flight->document = document;
    flight->file_size = file_size;
    flight->first_block = first_block;
    flight->blocks = blocks;
    flight->offset = first_block * state->options.block_size;
    // Whole blocks even at the end of the file, so the window can reach past file_size.
    flight->limit = blocks * state->options.block_size;
    flight->owner = owner;
    for (std::int64_t b = first_block; b < first_block + blocks; ++b)
        state->in_flight[{document, b}] = flight;
    state->running.insert(flight);
    ++state->fetches;
    // The completion handler keeps the flight (and its signal) alive until the spawned thread is done with
    // the signal's slot, which is after run_flight has returned.
    boost::asio::co_spawn(
        state->executor,
        run_flight(state, flight, fetch),
        boost::asio::bind_cancellation_slot(flight->cancel.slot(), [flight](std::exception_ptr) {}));
    return flight;
}

} // namespace

ChunkHub::ChunkHub(boost::asio::any_io_executor executor)
    : ChunkHub(std::move(executor), Options{})
{}

ChunkHub::ChunkHub(boost::asio::any_io_executor executor, Options options)
    : m_state(std::make_shared<State>(std::move(executor), options))
{}

ChunkHub::~ChunkHub()
{
    close();
}

// closed is set first so that flights ending from now on cannot refill the cache. Tickets keep the
// chunks they already hold; a cancelled flight reaches them as a failure, which bytes() does not
// retry once the hub is closed.
void ChunkHub::close()
{
    m_state->closed = true;
    // A copy, because finish() erases from running and would invalidate the loop's iterator if a
    // cancel ended a flight at once.
    const auto running = m_state->running;
    for (const auto& flight : running)
        flight->cancel.emit(boost::asio::cancellation_type::terminal);
    m_state->cache.clear();
    m_state->lru.clear();
    m_state->cached_bytes = 0;
}

std::int64_t ChunkHub::cached_bytes() const
{
    return m_state->cached_bytes;
}

std::uint64_t ChunkHub::fetches_started() const
{
    return m_state->fetches;
}

ChunkHub::Ticket ChunkHub::request(std::int64_t document_id,
                                   std::int64_t file_size,
                                   const RawChunkRequest& request,
                                   ChunkFetch fetch)
{
    return claim(document_id, file_size, request, std::move(fetch), true);
}

// Still uses cached blocks, but fetches a block itself even when another ticket's flight is
// bringing it. Its flight then becomes the one later requests join.
ChunkHub::Ticket ChunkHub::request_own(std::int64_t document_id,
                                       std::int64_t file_size,
                                       const RawChunkRequest& request,
                                       ChunkFetch fetch)
{
    return claim(document_id, file_size, request, std::move(fetch), false);
}

// New flights are spawned here, not in bytes(), so a caller can claim several tickets ahead and
// await them in turn.
ChunkHub::Ticket ChunkHub::claim(std::int64_t document_id,
                                 std::int64_t file_size,
                                 const RawChunkRequest& request,
                                 ChunkFetch fetch,
                                 bool join_flights)
{
    Ticket ticket;
    ticket.m_state = m_state;
    ticket.m_document = document_id;
    ticket.m_file_size = file_size;
    ticket.m_request = request;
    ticket.m_fetch = std::move(fetch);
    // Only the address matters: it stays the same when the ticket is moved, so its flights still
    // match it.
    ticket.m_owner = std::make_shared<int>(0);
    if (request.trim_end <= request.trim_start || m_state->closed)
        return ticket;
    const auto bs = m_state->options.block_size;
    // Only blocks the trimmed range touches are claimed. With blocks of 524288 bytes, offset
    // 1048576 and trim 600000 to 700000, first and last are both 3, so block 2 is not fetched.
    // trim_end is exclusive, hence the - 1: a range ending on a block boundary must not claim the
    // next block.
    const auto first = (request.offset + request.trim_start) / bs;
    const auto last = (request.offset + request.trim_end - 1) / bs;
    ticket.m_first_block = first;
    const auto count = static_cast<std::size_t>(last - first + 1);
    ticket.m_blocks.resize(count);
    ticket.m_flights.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const BlockKey key{document_id, first + static_cast<std::int64_t>(i)};
        if (auto chunk = m_state->cached(key))
            ticket.m_blocks[i] = std::move(chunk);
        else if (const auto it = m_state->in_flight.find(key); join_flights && it != m_state->in_flight.end())
            ticket.m_flights[i] = it->second;
    }
    // A 1 MiB request whose two blocks are both missing goes out as asked; anything else block by block.
    const bool whole_window = request.limit == 2 * bs && request.offset % (2 * bs) == 0 && count == 2 &&
                              first * bs == request.offset && !ticket.m_blocks[0] && !ticket.m_blocks[1] &&
                              !ticket.m_flights[0] && !ticket.m_flights[1];
    if (whole_window) {
        auto flight =
            start_flight(m_state, document_id, file_size, first, 2, ticket.m_owner.get(), ticket.m_fetch);
        ticket.m_flights[0] = ticket.m_flights[1] = flight;
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (!ticket.m_blocks[i] && !ticket.m_flights[i])
                ticket.m_flights[i] = start_flight(m_state,
                                                   document_id,
                                                   file_size,
                                                   first + static_cast<std::int64_t>(i),
                                                   1,
                                                   ticket.m_owner.get(),
                                                   ticket.m_fetch);
        }
    }
    // A flight serving both blocks is counted once, to match the single decrement in release().
    for (const auto& flight : ticket.m_flights) {
        if (flight && std::find(ticket.m_interests.begin(), ticket.m_interests.end(), flight) ==
                          ticket.m_interests.end()) {
            ++flight->interest;
            ticket.m_interests.push_back(flight);
        }
    }
    return ticket;
}

// The source must be left without interests, or its destructor would decrement the flights again
// and could cancel a fetch this ticket waits for.
ChunkHub::Ticket::Ticket(Ticket&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_document(other.m_document)
    , m_file_size(other.m_file_size)
    , m_request(other.m_request)
    , m_fetch(std::move(other.m_fetch))
    , m_first_block(other.m_first_block)
    , m_blocks(std::move(other.m_blocks))
    , m_flights(std::move(other.m_flights))
    , m_interests(std::exchange(other.m_interests, {}))
    , m_owner(std::move(other.m_owner))
{}

ChunkHub::Ticket::~Ticket()
{
    release();
}

// A flight cancelled here stays in in_flight until finish() runs. A request that joins it
// meanwhile sees another owner's failure and fetches for itself.
void ChunkHub::Ticket::release()
{
    for (const auto& flight : m_interests) {
        if (--flight->interest <= 0 && !flight->finished)
            flight->cancel.emit(boost::asio::cancellation_type::terminal);
    }
    m_interests.clear();
}

// The ticket must outlive this coroutine and not be moved meanwhile, since the coroutine works on
// its members. Blocks are awaited in order, though their flights run side by side.
mtproto::Task<std::vector<ByteChunk>> ChunkHub::Ticket::bytes()
{
    std::vector<ByteChunk> out;
    if (!m_state || m_request.trim_end <= m_request.trim_start)
        co_return out;
    const auto bs = m_state->options.block_size;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        const auto block = m_first_block + static_cast<std::int64_t>(i);
        bool retried = false;
        while (!m_blocks[i]) {
            auto flight = m_flights[i];
            if (!flight)
                throw_aborted();
            co_await flight->done.wait();
            if (!flight->failure) {
                // A short answer is accepted here; the cutting below finds out whether wanted
                // bytes are missing.
                m_blocks[i] = m_state->block_of(*flight, block);
                break;
            }
            // Another range's client failed: this range asks with its own client, once.
            if (flight->owner == m_owner.get() || retried || m_state->closed)
                std::rethrow_exception(flight->failure);
            // Counted per block: another ticket's failed two-block flight can lead to two
            // single-block fetches here.
            retried = true;
            auto own = start_flight(m_state, m_document, m_file_size, block, 1, m_owner.get(), m_fetch);
            // Without this interest, dropping the ticket would not cancel the new fetch.
            ++own->interest;
            m_interests.push_back(own);
            m_flights[i] = own;
        }
    }
    // The kept bytes [offset + trim_start, offset + trim_end), cut from the blocks.
    const auto from = m_request.offset + m_request.trim_start;
    const auto to = m_request.offset + m_request.trim_end;
    const auto wanted = to - from;
    std::int64_t got = 0;
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        const auto block_start = (m_first_block + static_cast<std::int64_t>(i)) * bs;
        const auto& chunk = *m_blocks[i];
        // With blocks of 524288 bytes, the range 500000 to 600000 takes 24288 bytes from block 0
        // (lo 500000, hi 524288) and 75712 from block 1 (lo 0, hi 75712).
        const auto lo = std::max(from, block_start) - block_start;
        const auto hi = std::min(to, block_start + bs) - block_start;
        auto piece = chunk.slice(static_cast<std::size_t>(lo),
                                 static_cast<std::size_t>(std::max<std::int64_t>(0, hi - lo)));
        const auto size = static_cast<std::int64_t>(piece.size());
        got += size;
        if (size > 0)
            out.push_back(std::move(piece));
        const bool short_block = static_cast<std::int64_t>(chunk.size()) <
                                 m_state->expected_block_size(m_file_size, block_start / bs);
        if (short_block || lo + size < hi)
            break; // a short answer: nothing after it belongs to the range
    }
    // Also reached when the range runs past file_size, since no block holds those bytes.
    if (got < wanted) {
        // The two texts count from different points. With trim 100 to 1000 and 400 bytes found,
        // the first reports got=500 wanted=1000, from offset; the second got=400 wanted=900, from
        // trim_start.
        const auto answered = m_request.trim_start + got;
        if (m_request.limit > FIRST_CHUNK_SIZE)
            throw RawGetFileUnavailable("short-read-1m offset=" + std::to_string(m_request.offset) +
                                        " limit=" + std::to_string(m_request.limit) +
                                        " got=" + std::to_string(answered) +
                                        " wanted=" + std::to_string(m_request.trim_end));
        throw RawGetFileUnavailable("short-read offset=" + std::to_string(m_request.offset) +
                                    " limit=" + std::to_string(m_request.limit) +
                                    " got=" + std::to_string(got) + " wanted=" + std::to_string(wanted));
    }
    release(); // the bytes are held: no fetch is needed on this ticket's behalf any more
    co_return out;
}

} // namespace qv::streaming
