/*
 * Drives write_backup end to end on temporary data roots and judges it by three things: the
 * outcome it returns, the names left in backups/ and the members of the archive it wrote.
 * request_for builds a request with a fixed target name, names_in and root_state record the
 * directory before and after, and archive_members reopens the result with ZipReader. Time is moved
 * by a FakeClock and faults are raised through the archive step hooks. Those hooks stay set
 * between calls, so the tests switch them off with -1 before they rely on a normal run.
 */
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/archive/backup_writer.h"
#include "backup/archive/byte_sink.h"
#include "backup/archive/fernet_stream.h"
#include "backup/archive/zip_reader.h"
#include "backup_fixture.h"
#include "base/crypto/fernet.h"
#include "support/fake_clock.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// The same key goes into the settings document and into encrypted requests, so a test can decrypt
// what write_backup produced.
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

nlohmann::json settings_doc()
{
    return {{"ENCRYPTION_KEY_ENC", kKey},
            {"PASSWORD_HASH", "ph"},
            {"BOT_TOKEN", "1:x"},
            {"BOT_TOKENS", {"1:x"}},
            {"UI_SCALE", 1.0}};
}

// Without items of its own the request relies on discovery to find the files. The key is filled
// only for encrypted runs, so a plain backup must succeed with an empty one.
BackupRequest request_for(const fs::path& root, bool encrypt = false)
{
    BackupRequest r;
    // The fixed timestamp makes the final name predictable, and two backups from this request
    // compete for the same name.
    r.target = root / "backups" / "quiverly-backup-20260101-030000.zip";
    r.encrypt = encrypt;
    r.key = encrypt ? kKey : "";
    r.discovery = DiscoveryArgs{root, std::nullopt, nlohmann::json::object(), {}};
    // The settings come from this fixed document and not from the root's config.json, so their
    // secrets differ from the fixture's "123:secret".
    r.read_config = [] {
        return settings_doc();
    };
    return r;
}

// The error_code overloads turn a missing directory into an empty list instead of an exception, so
// an empty result means "no directory" or "nothing in it". Sorting is needed because directory
// order is unspecified.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/// Every file of the root outside backups/ with its bytes.
std::map<std::string, std::string> root_state(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).generic_string();
        // The test is a plain prefix match on the relative path, so a root entry such as
        // "backups-old" would be left out too.
        if (rel.rfind("backups", 0) == 0 || !e.is_regular_file())
            continue;
        out[rel] = test::read_text(e.path());
    }
    return out;
}

std::map<std::string, std::string> archive_members(const fs::path& zip)
{
    auto reader = ZipReader::open(zip);
    // EXPECT is used because ASSERT macros only work in functions returning void. The early return
    // below then gives an empty map, and the error message is read only when there is an error.
    EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().message);
    std::map<std::string, std::string> out;
    if (!reader.ok())
        return out;
    for (const auto& m : reader.value()->members())
        out[m.name] = reader.value()->read(m.index, 1 << 26).value();
    return out;
}

