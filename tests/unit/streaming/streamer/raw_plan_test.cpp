// Chunk planning of the raw reader: which upload.getFile requests cover a byte range, and what each keeps.

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mtproto/dc_options.h"
#include "raw_sim_fixture.h"
#include "streaming/streamer/raw_plan.h"
#include "streaming/streamer/raw_reader.h"

namespace {

using qv::streaming::RawChunkRequest;
using qv::streaming::RawGetFileUnavailable;
using qv::streaming::RawStreamPlan;
using qv::test::kMiB;

// 512 KiB, the size a plan asks for wherever a 1 MiB request does not start on a 1 MiB boundary or
// would pass the end of the file. The very first request from byte 0 uses it too.
constexpr std::int64_t kHalf = 524288;
// 3145728 - 1000 = 3144728. The last MiB is incomplete, so the plan has to split it into two 512
// KiB requests instead of asking for it whole.
constexpr std::int64_t kUnder3MiB = 3 * kMiB - 1000; // "a file a little under 3 MiB"

// Writes the fields in the order the expected tables use, so a failed comparison can be read
// against them directly.
std::string plan_text(const RawStreamPlan& plan)
{
    std::string out;
    for (const auto& c : plan.chunks)
        out += "{" + std::to_string(c.seq) + ", " + std::to_string(c.offset) + ", " +
               std::to_string(c.limit) + ", " + std::to_string(c.trim_start) + ", " +
               std::to_string(c.trim_end) + "} ";
    return out;
}

TEST(RawPlan, WorkedExamples)
{
    struct Case
    {
        const char* name;
        // `end` is inclusive: 700000 to 700099 is 100 bytes.
        std::int64_t file_size, start, end;
        // The trims are half-open positions inside the answer, not in the file. Byte 600000 lies
        // in the block at 524288, so its trim_start is 600000 - 524288 = 75712. The limit stays a
        // full block even when only a few bytes of it are kept.
        std::vector<RawChunkRequest> expected; // seq, offset, limit, trim_start, trim_end
        // The inclusive end after clamping to file_size - 1. It differs from `end` only in the
        // case that asks for 99999 of a 10000-byte file and gets 9999.
        std::int64_t plan_end;
    };

    const Case cases[] = {
        {"from inside the second 512 KiB block to the end",
         kUnder3MiB,
         600000,
         kUnder3MiB - 1,
         {{0, kHalf, kHalf, 600000 - kHalf, kHalf},
          {1, kMiB, kMiB, 0, kMiB},
          {2, 2 * kMiB, kHalf, 0, kHalf}, // a 1 MiB window from 2 MiB would pass the end
          {3, 2 * kMiB + kHalf, kHalf, 0, kUnder3MiB - 2 * kMiB - kHalf}},
         kUnder3MiB - 1},
        {"the same file from byte 0",
         kUnder3MiB,
         0,
         kUnder3MiB - 1,
         {{0, 0, kHalf, 0, kHalf},
          {1, kHalf, kHalf, 0, kHalf}, // never 1 MiB first, never 1 MiB off a 1 MiB boundary
          {2, kMiB, kMiB, 0, kMiB},
          {3, 2 * kMiB, kHalf, 0, kHalf},
          {4, 2 * kMiB + kHalf, kHalf, 0, kUnder3MiB - 2 * kMiB - kHalf}},
         kUnder3MiB - 1},
        {"100 bytes inside a large file",
         100 * kMiB,
         5 * kMiB + 700000,
         5 * kMiB + 700099,
         {{0, 5 * kMiB + kHalf, kHalf, 700000 - kHalf, 700100 - kHalf}},
         5 * kMiB + 700099},
        {"a file of exactly 1 MiB from 0",
         kMiB,
         0,
         kMiB - 1,
         {{0, 0, kHalf, 0, kHalf}, {1, kHalf, kHalf, 0, kHalf}},
         kMiB - 1},
        {"an end past the file is clamped", 10000, 0, 99999, {{0, 0, kHalf, 0, 10000}}, 9999},
        {"a start in the second half of a MiB reaches the next boundary first",
         10 * kMiB,
         1677721,
         4 * kMiB - 1,
         {{0, 3 * kHalf, kHalf, 1677721 - 3 * kHalf, kHalf},
          {1, 2 * kMiB, kMiB, 0, kMiB},
          {2, 3 * kMiB, kMiB, 0, kMiB}},
         4 * kMiB - 1},
        {"the last byte alone",
         kUnder3MiB,
         kUnder3MiB - 1,
         kUnder3MiB - 1,
         {{0, 2 * kMiB + kHalf, kHalf, 523287, 523288}},
         kUnder3MiB - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = RawStreamPlan::build_hybrid(c.file_size, c.start, c.end);
        // Compares every field of every request and their order, so an extra, missing or merged
        // request fails as well as a wrong trim.
        EXPECT_EQ(plan.chunks, c.expected) << plan_text(plan);
        EXPECT_EQ(plan.start, c.start);
        EXPECT_EQ(plan.end, c.plan_end);
        EXPECT_EQ(plan.file_size, c.file_size);
    }
}

// A start at or past the file size is refused, while an end past it is merely clamped. An empty
// file therefore has no valid range, not even 0-0.
TEST(RawPlan, InvalidRangesAreRefusedWithTheirText)
{
    struct Case
    {
        std::int64_t file_size, start, end;
        const char* text;
    };

    const Case cases[] = {
        {kUnder3MiB, kUnder3MiB, kUnder3MiB, "range non valido 3144728-3144728 per size=3144728"},
        {0, 0, 0, "range non valido 0-0 per size=0"},
        {1000, -1, 10, "range non valido -1-10 per size=1000"},
        {1000, 20, 10, "range non valido 20-10 per size=1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)RawStreamPlan::build_hybrid(c.file_size, c.start, c.end);
            // Reached only when no exception came. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const RawGetFileUnavailable& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The builder of a single request checks its offset too. -4096 is a multiple of 4096, so
    // alignment alone would not reject it.
    EXPECT_THROW((void)qv::streaming::hybrid_chunk_request(0, -4096, 0, 10, 1000), RawGetFileUnavailable);
}

TEST(RawPlan, RequestSizesAndTheUnstableFallback)
{
    using qv::streaming::aligned_request_size;

    struct Case
    {
        nlohmann::json value;
        std::int64_t expected;
    };

    // Numbers and numeric strings are rounded down to a multiple of 4096 and raised to at least
    // 4096: 5000 gives 4096, 12288.7 gives 12288, -5 gives 4096. Zero, null, booleans, arrays and
    // text that is no number give the fallback, so 0 and 1 end up far apart.
    const Case cases[] = {
        {nullptr, kHalf},
        {0, kHalf},
        {1, 4096},
        {5000, 4096},
        {-5, 4096},
        {kMiB + 1, kMiB},
        {"8192", 8192},
        {" 65536 ", 65536},
        {"abc", kHalf},
        {12288.7, 12288},
        {true, kHalf},
        {nlohmann::json::array(), kHalf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(aligned_request_size(c.value, kHalf), c.expected);
    }
    // A different fallback from the loop's, which shows that the result comes from the argument
    // and not from a fixed 512 KiB.
    EXPECT_EQ(aligned_request_size(std::nullopt, kMiB), kMiB);

    // On a 1 MiB boundary with room, `stable` false still asks for the first size.
    const auto steady = qv::streaming::hybrid_chunk_request(3, kMiB, 0, 10 * kMiB, 20 * kMiB);
    const auto fallback =
        qv::streaming::hybrid_chunk_request(3, kMiB, 0, 10 * kMiB, 20 * kMiB, kHalf, kMiB, false);
    EXPECT_EQ(steady.limit, kMiB);
    EXPECT_EQ(fallback.limit, kHalf);
    // The kept part has to shrink with the limit. A trim_end left at 1 MiB would demand more bytes
    // than the 512 KiB request can return.
    EXPECT_EQ(fallback.trim_end, kHalf);
}

TEST(RawPlan, TrimmingKeepsTheRangeOrNamesTheShortRead)
{
    const RawChunkRequest full{1, kMiB, kMiB, 0, kMiB};
    // Keeps 523288 - 100 = 523188 bytes, the `wanted` of the messages below.
    const RawChunkRequest tail{3, 2 * kMiB + kHalf, kHalf, 100, 523288};
    // Neighbouring bytes differ by 7 modulo 256, so a slice shifted by one byte cannot compare
    // equal.
    const auto bytes = [](std::int64_t n) {
        mtproto::Bytes out(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i * 7);
        return out;
    };

    struct Case
    {
        const char* name;
        RawChunkRequest request;
        std::int64_t answer;
        const char* failure; // empty: kept
    };

    // `got` counts what is left after trim_start: 523287 - 100 = 523187, and 0 rather than a
    // negative number for an empty answer. A tail answer of 523288 bytes is below its limit but
    // complete, because it reaches trim_end.
    const Case cases[] = {
        {"a whole MiB", full, kMiB, ""},
        {"a MiB one byte short",
         full,
         kMiB - 1,
         "short-read-1m offset=1048576 limit=1048576 got=1048575 wanted=1048576"},
        {"the file's tail", tail, 523288, ""},
        {"a tail one byte short",
         tail,
         523287,
         "short-read offset=2621440 limit=524288 got=523187 wanted=523188"},
        {"nothing", tail, 0, "short-read offset=2621440 limit=524288 got=0 wanted=523188"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto kept = qv::streaming::trim_answer(c.request, mtproto::SharedBytes(bytes(c.answer)));
            // Runs only when nothing was thrown, so a case that expects a failure text fails here.
            // An unexpected refusal fails in the handler, against the empty text.
            EXPECT_STREQ("", c.failure);
            const auto all = bytes(c.answer);
            EXPECT_EQ(kept,
                      mtproto::Bytes(all.begin() + c.request.trim_start, all.begin() + c.request.trim_end));
        } catch (const RawGetFileUnavailable& e) {
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
}

// Random sizes and ranges: every request is one the simulator accepts, and the kept bytes are the range.
TEST(RawPlan, RandomRangesAreValidRequestsWhoseKeptBytesAreTheRange)
{
    // The fixed seed makes a failure repeatable. The standard fixes the engine's numbers but not
    // how the distribution maps them, so another standard library may draw other ranges.
    std::mt19937_64 random(20260101);
    // Both bounds are inclusive and `low` must not exceed `high`; the callers keep to that by
    // drawing a size of at least 1.
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    for (int round = 0; round < 20000; ++round) {
        // Every third file has at most 9000 bytes, so that tiny files, where one trimmed request
        // does all the work, are not drowned by large ones.
        const auto size = round % 3 == 0 ? pick(1, 9000) : pick(1, 64 * kMiB);
        const auto start = pick(0, size - 1);
        // May lie up to 2 MiB past the file, to exercise the clamping of the end.
        const auto end = pick(start, size + 2 * kMiB);
        SCOPED_TRACE(std::to_string(size) + " " + std::to_string(start) + "-" + std::to_string(end));
        const auto plan = RawStreamPlan::build_hybrid(size, start, end);
        ASSERT_FALSE(plan.chunks.empty());
        // The next file byte that no request has kept yet. For a range from 600000 the first
        // request gives 524288 + 75712 = 600000, then moves this on to 1048576.
        std::int64_t covered = start;
        for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
            const auto& c = plan.chunks[i];
            ASSERT_EQ(c.seq, static_cast<std::int64_t>(i));
            ASSERT_EQ(c.offset % 4096, 0);
            ASSERT_TRUE(c.limit == kHalf || c.limit == kMiB);
            // The first and last byte must fall in the same MiB. A 1 MiB request at 524288 would
            // give 0 and 1.
            ASSERT_EQ(c.offset / kMiB, (c.offset + c.limit - 1) / kMiB) << "crosses a 1 MiB boundary";
            ASSERT_FALSE(mtproto::file_part_violation(c.offset, c.limit, false).has_value());
            ASSERT_EQ(c.offset + c.trim_start, covered) << "a gap or an overlap";
            ASSERT_LT(c.trim_start, c.trim_end);
            covered = c.offset + c.trim_end;
        }
        // One past the clamped last byte, so a plan that stops early or runs on fails here.
        ASSERT_EQ(covered, std::min(end, size - 1) + 1);
    }

    // The same through the simulator: random files, random ranges, read by the bot on the file's DC.
    qv::test::RawSim raw;
    auto& bot = raw.bot_client();
    // Only the clock is supplied; this reader runs without a scheduler.
    auto reader = std::make_shared<qv::streaming::TelegramRawGetFileReader>(
        bot, qv::streaming::RawReaderOptions{}, qv::streaming::RawReaderServices{&raw.sim->clock, {}, {}});
    for (int file = 0; file < 5; ++file) {
        const auto size = file == 0 ? pick(1, 5000) : pick(kMiB / 2, 6 * kMiB);
        // The file number seeds the content, so bytes of one file are not mistaken for those of
        // another.
        const auto blob =
            qv::test::pattern_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(file));
        const auto doc = raw.document(bot, raw.post(blob, "f" + std::to_string(file)));
        for (int range = 0; range < 25; ++range) {
            const auto start = pick(0, size - 1);
            // At most 3 MiB after the start, which keeps each read short, and up to 1 MiB past the
            // file.
            const auto end = pick(start, std::min(size + kMiB, start + 3 * kMiB));
            SCOPED_TRACE(std::to_string(size) + " " + std::to_string(start) + "-" + std::to_string(end));
            auto cursor = reader->iter_range(raw.location(doc), doc.dc_id, size, start, end);
            mtproto::Bytes got;
            // The lambda is called on the spot and captures by reference. That holds because run()
            // finishes the task before the temporary lambda is destroyed at the end of the
            // statement.
            raw.sim->run([&]() -> mtproto::Task<void> {
                while (auto block = co_await cursor->next())
                    got.insert(got.end(), block->begin(), block->end());
            }());
            const auto last = std::min(end, size - 1);
            ASSERT_EQ(got, mtproto::Bytes(blob.begin() + start, blob.begin() + last + 1));
        }
    }
    // Correct bytes alone could hide a request that was refused and then repeated, so each
    // recorded call must have succeeded.
    for (const auto& call : raw.sim->calls().of("upload.getFile"))
        EXPECT_EQ(call.outcome, "ok");
}

} // namespace
