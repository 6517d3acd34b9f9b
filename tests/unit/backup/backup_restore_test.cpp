/*
 * Restores archives into temporary live roots through restore_archive and compares the root before
 * and after. Most archives come from write_backup; the malformed ones are put together with
 * ZipWriter. Interrupted runs are finished by recover_interrupted_restore, as at the next program
 * start. When another process holds the live database, restore_archive ends as handed_over and
 * leaves a staging folder, which swapper_cli then installs or gives up on. The rule behind the
 * tests is that a root ends up wholly old or wholly new, with no journal left behind.
 */
#include <map>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/archive/backup_writer.h"
#include "backup/archive/byte_sink.h"
#include "backup/archive/zip_writer.h"
#include "backup/restore/member_names.h"
#include "backup/restore/restore.h"
#include "backup/restore/swapper.h"
#include "backup_fixture.h"
#include "base/crypto/fernet.h"
#include "support/process_faults.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using End = RestoreOutcome::End;

const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

/// What a restore may change: the files of the root outside backups/ and logs/.
std::map<std::string, std::string> root_state(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).generic_string();
        // The folders backups/ and logs/ and the instance lock may change during a restore that
        // installs nothing, so they are left out of the comparison.
        if (rel.rfind("backups", 0) == 0 || rel.rfind("logs", 0) == 0 || !e.is_regular_file() ||
            rel == "quiverly.instance.lock")
            continue;
        // Databases are compared by their rows, because the bytes of the file can change while its
        // content does not. query_text returns an empty string where there is no files table, as
        // in bot_access.db, so for that one only its presence counts here.
        out[rel] = rel.ends_with(".db") ? test::query_text(e.path(), "SELECT * FROM files")
                                        : test::read_text(e.path());
    }
    return out;
}

// Makes a real archive from a populated root. The returned path is the one actually written, which
// for an encrypted backup ends in ".enc" and so differs from the target.
fs::path make_backup(const fs::path& root, bool encrypt)
{
    BackupRequest r;
    r.target = root / "backups" / "quiverly-backup-20260101-030000.zip";
    r.encrypt = encrypt;
    r.key = encrypt ? kKey : "";
    r.discovery = DiscoveryArgs{root, std::nullopt, nlohmann::json::object(), {}};
    // The settings are read from the root's own config.json, so its tokens and paths take part in
    // the round trip. The root is captured by value because the callback is stored in the request.
    r.read_config = [root] {
        return nlohmann::json::parse(test::read_text(root / "config.json"));
    };
    const BackupOutcome out = write_backup(r, {}, {});
    EXPECT_EQ(out.status, "ok") << out.extra;
    return out.written;
}

/// A zip of the given members (name -> bytes or the path of a file to store).
fs::path make_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& members)
{
    // ZipWriter writes into the sink by reference. The sink is declared first and therefore
    // destroyed last.
    auto sink = FileSink::create(file).value();
    ZipWriter zip(*sink);
    for (const auto& [name, bytes] : members)
        EXPECT_TRUE(zip.add_bytes(name, bytes).ok());
    // A zip can be opened only once its central directory stands at the end, so the archive must
    // be closed before its path is used.
    EXPECT_TRUE(zip.close().ok());
    return file;
}

RestoreRequest request(const fs::path& archive, const fs::path& root, std::string key = {})
{
    RestoreRequest r;
    r.archive = archive;
    r.root = root;
    r.key = std::move(key);
    return r;
}

