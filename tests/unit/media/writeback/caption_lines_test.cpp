/*
 * Checks the rules for caption text, values, edit rate and flood waits by calling the functions
 * directly, with no fixture, client or database. The value functions turn an id or a pair of times
 * into the text after the colon, and caption_with_line puts such a text into a caption. The rate
 * and flood checks cover the numbers that set the pace of a run. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "media/writeback/caption_backfill.h"
#include "storage/media/caption_tasks.h"

namespace qv::media::writeback {
namespace {

// changed is kept apart from expected because the two can disagree: "  tmdb: 603 \n" comes back
// trimmed, yet counts as unchanged, so blanks alone cause no edit.
struct LineCase
{
    const char* current;
    const char* label;
    const char* value;
    const char* expected;
    bool changed;
};

TEST(CaptionLines, ALineReplacesEveryLineOfItsKeyOrIsAppended)
{
    // Case and blanks around the key do not matter. Where the key stands on two lines both are
    // rewritten, so the new line then appears twice.
    const LineCase cases[] = {
        {"TMDB:603", "tmdb", "603", "tmdb: 603", true},
        {"tmdb: 603", "tmdb", "603", "tmdb: 603", false},
        {"  tmdb: 603 \n", " TMDB ", " 603 ", "tmdb: 603", false},
        {"FileName: a.mkv", "tmdb", "603", "FileName: a.mkv\ntmdb: 603", true},
        {"", "tmdb", "603", "tmdb: 603", true},
        {"Tmdb: 12", "tmdb", "603", "tmdb: 603", true},
        {"tmdb: 1\nFileName: a.mkv\n  TMDB : 2", "tmdb", "603", "tmdb: 603\nFileName: a.mkv\ntmdb: 603", true},
        // A key with nothing after its colon is replaced alone; the next line stays.
        {"tmdb:\nPath: Film/Matrix", "tmdb", "603", "tmdb: 603\nPath: Film/Matrix", true},
        // Only the key itself before the colon counts.
        {"tmdbx: 1\nnote tmdb: 2", "tmdb", "603", "tmdbx: 1\nnote tmdb: 2\ntmdb: 603", true},
        {"skip: 1.00", "skip", "5.00-84.20", "skip: 5.00-84.20", true},
    };
    for (const auto& c : cases) {
        const auto got = caption_with_line(c.current, c.label, c.value);
        ASSERT_TRUE(got.ok()) << c.current;
        EXPECT_EQ(got->caption, c.expected) << c.current;
        EXPECT_EQ(got->changed, c.changed) << c.current;
    }
}

TEST(CaptionLines, TheLimitCountsCodePointsOfTheWholeResult)
{
    // 1015 + 1 line break + 9 for "tmdb: 603" = 1025.
    const auto too_long = caption_with_line(std::string(1015, 'x'), "tmdb", "603");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "caption troppo lunga dopo aggiunta 'tmdb: 603': 1025/1024");
    // 1014 two-byte letters and the line make 1024 code points: still within the limit.
    std::string accented;
    // These letters take 2028 bytes, so a limit counted in bytes would refuse the caption.
    for (int i = 0; i < 1014; ++i)
        accented += "\xC3\xA0";
    EXPECT_TRUE(caption_with_line(accented, "tmdb", "603").ok());
    // An unchanged caption is never measured.
    const std::string full = std::string(1100, 'y') + "\ntmdb: 603";
    const auto kept = caption_with_line(full, "tmdb", "603");
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(kept->changed);
}

TEST(CaptionLines, TmdbAndSkipValues)
{
    using storage::media::caption_skip_value;
    using storage::media::caption_tmdb_value;
    // The value is the first run of at least two digits: in "a1b22c333" the lone 1 is passed over
    // and 22 wins over the longer 333. A single digit gives no value.
    EXPECT_EQ(caption_tmdb_value("tmdb-603"), "603");
    EXPECT_EQ(caption_tmdb_value("603"), "603");
    EXPECT_EQ(caption_tmdb_value("a1b22c333"), "22");
    EXPECT_EQ(caption_tmdb_value("7"), std::nullopt);
    EXPECT_EQ(caption_tmdb_value("tt"), std::nullopt);
    // A start of 0.05 or below, negative ones included, is dropped and only the end is written. An
    // end of zero or less gives no value at all.
    EXPECT_EQ(caption_skip_value(0.03, 84.2), "84.20");
    EXPECT_EQ(caption_skip_value(0.05, 84.2), "84.20");
    EXPECT_EQ(caption_skip_value(5, 84.2), "5.00-84.20");
    EXPECT_EQ(caption_skip_value(12.5, 95), "12.50-95.00");
    EXPECT_EQ(caption_skip_value(-3, 95), "95.00");
    EXPECT_EQ(caption_skip_value(5, 0), std::nullopt);
    EXPECT_EQ(caption_skip_value(5, -1), std::nullopt);
}

TEST(CaptionLines, TheRateIsHeldWithinItsBounds)
{
    // Zero counts as not set and gives the default of 60, while -5 is a real number and is raised
    // to the lower bound of 1. Text that is no number also gives 60, and a fraction is cut off.
    EXPECT_EQ(clamp_msg_per_minute(std::optional<std::int64_t>{500}), 300);
    EXPECT_EQ(clamp_msg_per_minute(std::optional<std::int64_t>{0}), 60);
    EXPECT_EQ(clamp_msg_per_minute(std::optional<std::int64_t>{-5}), 1);
    EXPECT_EQ(clamp_msg_per_minute(std::optional<std::int64_t>{}), 60);
    EXPECT_EQ(clamp_msg_per_minute(std::optional<std::int64_t>{120}), 120);
    EXPECT_EQ(clamp_msg_per_minute(std::string_view("abc")), 60);
    EXPECT_EQ(clamp_msg_per_minute(std::string_view(" 90 ")), 90);
    EXPECT_EQ(clamp_msg_per_minute(std::string_view("2.9")), 2);
}

TEST(CaptionLines, FloodSecondsComeFromTheErrorKindElseItsText)
{
    // The error kind wins, whatever its text says. Without it only the "FloodWaitError" wording is
    // read; 0 means there is no flood wait to obey.
    EXPECT_EQ(flood_wait_seconds(Error(ErrorCode::flood_wait, "whatever", std::chrono::seconds(42))), 42);
    EXPECT_EQ(flood_wait_seconds(Error(ErrorCode::unknown, "FloodWaitError: wait 17 seconds")), 17);
    EXPECT_EQ(flood_wait_seconds(Error(ErrorCode::unknown, "A wait of 30 seconds is required (FLOOD)")), 0);
    EXPECT_EQ(flood_wait_seconds(Error(ErrorCode::unknown, "messaggio Telegram non trovato")), 0);
}

} // namespace
} // namespace qv::media::writeback
