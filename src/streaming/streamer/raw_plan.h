#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mtproto/types.h"

namespace qv::streaming {

// Sizes of upload.getFile requests, shared with the range streamer.
inline constexpr std::int64_t FIRST_CHUNK_SIZE = 524288;   // a range's first request, and fallbacks
inline constexpr std::int64_t STEADY_CHUNK_SIZE = 1048576; // later requests on 1 MiB boundaries
inline constexpr int MAX_INFLIGHT_REQUESTS_PER_BOT = 1;    // requests of one client on the wire
inline constexpr int MAX_STREAM_BOTS = 3;                  // clients serving one range at once
inline constexpr double HEDGE_FIRST_CHUNK_SECONDS = 0.6;   // before a second client is asked
/// How long a single-client range waits for its first bytes when another bot could take it over.
inline constexpr double FIRST_BYTE_BUDGET_SECONDS = 3.0;
inline constexpr std::int64_t kRequestAlignment = 4096; // every request size is a multiple

/// The raw path cannot serve this request safely; the range streamer falls back to other clients or to
/// the download iterator. Callers match the texts ("short-read-1m", "short-read", "timeout").
class RawGetFileUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A range's bot gave no first byte within FIRST_BYTE_BUDGET_SECONDS: another bot takes the range over.
class FirstByteStall : public RawGetFileUnavailable
{
public:
    using RawGetFileUnavailable::RawGetFileUnavailable;
};

/// One upload.getFile of a range: the answer's bytes [trim_start, trim_end) belong to the range.
struct RawChunkRequest
{
    std::int64_t seq = 0; // position in the range, 0 first
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::int64_t trim_start = 0;
    std::int64_t trim_end = 0; // never below trim_start

    bool operator==(const RawChunkRequest&) const = default;
};

/// The requests that cover the inclusive range [start, end] of a file (end clamped to the file).
struct RawStreamPlan
{
    std::vector<RawChunkRequest> chunks;
    std::int64_t start = 0, end = 0, file_size = 0;

    /// 512 KiB first, then 1 MiB wherever a request starts on a 1 MiB boundary and its window fits in the
    /// file: no request crosses a 1 MiB boundary and every offset and size is a multiple of 4096.
    /// Throws RawGetFileUnavailable "range non valido {start}-{end} per size={file_size}".
    [[nodiscard]] static RawStreamPlan build_hybrid(std::int64_t file_size,
                                                    std::int64_t start,
                                                    std::int64_t end,
                                                    std::int64_t first_chunk_size = FIRST_CHUNK_SIZE,
                                                    std::int64_t steady_chunk_size = STEADY_CHUNK_SIZE);
};

/// A request size: the value (a missing or zero one gives `fallback`), at least 4096, rounded down to a
/// multiple of 4096.
[[nodiscard]] std::int64_t aligned_request_size(std::optional<std::int64_t> value, std::int64_t fallback);
/// The same for a settings value: a number (fractions dropped) or a text of one; anything else gives
/// `fallback`.
[[nodiscard]] std::int64_t aligned_request_size(const nlohmann::json& value, std::int64_t fallback);

/// The request at `offset` of the range [start, end]: the steady size when seq > 0, `stable`, the offset
/// is on a steady boundary and the steady window fits in the file; the first size otherwise.
[[nodiscard]] RawChunkRequest hybrid_chunk_request(std::int64_t seq,
                                                   std::int64_t offset,
                                                   std::int64_t start,
                                                   std::int64_t end,
                                                   std::int64_t file_size,
                                                   std::int64_t first_chunk_size = FIRST_CHUNK_SIZE,
                                                   std::int64_t steady_chunk_size = STEADY_CHUNK_SIZE,
                                                   bool stable = true);

/// The range's bytes of one answer. A 1 MiB request answered short of trim_end fails with "short-read-1m
/// ...", any other answer short of the kept length with "short-read ..." (RawGetFileUnavailable).
[[nodiscard]] mtproto::SharedBytes trim_answer(const RawChunkRequest& request, mtproto::SharedBytes answer);

} // namespace qv::streaming