// Full round trip to a machine that has nothing yet: files, sessions and tokens must all arrive,
// and the paths in the settings must point to the new root.
TEST(BackupRestore, EncryptedArchiveIntoAFreshRoot)
{
    test::TempDataRoot old_root, new_root, store;
    test::populate_root(old_root.path());
    const fs::path archive = make_backup(old_root.path(), true);
    // The archive is moved to a third root, so the restore depends neither on the folder nor on
    // the location it was made in.
    fs::copy(archive, store / archive.filename());
    RestoreRequest r = request(store / archive.filename(), new_root.path(), kKey);
    std::vector<std::string> texts;
    r.progress = [&](int, const std::string& text) {
        texts.push_back(text);
    };
    const RestoreOutcome out = restore_archive(r);
    ASSERT_EQ(out.end, End::restored) << out.message;
    // The install phase names the kind of each file (the pinned index first), never the file.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "importazione database… (1/8)"), texts.end());
    // populate_root creates eight files: two databases, config.json, two sessions, two plugin
    // files and one translation. That is the total shown in the texts.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "importazione dati bot… (8/8)"), texts.end());
    for (const auto& t : texts)
        EXPECT_EQ(t.find("it.json"), std::string::npos) << t;
    EXPECT_EQ(texts.back(), "Ripristino completato. Riavvio applicazione…");
    for (const char* db : {"database.db", "bot_access.db"})
        EXPECT_EQ(test::query_text(new_root / db, "SELECT * FROM sqlite_master"),
                  test::query_text(old_root / db, "SELECT * FROM sqlite_master"));
    // The rows are ordered by id because their storage order may differ after a restore.
    EXPECT_EQ(test::query_text(new_root / "database.db", "SELECT * FROM files ORDER BY message_id"),
              test::query_text(old_root / "database.db", "SELECT * FROM files ORDER BY message_id"));
    EXPECT_EQ(test::read_text(new_root / "+39123.session"), "session-key-bytes");
    EXPECT_EQ(test::read_text(new_root / "bot_1.session"), "bot-session-bytes");
    const auto config = nlohmann::json::parse(test::read_text(new_root / "config.json"));
    // The expected path is made canonical because a temporary directory can be reached through a
    // symbolic link.
    EXPECT_EQ(config["ROOT_DIR"], fs::canonical(new_root.path()).string());
    EXPECT_EQ(config["DB_NAME"], (fs::canonical(new_root.path()) / "database.db").string());
    EXPECT_EQ(config["BOT_TOKENS"], nlohmann::json::array({"123:secret"}));
    EXPECT_FALSE(fs::exists(new_root / kRestoreJournalName));
    // rfind returns 0 when a name begins with "restore_", so any working folder left in the root
    // fails here.
    for (auto& e : fs::directory_iterator(new_root.path()))
        EXPECT_NE(e.path().filename().string().rfind("restore_", 0), 0u) << e.path();
}

// A plain archive carries blanked secrets and no sessions. Those gaps must not overwrite what the
// live root has, while the index itself is still replaced.
TEST(BackupRestore, PlainArchiveKeepsTheLiveSecrets)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path());
    test::populate_root(live.path(), 2);
    auto config = nlohmann::json::parse(test::read_text(live / "config.json"));
    // The live token differs from the fixture's, so the check below can tell a kept value from a
    // restored one.
    config["BOT_TOKENS"] = {"999:live"};
    config["ENCRYPTION_KEY_ENC"] = kKey;
    test::write_text(live / "config.json", config.dump(2));
    test::write_text(live / "+39123.session", "live-session");
    const RestoreOutcome out = restore_archive(request(make_backup(old_root.path(), false), live.path()));
    ASSERT_EQ(out.end, End::restored) << out.message;
    const auto restored = nlohmann::json::parse(test::read_text(live / "config.json"));
    EXPECT_EQ(restored["BOT_TOKENS"], nlohmann::json::array({"999:live"}));
    EXPECT_EQ(restored["ENCRYPTION_KEY_ENC"], kKey);
    EXPECT_EQ(test::read_text(live / "+39123.session"), "live-session");
    // The archive brings 3 active files and 1 deleted, so 4 rows; the safety copy below must still
    // have the live root's 2 + 1.
    EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "4|\n");
    // The safety copy holds what was replaced.
    ASSERT_FALSE(out.safety_copy.empty());
    EXPECT_EQ(test::query_text(out.safety_copy / "database.db", "SELECT COUNT(*) FROM files"), "3|\n");
    EXPECT_TRUE(fs::exists(out.safety_copy / "manifest.json"));
}