// The fixture root holds session files and tokens on purpose. A plain archive has to drop the
// files that log in by themselves and blank the secret settings, while both databases stay in.
TEST(BackupArchive, PlainBackupHoldsNoSecrets)
{
    test::TempDataRoot root;
    test::populate_root(root.path());
    const BackupOutcome out = write_backup(request_for(root.path()), {}, {});
    ASSERT_EQ(out.status, "ok") << out.extra;
    EXPECT_EQ(out.notice, kPlainNotice);
    EXPECT_EQ(out.written, root / "backups/quiverly-backup-20260101-030000.zip");

    // The word struct is required because the function stat hides the type of the same name; the
    // empty braces zero the variable.
    struct stat st
    {
    };

    ASSERT_EQ(::stat(out.written.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, so 0600 means that only the
    // owner can read or write the archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto members = archive_members(out.written);
    EXPECT_TRUE(members.count("database.db"));
    EXPECT_TRUE(members.count("bot_access.db"));
    EXPECT_FALSE(members.count("+39123.session"));
    EXPECT_FALSE(members.count("bot_1.session"));
    EXPECT_FALSE(members.count("plugin/bot/config.json"));
    // "123:secret" stands in the fixture's config.json and plugin configuration but not in
    // settings_doc, so a hit means that one of those files was copied unfiltered.
    for (auto& [name, bytes] : members)
        EXPECT_EQ(bytes.find("123:secret"), std::string::npos) << name;
    // Indexing a missing member inserts an empty string, which the parser rejects with an
    // exception, so an absent snapshot still fails the test.
    const auto snapshot = nlohmann::json::parse(members["config_snapshot.json"]);
    EXPECT_EQ(snapshot["ENCRYPTION_KEY_ENC"], "");
    EXPECT_EQ(snapshot["PASSWORD_HASH"], "");
    EXPECT_EQ(snapshot["BOT_TOKENS"], nlohmann::json::array());
    // ordered_json keeps the keys in document order. The default json type sorts them, and the
    // check for the last key would then say nothing about the written order.
    const auto manifest = nlohmann::ordered_json::parse(members["manifest.json"]);
    EXPECT_EQ(std::prev(manifest.end()).key(), "excluded_categories");
    // The manifest lists what the archive holds, at the size it holds.
    for (const auto& item : manifest["items"])
        EXPECT_EQ(item["size"].get<std::size_t>(), members[item["archive_path"].get<std::string>()].size());
}

TEST(BackupArchive, EncryptedBackupIsOnlyTheTokenAndKeepsEverything)
{
    test::TempDataRoot root;
    test::populate_root(root.path());
    const BackupOutcome out = write_backup(request_for(root.path(), true), {}, {});
    ASSERT_EQ(out.status, "ok") << out.extra;
    // On success extra carries the path of the archive, here with ".enc" added to the requested
    // name.
    EXPECT_EQ(out.extra, (root / "backups/quiverly-backup-20260101-030000.zip.enc").string());
    // The exact list proves that neither the plain zip nor a temporary file stays beside the
    // encrypted one.
    EXPECT_EQ(names_in(root / "backups"),
              std::vector<std::string>{"quiverly-backup-20260101-030000.zip.enc"});
    const std::string token = test::read_text(out.written);
    const std::string zip = crypto::Fernet::from_key(kKey).value().decrypt(token).value();
    // ZipReader opens a path, so the decrypted bytes first go to a file, outside backups/ to leave
    // that listing alone.
    test::write_text(root / "plain.zip", zip);
    auto members = archive_members(root / "plain.zip");
    EXPECT_EQ(members["+39123.session"], "session-key-bytes");
    EXPECT_TRUE(members.count("plugin/bot/config.json"));
    EXPECT_EQ(nlohmann::json::parse(members["config_snapshot.json"])["PASSWORD_HASH"], "ph");
    // The next backup of the same second takes "-2".
    const BackupOutcome second = write_backup(request_for(root.path(), true), {}, {});
    // The number is placed before both extensions: the stem ending in 030000 becomes 030000-2,
    // followed by ".zip.enc".
    EXPECT_EQ(second.written.filename(), "quiverly-backup-20260101-030000-2.zip.enc");
}

// Covers a blank key, a malformed key and a root without data. Each has to be refused before
// backups/ is even created, which is why the directory itself is checked and not just its
// contents.
TEST(BackupArchive, RefusalsWriteNothing)
{
    test::TempDataRoot root;
    test::populate_root(root.path());
    BackupRequest no_key = request_for(root.path(), true);
    // A single space must count as no key at all, not as a malformed one.
    no_key.key = " ";
    EXPECT_EQ(write_backup(no_key, {}, {}).extra, "Nessuna chiave in ENCRYPTION_KEY_ENC.");
    BackupRequest bad_key = request_for(root.path(), true);
    bad_key.key = "abc";
    EXPECT_EQ(write_backup(bad_key, {}, {}).status, "err");
    test::TempDataRoot empty;
    const BackupOutcome nothing = write_backup(request_for(empty.path()), {}, {});
    EXPECT_EQ(nothing.extra, "Errore backup: Nessun dato trovato per le categorie selezionate.");
    EXPECT_FALSE(fs::exists(root / "backups"));
    EXPECT_FALSE(fs::exists(empty / "backups"));
}

TEST(BackupArchive, VanishedFileIsSkipped)
{
    test::TempDataRoot root;
    test::populate_root(root.path());
    BackupRequest r = request_for(root.path());
    r.items =
        discover_backup_items(root.path(), std::nullopt, {}, {"translations", "file_manager"}, true).items;
    // With discovery cleared, the request carries nothing but the explicit item list.
    r.discovery.reset();
    // Items handed in for a plain archive lose what logs in by itself, as discovered ones do.
    r.items.push_back(
        BackupItem{(root / "+39123.session").string(), "+39123.session", "telegram_account", "file", 17});
    r.items.push_back(BackupItem{
        (root / "plugin/bot/config.json").string(), "plugin/bot/config.json", "settings", "file", 20});
    // The removal has to come after discovery and before the write: the list still names the file,
    // but its path is gone. The backup must go on without it instead of failing.
    fs::remove(root / "translate/it.json");
    const BackupOutcome out = write_backup(r, {}, {});
    ASSERT_EQ(out.status, "ok") << out.extra;
    const auto members = archive_members(out.written);
    EXPECT_FALSE(members.count("translate/it.json"));
    EXPECT_FALSE(members.count("+39123.session"));
    EXPECT_FALSE(members.count("plugin/bot/config.json"));
    EXPECT_TRUE(members.count("database.db"));
}

// Ages are set on both sides of the twelve-hour limit: leftovers of 13 hours must be removed and
// one of 11 hours must survive, since it could belong to a backup still running.
TEST(BackupArchive, StaleLeftoversAfterTwelveHours)
{
    test::TempDataRoot root;
    test::populate_root(root.path());
    FakeClock clock;
    const fs::path b = root / "backups";
    test::write_text(b / "quiverly-backup-old.zip.partial", "x");
    test::write_text(b / "quiverly-backup-new.zip.partial", "x");
    test::write_text(b / "quiverly-backup-snap-old/0001-database.db", "x");
    // File times are kept in file_clock while the fake clock returns system time, so the moment
    // has to be converted.
    auto at = [&](std::chrono::hours ago) {
        return std::chrono::file_clock::from_sys(clock.system_now() - ago);
    };
    fs::last_write_time(b / "quiverly-backup-old.zip.partial", at(std::chrono::hours(13)));
    fs::last_write_time(b / "quiverly-backup-new.zip.partial", at(std::chrono::hours(11)));
    fs::last_write_time(b / "quiverly-backup-snap-old/0001-database.db", at(std::chrono::hours(13)));
    // Creating the file inside updates the directory's own time, so the directory can be aged only
    // after its content exists.
    fs::last_write_time(b / "quiverly-backup-snap-old", at(std::chrono::hours(13)));
    BackupRequest r = request_for(root.path());
    // The request needs the same clock that dated the files, or the ages would be measured from
    // another moment.
    r.clock = &clock;
    ASSERT_EQ(write_backup(r, {}, {}).status, "ok");
    EXPECT_EQ(
        names_in(b),
        (std::vector<std::string>{"quiverly-backup-20260101-030000.zip", "quiverly-backup-new.zip.partial"}));
}

TEST(BackupArchive, SnapshotLimitsFollowTheClock)
{
    // The expected values fit a rate of 8 MiB a second: 20 GiB is 20480 MiB, which gives 2560
    // seconds. At that rate 40 GiB would need 5120, but 3600 is the ceiling.
    EXPECT_EQ(SnapshotLimits{}.overall_for(std::uint64_t{20} << 30).count(), 2560);
    EXPECT_EQ(SnapshotLimits{}.overall_for(std::uint64_t{40} << 30).count(), 3600);
    test::ScopedEnv timeout("QUIVERLY_BACKUP_SQLITE_TIMEOUT", "60");
    // 1 GiB would need 128 seconds at that rate and the variable asks for 60, yet the result does
    // not go below 300.
    EXPECT_EQ(SnapshotLimits::from_environment().overall_for(std::uint64_t{1} << 30).count(), 300);

    test::TempDataRoot root;
    // Two rows of 900 bytes do not fit in a page of 1024, so forty rows take at least forty pages
    // and a copy by single pages has many steps. The page size must be set before the first table
    // is created.
    test::exec_sql(root / "database.db",
                   "PRAGMA page_size=1024; CREATE TABLE files(x); CREATE TABLE folders(y);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) "
                   "INSERT INTO files SELECT randomblob(900) FROM n;");
    FakeClock clock;
    // A source that another connection changes after every step restarts the copy and gains nothing.
    BackupRequest stalled = request_for(root.path());
    stalled.clock = &clock;
    stalled.snapshot_step_pages = 1;
    int writes = 0;
    // The progress callback runs between copy steps, so it can write through a second connection
    // in the middle of the snapshot. Two calls advance the clock by 200 seconds, past the 180
    // allowed without gain.
    const BackupOutcome stall = write_backup(stalled, {}, [&](int, int, const std::string& label, double) {
        if (label.rfind("Snapshot", 0) == 0) {
            test::exec_sql(root / "database.db",
                           "INSERT INTO files VALUES(" + std::to_string(++writes) + ")");
            clock.advance(std::chrono::seconds(100));
        }
    });
    EXPECT_NE(stall.extra.find("snapshot SQLite fermo da oltre 180s su database.db"), std::string::npos)
        << stall.extra;
    // A copy that gains pages but runs past the overall limit.
    BackupRequest slow = stalled;
    // Nothing writes to the source now, so pages are gained every 100 seconds, within the 180
    // allowed. The sum still passes 300 seconds at the fourth call.
    const BackupOutcome over = write_backup(slow, {}, [&](int, int, const std::string& label, double) {
        if (label.rfind("Snapshot", 0) == 0)
            clock.advance(std::chrono::seconds(100));
    });
    EXPECT_NE(over.extra.find("snapshot SQLite oltre timeout 300s su database.db"), std::string::npos)
        << over.extra;
    EXPECT_EQ(names_in(root / "backups"), std::vector<std::string>{});
}

TEST(BackupArchive, SnapshotUnderAWriterAndCancelInsideIt)
{
    test::TempDataRoot root;
    test::exec_sql(root / "database.db",
                   "PRAGMA journal_mode=WAL; PRAGMA page_size=1024; CREATE TABLE files(x);"
                   "CREATE TABLE folders(y);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<30) "
                   "INSERT INTO files SELECT randomblob(900) FROM n;");
    BackupRequest r = request_for(root.path());
    r.snapshot_step_pages = 4;
    int writes = 0;
    const BackupOutcome out = write_backup(r, {}, [&](int, int, const std::string& label, double) {
        // The writes stop after three because each one restarts the copy; without the limit the
        // snapshot could not finish.
        if (label.rfind("Snapshot", 0) == 0 && writes < 3)
            test::exec_sql(root / "database.db",
                           "INSERT INTO files VALUES(" + std::to_string(++writes) + ")");
    });
    ASSERT_EQ(out.status, "ok") << out.extra;
    test::write_text(root / "copy.db", archive_members(out.written)["database.db"]);
    EXPECT_EQ(test::query_text(root / "copy.db", "PRAGMA integrity_check"), "ok|\n");
    // 30 original rows plus the 3 written during the copy give 33, so the finished snapshot
    // includes the commits that restarted it.
    EXPECT_EQ(test::query_text(root / "copy.db", "SELECT COUNT(*) FROM files"), "33|\n");

    StopSource stop;
    const BackupOutcome canceled =
        write_backup(r, stop.token(), [&](int, int, const std::string& label, double) {
            // The stop is requested from inside the snapshot, so the error must carry both the
            // snapshot failure text and the cancellation text.
            if (label.rfind("Snapshot", 0) == 0)
                stop.request_stop();
        });
    EXPECT_EQ(canceled.status, "err");
    EXPECT_NE(canceled.extra.find("snapshot SQLite fallito per"), std::string::npos) << canceled.extra;
    EXPECT_NE(canceled.extra.find("Backup annullato dall'utente."), std::string::npos);
}

// Makes step 0 fail, then step 1, and so on, until a run gets through because n lies past its last
// step. Every step before that has then failed once, and each failure must leave backups/ empty
// and the root unchanged.
TEST(BackupArchive, EveryFailedWriteSyncOrRenameLeavesNothing)
{
    for (const bool encrypt : {false, true}) {
        test::TempDataRoot root;
        test::populate_root(root.path());
        const auto before = root_state(root.path());
        int n = 0;
        constexpr int kLimit = 400;
        for (; n < kLimit; ++n) {
            testing::fail_archive_step(n);
            const BackupOutcome out = write_backup(request_for(root.path(), encrypt), {}, {});
            if (out.status == "ok")
                break;
            EXPECT_EQ(names_in(root / "backups"), std::vector<std::string>{}) << n;
            EXPECT_EQ(root_state(root.path()), before) << n;
        }
        testing::fail_archive_step(-1);
        // Reaching kLimit would mean that no run ever succeeded.
        EXPECT_LT(n, kLimit);
        // If the hook had no effect, the first run would succeed with n at 0 and the loop would
        // prove nothing.
        EXPECT_GT(n, 3);
        const auto left = names_in(root / "backups");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0],
                  encrypt ? "quiverly-backup-20260101-030000.zip.enc"
                          : "quiverly-backup-20260101-030000.zip");
    }
}

} // namespace
} // namespace qv::backup

