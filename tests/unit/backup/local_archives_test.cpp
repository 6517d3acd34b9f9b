/*
 * Tests when a scheduled backup is due, which local archives retention deletes, and how archives
 * are listed. schedule_tick gets the configuration, the time, the key of the last slot handled and
 * a busy flag; handing the returned key back on the next tick is what prevents a second run in the
 * same minute. Retention and listing work on real files whose ages are set by touch. Tables of
 * texts pin down the archive names and timestamps that are accepted.
 */
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "backup/local_archives.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Local time is UTC for the schedule's cases, so the dates below read as written.
class UtcZone
{
public:
    // TZ belongs to the whole process, and tzset makes the C library read it again. Create this
    // object before the first tick of a test and keep it until the last, since the destructor puts
    // the old zone back.
    UtcZone()
    {
        if (const char* tz = std::getenv("TZ"))
            m_old = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }

    ~UtcZone()
    {
        // An unset TZ and an empty one mean different things, so a variable that wasn't there is
        // removed again, not set to an empty text.
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

// Unreadable text parses to 0, so a mistyped date here would quietly become the start of 1970 and
// not raise an error.
std::chrono::system_clock::time_point at(const char* rfc3339)
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(parse_rfc3339(rfc3339)));
}

// Weekdays count from Monday as 0, which makes 6 Sunday. The parameter is JSON and not an int so
// that a case can also pass text such as "Sunday".
nlohmann::json schedule(const char* freq, const char* time, nlohmann::json weekday = 0)
{
    return {
        {"BACKUP_ENABLED", true}, {"BACKUP_FREQ", freq}, {"BACKUP_TIME", time}, {"BACKUP_WEEKDAY", weekday}};
}

TEST(BackupSchedule, TwoTicksInTheMinuteMakeOneBackup)
{
    UtcZone utc;
    FakeClock clock(at("2026-03-04T03:00:10Z"));
    const auto config = schedule("daily", "03:00");
    // An empty result means that no slot is due. Otherwise key names the slot by frequency, date
    // and time, and run says whether to start a backup.
    const auto first = schedule_tick(config, clock.system_now(), "", false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->run);
    EXPECT_EQ(first->key, "daily:2026-03-04:03:00");
    clock.advance(30s);
    // It is now 03:00:40, still inside the scheduled minute. Only the key from the first tick
    // keeps the backup from running twice.
    EXPECT_FALSE(schedule_tick(config, clock.system_now(), first->key, false));
    clock.advance(30s); // 03:01:10
    EXPECT_FALSE(schedule_tick(config, clock.system_now(), first->key, false));
    // The next day runs again; switched off, nothing runs.
    clock.advance(24h - 60s);
    const auto next = schedule_tick(config, clock.system_now(), first->key, false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->key, "daily:2026-03-05:03:00");
    auto off = config;
    off["BACKUP_ENABLED"] = false;
    EXPECT_FALSE(schedule_tick(off, clock.system_now(), "", false));
}

TEST(BackupSchedule, WeeklyOnWeekdaySixRunsOnSundaysOnly)
{
    UtcZone utc;
    FakeClock clock(at("2026-03-02T22:30:00Z")); // a Monday
    // The upper-case frequency is accepted, and the key still starts with the lower-case
    // "weekly:".
    const auto config = schedule("WEEKLY", "22:30", 6);
    std::set<int> days;
    std::string last;
    for (int day = 0; day < 14; ++day) {
        if (const auto tick = schedule_tick(config, clock.system_now(), last, false)) {
            last = tick->key;
            days.insert(day);
            EXPECT_EQ(tick->key.substr(0, 7), "weekly:");
        }
        clock.advance(24h);
    }
    // Day 0 is Monday 2 March, so days 6 and 13 are Sunday 8 and Sunday 15 March.
    EXPECT_EQ(days, (std::set<int>{6, 13}));
}

TEST(BackupSchedule, ASaveInTheCurrentMinuteRunsOnlyWhileATickFallsInIt)
{
    UtcZone utc;
    // Saved at 10:15:20 with "10:15": the tick at 10:15:50 still runs it.
    FakeClock clock(at("2026-03-04T10:15:20Z"));
    const auto config = schedule("daily", "10:15");
    clock.advance(30s);
    ASSERT_TRUE(schedule_tick(config, clock.system_now(), "", false));
    // Saved at 10:15:55: the first tick (10:16:25) is past the minute; the next backup is tomorrow's.
    FakeClock late(at("2026-03-04T10:15:55Z"));
    late.advance(30s);
    EXPECT_FALSE(schedule_tick(config, late.system_now(), "", false));
    late.advance(24h - 30s - 25s + 5s); // 10:15:35 the next day
    const auto tick = schedule_tick(config, late.system_now(), "", false);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->key, "daily:2026-03-05:10:15");
}