// Runs one bad archive after another against the same live root. Each must be refused with its own
// message before the root, the journal or backups/ is touched, so one case cannot influence the
// next.
TEST(BackupRestore, RefusedArchivesTouchNothing)
{
    test::TempDataRoot live, work;
    test::populate_root(live.path(), 2);
    test::make_index(work / "good.db", 5);
    std::string damaged = test::read_text(work / "good.db");
    // Makes sure that a second page of 4096 bytes lies wholly in the file before bytes are
    // overwritten at its start. The first page, with the database header, stays intact, so the
    // damage does not show from the header alone.
    ASSERT_GT(damaged.size(), 8192u);
    for (std::size_t i = 4096; i < 4096 + 12; ++i) // the header of the second page's b-tree
        damaged[i] = '\xff';
    // Promises two files while the archive will hold only the first, so the absence has to be
    // found by comparing the manifest with the members.
    const std::string manifest_missing =
        R"({"items": [{"archive_path": "translate/it.json", "size": 2}, {"archive_path": "plugin/bot/emoji.json", "size": 2}]})";
    // The stored member is "{}", 2 bytes, against the 99 claimed here, so the mismatch is in size
    // and not in presence.
    const std::string manifest_size = R"({"items": [{"archive_path": "translate/it.json", "size": 99}]})";
    auto enc = crypto::Fernet::from_key(kKey).value().encrypt("zip bytes").value();
    // The decrypted content is no zip, but that does not matter: the two cases that use this file
    // fail earlier, one without a key and one with a wrong key.
    test::write_text(work / "x.zip.enc", enc);

    struct Case
    {
        fs::path archive;
        std::string key;
        std::string message;
    };

    // The first and last cases expect the same message: an archive holding only its own manifest
    // and settings snapshot has as little to restore as a valid zip without members.
    const std::vector<Case> cases = {
        {make_zip(work / "only.zip", {{"manifest.json", "{}"}, {"config_snapshot.json", "{}"}}),
         "",
         "Il backup non contiene file ripristinabili."},
        {make_zip(work / "damaged.zip", {{"database.db", damaged}, {"translate/it.json", "{}"}}),
         "",
         "Database danneggiato nel backup: database.db"},
        {make_zip(work / "reduced.zip", {{"translate/it.json", "{}"}, {"manifest.json", manifest_missing}}),
         "",
         "Backup incompleto: manca plugin/bot/emoji.json"},
        {make_zip(work / "resized.zip", {{"translate/it.json", "{}"}, {"manifest.json", manifest_size}}),
         "",
         "Backup incompleto: translate/it.json"},
        {work / "x.zip.enc", "", "Backup .enc ma ENCRYPTION_KEY_ENC assente."},
        {work / "x.zip.enc", crypto::Fernet::generate_key().value(), "token Fernet non valido"},
        {make_zip(work / "notzip.zip.tmp", {}), "", "Il backup non contiene file ripristinabili."},
    };
    const auto before = root_state(live.path());
    for (const Case& c : cases) {
        const RestoreOutcome out = restore_archive(request(c.archive, live.path(), c.key));
        EXPECT_EQ(out.end, End::failed) << c.archive;
        EXPECT_NE(out.message.find(c.message), std::string::npos) << c.archive << ": " << out.message;
        EXPECT_EQ(root_state(live.path()), before) << c.archive;
        EXPECT_FALSE(fs::exists(live / kRestoreJournalName));
        // A refusal has to come so early that not even the backups/ folder has been created in the
        // live root.
        EXPECT_FALSE(fs::exists(live / "backups")) << c.archive;
    }
}