namespace qv::backup {
namespace {

// Kills a child process in the middle of a backup. Unlike a failed step, a kill leaves no chance
// to clean up, so temporary names may remain but a final name may not.
TEST(BackupArchive, KilledAnywhereLeavesNoArchiveName)
{
    for (const bool encrypt : {false, true}) {
        test::TempDataRoot root;
        test::populate_root(root.path());
        testing::fail_archive_step(-1);
        (void)write_backup(request_for(root.path(), encrypt), {}, {});
        // The value returned after the undisturbed run is taken as its number of steps. With 30
        // steps the moments below would be 0, 10, 20, 28 and 29.
        const int steps = testing::fail_archive_step(-1);
        fs::remove_all(root / "backups");
        const auto before = root_state(root.path());
        // Five moments: the first write, two in the middle, the sync and the rename.
        for (const int at : {0, steps / 3, 2 * steps / 3, steps - 2, steps - 1}) {
            // The kill must end only a child; the parent stays alive to look at what was left on
            // disk.
            const pid_t child = ::fork();
            if (child == 0) {
                testing::kill_at_archive_step(at);
                (void)write_backup(request_for(root.path(), encrypt), {}, {});
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // A child that never reached the chosen step would leave through _exit(0), and this
            // check would catch it.
            EXPECT_TRUE(WIFSIGNALED(status)) << at;
            // backups/ is not cleared between the moments, so leftovers of earlier kills are
            // checked again here.
            for (const auto& name : names_in(root / "backups")) {
                // Only the temporary names are left, never a final one that does not open.
                const bool temporary =
                    name.ends_with(".partial") || name.rfind("quiverly-backup-snap-", 0) == 0;
                EXPECT_TRUE(temporary) << at << ": " << name;
            }
            EXPECT_EQ(root_state(root.path()), before) << at;
        }
        // The next run is not disturbed by the leftovers.
        const BackupOutcome next = write_backup(request_for(root.path(), encrypt), {}, {});
        ASSERT_EQ(next.status, "ok") << next.extra;
        // Fernet authenticates the whole token, so a successful decryption shows that the
        // encrypted file is complete.
        if (!encrypt)
            EXPECT_TRUE(archive_members(next.written).count("database.db"));
        else
            EXPECT_TRUE(crypto::Fernet::from_key(kKey).value().decrypt(test::read_text(next.written)).ok());
    }
}

} // namespace
} // namespace qv::backup