TEST(BackupSchedule, ARunningBackupTakesTheSlot)
{
    UtcZone utc;
    FakeClock clock(at("2026-03-04T03:00:10Z"));
    const auto config = schedule("daily", "03:00");
    // While a backup is running, the slot is still reported, with run false, and its key has to be
    // remembered like any other. The tick at 03:00:40 is no longer busy but gets that key, so the
    // slot counts as used and is not tried again.
    const auto busy = schedule_tick(config, clock.system_now(), "", true);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->run);
    clock.advance(30s);
    EXPECT_FALSE(schedule_tick(config, clock.system_now(), busy->key, false));
}

TEST(BackupSchedule, UnreadableTimeAndWeekdayFallBack)
{
    UtcZone utc;

    struct Case
    {
        nlohmann::json config;
        const char* now;
        bool runs;
    };

    // An unreadable time falls back to 03:00, an unknown frequency to daily and an unusable
    // weekday to Monday. The last two rows show that a fallback is still a real schedule: Tuesday
    // 3 March is not the weekly day, and 03:01 is past the minute.
    const Case cases[] = {
        {schedule("daily", "3 am"), "2026-03-04T03:00:10Z", true},
        {schedule("daily", "25:00"), "2026-03-04T03:00:10Z", true},
        {schedule("daily", ""), "2026-03-04T03:00:10Z", true},
        {schedule("hourly", "04:00"), "2026-03-04T04:00:10Z", true},           // counts as daily
        {schedule("weekly", "03:00", "Sunday"), "2026-03-02T03:00:10Z", true}, // Monday
        {schedule("weekly", "03:00", 9), "2026-03-02T03:00:10Z", true},
        {schedule("weekly", "03:00", 9), "2026-03-03T03:00:10Z", false},
        {schedule("daily", "3 am"), "2026-03-04T03:01:10Z", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(schedule_tick(c.config, at(c.now), "", false).has_value(), c.runs)
            << c.config.dump() << " " << c.now;
}

// A larger age_seconds makes an older file. The content is the file's own name, so its size equals
// the name's length, which the listing test relies on.
void touch(const fs::path& file, int age_seconds)
{
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement. If it were still open below, its
    // late write could replace the time being set.
    std::ofstream(file) << file.filename().string();
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// Looks at one level only and includes folders, which is why "sub" appears among the expected
// names.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(BackupRetention, KeepsTheNewestOfOursAndNothingElseIsTouched)
{
    struct Case
    {
        int keep;
        std::set<std::string> ours_left;
    };

    // These must survive whatever the limit is. The .partial file is not a finished archive, and
    // quiverly-backup-notes.zip has the prefix but no date and time after it.
    const std::set<std::string> others = {"photos.zip",
                                          "notes.enc",
                                          "quiverly-backup-20260101-000000.zip.partial",
                                          "sub",
                                          "quiverly-backup-notes.zip"};
    // A limit of 0 acts like 1, so the newest archive is never deleted. Plain and encrypted
    // archives share one limit: with 2, one of each is left.
    const Case cases[] = {
        {0, {"quiverly-backup-20260104-000000.zip"}},
        {1, {"quiverly-backup-20260104-000000.zip"}},
        {2, {"quiverly-backup-20260104-000000.zip", "quiverly-backup-20260103-000000-2.zip.enc"}},
    };
    for (const Case& c : cases) {
        test::TempDataRoot root;
        const fs::path dir = root / "backups";
        touch(dir / "quiverly-backup-20260104-000000.zip", 10);
        touch(dir / "quiverly-backup-20260103-000000-2.zip.enc", 20);
        touch(dir / "quiverly-backup-20260102-000000.zip.enc", 30);
        touch(dir / "quiverly-backup-20260101-000000.zip", 40);
        // The foreign files are newer than all of ours. If they counted towards the limit,
        // photos.zip and notes.enc would use up a limit of 2 and none of our archives would
        // remain.
        touch(dir / "photos.zip", 1);
        touch(dir / "notes.enc", 2);
        touch(dir / "quiverly-backup-notes.zip", 3);
        touch(dir / "quiverly-backup-20260101-000000.zip.partial", 50);
        fs::create_directories(dir / "sub");
        // This one has a valid archive name and is the oldest, but it lies in a subfolder, where
        // retention must not look.
        touch(dir / "sub/quiverly-backup-20250101-000000.zip", 60);
        const RetentionOutcome outcome = apply_retention(dir, c.keep);
        EXPECT_TRUE(outcome.errors.empty());
        std::set<std::string> expected = others;
        expected.insert(c.ours_left.begin(), c.ours_left.end());
        EXPECT_EQ(names_in(dir), expected) << "keep " << c.keep;
        EXPECT_TRUE(fs::exists(dir / "sub/quiverly-backup-20250101-000000.zip"));
    }
}

TEST(BackupRetention, TheArchiveJustMadeAlwaysStays)
{
    test::TempDataRoot root;
    const fs::path dir = root / "backups";
    // The new archive carries an older time than a hand-copied one: it still stays.
    touch(dir / "quiverly-backup-20260105-000000.zip", 5);
    touch(dir / "quiverly-backup-20260101-000000.zip.enc", 100);
    // The third argument names the archive to protect. With a limit of 1 it takes the only place,
    // so the archive dated 20260105 is the one removed.
    const RetentionOutcome outcome = apply_retention(dir, 1, dir / "quiverly-backup-20260101-000000.zip.enc");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"quiverly-backup-20260101-000000.zip.enc"}));
    ASSERT_EQ(outcome.removed.size(), 1U);
}