TEST(BackupRestore, MemberNamesStayInsideTheRoot)
{
    struct Row
    {
        const char* name;
        bool symlink;
        // An empty value means that the member is refused; otherwise this is the relative path it
        // is installed under.
        std::optional<std::string> path;
    };

    // Refused are names that climb out of the root, absolute paths, drive letters, colons, links,
    // Windows device names such as CON, a database's -wal file, a nested manifest.json and an
    // .exe. Backslashes count as separators on every platform, so a\b\c.json becomes a/b/c.json
    // and a\..\..\y.json is seen to climb out. A leading __PROJ__/ is removed:
    // __PROJ__/database.db becomes database.db.
    const Row rows[] = {
        {"../x.json", false, std::nullopt},
        {"a\\..\\..\\y.json", false, std::nullopt},
        {"/etc/x.json", false, std::nullopt},
        {"C:x.json", false, std::nullopt},
        {"x.json:ads", false, std::nullopt},
        {"link.json", true, std::nullopt},
        {"CON.json", false, std::nullopt},
        {"__PROJ__/database.db", false, "database.db"},
        {"a\\b\\c.json", false, "a/b/c.json"},
        {"database.db-wal", false, std::nullopt},
        {"sub/manifest.json", false, std::nullopt},
        {"backend/config.conf", false, "backend/config.conf"},
        {"+39.session.meta.json", false, "+39.session.meta.json"},
        {"x.exe", false, std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(classify_member(r.name, r.symlink).path, r.path) << r.name;

    test::TempDataRoot parent;
    // The root lies one level down, so a member such as ../x.json would land in the parent
    // directory, where the test can see it.
    const fs::path root = parent / "root";
    fs::create_directories(root);
    const fs::path zip = make_zip(parent / "t.zip",
                                  {{"../x.json", "{}"},
                                   {"a\\..\\..\\y.json", "{}"},
                                   {"/etc/x.json", "{}"},
                                   {"C:x.json", "{}"},
                                   {"x.json:ads", "{}"},
                                   {"__PROJ__/ok.json", "{\"ok\": 1}"}});
    const RestoreOutcome out = restore_archive(request(zip, root));
    ASSERT_EQ(out.end, End::restored) << out.message;
    // Refused members are skipped and reported, and the restore goes on: five of the six names are
    // listed here and the sixth is installed.
    EXPECT_EQ(out.skipped.size(), 5u);
    EXPECT_EQ(test::read_text(root / "ok.json"), "{\"ok\": 1}");
    // Lists everything beside the root. Any name other than the root and the archive would be a
    // member that got out.
    std::vector<std::string> outside;
    for (auto& e : fs::directory_iterator(parent.path()))
        outside.push_back(e.path().filename().string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"root", "t.zip"}));
}

// An index whose channel ids are encrypted is useless without the right key, so it must be refused
// until a key that reads it is available.
TEST(BackupRestore, EncryptedIndexNeedsAKeyThatReadsIt)
{
    test::TempDataRoot old_root, live;
    const std::string other = crypto::Fernet::generate_key().value();
    // The channel id is encrypted with a key that neither root has in its settings at first.
    const std::string token = crypto::Fernet::from_key(other).value().encrypt("-1001").value();
    test::populate_root(old_root.path());
    // Adds rows to the index made just before. The channel is part of the primary key, so the
    // earlier plain rows stay and the table holds both kinds.
    test::make_index(old_root / "database.db", 1, token);
    test::populate_root(live.path(), 0);
    // The archive's settings carry no key and the live key is another one: nothing reads the index.
    const RestoreOutcome refused = restore_archive(request(make_backup(old_root.path(), false), live.path()));
    EXPECT_EQ(refused.end, End::failed);
    EXPECT_NE(refused.message.find("cifrato"), std::string::npos) << refused.message;
    // The live root was populated with 0 active files, so its single row is the deleted one, and
    // it must still be there after the refusal.
    EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "1|\n");
    // With the key on this machine it goes in.
    auto config = nlohmann::json::parse(test::read_text(live / "config.json"));
    config["ENCRYPTION_KEY_ENC"] = other;
    test::write_text(live / "config.json", config.dump(2));
    // Without the first archive the second backup takes the plain target name again.
    fs::remove_all(old_root / "backups");
    const RestoreOutcome ok = restore_archive(request(make_backup(old_root.path(), false), live.path()));
    EXPECT_EQ(ok.end, End::restored) << ok.message;
}

