/*
 * Exercises the ban table against a temporary database and a fake clock, so ban expiry is tested
 * by advancing time instead of waiting. Bans go in through insert_blacklist and are read back
 * through check_blacklist with the same path and clock; direct SQLite connections only count rows,
 * inspect stored text or plant a row the normal insert would not write. The cases cover expiry,
 * exact matching of address and agent, precedence between bans, time parsing and failures.
 */
#include <chrono>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "storage/index/blacklist.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "192.168.1.40";
constexpr const char* kAgent = "Kodi/20.2 (Linux; Android 11)";

class Blacklist : public ::testing::Test
{
protected:
    [[nodiscard]] BlacklistCheck check(const char* ip = kIp, const char* agent = kAgent) const
    {
        return check_blacklist(db, ip, agent, clock);
    }

    // The assertion returns from this helper alone, so a failed insert is reported while the
    // calling test carries on.
    void ban(std::string_view type, std::optional<std::int64_t> minutes, const char* agent = kAgent)
    {
        ASSERT_TRUE(insert_blacklist(db, kIp, agent, type, minutes, clock).ok());
    }

    // SQLiteCpp opens read-only by default and will not create the file, so a check or a ban has
    // to run first.
    [[nodiscard]] int rows() const
    {
        SQLite::Database connection(db.string());
        return connection.execAndGet("SELECT COUNT(*) FROM blacklist").getInt();
    }

    qv::test::TempDataRoot root;
    // Built from root, which therefore has to stay declared above it.
    std::filesystem::path db = root / "database.db";
    FakeClock clock;
};

TEST_F(Blacklist, TemporaryBanEndsOnItsOwnWithoutTouchingTheTable)
{
    EXPECT_FALSE(check().banned); // creates the table on the way
    ban(kBanTemporary, 1);
    EXPECT_EQ(check().ban_type, std::optional<std::string>("temporary"));
    clock.advance(59s);
    EXPECT_TRUE(check().banned);
    // The end is exclusive: a one-minute ban holds at 59 seconds and is over at exactly 60.
    clock.advance(1s);
    EXPECT_FALSE(check().banned);
    // Expiry is decided when reading; the row stays stored.
    EXPECT_EQ(rows(), 1);
}

TEST_F(Blacklist, OnlyTheExactPairIsBanned)
{
    ban(kBanPermanent, std::nullopt);
    EXPECT_EQ(check().ban_type, std::optional<std::string>("permanent"));
    EXPECT_FALSE(check(kIp, "VLC/3.0.18").banned);
    EXPECT_FALSE(check(kIp, "Kodi/20.2 (Linux; Android 12)").banned); // one character apart
    EXPECT_FALSE(check("192.168.1.41", kAgent).banned);
}

TEST_F(Blacklist, PermanentWinsAndActiveTemporaryOutlivesExpiredOnes)
{
    ban(kBanTemporary, 1);
    clock.advance(2min);
    EXPECT_FALSE(check().banned); // expired
    // This adds a second row for the same pair, so the lookup must not stop at the expired one.
    ban(kBanTemporary, 10);
    EXPECT_EQ(check().ban_type, std::optional<std::string>("temporary"));
    ban(kBanPermanent, std::nullopt);
    EXPECT_EQ(check().ban_type, std::optional<std::string>("permanent"));
    // A temporary ban written without minutes never ends and never bans.
    ban(kBanTemporary, std::nullopt, "Other/1.0");
    EXPECT_FALSE(check(kIp, "Other/1.0").banned);
}

TEST_F(Blacklist, UnreadableEndIsLoggedAndIgnored)
{
    ban(kBanTemporary, 30);
    {
        // Write access must be requested explicitly. The inner scope closes this connection before
        // the checks run.
        SQLite::Database connection(db.string(), SQLite::OPEN_READWRITE);
        connection.exec(
            "INSERT INTO blacklist (ip, user_agent, ban_type, duration_minutes, ban_start, ban_end) "
            "VALUES ('192.168.1.40', 'Broken/1', 'temporary', 5, 'x', 'domani')");
    }
    qv::test::LogCapture log("blacklist");
    EXPECT_FALSE(check(kIp, "Broken/1").banned);
    EXPECT_TRUE(log.contains("Errore nel parsing di ban_end (domani):"));
    // The broken row belongs to another agent, so the 30-minute ban still answers here.
    EXPECT_TRUE(check().banned);
}

TEST_F(Blacklist, StoredTimesAndRefusedInput)
{
    const auto when = std::chrono::system_clock::from_time_t(1767225600) + 123456us;
    const auto text = format_ban_time(when);
    // 19 characters up to the seconds, a dot and six digits of microseconds.
    ASSERT_EQ(text.size(), 26u);
    EXPECT_EQ(text.substr(19), ".123456");
    EXPECT_EQ(parse_ban_time(text), when);
    // Cutting at 21 leaves ".1", which counts as a tenth of a second, 100000 microseconds, not as
    // one microsecond.
    EXPECT_EQ(parse_ban_time(text.substr(0, 21)),
              std::chrono::system_clock::from_time_t(1767225600) + 100000us);
    // An end exactly on the second may be stored without its fraction: it is read in full.
    EXPECT_EQ(parse_ban_time(text.substr(0, 19)), std::chrono::floor<std::chrono::seconds>(when));
    for (const char* bad : {"",
                            "2026-01-01 00:00:00.",
                            "2026-13-01 00:00:00.0",
                            "2026-01-01T00:00:00.000000",
                            "2026-01-01 00:00:00.1234567",
                            "abcd-ef-gh ij:kl:mn.000000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_ban_time(bad));
    }
    ban(kBanTemporary, 1);
    SQLite::Database connection(db.string());
    SQLite::Statement row(connection, "SELECT ban_start, ban_end, duration_minutes FROM blacklist");
    ASSERT_TRUE(row.executeStep());
    // The clock has not moved since the insert, so both stored times can be compared exactly.
    EXPECT_EQ(row.getColumn(0).getString(), format_ban_time(clock.system_now()));
    EXPECT_EQ(row.getColumn(1).getString(), format_ban_time(clock.system_now() + 1min));
    EXPECT_EQ(row.getColumn(2).getInt(), 1);

    EXPECT_EQ(insert_blacklist(db, kIp, kAgent, "forever", std::nullopt, clock).error().code,
              ErrorCode::invalid_argument);
    EXPECT_EQ(insert_blacklist(db, kIp, kAgent, kBanTemporary, -5, clock).error().code,
              ErrorCode::invalid_argument);
    // Neither refused call left a row behind.
    EXPECT_EQ(rows(), 1);
}

TEST_F(Blacklist, DatabaseErrorsAreLoggedAndReportedAsUnknown)
{
    // A directory where the database file should be makes opening it fail.
    std::filesystem::create_directories(root / "folder.db");
    qv::test::LogCapture log("blacklist");
    const auto failed = check_blacklist(root / "folder.db", kIp, kAgent, clock);
    EXPECT_FALSE(failed.banned);
    EXPECT_TRUE(failed.failed); // the caller decides: the stream routes refuse remote clients then
    EXPECT_TRUE(log.contains("Errore durante l'esecuzione della query di blacklist:"));
    EXPECT_FALSE(check().failed);
}

} // namespace
} // namespace qv::storage::index
