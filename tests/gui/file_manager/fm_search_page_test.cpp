/*
 * Checks the page's search from the text box to the table: what starts a search, which results may
 * be shown, what the status line says and how the folder listing comes back. Setting the text from
 * code starts nothing, so a test either sends key presses and waits out the typing pause, or sets
 * the text and calls perform_search. The end of a search is mostly read from the status line.
 * Where timing matters, reads are held in the counting index or the page's pool threads are kept
 * busy, so the order of events is fixed.
 */
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTableView>
#include <QToolButton>

#include "base/worker_pool.h"
#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "pages/file_manager/workers/search_worker.h"

namespace qv::pages::file_manager::test {

namespace {

namespace fm = qv::file_manager;

const std::string kRoot = "0000000000";
const std::string kA = "aaaaaaaaaa";

// The data gives "hit" two files inside Trailers and leaves other.bin out, so results differ from
// the root listing in rows, paths and letters.
class FmSearchPage : public PageFixture
{
protected:
    void SetUp() override
    {
        PageFixture::SetUp();
        folder(kA, kRoot, std::string("Trailers"));
        file("1", kA, "hit one.mkv", 1024);
        // The capital extension lets a test see that the type column shows it in lower case.
        file("2", kA, "hits two.MKV", 2048);
        file("3", kRoot, "other.bin", 1);
    }

    /// A page showing the root, settled.
    std::unique_ptr<FileManagerTab> loaded_page()
    {
        auto page = make_page();
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(staged_load(*page));
        return page;
    }

    // Ends on a failed or empty search as well, so the caller still checks which it was. The text
    // of an earlier search could match at once, which is why running work is ruled out too.
    static bool results_shown(FileManagerTab& page)
    {
        return qv::test::wait_until([&] {
            return !page.has_running_work() &&
                   (status(page).startsWith(QStringLiteral("Risultati:")) ||
                    status(page).startsWith(QStringLiteral("Nessun risultato")) ||
                    status(page).startsWith(QStringLiteral("Ricerca non riuscita")));
        });
    }

    // Counts the "Ricerca…" announcements in the recorded statuses, one per started search.
    static int searches_started(const QSignalSpy& statuses)
    {
        int started = 0;
        for (const auto& args : statuses)
            started += args.at(0).toString() == QStringLiteral("Ricerca…") ? 1 : 0;
        return started;
    }
};

} // namespace

TEST_F(FmSearchPage, TypingSearchesOnceAfterThePauseAndShowsPathsInThePathColumn)
{
    auto page = loaded_page();
    // Results change no database figure: a search neither rewrites nor refreshes it.
    QLabel* db_size = page->widgets().lbl_stats_db_size;
    // A marker text: any rewrite of the figure would replace it, even one with an unchanged value.
    db_size->setToolTip(QStringLiteral("as before"));
    QSignalSpy statuses(page.get(), &FileManagerTab::status_changed);
    QTest::keyClicks(page->widgets().search_edit, QStringLiteral("hit"));
    ASSERT_TRUE(results_shown(*page));
    // Three key presses gave one search, because typing waits for a pause.
    EXPECT_EQ(searches_started(statuses), 1);
    EXPECT_TRUE(page->search_results_active());
    const FolderContentModel& model = page->content_model();
    EXPECT_EQ(shown_names(model), (std::vector<std::string>{"hit one.mkv", "hits two.MKV"}));
    EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Percorso"));
    // For a file the path names its folder and leaves the file name out.
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), QStringLiteral("Cartella Radice / Trailers"));
    EXPECT_EQ(model.data(model.index(1, 4)).toString(), QStringLiteral("mkv")); // from the name, without its dot
    // The path shows whole, and the letter bar offers the results' letters, not the folder's.
    QTableView* table = page->widgets().table_view;
    EXPECT_GE(table->columnWidth(2),
              table->fontMetrics().horizontalAdvance(QStringLiteral("Cartella Radice / Trailers")));
    // H comes from the two hits. T would come from the folder Trailers, which is in the root
    // listing but not among the results.
    EXPECT_TRUE(page->widgets().alphabet_bar->label(QStringLiteral("H"))->available());
    EXPECT_FALSE(page->widgets().alphabet_bar->label(QStringLiteral("T"))->available());
    EXPECT_TRUE(status(*page).startsWith(QStringLiteral("Risultati: 2 (")));
    EXPECT_FALSE(page->widgets().progress_bar->isVisible());
    EXPECT_EQ(page->widgets().lbl_stats_count->text(), QStringLiteral("2")); // every result counts one
    EXPECT_EQ(db_size->toolTip(), QStringLiteral("as before"));

    // A blank text starts nothing; an explicit search of the same text runs again.
    page->widgets().search_edit->setText(QStringLiteral("   "));
    page->perform_search();
    EXPECT_EQ(searches_started(statuses), 1);
    page->widgets().search_edit->setText(QStringLiteral("trailers"));
    // Return starts the search without the typing pause.
    QTest::keyClick(page->widgets().search_edit, Qt::Key_Return);
    ASSERT_TRUE(results_shown(*page));
    EXPECT_EQ(searches_started(statuses), 2);
    // The lower-case text finds the folder, so folders are searched too and case is ignored.
    EXPECT_EQ(shown_names(model), std::vector<std::string>{"Trailers"});
    // A folder's path ends with the folder itself, so this is the same text as for the files
    // inside it.
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), QStringLiteral("Cartella Radice / Trailers"));
    EXPECT_EQ(db_size->toolTip(), QStringLiteral("as before"));
    // The listing shown again shows the figure again.
    QTest::mouseClick(page->widgets().clear_search_btn, Qt::LeftButton);
    ASSERT_TRUE(settled(*page));
    EXPECT_TRUE(db_size->toolTip().startsWith(QStringLiteral("Peso database SQLite")))
        << db_size->toolTip().toStdString();
}

