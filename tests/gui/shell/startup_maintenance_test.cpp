#include <string>
#include <vector>

#include <QSignalSpy>

#include "gui/shell/shell_fixture.h"
#include "shell/startup_maintenance.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/connection.h"
#include "support/test_data.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using StartupMaintenance = test::ShellTest;

void exec(const fs::path& db_path, const std::vector<std::string>& statements)
{
    auto db = storage::sqlite::open(db_path);
    ASSERT_TRUE(db) << db.error().message;
    for (const std::string& sql : statements)
        db.value()->exec(sql);
}

int user_version(const fs::path& db_path)
{
    auto db = storage::sqlite::open(db_path);
    return db ? storage::index::get_user_version(*db.value()) : -1;
}

struct MaintenanceRun
{
    StartOutcome outcome;
    std::vector<int> progress;
};

MaintenanceRun run(const MaintenanceServices& services)
{
    MaintenanceRun r;
    r.outcome = run_startup_maintenance(
        services, [&](int percent, const std::string&) { r.progress.push_back(percent); });
    return r;
}

TEST_F(StartupMaintenance, CurrentDatabaseSkipsSchemaMigrationAndIndexes)
{
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    ASSERT_TRUE(db_has_core_tables(db));
    ASSERT_TRUE(db_has_filemanager_indexes(db));
    test::LogCapture log;
    const MaintenanceRun r = run({db, transfers, indexes});
    EXPECT_TRUE(r.outcome.ok) << r.outcome.message;
    EXPECT_EQ(r.progress, (std::vector<int>{8, 35, 52, 65, 100}));
    EXPECT_TRUE(
        log.has("create_tables/background saltato: DB gia' aggiornato (user_version=203, target=203)"));
    EXPECT_TRUE(log.has("apply_performance_migrations/background saltato: schema corrente"));
    EXPECT_TRUE(log.has("FileManager indexes/background saltato: indici presenti, DB "));
    EXPECT_TRUE(log.has("startup maintenance totale "));
    // The upload tables are asked for on every run (their owner keeps them once per process).
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"ensure_upload_schema"}));
}

TEST_F(StartupMaintenance, RequiredIndexesFollowTheColumnsOfFiles)
{
    EXPECT_EQ(required_filemanager_indexes(true, false, true),
              (std::vector<std::string>{"idx_folders_parent_status_name_id",
                                        "idx_files_parent_name_mid_chid",
                                        "idx_files_parent_date_mid_chid",
                                        "idx_files_parent_peso_mid_chid"}));

    struct Case
    {
        const char* name;
        bool with_ext_column;
        bool with_ext_index;
        bool index_step_runs;
    };

    const Case cases[] = {
        {"no ext column, no ext index", false, false, false},
        {"ext column without its index", true, false, true},
        {"ext column with its index", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls->calls.clear();
        const fs::path db = m_root / (std::string(c.name) + ".db");
        std::vector<std::string> sql = {
            std::string("CREATE TABLE files (message_id TEXT, channel_id TEXT, parent_id TEXT, status TEXT, "
                        "file_name TEXT, date TEXT, peso INTEGER") +
                (c.with_ext_column ? ", ext TEXT)" : ")"),
            "CREATE TABLE folders (id TEXT, name TEXT, status TEXT, parent_folders TEXT)",
            "CREATE INDEX idx_folders_parent_status_name_id ON folders(parent_folders, status, name, id)",
            "CREATE INDEX idx_files_parent_name_mid_chid ON files(parent_id, file_name)",
            "CREATE INDEX idx_files_parent_date_mid_chid ON files(parent_id, date)",
            "CREATE INDEX idx_files_parent_peso_mid_chid ON files(parent_id, peso)",
            "PRAGMA user_version = 203",
        };
        if (c.with_ext_index) {
            sql.emplace_back("CREATE INDEX idx_files_parent_extkey_mid_chid ON files(parent_id, "
                             "lower(ltrim(ext, '.')))");
        }
        exec(db, sql);
        EXPECT_EQ(db_has_filemanager_indexes(db), !c.index_step_runs);
        const MaintenanceRun r = run({db, transfers, indexes});
        EXPECT_TRUE(r.outcome.ok) << r.outcome.message;
        EXPECT_EQ(calls->count("ensure_search_indexes"), c.index_step_runs ? 1 : 0);
    }
}

TEST_F(StartupMaintenance, OlderDatabaseRunsSchemaMigrationAndIndexesInOrder)
{
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    exec(db, {"PRAGMA user_version = 200"});
    test::LogCapture log;
    const MaintenanceRun r = run({db, transfers, indexes});
    EXPECT_TRUE(r.outcome.ok) << r.outcome.message;
    const std::size_t schema = log.position("create_tables/background in ");
    const std::size_t migration = log.position("apply_performance_migrations/background in ");
    const std::size_t upload = log.position("Upload schema/background pronto in ");
    const std::size_t index_step = log.position("FileManager indexes/background in ");
    ASSERT_NE(schema, std::string::npos) << log.text();
    EXPECT_LT(schema, migration);
    EXPECT_LT(migration, upload);
    EXPECT_LT(upload, index_step);
    EXPECT_NE(index_step, std::string::npos);
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"ensure_upload_schema", "ensure_search_indexes"}));
    EXPECT_EQ(user_version(db), storage::index::target_user_version());
}

