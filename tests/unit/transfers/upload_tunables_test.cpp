/*
 * Checks how upload settings are built from a map of environment variables, and the helpers that
 * work beside them: the progress watchdog, texts, error sorting and whole-file reads. Passing the
 * map in keeps the process environment out of the results. An empty map gives the defaults, and
 * other entries are parsed, clamped or ignored before limits and time-outs are derived from them.
 * Watchdog time comes from a fake clock that the test advances by hand.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"
#include "transfers/upload/progress_watchdog.h"
#include "transfers/upload/upload_file_reads.h"
#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_text.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::transfers::upload {
namespace {

using Env = std::map<std::string, std::string>;

TEST(UploadTunables, DefaultsAndDerivedValues)
{
    const auto t = UploadTunables::from_env({});
    EXPECT_EQ(t.workers, 4);
    EXPECT_EQ(t.client_part_blocks, 3);
    EXPECT_EQ(t.bot_part_blocks, 4);
    EXPECT_EQ(t.bot_file_max_mib, 1984);
    // 1984 MiB * 1048576 = 2080374784 bytes.
    EXPECT_EQ(t.bot_file_max(), 2080374784);
    EXPECT_EQ(t.channel_messages_per_minute, 29);
    EXPECT_EQ(t.bench_bytes(), 32 * kMiB);
    // The margin is taken off 2000 MiB: 2000 - 256 = 1744.
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_FILE_SAFE_MARGIN_MIB", "256"}}).bot_file_max_mib, 1744);
    EXPECT_EQ(UploadTunables::from_env({{"SENDKIT_PARALLEL_UPLOAD_BLOCKS", "6"}}).bot_part_blocks, 6);
    // The values and the list of names must stay the same length, so a tunable added to only one
    // of them fails here.
    EXPECT_EQ(t.values().size(), upload_tunable_names().size());
}

TEST(UploadTunables, IntegersParseAsWholeDecimalsAndAreClamped)
{
    struct Case
    {
        const char* text;
        std::int64_t workers;
    };
    // Text that isn't a whole number keeps the default of 4, so "3.5" and "7x" are not cut down to
    // 3 or 7. Numbers that parse are clamped to 1 through 8: "0" and "-3" become 1, "99" becomes
    // 8. Surrounding blanks and a plus sign are accepted.
    for (const Case& c : {Case{"abc", 4}, Case{"0", 1}, Case{"99", 8}, Case{"3.5", 4}, Case{" +2 ", 2}, Case{"-3", 1},
                          Case{"", 4}, Case{"7x", 4}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_WORKERS", c.text}}).workers, c.workers);
    }
}

TEST(UploadTunables, SwitchesLeaveTheirDefaultOnlyForTheirOwnWords)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool on;
    };
    // Prefetch is off by default and the bot lane is on, so each is tested with words that flip it
    // and one that doesn't. "enabled" and "nope" are not recognised and leave the default
    // standing. Case and outer blanks don't matter.
    for (const Case& c : {Case{"QUIVERLY_UPLOAD_PREFETCH", "TRUE ", true}, Case{"QUIVERLY_UPLOAD_PREFETCH", "enabled", false},
                          Case{"QUIVERLY_UPLOAD_PREFETCH", "yes", true}, Case{"QUIVERLY_UPLOAD_BOT_LANE", "Off", false},
                          Case{"QUIVERLY_UPLOAD_BOT_LANE", "nope", true}, Case{"QUIVERLY_UPLOAD_BOT_LANE", " 0", false}}) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        const auto t = UploadTunables::from_env({{c.name, c.text}});
        EXPECT_EQ(std::string(c.name) == "QUIVERLY_UPLOAD_PREFETCH" ? t.prefetch : t.bot_lane, c.on);
    }
}

TEST(UploadTunables, TheChannelRateWinsOverTheGlobalOneWhenItParses)
{
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_GLOBAL_RATE_LIMIT", "40"}}).channel_messages_per_minute, 40);
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_GLOBAL_RATE_LIMIT", "40"},
                                        {"QUIVERLY_UPLOAD_CHANNEL_MESSAGES_PER_MINUTE", "20"}})
                  .channel_messages_per_minute,
              20);
    // An unreadable channel rate counts as not set, so the global 40 applies and not the default
    // of 29.
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_GLOBAL_RATE_LIMIT", "40"},
                                        {"QUIVERLY_UPLOAD_CHANNEL_MESSAGES_PER_MINUTE", "many"}})
                  .channel_messages_per_minute,
              40);
}

TEST(UploadTunables, TheBotFileLimitStaysUnderFourThousandParts)
{
    // 2000 MiB is exactly 4000 parts of 512 KiB, so the limit stops one byte short of 2097152000.
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB", "2000"}}).bot_file_max(), 2097151999);
    // A setting of 100 is raised to the lower bound of 256 MiB, or 268435456 bytes.
    EXPECT_EQ(UploadTunables::from_env({{"QUIVERLY_UPLOAD_BOT_FILE_MAX_MIB", "100"}}).bot_file_max(), 268435456);
    const auto t = UploadTunables::from_env({});
    // Even an empty or negative size counts as one message. A file exactly at the limit still fits
    // in one, and one byte more needs a second. The flag selects the bot limit in place of the
    // free one.
    EXPECT_EQ(estimate_channel_messages(0, false, t), 1);
    EXPECT_EQ(estimate_channel_messages(-5, true, t), 1);
    EXPECT_EQ(estimate_channel_messages(kFreeFileLimit, false, t), 1);
    EXPECT_EQ(estimate_channel_messages(kFreeFileLimit + 1, false, t), 2);
    EXPECT_EQ(estimate_channel_messages(t.bot_file_max() + 1, true, t), 2);
}

TEST(UploadTunables, TheWatchdogFiresOnceForAStallOrAMissingConfirmation)
{
    FakeClock clock;
    // The first duration limits a stall in mid-transfer, the second the wait for confirmation once
    // all bytes are sent.
    UploadProgressWatchdog stalled("a.mkv", std::chrono::seconds(180), std::chrono::seconds(120), clock);
    stalled.update(0, 1000);
    clock.advance(std::chrono::seconds(179));
    EXPECT_EQ(stalled.stall_reason(), "");
    // The limit is inclusive: nothing is reported at 179 seconds, and the stall fires at exactly
    // 180.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(stalled.stall_reason(), "nessun avanzamento da 180s (0%)");
    stalled.update(900, 1000); // later progress never clears it
    EXPECT_TRUE(stalled.triggered());
    EXPECT_EQ(stalled.stall_reason(), "nessun avanzamento da 180s (0%)");

    UploadProgressWatchdog unconfirmed("", std::chrono::seconds(180), std::chrono::seconds(120), clock);
    EXPECT_EQ(unconfirmed.label(), "file");
    unconfirmed.update(1000, 1000);
    // Had this been accepted, the transfer would no longer be complete and the 180-second limit
    // would apply, leaving no reason to report at 120 seconds.
    unconfirmed.update(10, 1000); // backwards: ignored
    clock.advance(std::chrono::seconds(120));
    EXPECT_EQ(unconfirmed.stall_reason(), "conferma Telegram ferma da 120s (100%)");
}

TEST(UploadTunables, ALanesRequestsOutlastTheStallWatchdog)
{
    using std::chrono::seconds;
    // The expected time-out is the larger of the base and the stall limit plus 30 seconds: 180 +
    // 30 = 210, 60 + 30 = 90, while a base of 300 already exceeds 90 and is kept.
    struct Case
    {
        const char* stall;
        seconds base;
        seconds wanted;
    } cases[] = {{"180", seconds(30), seconds(210)}, {"60", seconds(30), seconds(90)}, {"60", seconds(300), seconds(300)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stall);
        const auto t = UploadTunables::from_env({{"QUIVERLY_UPLOAD_STALL_TIMEOUT", c.stall}});
        EXPECT_EQ(t.lane_request_timeout(c.base), c.wanted);
        // Strictly greater, so the watchdog can report a stall before the request itself times
        // out.
        EXPECT_GT(t.lane_request_timeout(c.base), seconds(t.stall_timeout));
    }
}

TEST(UploadTunables, TextsForPeopleAndTheConsole)
{
    EXPECT_EQ(fmt_eta(3599.0), "59:59");
    EXPECT_EQ(fmt_eta(3600.0), "1:00:00");
    EXPECT_EQ(fmt_eta(-1.0), "--:--");
    EXPECT_EQ(fmt_eta(std::nullopt), "--:--");
    EXPECT_DOUBLE_EQ(fmt_mib(3 * kMiB / 2), 1.5);

    const std::string long_line(1000, 'x');
    // The cut line is 797 characters plus three dots, 800 in all, which is also the longest line
    // passed through unchanged.
    EXPECT_EQ(upload_console_line(long_line), std::string(797, 'x') + "...");
    EXPECT_EQ(upload_console_line(std::string(800, 'y')), std::string(800, 'y'));
    // An empty result means the line is not shown. The last of these three lines is kept although
    // it begins like the first, so the shared beginning alone must not suppress it.
    EXPECT_FALSE(upload_console_line("Got difference for channel 5 with 3 new updates"));
    EXPECT_FALSE(upload_console_line("Fatal error handling updates (KeyError)"));
    EXPECT_EQ(upload_console_line("Got difference for channel 5"), "Got difference for channel 5");

    EXPECT_EQ(media_kind_for("a/B.MKV"), "video");
    EXPECT_EQ(media_kind_for("x.gif"), "gif");
    EXPECT_EQ(media_kind_for("x.flac"), "audio");
    EXPECT_EQ(media_kind_for("x.srt"), std::nullopt);
    // The -100 prefix that marks a channel id is dropped, so both spellings of one channel get the
    // same rate key.
    EXPECT_EQ(channel_rate_key("-1001234"), channel_rate_key("1234"));
}

TEST(UploadTunables, RecoverableErrorsKeepTheirOrder)
{
    struct Case
    {
        const char* what;
        std::exception_ptr error;
        bool recoverable;
    };
    // Taking the argument by its own type keeps the concrete exception; a std::exception parameter
    // would slice it and defeat the checks by type.
    const auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    // Several cases match more than one rule, which fixes the order of the checks. A backend
    // restart is recoverable even when its text says the user canceled. For other errors the
    // cancel text wins over network wording, so "connection reset: Upload canceled by user" is not
    // retried.
    const std::vector<Case> cases{
        {"restart", ptr(UploadBackendRestart("Upload canceled by user")), true},
        {"admin required", ptr(mtproto::RpcError(400, "CHAT_ADMIN_REQUIRED", "messages.sendMedia")), false},
        {"write forbidden", ptr(mtproto::RpcError(403, "CHAT_WRITE_FORBIDDEN", "messages.sendMedia")), false},
        {"private", ptr(mtproto::RpcError(400, "CHANNEL_PRIVATE", "messages.sendMedia")), false},
        {"cancel", ptr(UploadCanceled()), false},
        {"cancel text on a connection error", ptr(std::runtime_error("connection reset: Upload canceled by user")), false},
        {"connection lost", ptr(mtproto::ClientError::connection_lost()), true},
        {"time-out", ptr(mtproto::ClientError::timeout(3)), true},
        {"data loss", ptr(TelegramUploadDataLoss("part 3")), true},
        {"os error", ptr(std::system_error(std::make_error_code(std::errc::io_error))), true},
        {"network text", ptr(std::runtime_error("Failed to upload file part 7")), true},
        {"flood", ptr(mtproto::RpcError(420, "FLOOD_WAIT_30", "upload.saveFilePart")), false},
        {"other", ptr(std::runtime_error("MEDIA_INVALID")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(is_recoverable_telegram_error(e), c.recoverable);
        }
    }
    // A flood wait is not recoverable above, but is recognised here by its own check, either as an
    // RPC error or from the text of a plain exception.
    EXPECT_TRUE(is_flood_like_error(mtproto::RpcError(420, "FLOOD_WAIT_30", "upload.saveFilePart")));
    EXPECT_TRUE(is_flood_like_error(std::runtime_error("HTTP code 429")));
    EXPECT_FALSE(is_flood_like_error(mtproto::ClientError::timeout(3)));

    const TelegramUploadDataLoss empty("");
    // With no message to show, the type's name stands in for it.
    EXPECT_EQ(safe_reason(&empty), "TelegramUploadDataLoss");
    const std::runtime_error two_lines("first\nsecond  ");
    // The line break becomes a blank and the trailing blanks go, so the reason fits on one line;
    // the optional second argument caps its length.
    EXPECT_EQ(safe_reason(&two_lines), "first second");
    EXPECT_EQ(safe_reason(&two_lines, 3), "fir");
    EXPECT_EQ(safe_reason(nullptr), "");
}

TEST(UploadTunables, WholeFileReadsHashAndTimeTheBytes)
{
    test::TempDataRoot root;
    // The three extra bytes leave a short final read, which must still be counted in the total.
    const std::string bytes(READ_CHUNK + 3, 'q'); // more than one read
    std::ofstream(root / "f.bin", std::ios::binary) << bytes;
    const auto read = prefetch(root / "f.bin");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_GT(read->seconds, 0.0);
    std::ofstream(root / "abc.txt", std::ios::binary) << "abc";
    // This is the well-known SHA-256 test value for "abc", so it checks the digest independently
    // of this code.
    EXPECT_EQ(calc_sha256(root / "abc.txt").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that can't be opened is reported through the result, so callers must test ok() before
    // using the value.
    EXPECT_FALSE(calc_sha256(root / "missing").ok());
    EXPECT_FALSE(prefetch(root / "missing").ok());
}

} // namespace
} // namespace qv::transfers::upload