TEST(BackupRows, OwnNames)
{
    for (const char* yes : {"quiverly-backup-20260101-030000.zip",
                            "quiverly-backup-20260101-030000.zip.enc",
                            "quiverly-backup-20260101-030000-12.zip"})
        EXPECT_TRUE(is_own_archive_name(yes)) << yes;
    // The accepted form is eight digits, six digits, an optional dash with a number, then .zip or
    // .zip.enc. These cases each break one part, such as a seven-digit date, an empty or
    // non-numeric counter, .enc without .zip, or a capital Q.
    for (const char* no : {"photos.zip",
                           "quiverly-backup-20260101-030000.zip.partial",
                           "quiverly-backup-2026010-030000.zip",
                           "quiverly-backup-20260101-030000-.zip",
                           "quiverly-backup-20260101-030000.enc",
                           "Quiverly-backup-20260101-030000.zip",
                           "quiverly-backup-20260101-030000-x.zip"})
        EXPECT_FALSE(is_own_archive_name(no)) << no;
}

TEST(BackupRows, RowsFilterAndCount)
{
    test::TempDataRoot root;
    const fs::path dir = root / "backups";
    touch(dir / "quiverly-backup-20260104-000000.zip", 10);
    touch(dir / "Quiverly-Backup-20260103-000000.zip.enc", 20);
    touch(dir / "photos.ZIP", 30);
    touch(dir / "notes.txt", 1);
    touch(dir / "a.zip.partial", 1);
    fs::create_directories(dir / "dir.zip");
    // Listing is looser than retention: the prefix isn't required and letter case is ignored, so
    // photos.ZIP counts. The text file, the .partial file and the folder named dir.zip are left
    // out, which leaves three of six entries, newest first.
    const auto rows = local_backup_rows(dir);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].name, "quiverly-backup-20260104-000000.zip");
    EXPECT_EQ(rows[0].source, "local");
    EXPECT_EQ(rows[0].id, (dir / "quiverly-backup-20260104-000000.zip").string());
    EXPECT_EQ(rows[0].size,
              static_cast<std::int64_t>(std::string("quiverly-backup-20260104-000000.zip").size()));
    EXPECT_FALSE(rows[0].enc);
    EXPECT_TRUE(rows[1].enc);
    EXPECT_EQ(rows[1].date_str.size(), 19U);
    EXPECT_EQ(rows[2].name, "photos.ZIP");
    EXPECT_GT(rows[0].ts, rows[1].ts);

    // The filter ignores case, so it finds both spellings of the backup name and drops photos.ZIP.
    const auto filtered = local_backup_rows(dir, "BACKUP");
    ASSERT_EQ(filtered.size(), 2U);
    EXPECT_TRUE(local_backup_rows(root / "missing").empty());

    const std::vector<BackupRow> drive = {{"drive", "quiverly-backup-x.zip", "id1", 1, 1, "", false},
                                          {"drive", "other.zip", "id2", 1, 1, "", false}};
    EXPECT_EQ(filter_rows(drive, "X.ZIP").size(), 1U);
    // The total is the sum, 2 + 1 = 3. The last argument decides whether the Drive part is shown.
    EXPECT_EQ(backup_count_label(2, 1, true), "3 (Locali: 2 | Drive: 1)");
    EXPECT_EQ(backup_count_label(2, 0, false), "2 (Locali: 2)");
}

TEST(BackupRows, Rfc3339Texts)
{
    struct Case
    {
        const char* text;
        std::int64_t seconds;
    };

    // The first four rows are the same instant: 19:30 at -04:30 is 24:00 UTC, the start of 1
    // January. Fractions are cut off, so 5.5 seconds count as 5. Malformed text gives 0, which a
    // caller can't tell from the epoch itself.
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", 1767225600},
        {"2026-01-01T02:00:00+02:00", 1767225600},
        {"2025-12-31T19:30:00-04:30", 1767225600},
        {"2026-01-01T00:00:00.123456Z", 1767225600},
        {"2026-01-01T00:00:05.5z", 1767225605},
        {"2026-01-01 00:00:00", 0},
        {"2026-02-30T00:00:00Z", 0},
        {"2026-01-01T00:00:00.Z", 0},
        {"garbage", 0},
        {"", 0},
        {"2026-01-01T00:00:00+2:00", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.seconds) << c.text;
}

} // namespace
} // namespace qv::backup