TEST_F(StartupMaintenance, FailingStepsEndTheRunOrOnlyWarn)
{
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    {
        SCOPED_TRACE("failing upload schema");
        transfers->upload_error = "database is locked";
        test::LogCapture log;
        const MaintenanceRun r = run({db, transfers, indexes});
        EXPECT_FALSE(r.outcome.ok);
        EXPECT_EQ(r.outcome.message, "database is locked");
        EXPECT_EQ(r.progress, (std::vector<int>{8, 35, 52}));
        EXPECT_TRUE(log.has("startup maintenance failed: database is locked"));
        EXPECT_FALSE(log.has("startup maintenance totale"));
        EXPECT_EQ(calls->count("ensure_search_indexes"), 0);
        transfers->upload_error.reset();
    }
    {
        SCOPED_TRACE("failing indexes");
        qv::test::ScopedEnv forced("QUIVERLY_STARTUP_ENSURE_INDEXES", " Yes ");
        indexes->error = "disk I/O error";
        test::LogCapture log;
        const MaintenanceRun r = run({db, transfers, indexes});
        EXPECT_TRUE(r.outcome.ok);
        EXPECT_EQ(r.outcome.message, "");
        EXPECT_TRUE(log.has("Indici FileManager non completati: disk I/O error"));
        EXPECT_TRUE(log.has("startup maintenance totale"));
    }
}

TEST_F(StartupMaintenance, AModuleNotInTheBuildIsSkippedWithoutFailingTheRun)
{
    // An older database, so that every later step has work to do.
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    exec(db, {"PRAGMA user_version = 200"});
    transfers->built = false;
    indexes->built = false;
    test::LogCapture log;
    const MaintenanceRun r = run({db, transfers, indexes});
    EXPECT_TRUE(r.outcome.ok) << r.outcome.message;
    EXPECT_EQ(r.progress, (std::vector<int>{8, 35, 52, 65, 100}));
    EXPECT_TRUE(log.has("Upload schema/background saltato: modulo 'transfers' non disponibile"))
        << log.text();
    EXPECT_TRUE(log.has("FileManager indexes/background saltato: modulo 'file_manager' non disponibile"));
    EXPECT_FALSE(log.has("startup maintenance failed"));
    EXPECT_FALSE(log.has("Indici FileManager non completati"));
    EXPECT_FALSE(log.has("Upload schema/background pronto"));
    EXPECT_TRUE(log.has("startup maintenance totale "));
    EXPECT_EQ(calls->snapshot(), (std::vector<std::string>{"ensure_upload_schema", "ensure_search_indexes"}));
}

TEST_F(StartupMaintenance, ProbesAnswerFalseOnMissingOrBrokenFiles)
{
    test::LogCapture log;
    EXPECT_FALSE(db_has_core_tables(m_root / "missing.db"));
    EXPECT_FALSE(db_has_filemanager_indexes(m_root / "missing.db"));
    EXPECT_EQ(db_size_mb(m_root / "missing.db"), 0.0);
    qv::test::write_text_file(m_root / "broken.db", std::string(8192, 'x'));
    EXPECT_FALSE(db_has_core_tables(m_root / "broken.db"));
    EXPECT_TRUE(log.has("Controllo tabelle core fallito: "));
    EXPECT_FALSE(fs::exists(m_root / "missing.db")) << "a probe never creates the file";
}

TEST_F(StartupMaintenance, ALogCallThatDoesNotFitItsTextNeverThrows)
{
    test::LogCapture log;
    EXPECT_NO_THROW(startup_logger()->info(fmt::runtime("{} e {} e {}"), 1));
    EXPECT_NO_THROW(window_logger()->warn(fmt::runtime("{:d}"), "testo"));
    EXPECT_EQ(log.text(), "");
}

TEST_F(StartupMaintenance, WorkerReportsThroughItsSignals)
{
    const fs::path db = m_root / "database.db";
    ASSERT_TRUE(storage::index::create_tables(db));
    StartupMaintenanceWorker worker({db, transfers, indexes});
    QSignalSpy progress(&worker, &StartupMaintenanceWorker::progress);
    QSignalSpy finished(&worker, &StartupMaintenanceWorker::finished_result);
    worker.start();
    ASSERT_TRUE(finished.wait(30000));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    ASSERT_EQ(progress.count(), 5);
    EXPECT_EQ(progress.at(4).at(1).toString(), QStringLiteral("Applicazione pronta"));
    worker.wait();
}

} // namespace
} // namespace qv::shell