TEST_F(FmSearchPage, TheIndexWarmupLeavesTheResultCountOfAShownSearch)
{
    auto page = loaded_page();
    QTest::keyClicks(page->widgets().search_edit, QStringLiteral("hit"));
    ASSERT_TRUE(results_shown(*page));
    // The whole text is kept, including what follows the bracket, so that any later change to it
    // is seen.
    const std::string count = status(*page).toStdString();
    ASSERT_TRUE(count.starts_with("Risultati: 2 (")) << count;

    page->start_index_warmup(); // what the first load schedules half a minute later
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(status(*page).toStdString(), count);
    // A plain wait, since there is no event for something that must not happen.
    QTest::qWait(3000); // past the moment the warm-up's own news is cleared
    EXPECT_EQ(status(*page).toStdString(), count);

    // Without a search the warm-up says what it did.
    QTest::mouseClick(page->widgets().clear_search_btn, Qt::LeftButton);
    ASSERT_TRUE(settled(*page));
    page->start_index_warmup();
    ASSERT_TRUE(settled(*page));
    EXPECT_TRUE(status(*page).startsWith(QStringLiteral("Indici"))) << status(*page).toStdString();
}

TEST_F(FmSearchPage, AResultForATextChangedMeanwhileIsNeverShown)
{
    auto page = loaded_page();
    m_counting->hold(); // the search waits for its index
    page->widgets().search_edit->setText(QStringLiteral("hit"));
    page->perform_search();
    // Makes sure the search has begun and stands at its read before the text is changed; otherwise
    // it could start with the new text.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() == 1; }));
    page->widgets().search_edit->setText(QStringLiteral("hits")); // no edit: no new search
    m_counting->release();
    ASSERT_TRUE(settled(*page));
    // The result for "hit" arrives while the box says "hits" and is dropped. The table stays as
    // empty as the start of the search left it.
    EXPECT_EQ(page->content_model().rowCount(), 0);
    EXPECT_FALSE(status(*page).startsWith(QStringLiteral("Risultati"))) << status(*page).toStdString();

    // A superseded search is stopped; only the newer one's rows are shown.
    m_counting->hold();
    page->perform_search(); // "hits"
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() == 1; }));
    page->widgets().search_edit->setText(QStringLiteral("one"));
    page->perform_search();
    // Both searches now wait at their reads, so the release lets the old and the new one go on
    // together.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_counting->waiting() == 2; }));
    m_counting->release();
    ASSERT_TRUE(results_shown(*page));
    // "hits" would have given hits two.MKV, so this row tells which search was shown.
    EXPECT_EQ(shown_names(page->content_model()), std::vector<std::string>{"hit one.mkv"});
}

