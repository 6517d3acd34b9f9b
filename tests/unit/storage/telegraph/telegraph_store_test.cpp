/*
 * Exercises the Telegraph store through its public functions, with every test getting its own
 * temporary data root and a fake clock that it moves by hand. The operations take the path of a
 * config.json and keep their state in a SQLite file in a hidden folder beside it, so state written
 * by one call is read back by the next. Where no operation can produce a state, a test edits the
 * database directly. Leases and process locks are also checked across fork, with the child
 * reporting through a pipe or its exit code because its own assertions would not reach the
 * parent's test run.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/digest.h"
#include "base/process_lock.h"
#include "storage/telegraph/telegraph_store.h"
#include "support/fake_clock.h"
#include "support/temp_data_root.h"

namespace fs = std::filesystem;
namespace tg = qv::storage::telegraph;

namespace {

// Recomputes the digest here, so that expected tokens do not come from the store being tested.
std::string sha_hex(const std::string& text)
{
    return qv::crypto::to_hex(qv::crypto::sha256(text));
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. The
// 07777 mask drops the file type bits and keeps the permissions plus setuid, setgid and sticky.
unsigned mode_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Throws after recording the failure, because on an error there is no T to hand back. The
// exception ends the test body, so callers can use the value without a check.
template <class T> T must(qv::Result<T> result)
{
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

// With no value to return, nothing is thrown here: ASSERT leaves only this helper, and the calling
// test goes on with the failure recorded.
void must(qv::Result<void> result)
{
    ASSERT_TRUE(result.ok()) << result.error().message;
}

class TelegraphStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The module is handed a pointer to a member of this fixture, so TearDown has to clear it
        // before the fixture is destroyed.
        tg::testing::set_clock(&clock);
        tg::testing::forget_process_state();
        // Creates only the bot folder. The catalog folder inside it is left to the module, which
        // lets tests take its absence as proof that the store was not opened.
        fs::create_directories(bot_dir);
    }

    void TearDown() override
    {
        tg::testing::set_clock(nullptr);
        tg::testing::forget_process_state();
    }

    fs::path store() const { return bot_dir / ".telegraph_catalog" / "telegraph_catalog_state.db"; }

    /// A statement on the store behind the module's back (to set up a state no operation reaches).
    void sql(const std::string& statement)
    {
        // OPEN_READWRITE without OPEN_CREATE throws if the file is missing, so some operation must
        // have created the store first. The connection closes when the helper returns.
        SQLite::Database db(store().string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    void advance(double seconds)
    {
        // The cast cuts to whole milliseconds, so 0.0015 s advances the clock by 1 ms.
        clock.advance(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }

    qv::FakeClock clock;
    // Members are initialized in declaration order: bot_dir is built from root and config from
    // bot_dir, so these three must keep their order.
    qv::test::TempDataRoot root;
    fs::path bot_dir = root / "plugin" / "bot";
    fs::path config = bot_dir / "config.json";
};

TEST_F(TelegraphStore, EmptyInputsGiveEmptyResultsAndCreateNothing)
{
    EXPECT_TRUE(must(tg::tokens_for_folders(config, {})).empty());
    EXPECT_TRUE(must(tg::tokens_for_folders(config, {"", "  ", "\t"})).empty());
    // A file reference needs both halves; one blank half is enough to drop the pair.
    EXPECT_TRUE(must(tg::tokens_for_files(config, {{"", "5"}, {"7", " "}})).empty());
    EXPECT_EQ(must(tg::token_for_folder(config, "  ")), "");
    EXPECT_EQ(must(tg::folder_for_token(config, " ")), "");
    EXPECT_EQ(must(tg::import_legacy_tokens(config, {{" ", "f"}, {"t", ""}})), 0);
    EXPECT_FALSE(fs::exists(bot_dir / ".telegraph_catalog"));
}

TEST_F(TelegraphStore, RepeatedAndPaddedFolderIdsGiveOneTrimmedEntry)
{
    // Trimming comes before the duplicate check: the four inputs become 42, 7, 42, 7 and leave two
    // entries in order of first appearance.
    const auto tokens = must(tg::tokens_for_folders(config, {" 42 ", "7", "42", "7 "}));
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].first, "42");
    // A token is normally the first 16 hex characters of the SHA-256 of the trimmed id.
    EXPECT_EQ(tokens[0].second, sha_hex("42").substr(0, 16));
    EXPECT_EQ(tokens[1].first, "7");
    // Both routes give one folder the same token, and it resolves back.
    EXPECT_EQ(must(tg::token_for_folder(config, "42")), tokens[0].second);
    EXPECT_EQ(must(tg::folder_for_token(config, " " + tokens[1].second + " ")), "7");
    // An unknown token is an ordinary empty answer, not an error.
    EXPECT_EQ(must(tg::folder_for_token(config, "ffffffffffffffff")), "");
}

TEST_F(TelegraphStore, FileTokensDigestTheTrimmedPairAndResolveBack)
{
    // The first two pairs are equal once trimmed, so three inputs give two tokens.
    const auto tokens = must(tg::tokens_for_files(config, {{" 12 ", "-1005"}, {"12", "-1005"}, {"13", "è"}}));
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].first, (tg::FileRef{"12", "-1005"}));
    // The digest covers the pair written as a JSON array without spaces. Any change to that text,
    // even one blank, would change the file tokens.
    EXPECT_EQ(tokens[0].second, sha_hex("[\"12\",\"-1005\"]").substr(0, 16));
    EXPECT_EQ(tokens[1].second, sha_hex("[\"13\",\"è\"]").substr(0, 16));
    EXPECT_EQ(must(tg::file_for_token(config, tokens[1].second)), (tg::FileRef{"13", "è"}));
    EXPECT_EQ(must(tg::file_for_token(config, "0000000000000000")), (tg::FileRef{}));
}

TEST_F(TelegraphStore, APrefixHeldByAnotherFolderMovesToTwentyCharacters)
{
    const std::string digest = sha_hex("A");
    // Another folder already owns A's 16-character prefix (an import may store any token).
    ASSERT_EQ(must(tg::import_legacy_tokens(config, {{digest.substr(0, 16), "other"}})), 1);
    // Only the folder whose prefix is taken gets the longer token; B, in the same batch, keeps 16
    // characters.
    const auto tokens = must(tg::tokens_for_folders(config, {"A", "B"}));
    EXPECT_EQ(tokens[0].second, digest.substr(0, 20));
    EXPECT_EQ(tokens[1].second, sha_hex("B").substr(0, 16));

    ASSERT_EQ(must(tg::import_legacy_tokens(config, {{sha_hex("C").substr(0, 16), "other2"}})), 1);
    // The single-folder route must resolve the clash in the same way as the batch route.
    EXPECT_EQ(must(tg::token_for_folder(config, "C")), sha_hex("C").substr(0, 20));
}

TEST_F(TelegraphStore, AFolderKeepsItsLegacyTokenOfTwentyFourCharacters)
{
    // This value is not a prefix of the digest of F, so getting it back shows that a stored token
    // wins over a derived one.
    const std::string legacy = "abcdef0123456789abcdef01";
    ASSERT_EQ(must(tg::import_legacy_tokens(config, {{legacy, "F"}})), 1);
    EXPECT_EQ(must(tg::tokens_for_folders(config, {"F"}))[0].second, legacy);
    EXPECT_EQ(must(tg::token_for_folder(config, "F")), legacy);
    // The same manifest again inserts nothing and is no conflict.
    EXPECT_EQ(must(tg::import_legacy_tokens(config, {{legacy, "F"}})), 0);
}

TEST_F(TelegraphStore, LegacyManifestConflictsImportNothing)
{
    // Two tokens for one folder inside a single manifest are refused whatever the store holds.
    auto ambiguous = tg::import_legacy_tokens(config, {{"t1", "F"}, {"t2", "F"}});
    ASSERT_FALSE(ambiguous.ok());
    EXPECT_EQ(ambiguous.error().message, "Manifest token legacy ambiguo per cartella 'F'");
    EXPECT_FALSE(fs::exists(bot_dir / ".telegraph_catalog")); // refused before the store is opened

    ASSERT_EQ(must(tg::import_legacy_tokens(config, {{"tok", "F"}})), 1);
    // The entry for G is valid by itself; the second one clashes because tok already belongs to F.
    auto token_conflict = tg::import_legacy_tokens(config, {{"new1", "G"}, {"tok", "H"}});
    ASSERT_FALSE(token_conflict.ok());
    EXPECT_EQ(token_conflict.error().message, "Conflitto token legacy 'tok'");
    // The clash from the other side: the token is new, but F already holds tok.
    auto folder_conflict = tg::import_legacy_tokens(config, {{"new2", "G"}, {"other", "F"}});
    ASSERT_FALSE(folder_conflict.ok());
    EXPECT_EQ(folder_conflict.error().message, "Conflitto cartella legacy 'F'");
    // The valid first entry of each refused manifest must be absent too, since an import is all or
    // nothing.
    EXPECT_EQ(must(tg::folder_for_token(config, "new1")), "");
    EXPECT_EQ(must(tg::folder_for_token(config, "new2")), "");
}

TEST_F(TelegraphStore, LegacyMigrationMarkAndMetaValues)
{
    EXPECT_FALSE(must(tg::legacy_tokens_migrated(config)));
    must(tg::mark_legacy_tokens_migrated(config));
    EXPECT_TRUE(must(tg::legacy_tokens_migrated(config)));
    // The migration mark is a plain meta value, so writing this key by other means would change
    // what legacy_tokens_migrated reports. Keys are trimmed on reading and on writing.
    EXPECT_EQ(must(tg::meta_value(config, " legacy_tokens_v1 ")), "done");
    must(tg::set_meta_value(config, " k ", "v"));
    EXPECT_EQ(must(tg::meta_value(config, "k")), "v");
    // A blank key is ignored without an error, and reading one gives an empty string.
    must(tg::set_meta_value(config, "  ", "ignored"));
    EXPECT_EQ(must(tg::meta_value(config, "")), "");
}

TEST_F(TelegraphStore, ShortLeaseLastsThirtySecondsAndBlankRootIsRefused)
{
    EXPECT_FALSE(must(tg::acquire_generation_lease(config, "  ", "A")));
    // The 5 seconds asked for are raised to 30. At 29 s B is still refused, which a real 5 s lease
    // would not do, and at 31 s B gets in.
    ASSERT_TRUE(must(tg::acquire_generation_lease(config, " R ", "A", "sig", 5)));
    advance(29);
    EXPECT_FALSE(must(tg::acquire_generation_lease(config, "R", "B")));
    advance(2);
    EXPECT_TRUE(must(tg::acquire_generation_lease(config, "R", "B")));
}

TEST_F(TelegraphStore, LeaseOfAnotherOwnerIsRefusedUntilItRunsOut)
{
    ASSERT_TRUE(must(tg::acquire_generation_lease(config, "R", "A", {}, 60)));
    EXPECT_TRUE(must(tg::acquire_generation_lease(config, "R", "A", {}, 60))); // the holder extends it
    EXPECT_FALSE(must(tg::acquire_generation_lease(config, "R", "B", {}, 60)));
    EXPECT_TRUE(must(tg::renew_generation_lease(config, "R", "A", 60)));
    // Passes the end of the 60 s lease that A has just renewed.
    advance(61);
    EXPECT_TRUE(must(tg::acquire_generation_lease(config, "R", "B", {}, 60)));
    // Once B has taken over, the former holder cannot renew its way back in.
    EXPECT_FALSE(must(tg::renew_generation_lease(config, "R", "A", 60)));
    must(tg::release_generation_lease(config, "R", "A")); // not A's: left alone
    // Shows that A's release just before left B's lease standing.
    EXPECT_FALSE(must(tg::acquire_generation_lease(config, "R", "C")));
    must(tg::release_generation_lease(config, "R", "B"));
    EXPECT_TRUE(must(tg::acquire_generation_lease(config, "R", "C")));
}

TEST_F(TelegraphStore, LeaseIsSharedWithAnotherProcess)
{
    // Taken before the fork, so the child starts with the store already created and A's lease in
    // it.
    ASSERT_TRUE(must(tg::acquire_generation_lease(config, "R", "A", {}, 60)));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child avoids gtest macros and leaves through _exit, so neither the rest of the test run
    // nor the fixture's destructors run a second time in it.
    if (child == 0) {
        // Process B, with its own copy of the fake clock.
        char answers[2] = {'?', '?'};
        const auto refused = tg::acquire_generation_lease(config, "R", "B", {}, 60);
        // One letter per attempt: y for granted, n for refused, e for an error. A question mark
        // would mean that the attempt was not reached.
        answers[0] = refused.ok() ? (refused.value() ? 'y' : 'n') : 'e';
        // Moves only the child's clock; after the fork the parent's copy stays where it was until
        // its own advance below.
        clock.advance(std::chrono::seconds(61));
        const auto taken = tg::acquire_generation_lease(config, "R", "B", {}, 60);
        answers[1] = taken.ok() ? (taken.value() ? 'y' : 'n') : 'e';
        (void)!::write(report[1], answers, 2);
        ::_exit(0);
    }
    ::close(report[1]);
    char answers[2] = {0, 0};
    // Waits for the child's answers. The parent has closed its write end, so a child that dies
    // early gives end of file here and not an endless wait.
    ASSERT_EQ(::read(report[0], answers, 2), 2);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(answers[0], 'n'); // A's lease holds
    EXPECT_EQ(answers[1], 'y'); // after its end B takes it over
    advance(61);
    // The parent now sees what the child wrote: the lease belongs to B, so A cannot renew it.
    EXPECT_FALSE(must(tg::renew_generation_lease(config, "R", "A", 60)));
}

TEST_F(TelegraphStore, FreshStatusIsZeroAndCreatesNoRow)
{
    const auto status = must(tg::publisher_status(config));
    EXPECT_EQ(status.wait, 0);
    EXPECT_EQ(status.server_wait, 0);
    EXPECT_EQ(status.transient_wait, 0);
    EXPECT_EQ(status.paced_wait, 0);
    EXPECT_EQ(status.last_error, "");
    EXPECT_EQ(status.transient_failures, 0);
    // Checked after the status call, so it shows that reading the status leaves the table empty.
    EXPECT_FALSE(must(tg::publisher_row(config)).has_value());
    const auto wait = must(tg::publisher_wait(config));
    // The pair holds the seconds to wait and a flag that is true during a flood block but stays
    // false for a transient back-off.
    EXPECT_EQ(wait.first, 0);
    EXPECT_FALSE(wait.second);
}

TEST_F(TelegraphStore, ReservationsAreOneIntervalApart)
{
    EXPECT_EQ(must(tg::reserve_publisher_slot(config)), 0);
    const double second = must(tg::reserve_publisher_slot(config));
    // The second slot lies one 2.0 s interval after the first, plus an extra of 0.08 to 0.28 s.
    EXPECT_GE(second, 2.08);
    EXPECT_LE(second, 2.28);
    const auto row = must(tg::publisher_row(config));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->api_interval, 2.0);
    // A stored interval below the floor is clamped at reservation.
    sql("UPDATE publisher_state SET api_interval = 0.5, next_request_at = 0");
    must(tg::reserve_publisher_slot(config));
    // The clamped value is written back to the row, not just used for this one reservation: 0.5
    // becomes 1.5.
    EXPECT_EQ(must(tg::publisher_row(config))->api_interval, 1.5);
}

TEST_F(TelegraphStore, FloodBlocksAndWidensTheInterval)
{
    const int blocked = must(tg::record_flood(config, 0, "FLOOD_WAIT_0"));
    // The returned wait is in whole seconds, rounded up from the block checked below: 1.75 gives 2
    // and 3.25 gives 4. Even a reported wait of 0 therefore blocks.
    EXPECT_GE(blocked, 2);
    EXPECT_LE(blocked, 4);
    auto row = must(tg::publisher_row(config));
    EXPECT_EQ(row->api_interval, 3.0);
    EXPECT_EQ(row->last_error, "FLOOD_WAIT_0");
    // blocked_until is an absolute time, so it is compared with the module's own clock.
    const double now = tg::now_seconds();
    EXPECT_GE(row->blocked_until - now, 1.75);
    EXPECT_LE(row->blocked_until - now, 3.25);
    const auto wait = must(tg::publisher_wait(config));
    EXPECT_TRUE(wait.second);
    EXPECT_GT(wait.first, 1.7);

    sql("UPDATE publisher_state SET api_interval = 10.0");
    must(tg::record_flood(config, 5, std::string(800, 'x')));
    row = must(tg::publisher_row(config));
    // The widening is not a fixed step: 2.0 went to 3.0 above, while 10.0 goes to 12.0 here.
    EXPECT_EQ(row->api_interval, 12.0);
    // The error text is cut to 500 characters before it is stored.
    EXPECT_EQ(row->last_error.size(), 500u);
    // A reservation starts no earlier than the block.
    EXPECT_GE(must(tg::reserve_publisher_slot(config)), 5.75);
}

TEST_F(TelegraphStore, FloodEndsTheTransientBackOff)
{
    // Sets up a transient back-off first, so the zeros below come from the flood and not from a
    // fresh row.
    must(tg::record_transient_failure(config, "down"));
    must(tg::record_flood(config, 3));
    const auto row = must(tg::publisher_row(config));
    EXPECT_EQ(row->transient_until, 0);
    EXPECT_EQ(row->transient_failures, 0);
}

TEST_F(TelegraphStore, TransientFailuresCountToEightAndWaitThirtySeconds)
{
    const int first = must(tg::record_transient_failure(config, "e1"));
    EXPECT_GE(first, 2);
    EXPECT_LE(first, 3);
    int last = 0;
    // Makes nine failures with the one above, one more than the counter's limit of 8.
    for (int i = 2; i <= 9; ++i)
        last = must(tg::record_transient_failure(config, "e" + std::to_string(i)));
    // The result is exact despite the random part, because anything from 30.2 to 30.9 rounds up to
    // 31.
    EXPECT_EQ(last, 31); // 30 s base + 0.2 to 0.9, rounded up
    const auto status = must(tg::publisher_status(config));
    EXPECT_EQ(status.transient_failures, 8);
    EXPECT_EQ(status.last_error, "e9");
    EXPECT_GE(status.transient_wait, 30.2);
    EXPECT_LE(status.transient_wait, 30.9);
    EXPECT_FALSE(must(tg::publisher_wait(config)).second);

    // A single success clears the count, the wait and the error text together.
    must(tg::record_api_success(config));
    const auto cleared = must(tg::publisher_status(config));
    EXPECT_EQ(cleared.transient_failures, 0);
    EXPECT_EQ(cleared.transient_wait, 0);
    EXPECT_EQ(cleared.last_error, "");
}

TEST_F(TelegraphStore, ThirtySuccessesShrinkTheIntervalNotBelowTwo)
{
    for (int i = 0; i < 30; ++i)
        must(tg::record_api_success(config));
    // At 2.0 a full streak changes nothing. This limit differs from the 1.5 that a reservation
    // accepts, so a stored interval between the two is possible.
    EXPECT_EQ(must(tg::publisher_row(config))->api_interval, 2.0);
    // Starts the streak from zero, so that the thirtieth success, and no earlier one, causes the
    // change.
    sql("UPDATE publisher_state SET api_interval = 3.0, success_streak = 0");
    for (int i = 0; i < 29; ++i)
        must(tg::record_api_success(config));
    EXPECT_EQ(must(tg::publisher_row(config))->api_interval, 3.0);
    must(tg::record_api_success(config));
    const auto row = must(tg::publisher_row(config));
    // 3.0 shrinks by 8 percent to 2.76, and the streak then starts over, so the next step needs
    // thirty more successes.
    EXPECT_NEAR(row->api_interval, 2.76, 1e-9);
    EXPECT_EQ(row->success_streak, 0);
}

TEST_F(TelegraphStore, SeedingTrimsThePathAndNeverReplaces)
{
    // The path is empty once blanks and slashes are trimmed, so nothing is seeded.
    EXPECT_FALSE(must(tg::seed_page_record(config, "R", "root", " / ", "https://t/x")));
    ASSERT_TRUE(must(
        tg::seed_page_record(config, " R ", "root", " /Page-01/ ", " https://telegra.ph/Page-01 ", "T")));
    auto record = must(tg::page_record(config, "R", "root"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->path, "Page-01");
    EXPECT_EQ(record->url, "https://telegra.ph/Page-01");
    // A seeded page has no content hash; only save_page_record supplies one.
    EXPECT_EQ(record->content_hash, "");
    EXPECT_EQ(record->title, "T");
    // An existing record makes seeding return false and stay as it is, even when the path and URL
    // differ.
    EXPECT_FALSE(must(tg::seed_page_record(config, "R", "root", "Other", "https://telegra.ph/Other")));
    EXPECT_EQ(must(tg::page_record(config, "R", "root"))->path, "Page-01");

    must(tg::save_page_record(config, "R", "root", "abc", "New", "https://telegra.ph/New", " T2 "));
    record = must(tg::page_record(config, "R", "root"));
    EXPECT_EQ(record->content_hash, "abc");
    EXPECT_EQ(record->path, "New");
    // Saving replaces the record and keeps the title exactly as given, blanks included.
    EXPECT_EQ(record->title, " T2 ");
    EXPECT_FALSE(must(tg::page_record(config, "R", "other")).has_value());
}

TEST_F(TelegraphStore, StoreIsMarkedPrivateAndRepairsItsFolderMode)
{
    const auto info = must(tg::store_info(config));
    EXPECT_EQ(info.path, store());
    // These are the two integers SQLite keeps in the database header for applications. They
    // identify the file as this store and give its schema version.
    EXPECT_EQ(info.application_id, 1364607828);
    EXPECT_EQ(info.user_version, 1);
    EXPECT_EQ(info.folder_mode, 0700u);
    EXPECT_EQ(info.file_mode, 0600u);
    EXPECT_EQ(must(tg::api_process_lock_path(config)), fs::path(store().string() + ".api.lock"));

    ASSERT_EQ(::chmod(store().parent_path().c_str(), 0755), 0);
    // Any ordinary operation restores the folder mode; no separate repair call is needed.
    must(tg::token_for_folder(config, "F"));
    EXPECT_EQ(mode_of(store().parent_path()), 0700u);
}

TEST_F(TelegraphStore, LinksInPlaceOfTheFolderOrTheFileAreRefused)
{
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    // The link leads to a real, writable folder, so following it would succeed. The refusal must
    // come from the link itself.
    fs::create_directory_symlink(elsewhere, bot_dir / ".telegraph_catalog");
    auto refused = tg::tokens_for_folders(config, {"F"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Percorso stato Telegraph non valido: " + (bot_dir / ".telegraph_catalog").string());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Removes the link only; the folder it points to remains for the second half.
    fs::remove(bot_dir / ".telegraph_catalog");
    fs::create_directories(bot_dir / ".telegraph_catalog");
    ::chmod((bot_dir / ".telegraph_catalog").c_str(), 0700);
    const fs::path target = elsewhere / "target.db";
    {
        std::ofstream(target.string()) << "";
    }
    // The catalog folder is now a proper one with mode 0700, which leaves the linked database file
    // as the only thing to refuse.
    fs::create_symlink(target, store());
    auto file_refused = tg::set_meta_value(config, "k", "v");
    ASSERT_FALSE(file_refused.ok());
    EXPECT_EQ(file_refused.error().message, "Percorso stato Telegraph non valido: " + store().string());
    // Still empty, so SQLite did not write through the link.
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(TelegraphStore, AFolderOrStoreOfAnotherUserIsRefused)
{
    ASSERT_TRUE(tg::token_for_folder(config, "F").ok());
    const unsigned other = static_cast<unsigned>(::geteuid()) + 1;
    tg::testing::set_owner_uid(other); // our own files now count as someone else's
    const auto refused = tg::token_for_folder(config, "G");
    // Reset before the assertions, because a failing ASSERT leaves the test at once and the
    // override would still be set.
    tg::testing::set_owner_uid(std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Percorso stato Telegraph non valido: " + (bot_dir / ".telegraph_catalog").string());
    // The refused call must not have stored a token for G on its way to the error.
    EXPECT_EQ(must(tg::folder_for_token(config, qv::crypto::to_hex(qv::crypto::sha256("G")).substr(0, 16))),
              "");

    // Changing a file's owner needs root, so this part is skipped for other users. The folder
    // keeps its owner here, which is why the error names the database file and not the folder.
    if (::geteuid() == 0) { // root can hand the store itself to another user
        ASSERT_EQ(::chown(store().c_str(), 65534, 65534), 0);
        const auto file_refused = tg::token_for_folder(config, "H");
        ASSERT_FALSE(file_refused.ok());
        EXPECT_EQ(file_refused.error().message, "Percorso stato Telegraph non valido: " + store().string());
    }
}

TEST_F(TelegraphStore, LegacyFileIsCopiedAndADeletedStoreStartsAgainFromIt)
{
    // A legacy store beside config.json, made by the module for another folder and moved into place.
    const fs::path other = root / "other" / "config.json";
    fs::create_directories(other.parent_path());
    ASSERT_EQ(must(tg::import_legacy_tokens(other, {{"legacytok", "L"}})), 1);
    // Copies only the main database file, so the imported row has to be in it already and not in a
    // -wal file beside it.
    fs::copy_file(other.parent_path() / ".telegraph_catalog" / "telegraph_catalog_state.db",
                  bot_dir / "telegraph_catalog_state.db");

    EXPECT_EQ(must(tg::folder_for_token(config, "legacytok")), "L");
    must(tg::mark_legacy_tokens_migrated(config));
    EXPECT_TRUE(must(tg::legacy_tokens_migrated(config)));
    // This token goes into the new store only, never into the legacy file, so its loss below
    // proves that the store was rebuilt.
    const std::string fresh = must(tg::token_for_folder(config, "N"));

    // Deleted under the running process: the next operation copies the legacy file again, builds the
    // schema on the new file and reads the migration flag from it.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(store().string() + suffix);
    // The mark was set in the deleted store, not in the legacy file. An answer remembered in the
    // process would wrongly be true.
    EXPECT_FALSE(must(tg::legacy_tokens_migrated(config)));
    EXPECT_EQ(must(tg::folder_for_token(config, "legacytok")), "L");
    EXPECT_EQ(must(tg::folder_for_token(config, fresh)), "");
    EXPECT_TRUE(fs::exists(bot_dir / "telegraph_catalog_state.db")); // never moved or removed
    EXPECT_EQ(mode_of(store()), 0600u);

    // Without a legacy file it is simply created anew.
    fs::remove(bot_dir / "telegraph_catalog_state.db");
    // The -wal and -shm files belong to the deleted database, so they go with it. fs::remove
    // reports a missing file by returning false, not by throwing.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(store().string() + suffix);
    EXPECT_EQ(must(tg::folder_for_token(config, "legacytok")), "");
    EXPECT_EQ(must(tg::store_info(config)).application_id, 1364607828);
}

TEST_F(TelegraphStore, ProcessLockOfAKilledHolderIsFreeAtOnce)
{
    const fs::path lock_file = root / "locks" / "x.api.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The byte is written only after the constructor returns, so the parent cannot probe
        // before the lock is held.
        const qv::ProcessLock lock(lock_file);
        (void)!::write(ready[1], "l", 1);
        // pause returns after a handled signal, so the loop keeps the lock until the process is
        // killed.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(mode_of(lock_file), 0600u);
    // A separate open of the file has its own flock ownership, which lets this process test the
    // lock without going through ProcessLock. Read access is enough for that.
    const int probe = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0); // the child holds it

    // SIGKILL cannot be handled, so no destructor runs in the child. The kernel frees the lock as
    // it closes the child's descriptors, and waitpid makes sure that this has happened before the
    // next probe.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0); // died with its holder
    ::flock(probe, LOCK_UN);
    ::close(probe);
    // The probe was unlocked and closed first: flock also conflicts between two opens in one
    // process, so this lock would otherwise meet our own.
    const qv::ProcessLock mine(lock_file);
    EXPECT_EQ(mine.path(), lock_file);
}

TEST_F(TelegraphStore, ProcessLockRefusesThePathTwiceOnOneThread)
{
    const fs::path lock_file = root / "x.lock";
    const qv::ProcessLock held(lock_file);
    // Reported as a programming error, since waiting for a lock that the same thread holds would
    // never end.
    EXPECT_THROW(qv::ProcessLock again(lock_file), std::logic_error);
    // Another descriptor of this process on the same file does not drop the lock.
    const int other = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(other);
    const pid_t child = ::fork();
    if (child == 0) {
        // Opens the file anew, because a descriptor inherited through fork shares the parent's
        // lock and would not conflict with it.
        const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means that the child was refused the lock, so the parent still holds it.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TelegraphStore, LockOrderRanks)
{
    const fs::path s = store();
    // Ranks come from the path alone, and no lock is taken here. Only their order is compared, so
    // the numbers may change as long as generation stays before account and account before api.
    EXPECT_LT(qv::testing::process_lock_rank(s.string() + ".generation.lock"),
              qv::testing::process_lock_rank(s.string() + ".account.lock"));
    EXPECT_LT(qv::testing::process_lock_rank(s.string() + ".account.lock"),
              qv::testing::process_lock_rank(s.string() + ".api.lock"));
    EXPECT_LT(qv::testing::process_lock_rank(s.string() + ".legacy.lock"),
              qv::testing::process_lock_rank(bot_dir / "telegraph_catalog_cache.json.lock"));
    // A lock path without a place in the order gives -1.
    EXPECT_EQ(qv::testing::process_lock_rank(s.string() + ".schema.lock"), -1);
}

} // namespace