TEST(BackupRestore, FewerFilesAreInstalledOnlyAfterTheQuestion)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path(), 2);
    test::populate_root(live.path(), 5);
    const fs::path archive = make_backup(old_root.path(), false);
    RestoreRequest r = request(archive, live.path());
    // The pair starts at -1, a count that cannot occur, so the later comparison also proves that
    // the question was asked.
    std::pair<std::int64_t, std::int64_t> asked{-1, -1};
    r.confirm_fewer = [&](std::int64_t a, std::int64_t l) {
        asked = {a, l};
        return false;
    };
    const RestoreOutcome no = restore_archive(r);
    EXPECT_EQ(no.end, End::failed);
    // The question compares active files: 2 in the archive against 5 live. The deleted row of each
    // index is not counted.
    EXPECT_EQ(asked, (std::pair<std::int64_t, std::int64_t>{2, 5}));
    EXPECT_NE(no.message.find("(2)"), std::string::npos);
    EXPECT_NE(no.message.find("(5)"), std::string::npos);
    // 5 active rows plus the deleted one are still there, so the answer "no" changed nothing.
    EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "6|\n");
    r.confirm_fewer = {};
    // Accepting in advance replaces the question: the same request now goes through without a
    // callback and leaves 2 + 1 rows.
    r.accept_fewer = true;
    EXPECT_EQ(restore_archive(r).end, End::restored);
    EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "3|\n");
}

TEST(BackupRestore, InspectTouchesNothing)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path());
    test::populate_root(live.path(), 7);
    const auto before = root_state(live.path());
    RestoreRequest r = request(make_backup(old_root.path(), false), live.path());
    // An inspection reports the counts but must not install anything or create backups/ in the
    // live root.
    r.inspect_only = true;
    const RestoreOutcome out = restore_archive(r);
    EXPECT_EQ(out.end, End::inspected) << out.message;
    // Both counts cover active files only: the tables hold 4 and 8 rows, the results are 3 and 7.
    EXPECT_EQ(out.archive_files, 3);
    EXPECT_EQ(out.live_files, 7);
    EXPECT_EQ(root_state(live.path()), before);
    EXPECT_FALSE(fs::exists(live / "backups"));
}

// Kills a restore at each named step, runs the recovery of the next start and checks that no
// mixture of old and new remains. Anything before "committed" must roll back; from there on the
// new state stands.
TEST(RestoreKillPoints, EveryStepEndsWhollyOldOrWhollyNew)
{
    test::TempDataRoot old_root;
    test::populate_root(old_root.path(), 4);
    // This text differs from the fixture's session bytes and so shows which of the two states the
    // root ended in.
    test::write_text(old_root / "+39123.session", "new-session");
    const fs::path archive = make_backup(old_root.path(), true);
    const std::vector<std::string> steps = {"preparing",
                                            "extracted",
                                            "checked",
                                            "safety",
                                            "installing",
                                            "installed-1",
                                            "installed-3",
                                            "installed-6",
                                            "verified",
                                            "committed"};
    for (const std::string& step : steps) {
        // Each step gets a root of its own, so a recovery cannot hide what an earlier one left
        // behind.
        test::TempDataRoot live;
        test::populate_root(live.path(), 6);
        const auto old_state = root_state(live.path());
        const pid_t child = ::fork();
        if (child == 0) {
            testing::kill_at_step(step);
            RestoreRequest r = request(archive, live.path(), kKey);
            // The archive has 4 active files and the live root 6. Without this consent the restore
            // would be refused and the child would exit normally before reaching the later steps.
            r.accept_fewer = true;
            (void)restore_archive(r);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A step name that the restore never reaches would let the child exit with 0, and that
        // would show here.
        EXPECT_TRUE(WIFSIGNALED(status)) << step;
        (void)recover_interrupted_restore(live.path());
        EXPECT_FALSE(fs::exists(live / kRestoreJournalName)) << step;
        const auto now = root_state(live.path());
        const bool is_new = test::read_text(live / "+39123.session") == "new-session";
        if (is_new) {
            // 4 active files and 1 deleted make 5 rows, while the old index had 7.
            EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "5|\n") << step;
            EXPECT_EQ(test::query_text(live / "bot_access.db", "SELECT COUNT(*) FROM rights"), "1|\n")
                << step;
        } else {
            EXPECT_EQ(now, old_state) << step;
        }
        // The result must be exactly as expected for the step, not merely consistent: new after
        // "committed", old after the other nine.
        EXPECT_EQ(is_new, step == "committed") << step;
        EXPECT_EQ(test::query_text(live / "database.db", "PRAGMA integrity_check"), "ok|\n") << step;
    }
}