TEST_F(FmSearchPage, HeaderClicksDoNothingWhileResultsShowAndF5EndsTheSearch)
{
    auto page = loaded_page();
    page->widgets().search_edit->setText(QStringLiteral("hit"));
    page->perform_search();
    ASSERT_TRUE(results_shown(*page));
    QHeaderView* header = page->widgets().table_view->horizontalHeader();
    // Noted before the click, because a header click normally changes the sort indicator even if
    // the rows stay.
    const int section = header->sortIndicatorSection();
    const auto order = header->sortIndicatorOrder();
    // The middle of column 3: the left edge of the section plus half its width, in viewport
    // coordinates.
    QTest::mouseClick(
        header->viewport(),
        Qt::LeftButton,
        {},
        QPoint(header->sectionViewportPosition(3) + header->sectionSize(3) / 2, header->height() / 2));
    ASSERT_TRUE(settled(*page));
    EXPECT_TRUE(page->search_results_active());
    EXPECT_EQ(shown_names(page->content_model()), (std::vector<std::string>{"hit one.mkv", "hits two.MKV"}));
    EXPECT_EQ(header->sortIndicatorSection(), section);
    EXPECT_EQ(header->sortIndicatorOrder(), order);

    page->show();
    page->activateWindow();
    // The window becomes active some time after the request, so the key press waits for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    QTest::keyClick(page->widgets().table_view, Qt::Key_F5);
    ASSERT_TRUE(settled(*page));
    EXPECT_FALSE(page->search_results_active());
    EXPECT_TRUE(page->widgets().search_edit->text().isEmpty());
    const FolderContentModel& model = page->content_model();
    EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Oggetti"));
    // Folders come before files, hence Trailers before other.bin.
    EXPECT_EQ(shown_names(model), (std::vector<std::string>{"Trailers", "other.bin"}));

    // The clear button ends it too, at once.
    page->widgets().search_edit->setText(QStringLiteral("hit"));
    page->perform_search();
    ASSERT_TRUE(results_shown(*page));
    QTest::mouseClick(page->widgets().clear_search_btn, Qt::LeftButton);
    ASSERT_TRUE(settled(*page));
    EXPECT_FALSE(page->search_results_active());
    EXPECT_EQ(shown_names(model), (std::vector<std::string>{"Trailers", "other.bin"}));
}

TEST_F(FmSearchPage, AFailedSearchSaysSoAndIsLogged)
{
    qv::test::LogCapture log{"file_manager"};
    auto page = loaded_page();
    // Renamed after the page has loaded, so the listing works and the search's query is what
    // fails.
    db().exec("ALTER TABLE files RENAME TO files_elsewhere");
    page->widgets().search_edit->setText(QStringLiteral("hit"));
    page->perform_search();
    ASSERT_TRUE(results_shown(*page));
    EXPECT_TRUE(status(*page).startsWith(QStringLiteral("Ricerca non riuscita (")))
        << status(*page).toStdString();
    // The listing that was there before is not left standing under the error.
    EXPECT_EQ(page->content_model().rowCount(), 0);
    EXPECT_TRUE(log.contains("Ricerca non riuscita"));
}

