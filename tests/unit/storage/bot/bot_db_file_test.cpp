#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/blocking_check.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "bot_db_fixture.h"
#include "storage/bot/detail/store_call.h"
#include "support/log_capture.h"

namespace qv::storage::bot {
namespace {

using test_support::BotDbTest;
namespace fs = std::filesystem;

std::string file_sha(const fs::path& file)
{
    return crypto::to_hex(crypto::sha256(qv::test::read_text_file(file)));
}

unsigned mode_of(const fs::path& path)
{
    struct stat st
    {
    };

    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

nlohmann::json read_marker(const fs::path& file)
{
    return qv::json::parse(qv::test::read_text_file(file)).value_or(nlohmann::json());
}

bool has_temporaries(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            return true;
    return false;
}

class BotDbFile : public BotDbTest
{
};

// The environments and files of a start, each with the path chosen and what is left on disk.
TEST_F(BotDbFile, PathChoiceAndMigrationFollowTheEnvironmentAndTheFiles)
{
    enum class Uses
    {
        runtime,
        legacy,
    };

    struct Case
    {
        const char* name;
        std::optional<std::string> data_dir; // none: unset; "@root": the data root
        std::optional<std::string> root;
        bool legacy = false;
        bool runtime = false;
        bool marker = false;
        bool res_is_root = false; // the resource folder is the data root: one path for both
        Uses uses = Uses::runtime;
        std::string runtime_tags; // what the runtime file holds afterwards ("-": absent)
        bool expect_marker = false;
        bool expect_backup_named = false;
    };

    const std::vector<Case> cases{
        {"neither variable",
         std::nullopt,
         std::nullopt,
         true,
         true,
         false,
         false,
         Uses::legacy,
         "runtime",
         false},
        {"empty data dir, root set", "", "@root", true, false, false, false, Uses::runtime, "legacy", true},
        {"blank data dir wins", "   ", "@root", true, false, false, false, Uses::legacy, "-", false},
        {"same path", "@root", "@root", false, true, false, true, Uses::runtime, "runtime", false},
        {"first start with a legacy file",
         "@root",
         "@root",
         true,
         false,
         false,
         false,
         Uses::runtime,
         "legacy",
         true},
        {"both files, no marker",
         "@root",
         "@root",
         true,
         true,
         false,
         false,
         Uses::runtime,
         "legacy",
         true,
         true},
        {"marker without runtime file",
         "@root",
         "@root",
         true,
         false,
         true,
         false,
         Uses::runtime,
         "legacy",
         true},
        {"marker and runtime file",
         "@root",
         "@root",
         true,
         true,
         true,
         false,
         Uses::runtime,
         "runtime",
         true},
        {"no legacy file", "@root", "@root", false, false, false, false, Uses::runtime, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fs::remove_all(data_root() / "plugin");
        fs::remove_all(data_root() / "res");
        const std::string root_text = data_root().string();
        auto value = [&](const std::optional<std::string>& v) -> const char* {
            if (!v)
                return nullptr;
            return *v == "@root" ? root_text.c_str() : v->c_str();
        };
        qv::test::ScopedEnv data_dir("QUIVERLY_DATA_DIR", value(c.data_dir));
        qv::test::ScopedEnv root("QUIVERLY_ROOT", value(c.root));
        qv::test::ScopedEnv res("QUIVERLY_RES_DIR",
                                c.res_is_root ? root_text.c_str() : (data_root() / "res").c_str());
        const fs::path legacy_file = legacy_bot_db_path();
        if (c.legacy)
            make_tagged(legacy_file, "legacy");
        if (c.runtime)
            make_tagged(runtime(), "runtime");
        if (c.marker)
            qv::test::write_text_file(marker(), "{}");
        const std::string legacy_sha = c.legacy ? file_sha(legacy_file) : "";

        const fs::path chosen = get_db_path();
        EXPECT_EQ(chosen, c.uses == Uses::runtime ? runtime() : legacy_file);
        EXPECT_EQ(get_db_path(), chosen); // cached
        if (c.runtime_tags == "-") {
            EXPECT_FALSE(fs::exists(runtime()));
        } else {
            EXPECT_EQ(tags(runtime()), c.runtime_tags);
        }
        EXPECT_EQ(fs::exists(marker()), c.expect_marker);
        if (c.legacy) {
            EXPECT_EQ(file_sha(legacy_file), legacy_sha);
        }
        if (c.expect_marker && !c.marker) {
            const auto written = read_marker(marker());
            EXPECT_EQ(written["version"], 1);
            EXPECT_EQ(written["source"], legacy_file.string());
            EXPECT_EQ(written["target"], runtime().string());
            EXPECT_EQ(written["runtime_backup"], c.expect_backup_named ? recovery().string() : "");
            EXPECT_EQ(mode_of(marker()), 0600u);
        }
        EXPECT_EQ(fs::exists(recovery()), c.expect_backup_named);
        if (c.expect_backup_named) {
            EXPECT_EQ(tags(recovery()), "runtime");
        }
        if (fs::exists(runtime().parent_path())) {
            EXPECT_FALSE(has_temporaries(runtime().parent_path()));
        }
    }
}

TEST_F(BotDbFile, TildeRootIsTheHomeFolder)
{
    qv::test::ScopedEnv home("HOME", data_root().c_str());
    qv::test::ScopedEnv data_dir("QUIVERLY_DATA_DIR", " ~/data ");
    EXPECT_EQ(get_db_path(), data_root() / "data" / "plugin" / "bot" / kBotDbFileName);
}

TEST_F(BotDbFile, TwoProcessesMigrateOnceBetweenThem)
{
    make_tagged(legacy(), "legacy");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char go = 0;
            (void)!::read(gate[0], &go, 1);
            // The copy lingers before its rename, so the other process arrives while it holds the lock.
            testing::set_before_runtime_rename([] { ::usleep(300 * 1000); });
            ::_exit(get_db_path() == runtime() ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]); // both read end-of-file at once
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(tags(runtime()), "legacy");
    EXPECT_TRUE(fs::exists(marker()));
    // A second copy would have found the first one's database and saved it as the recovery copy.
    EXPECT_FALSE(fs::exists(recovery()));
    EXPECT_FALSE(has_temporaries(runtime().parent_path()));
}

TEST_F(BotDbFile, DamagedLegacyFileLeavesTheRuntimeDatabaseAndUsesTheLegacyPath)
{
    {
        auto db = open_db(legacy());
        db->exec("CREATE TABLE big (v TEXT)");
        for (int i = 0; i < 200; ++i)
            db->exec("INSERT INTO big VALUES (hex(randomblob(300)))");
    }
    {
        std::fstream file(legacy(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * 3);
        const std::string garbage(4096, '\xAB');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    make_tagged(runtime(), "runtime");
    const std::string legacy_sha = file_sha(legacy());
    const std::string runtime_sha = file_sha(runtime());
    const qv::test::LogCapture log("bot.database");

    EXPECT_EQ(get_db_path(), legacy());
    EXPECT_EQ(file_sha(runtime()), runtime_sha);
    EXPECT_EQ(file_sha(legacy()), legacy_sha);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(has_temporaries(runtime().parent_path()));
    EXPECT_TRUE(log.contains("Migrazione bot DB verso il runtime fallita; uso sicuro del DB legacy"));
    EXPECT_TRUE(log.contains("integrity_check fallito per " + legacy().string()) ||
                log.contains("malformed"));
}

TEST_F(BotDbFile, RuntimeFileIsCreatedOwnerOnlyInAnOwnerOnlyFolder)
{
    const ::mode_t old_mask = ::umask(0);
    auto db = connect_bot_db();
    ::umask(old_mask);
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(mode_of(runtime()), 0600u);
    EXPECT_EQ(mode_of(runtime().parent_path()), 0700u);
    EXPECT_EQ((*db)->execAndGet("SELECT qv_casefold('ÉLODIE Straße')").getString(), "élodie strasse");
    EXPECT_TRUE((*db)->execAndGet("SELECT qv_casefold(NULL)").isNull());
    EXPECT_EQ((*db)->execAndGet("PRAGMA busy_timeout").getInt(), kBotDbBusyTimeoutMs);
    EXPECT_EQ((*db)->execAndGet("PRAGMA foreign_keys").getInt(), 0);
}

TEST_F(BotDbFile, ChunksKeepInListsToFiveHundred)
{
    std::vector<int> items(1001);
    for (int i = 0; i < 1001; ++i)
        items[static_cast<std::size_t>(i)] = i;
    const auto lists = chunks(items);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].size(), 500u);
    EXPECT_EQ(lists[1].size(), 500u);
    ASSERT_EQ(lists[2].size(), 1u);
    EXPECT_EQ(lists[2][0], 1000);
    EXPECT_EQ(lists[1][0], 500);
    EXPECT_TRUE(chunks(std::vector<int>{}).empty());
}

// Without a legacy file the tree is still settled, so a legacy file that turns up later (a reinstall, a
// copied program folder) never replaces the live database.
TEST_F(BotDbFile, LegacyFileAppearingAfterAStartWithoutOneLeavesTheLiveDatabase)
{
    EXPECT_EQ(get_db_path(), runtime());
    const auto written = read_marker(marker());
    EXPECT_EQ(written["source"], legacy().string());
    EXPECT_EQ(written["runtime_backup"], "");
    make_tagged(runtime(), "live");

    make_tagged(legacy(), "legacy");
    reset(); // the next start
    EXPECT_EQ(get_db_path(), runtime());
    EXPECT_EQ(tags(runtime()), "live");
    EXPECT_FALSE(fs::exists(recovery()));
}

TEST_F(BotDbFile, TemporaryFileOfAKilledCopyIsRemovedByTheNextMigration)
{
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string hex(32, 'a');
    const fs::path stale = runtime().string() + ".tmp-" + std::to_string(gone) + "-" + hex;
    const fs::path stale_journal = stale.string() + "-journal";
    const fs::path alive = runtime().string() + ".tmp-" + std::to_string(::getpid()) + "-" + hex;
    const fs::path other = runtime().parent_path() / ("notes.tmp-" + std::to_string(gone) + "-" + hex);
    const fs::path marker_temp =
        runtime().parent_path() / ("." + marker().filename().string() + ".0123456789ab.tmp");
    make_tagged(stale, "half");
    for (const auto& file : {stale_journal, alive, other, marker_temp})
        qv::test::write_text_file(file, "x");
    make_tagged(legacy(), "legacy");

    EXPECT_EQ(get_db_path(), runtime());
    EXPECT_EQ(tags(runtime()), "legacy");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_journal));
    EXPECT_TRUE(fs::exists(alive)); // a live process may still be copying
    EXPECT_TRUE(fs::exists(other)); // not ours
    EXPECT_FALSE(fs::exists(marker_temp));
}

// A database another connection has open is never replaced: its writes would go to the old file, or its log
// be replayed onto the new one.
TEST_F(BotDbFile, RuntimeDatabaseInUseIsNotReplaced)
{
    make_tagged(runtime(), "live");
    auto holder = open_db(runtime());
    holder->exec("PRAGMA journal_mode=WAL");
    holder->exec("INSERT INTO t VALUES ('unsaved-elsewhere')");
    make_tagged(legacy(), "legacy");
    const qv::test::LogCapture log("bot.database");

    EXPECT_EQ(get_db_path(), legacy());
    EXPECT_TRUE(log.contains("Migrazione bot DB verso il runtime fallita; uso sicuro del DB legacy"));
    EXPECT_FALSE(fs::exists(marker()));
    holder.reset();
    EXPECT_EQ(tags(runtime()), "live,unsaved-elsewhere");
    EXPECT_FALSE(has_temporaries(runtime().parent_path()));
}

// A log left by a crash belongs to the old file: it is folded into it (and so into the recovery copy)
// before the copy takes the name, never replayed onto the copy.
TEST_F(BotDbFile, LeftoverLogOfTheReplacedDatabaseStaysWithIt)
{
    make_tagged(runtime(), "live");
    const fs::path wal = runtime().string() + "-wal";
    const fs::path saved = data_root() / "saved-wal";
    {
        auto db = open_db(runtime());
        db->exec("PRAGMA journal_mode=WAL");
        db->exec("PRAGMA wal_autocheckpoint=0");
        db->exec("INSERT INTO t VALUES ('in-log')");
        fs::copy_file(wal, saved);
    }
    fs::copy_file(saved, wal, fs::copy_options::overwrite_existing); // as a crash leaves it
    make_tagged(legacy(), "legacy");

    EXPECT_EQ(get_db_path(), runtime());
    EXPECT_EQ(tags(runtime()), "legacy");
    EXPECT_EQ(tags(recovery()), "live,in-log");
    auto db = open_db(runtime());
    EXPECT_EQ(db->execAndGet("PRAGMA integrity_check").getString(), "ok");
}

/// The rows of probe through one operation, joined by ",".
Result<std::string> probe_rows()
{
    return detail::store_call("the probe", [](sqlite::Database& db) {
        std::string out;
        SQLite::Statement query(db, "SELECT v FROM probe ORDER BY rowid");
        while (query.executeStep())
            out += (out.empty() ? "" : ",") + query.getColumn(0).getString();
        return out;
    });
}

// The operations of a thread share one connection, and still each sees every commit made before it, holds
// no snapshot or transaction once it returns, and loses what it left uncommitted, as a closed one would.
TEST_F(BotDbFile, OperationsOfAThreadShareOneConnectionThatKeepsNothingOpenBetweenThem)
{
    ASSERT_TRUE(detail::store_call("the probe table", [](sqlite::Database& db) {
                    db.exec("CREATE TABLE probe (v TEXT)");
                }).ok());
    const auto opened = testing::bot_db_connections_opened();
    auto other = open_db(runtime()); // another process's connection
    other->exec("PRAGMA busy_timeout=0");
    for (const char* row : {"a", "b"}) {
        SQLite::Statement insert(*other, "INSERT INTO probe VALUES (?)");
        insert.bind(1, row);
        insert.exec();
        EXPECT_EQ(probe_rows().value_or("?"), row == std::string("a") ? "a" : "a,b");
        // No reader left behind: the whole log folds back into the file.
        SQLite::Statement checkpoint(*other, "PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint.executeStep());
        EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "a read snapshot outlived the operation";
    }

    // A transaction left open is rolled back when the operation ends: the other writer gets the lock at once.
    ASSERT_TRUE(detail::store_call("an unfinished write", [](sqlite::Database& db) {
                    db.exec("BEGIN IMMEDIATE");
                    db.exec("INSERT INTO probe VALUES ('left open')");
                }).ok());
    EXPECT_NO_THROW(other->exec("INSERT INTO probe VALUES ('c')"));
    // A failed write is rolled back, and the next operation works.
    const auto failed = detail::store_call("a failed write", [](sqlite::Database& db) {
        detail::ImmediateTransaction transaction(db);
        db.exec("INSERT INTO probe VALUES ('failed')");
        db.exec("INSERT INTO no_such_table VALUES (1)");
        transaction.commit();
    });
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(probe_rows().value_or("?"), "a,b,c");

    // An operation called inside another's transaction runs on a connection of its own: it does not see
    // the outer one's uncommitted row, as from another thread.
    std::string inner;
    ASSERT_TRUE(detail::store_call("an outer write", [&](sqlite::Database& db) {
                    detail::ImmediateTransaction transaction(db);
                    db.exec("INSERT INTO probe VALUES ('outer')");
                    inner = probe_rows().value_or("?");
                    transaction.commit();
                }).ok());
    EXPECT_EQ(inner, "a,b,c");
    EXPECT_EQ(probe_rows().value_or("?"), "a,b,c,outer");
    // One connection kept for the thread; new ones only for the nested call and after the failure.
    EXPECT_EQ(testing::bot_db_connections_opened() - opened, 2U);

    // A file put in place of the database is read at the next operation.
    other.reset();
    const fs::path fresh = runtime().string() + ".new";
    {
        auto db = open_db(fresh);
        db->exec("CREATE TABLE probe (v TEXT)");
        db->exec("INSERT INTO probe VALUES ('restored')");
    }
    fs::rename(fresh, runtime());
    EXPECT_EQ(probe_rows().value_or("?"), "restored");
}

#ifndef NDEBUG
// The path choice may copy a whole database: debug builds stop it on a thread that must not block.
TEST_F(BotDbFile, PathAndBootstrapRefuseALoopThread)
{
    make_tagged(legacy(), "legacy");
    EXPECT_DEATH(
        {
            const NoBlockingScope loop("bot-loop");
            (void)get_db_path();
        },
        "the bot database path on the bot-loop thread");
    EXPECT_DEATH(
        {
            const NoBlockingScope loop("bot-loop");
            (void)create_tables();
        },
        "the bot database schema on the bot-loop thread");
    EXPECT_FALSE(fs::exists(runtime()));
}
#endif

} // namespace
} // namespace qv::storage::bot
