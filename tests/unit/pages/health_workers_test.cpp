// The health checks' thin Qt workers: the scan's progress steps and its one outcome, and the merge
// worker's empty run.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "media/catalog/alignment.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/workers/missing_episode_scan_worker.h"
#include "pages/health/workers/series_folder_duplicate_apply_worker.h"
#include "storage/index/index_db.h"
#include "support/temp_data_root.h"

namespace qv::pages {
namespace {

namespace sm = storage::media;

// Members are built in declaration order, so m_root must come first: the database, the index path
// and the repository are all made from it. They are destroyed in reverse, which keeps the
// temporary folder until the rest is gone.
class HealthWorkers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both schemas must exist before a worker starts. A fatal assertion here also keeps the
        // test body from running.
        ASSERT_TRUE(m_media.init_media_db().ok());
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
    }

    void sql(const std::string& statement)
    {
        // A second connection that opens the file without the create flag, so it throws if SetUp
        // has not made the database. It closes on return, before the worker starts.
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    qv::test::TempDataRoot m_root;
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
    std::filesystem::path m_index = m_root / "database.db";
    std::shared_ptr<media::inspector::InspectorRepository> m_repo =
        std::make_shared<media::inspector::InspectorRepository>(
            m_media, m_index, storage::index::IdentifierKeys::off());
};

TEST_F(HealthWorkers, AScanReportsItsFiveStepsThenItsStoredReport)
{
    // Id 0 is dropped from the selection, leaving library_ids() empty, yet the scan still runs
    // through all its steps.
    health::MissingEpisodeScanWorker worker(m_repo, {0});
    EXPECT_TRUE(worker.library_ids().empty());
    // The spies must be attached before start(). The test then blocks in wait() without an event
    // loop, so the counts rely on a spy recording at the moment of emission.
    QSignalSpy progress(&worker, &health::MissingEpisodeScanWorker::progress_changed);
    QSignalSpy done(&worker, &health::MissingEpisodeScanWorker::finished_ok);
    QSignalSpy failed(&worker, &health::MissingEpisodeScanWorker::failed);
    worker.start();
    ASSERT_TRUE(worker.wait(30000));
    ASSERT_EQ(progress.count(), 5);
    const std::vector<std::pair<int, QString>> expected = {
        {5, "Preparazione librerie selezionate..."},
        {12, "Allineamento primario con il file system..."},
        {58, "File system allineato. Calcolo episodi mancanti da TMDB..."},
        {86, "Salvataggio snapshot nel database..."},
        {100, "Conteggio aggiornato."}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(progress.at(i).at(0).toInt(), expected[i].first);
        EXPECT_EQ(progress.at(i).at(1).toString(), expected[i].second);
    }
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(failed.count(), 0);
    const auto report = done.at(0).at(0).toMap();
    EXPECT_GT(report.value("db_run_id").toLongLong(), 0);
    EXPECT_FALSE(report.value("report_path").toString().isEmpty());
}

TEST_F(HealthWorkers, AFailedAlignmentEndsTheScanWithItsMessageOnly)
{
    // In the fresh table this row gets id 1, which the episode below and the worker's selection
    // both use. The index has its tables but this test adds no rows, so alignment stops with the
    // index-empty message for "TV".
    sql("INSERT INTO media_libraries (name, type, root_folder_id, created_at, updated_at) "
        "VALUES ('TV', 'series', '0000000001', 't', 't')");
    sql("INSERT INTO media_items (library_id, type, title, series_key, season_number, episode_number, "
        "file_channel_id, file_message_id, created_at, updated_at) VALUES (1, 'episode', 'E', 'k', 1, 1, "
        "'-1001', "
        "'5', 't', 't')");
    health::MissingEpisodeScanWorker worker(m_repo, {1});
    QSignalSpy done(&worker, &health::MissingEpisodeScanWorker::finished_ok);
    QSignalSpy failed(&worker, &health::MissingEpisodeScanWorker::failed);
    worker.start();
    ASSERT_TRUE(worker.wait(30000));
    EXPECT_EQ(done.count(), 0);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).toString().toStdString(), media::catalog::index_empty_message("TV"));
}

TEST_F(HealthWorkers, AMergeWorkerWithoutTasksReportsRequestedZero)
{
    QVariantList tasks;
    // The empty key alone disqualifies this task, although its folder and name are filled in. The
    // worker then still ends with finished_ok, carrying zero requested, no results and no progress
    // signals.
    tasks.push_back(QVariantMap{{"key", ""}, {"target_folder_id", "a"}, {"target_name", "Show"}});
    health::SeriesFolderDuplicateApplyWorker worker(m_repo, tasks);
    EXPECT_TRUE(worker.tasks().empty());
    QSignalSpy progress(&worker, &health::SeriesFolderDuplicateApplyWorker::progress_changed);
    QSignalSpy done(&worker, &health::SeriesFolderDuplicateApplyWorker::finished_ok);
    worker.start();
    ASSERT_TRUE(worker.wait(30000));
    ASSERT_EQ(done.count(), 1);
    const auto payload = done.at(0).at(0).toMap();
    EXPECT_EQ(payload.value("requested").toInt(), 0);
    EXPECT_TRUE(payload.value("results").toList().isEmpty());
    EXPECT_EQ(progress.count(), 0);
}

} // namespace
} // namespace qv::pages