TEST_F(FmSearchPage, ASearchRunsOnItsOwnThreadWhileThePagesReadsAreBusy)
{
    // Set before the page is made, because the page receives its services when it is built.
    m_services_hook = [](PageServices& services) { services.search_pool = std::make_shared<WorkerPool>(1); };
    auto page = loaded_page();
    // Both read threads of the page taken by reads that last until the search has shown its rows.
    struct Reads
    {
        std::promise<void> end;
        std::shared_future<void> ended = end.get_future().share();
        // Also runs when an ASSERT leaves the test early. Declared after the page, this object is
        // destroyed before it, so the blocked reads end before the page and the fixture's pool are
        // torn down.
        ~Reads() { end.set_value(); }
    } reads;
    std::atomic<int> busy{0};
    for (int n = 0; n < 2; ++n)
        ASSERT_TRUE(m_pool->post([ended = reads.ended, &busy] {
            ++busy;
            ended.wait();
        }));
    // Posting alone does not prove that the threads are taken; both tasks must have started before
    // the search does.
    ASSERT_TRUE(qv::test::wait_until([&] { return busy.load() == 2; }));
    page->widgets().search_edit->setText(QStringLiteral("hit"));
    page->perform_search();
    // Waits for the status text alone. results_shown also asks for no running work, and page reads
    // queued behind the blocked threads could prevent that.
    ASSERT_TRUE(qv::test::wait_until([&] { return status(*page).startsWith(QStringLiteral("Risultati: 2")); }))
        << status(*page).toStdString();
    EXPECT_EQ(shown_names(page->content_model()), (std::vector<std::string>{"hit one.mkv", "hits two.MKV"}));
}

TEST_F(FmSearchPage, TwentyThousandHitsGoInWithOneResetAndSayTheyAreTheFirst)
{
    // Makes 20000 files in Trailers, "many 0.bin" to "many 19999.bin". Their ids run from 100 to
    // 20099 and so do not meet ids 1 to 3 of the fixture.
    SQLite::Statement insert(
        db(),
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20000)"
        " INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, status)"
        " SELECT CAST(i + 100 AS TEXT), '-1001', 1, 'many ' || i || '.bin', '2024-01-01', ?,"
        " 'file', 'active' FROM n");
    insert.bind(1, kA);
    insert.exec();
    auto page = loaded_page();

    // The worker on its own: exactly one result.
    SearchWorker worker(
        CountingIndex::source_of(m_counting), m_pool, fm::PageSearchRequest{"many", kA}, nullptr);
    std::vector<fm::PageSearchResults> delivered;
    QObject::connect(&worker, &SearchWorker::results_ready, [&](const fm::PageSearchResults& r) {
        delivered.push_back(r);
    });
    ASSERT_TRUE(worker.start());
    // Waits for the end of the worker and not for its first result, so a second delivery would be
    // counted too.
    ASSERT_TRUE(qv::test::wait_until([&] { return !worker.is_running(); }));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].rows.size(), 20000u);
    // Exactly 20000 rows match, so a result that reaches this size is marked as truncated even
    // when nothing was left out.
    EXPECT_TRUE(delivered[0].meta.truncated);
    // Its table rows come built, paths beside them, and are taken once.
    const auto rows = worker.take_rows();
    EXPECT_EQ(rows.folders.size() + rows.files.size(), 20000u);
    // Paths and files are parallel lists: the path at a position belongs to the file at the same
    // position.
    EXPECT_EQ(rows.file_paths.size(), rows.files.size());
    EXPECT_EQ(rows.file_paths.front(), QStringLiteral("Cartella Radice / Trailers"));
    // The first call moved the rows out, so a second one finds nothing.
    EXPECT_TRUE(worker.take_rows().files.empty());

    // The spies are made after the page has loaded, so the reset of the first listing is not among
    // those counted.
    QSignalSpy resets(&page->content_model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&page->content_model(), &QAbstractItemModel::rowsInserted);
    page->widgets().search_edit->setText(QStringLiteral("many"));
    page->perform_search();
    ASSERT_TRUE(results_shown(*page));
    EXPECT_EQ(page->content_model().rowCount(), 20000);
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(resets.count(), 2); // emptied when the search began, filled once
    EXPECT_TRUE(status(*page).startsWith(QStringLiteral("Risultati: 20000 · primi 20000 (")))
        << status(*page).toStdString();
}

} // namespace qv::pages::file_manager::test