TEST(RestoreSwap, MissingArgumentExitsTwo)
{
    // argv needs writable strings, so these are arrays and not literals. Only one path follows the
    // option, and the incomplete call must return 2.
    char a0[] = "quiverly", a1[] = "--swapper", a2[] = "/tmp/x";
    char* argv[] = {a0, a1, a2, nullptr};
    EXPECT_EQ(run_swapper_args(3, argv), 2);
}

// Follows a swap that cannot succeed: the restore hands over, the swapper gives up on the held
// database, and the next start rolls everything back and says why.
TEST(RestoreSwap, HeldDatabaseMakesTheSwapGiveUpAndRollBack)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path(), 4);
    test::populate_root(live.path(), 6);
    const fs::path archive = make_backup(old_root.path(), false);
    const auto before = root_state(live.path());
    fs::path staged;
    {
        // The lock belongs to another process, since POSIX file locks do not conflict within one
        // process. It lasts until the end of this block.
        test::LockedElsewhere held(live / "database.db");
        ASSERT_GT(held.pid, 0);
        RestoreRequest r = request(archive, live.path());
        r.accept_fewer = true;
        r.online_restore_attempts = 2;
        // Stands in for starting the real swapper: it only notes the staging folder and reports
        // success, so the test can run swapper_cli itself at a chosen moment.
        r.spawn_swapper = [&](const fs::path& staging, const fs::path&) -> Result<void> {
            staged = staging;
            return {};
        };
        const RestoreOutcome out = restore_archive(r);
        ASSERT_EQ(out.end, End::handed_over) << out.message;
        EXPECT_EQ(out.message, kCloseToFinishText);
        EXPECT_TRUE(fs::exists(staged / "files/database.db"));
        SwapOptions options;
        options.file_attempts = 2;
        options.lock_attempts = 1;
        // An empty sleep lets the retries run without waiting.
        options.sleep = [](std::chrono::milliseconds) {
        };
        // The swapper returns 0 although it gave up; the failure is told through its log and the
        // outcome of the next recovery.
        EXPECT_EQ(swapper_cli(staged, live.path(), options), 0);
    }
    const std::string log = test::read_text(live / kSwapLogName);
    EXPECT_NE(log.find("GIVEUP"), std::string::npos) << log;
    // The next start says so, and the root is as it was.
    const RecoveryOutcome next = recover_interrupted_restore(live.path());
    EXPECT_EQ(next.end, RecoveryOutcome::End::rolled_back);
    EXPECT_NE(next.message.find("database in uso"), std::string::npos) << next.message;
    EXPECT_EQ(root_state(live.path()), before) << log;
    // The rollback also removes the staging folder and the journal, so no later start tries the
    // same swap again.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(live / kRestoreJournalName));
}

