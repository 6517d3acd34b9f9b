#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mtproto/types.h"
#include "streaming/streamer/byte_destination.h"
#include "streaming/streamer/raw_plan.h"

namespace qv::streaming {

/// Sends one raw upload.getFile of a document and returns Telegram's answer, untrimmed (a reader's
/// get_file_chunk bound to its client, location and DC).
using ChunkFetch =
    std::function<mtproto::Task<mtproto::SharedBytes>(std::int64_t offset, std::int64_t limit)>;

/// The blocks every raw path reads through. Players ask for overlapping ranges of one document at once
/// (a probe of the head, the range that plays, a seek); without a hub each range would ask Telegram for
/// the same bytes. The hub splits a document into 512 KiB blocks and asks for each block once: a block in
/// flight is awaited by every range that needs it, and recent blocks stay in a bounded cache. A 1 MiB
/// answer fills two blocks. Blocks are views on the answers' buffers, so nothing is copied.
/// A request whose fetch failed on another range's client is asked again with the caller's own fetch;
/// a fetch nobody waits for any more is cancelled.
/// Thread: one executor (the streamer's loop); every fetch runs there.
class ChunkHub final
{
public:
    struct Options
    {
        std::int64_t block_size = FIRST_CHUNK_SIZE;
        std::int64_t cache_bytes = 64 * 1048576;
    };

    class Ticket;

    explicit ChunkHub(boost::asio::any_io_executor executor);
    ChunkHub(boost::asio::any_io_executor executor, Options options);
    ~ChunkHub(); // close()
    ChunkHub(const ChunkHub&) = delete;
    ChunkHub& operator=(const ChunkHub&) = delete;

    /// Claims the blocks of one planned request (its kept bytes) and starts fetching the missing ones at
    /// once, so a ticket taken early is a read-ahead. `document_id` names the document across clients.
    [[nodiscard]] Ticket request(std::int64_t document_id,
                                 std::int64_t file_size,
                                 const RawChunkRequest& request,
                                 ChunkFetch fetch);
    /// The same, but blocks in flight for another request are fetched anew with `fetch` instead of joined:
    /// a hedge must reach Telegram through its own client, or it would only wait for the slow one.
    [[nodiscard]] Ticket request_own(std::int64_t document_id,
                                     std::int64_t file_size,
                                     const RawChunkRequest& request,
                                     ChunkFetch fetch);

    /// Cancels every fetch and empties the cache; later tickets fail with operation_aborted.
    void close();

    [[nodiscard]] std::int64_t cached_bytes() const;
    /// Requests sent to Telegram so far.
    [[nodiscard]] std::uint64_t fetches_started() const;

    struct State;
    struct Flight;

private:
    [[nodiscard]] Ticket claim(std::int64_t document_id,
                               std::int64_t file_size,
                               const RawChunkRequest& request,
                               ChunkFetch fetch,
                               bool join_flights);

    std::shared_ptr<State> m_state;
};

/// One request's claim on its blocks. Dropping it gives the claim up (and cancels fetches nobody else
/// waits for). Move-only.
class ChunkHub::Ticket final
{
public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    /// The request's kept bytes, in order (views, never copies). An answer short of them fails with
    /// RawGetFileUnavailable "short-read-1m ..." (a 1 MiB request) or "short-read ...".
    mtproto::Task<std::vector<ByteChunk>> bytes();

private:
    friend class ChunkHub;
    Ticket() = default;
    void release();

    std::shared_ptr<State> m_state;
    std::int64_t m_document = 0;
    std::int64_t m_file_size = 0;
    RawChunkRequest m_request;
    ChunkFetch m_fetch;
    std::int64_t m_first_block = 0;
    std::vector<std::optional<ByteChunk>> m_blocks;   // per needed block, once known
    std::vector<std::shared_ptr<Flight>> m_flights;   // per needed block while not known
    std::vector<std::shared_ptr<Flight>> m_interests; // each flight this ticket waits for, once
    std::shared_ptr<int> m_owner;                     // identifies the fetches this ticket started
};

} // namespace qv::streaming
