#include "streaming/streamer/raw_plan.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace qv::streaming {

namespace {

[[noreturn]] void invalid_range(std::int64_t start, std::int64_t end, std::int64_t file_size)
{
    throw RawGetFileUnavailable("range non valido " + std::to_string(start) + "-" + std::to_string(end) +
                                " per size=" + std::to_string(file_size));
}

std::int64_t align(std::int64_t size)
{
    size = std::max(size, kRequestAlignment);
    return size - size % kRequestAlignment;
}

} // namespace

std::int64_t aligned_request_size(std::optional<std::int64_t> value, std::int64_t fallback)
{
    return align(value && *value != 0 ? *value : fallback);
}

std::int64_t aligned_request_size(const nlohmann::json& value, std::int64_t fallback)
{
    std::optional<std::int64_t> number;
    if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::abs(d) < 9.0e18)
            number = static_cast<std::int64_t>(d);
    } else if (value.is_string()) {
        number = qv::parse_int_text(value.get<std::string>());
    }
    return aligned_request_size(number, fallback);
}

RawChunkRequest hybrid_chunk_request(std::int64_t seq,
                                     std::int64_t offset,
                                     std::int64_t start,
                                     std::int64_t end,
                                     std::int64_t file_size,
                                     std::int64_t first_chunk_size,
                                     std::int64_t steady_chunk_size,
                                     bool stable)
{
    if (file_size <= 0 || offset < 0 || end < start)
        invalid_range(start, end, file_size);
    const auto first = align(first_chunk_size);
    const auto steady = align(steady_chunk_size);
    const bool use_steady = seq > 0 && stable && offset % steady == 0 && offset + steady <= file_size;
    RawChunkRequest request;
    request.seq = seq;
    request.offset = offset;
    request.limit = use_steady ? steady : first;
    const auto window_end = std::min(offset + request.limit, file_size);
    request.trim_start = std::max(start, offset) - offset;
    request.trim_end = std::min(end, window_end - 1) - offset + 1;
    request.trim_end = std::max(request.trim_end, request.trim_start);
    return request;
}

RawStreamPlan RawStreamPlan::build_hybrid(std::int64_t file_size,
                                          std::int64_t start,
                                          std::int64_t end,
                                          std::int64_t first_chunk_size,
                                          std::int64_t steady_chunk_size)
{
    if (file_size <= 0 || start < 0 || end < start || start >= file_size)
        invalid_range(start, end, file_size);
    RawStreamPlan plan;
    plan.start = start;
    plan.end = std::min(end, file_size - 1);
    plan.file_size = file_size;
    const auto first = align(first_chunk_size);
    const auto steady = align(steady_chunk_size);
    std::int64_t offset = start - start % first;
    for (std::int64_t seq = 0; offset <= plan.end; ++seq) {
        plan.chunks.push_back(
            hybrid_chunk_request(seq, offset, start, plan.end, file_size, first, steady, true));
        offset += plan.chunks.back().limit;
    }
    return plan;
}

mtproto::SharedBytes trim_answer(const RawChunkRequest& request, mtproto::SharedBytes answer)
{
    const auto got = static_cast<std::int64_t>(answer.size());
    if (request.limit > FIRST_CHUNK_SIZE && got < request.trim_end)
        throw RawGetFileUnavailable("short-read-1m offset=" + std::to_string(request.offset) + " limit=" +
                                    std::to_string(request.limit) + " got=" + std::to_string(got) +
                                    " wanted=" + std::to_string(request.trim_end));
    const auto from = std::min(request.trim_start, got);
    const auto to = std::min(request.trim_end, got);
    const auto expected = request.trim_end - request.trim_start;
    if (to - from < expected)
        throw RawGetFileUnavailable("short-read offset=" + std::to_string(request.offset) + " limit=" +
                                    std::to_string(request.limit) + " got=" + std::to_string(to - from) +
                                    " wanted=" + std::to_string(expected));
    return answer.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)); // no copy
}

} // namespace qv::streaming