// The same handover, but the lock is released before the swapper runs, so the pending files are
// installed.
TEST(RestoreSwap, PendingSwapIsInstalledOnceTheRootIsFree)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path(), 4);
    test::populate_root(live.path(), 1);
    fs::path staged;
    {
        test::LockedElsewhere held(live / "database.db");
        RestoreRequest r = request(make_backup(old_root.path(), false), live.path());
        // One attempt is enough here, as the database stays locked for the whole call.
        r.online_restore_attempts = 1;
        r.spawn_swapper = [&](const fs::path& staging, const fs::path&) -> Result<void> {
            staged = staging;
            return {};
        };
        ASSERT_EQ(restore_archive(r).end, End::handed_over);
    }
    // This must stand outside the block above: the lock is gone only once held has been destroyed.
    EXPECT_EQ(swapper_cli(staged, live.path()), 0);
    EXPECT_EQ(test::query_text(live / "database.db", "SELECT COUNT(*) FROM files"), "5|\n");
    EXPECT_FALSE(fs::exists(live / kRestoreJournalName));
    EXPECT_NE(test::read_text(live / kSwapLogName).find("staging eliminato."), std::string::npos);
}

} // namespace
} // namespace qv::backup

namespace qv::backup {
namespace {

// A connection opened before the restore must read the new rows afterwards. Replacing the file by
// a rename would leave that connection on the old file with its 3 rows, so the content has to
// arrive in the database it already has open.
TEST(BackupRestore, ALiveConnectionSeesTheRestoredIndex)
{
    test::TempDataRoot old_root, live;
    test::populate_root(old_root.path(), 8);
    test::populate_root(live.path(), 2);
    const fs::path archive = make_backup(old_root.path(), false);
    // The program's own connection stays open through the restore, as the password lock's does.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((live / "database.db").c_str(), &db), SQLITE_OK);
    // The first query makes the connection read the file and its schema, so it really holds the
    // old state when the restore begins.
    ASSERT_EQ(sqlite3_exec(db, "SELECT COUNT(*) FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
    const RestoreOutcome first = restore_archive(request(archive, live.path()));
    ASSERT_EQ(first.end, End::restored) << first.message;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM files", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // 8 active files and 1 deleted give 9.
    EXPECT_EQ(sqlite3_column_int(st, 0), 9);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // A second restore right after keeps the first one's safety copy and makes its own.
    const RestoreOutcome second = restore_archive(request(archive, live.path()));
    ASSERT_EQ(second.end, End::restored) << second.message;
    EXPECT_NE(first.safety_copy, second.safety_copy);
    EXPECT_TRUE(fs::exists(first.safety_copy / "manifest.json"));
    // Two restores in the same second: the second folder takes "-2".
    const std::string a = first.safety_copy.filename().string();
    const std::string b = second.safety_copy.filename().string();
    // Only names two characters longer than the first come from the same second. Otherwise the
    // timestamps already differ and there is no suffix to check.
    if (b.size() == a.size() + 2) {
        EXPECT_EQ(b, a + "-2");
    }
}

} // namespace
} // namespace qv::backup

namespace qv::backup {
namespace {

// Checks when a file counts as free: one that is no database does at once, a free database does
// after leaving WAL mode, and one locked by another process does not.
TEST(RestoreSwap, UnlockReleasesOnlyAFreeDatabase)
{
    test::TempDataRoot root;
    test::write_text(root / "notes.json", "{}");
    EXPECT_TRUE(try_unlock_sqlite(root / "notes.json", 1, 0.0));
    test::exec_sql(root / "free.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    EXPECT_TRUE(try_unlock_sqlite(root / "free.db", 2, 0.0));
    EXPECT_FALSE(fs::exists(root / "free.db-wal"));
    // WAL mode is recorded in the database file and outlives its connections, so reading "delete"
    // here means that the unlock itself switched it back.
    EXPECT_EQ(test::query_text(root / "free.db", "PRAGMA journal_mode"), "delete|\n");
    test::make_index(root / "held.db", 1);
    test::LockedElsewhere held(root / "held.db");
    ASSERT_GT(held.pid, 0);
    EXPECT_FALSE(try_unlock_sqlite(root / "held.db", 2, 0.0));
}

} // namespace
} // namespace qv::backup
