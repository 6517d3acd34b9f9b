// "Ispeziona Libreria" over a small media database: the library sidebar, the catalogue of posters loaded
// 72 at a time (posters served by a loopback fixture server), the views kept in memory, the series, season
// and episode pages, and play handed to a recording DownloadEntryPoints. With QV_SHOT_DIR on a real
// display the catalogue and an episode page are saved as pictures.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextEdit>

#include "media/inspector/inspector_repository.h"
#include "pages/inspector/dialogs/manual_metadata_dialog.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/loading_dialog.h"
#include "pages/inspector/widgets/panels.h"
#include "storage/media/media_settings.h"
#include "support/fake_prompter.h"
#include "support/fixture_http_server.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_tokens.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::pages::inspector {
namespace {

namespace fs = std::filesystem;
namespace mt = media::inspector::test;

// Hues wrap at 360, so any non-negative number gives a valid colour: 374 paints as 14. The disc
// sits half a turn away from the gradient's top hue, which keeps it visible on each poster. The
// PNG is encoded in memory and returned as a string with its length, so the zero bytes inside it
// survive.
std::string poster_png(int hue)
{
    QImage image(QSize(120, 180), QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, 180);
    gradient.setColorAt(0, QColor::fromHsv(hue % 360, 170, 230));
    gradient.setColorAt(1, QColor::fromHsv((hue + 60) % 360, 220, 60));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 120, 250));
    painter.drawEllipse(QPoint(60, 60), 30, 30);
    // Ends the drawing before the encoder reads the image.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// Takes the place of the real download entry points and plays nothing. Each open_file call adds
// one entry to both vectors, so opened[i] and starts[i] describe the same call. The other entry
// points answer with empty results.
class RecordingDownloads final : public ui::DownloadEntryPoints
{
public:
    void open_file(const ui::DownloadItem& item, double start_seconds) override
    {
        opened.push_back(item);
        starts.push_back(start_seconds);
    }

    std::optional<std::string> download_file_to_destination(const ui::DownloadItem&) override { return {}; }

    std::vector<std::string> queue_files_to_destination_folder(const std::vector<ui::DownloadItem>&,
                                                               const std::string&) override
    {
        return {};
    }

    void download_folders(const std::vector<std::string>&) override {}

    std::vector<ui::DownloadItem> opened;
    std::vector<double> starts;
};

// Stands in for the library page. It counts requests to add a library and keeps the listeners
// given to it, so that a test can announce a catalogue change itself through notify().
class FakeLibraryHooks final : public ui::MediaLibraryHooks
{
public:
    void add_library() override { ++added; }

    void start_scan(std::int64_t, bool) override {}

    void schedule_auto_backup(const QString&, bool) override {}

    void on_catalogue_changed(std::function<void()> listener) override
    {
        listeners.push_back(std::move(listener));
    }

    // Runs the listeners in the order they registered, directly on the calling thread, so whatever
    // they start has begun by the time this returns.
    void notify()
    {
        for (const auto& l : listeners)
            l();
    }

    int added = 0;
    std::vector<std::function<void()>> listeners;
};

// Base of the GUI tests. A test first fills the database through the inherited helpers and then
// calls open_tab(), which builds the tab over fakes owned by this fixture. The waits idle() and
// catalogue_of() come between an action and the checks on its result, because loads finish later
// than the call that starts them.
class InspectorTabGui : public mt::InspectorFixture
{
protected:
    // The base fixture goes first, since the repository is built over its m_media and m_index.
    void SetUp() override
    {
        mt::InspectorFixture::SetUp();
        m_repository = std::make_shared<media::inspector::InspectorRepository>(
            m_media, m_index, storage::index::IdentifierKeys::off());
    }

    // The tab is closed and destroyed while the repository, the prompter and the poster server
    // still exist, as its services point at them. A test that has already reset m_tab passes
    // through here without effect.
    void TearDown() override
    {
        if (m_tab) {
            m_tab->close();
            m_tab.reset();
        }
    }

    /// A poster route and its address for item `n`.
    std::string poster(int n, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        // The route is registered under the w342 folder while the returned address names the
        // original one. A poster therefore arrives when the tab asks for the smaller size, not
        // when it fetches the stored address as it stands.
        qv::test::FixtureRoute route;
        route.path = "/t/p/w342/p" + std::to_string(n) + ".png";
        route.answer.headers = {{"Content-Type", "image/png"}};
        // Neighbouring items get clearly different colours: item 1 has hue 17, item 2 hue 34, and
        // item 22 reaches 374, which wraps to 14.
        route.answer.body = poster_png(n * 17);
        route.answer.delay = delay;
        m_posters.add(route);
        return m_posters.base_url() + "/t/p/original/p" + std::to_string(n) + ".png";
    }

    /// `count` films with posters in a new library.
    std::int64_t
    films(const std::string& name, int count, int first = 1, std::chrono::milliseconds delay = {})
    {
        const auto lib = library(name);
        for (int i = first; i < first + count; ++i) {
            // The year follows the number, so Film 1 is from 1951 and Film 100 from 2050. The last
            // two arguments are pieces of SQL: extra column names and their values, each starting
            // with a comma. Tests with two libraries pass a different `first`, so that titles and
            // poster routes do not collide.
            const auto id =
                item(lib, "movie", "Film " + std::to_string(i), ", year", ", " + std::to_string(1950 + i));
            image(id, "poster", "", poster(i, delay));
        }
        return lib;
    }

    // Builds the tab, shows it and returns at once, without waiting for its first load. Showing it
    // matters because the tests ask for isVisible(), which is false for the children of a hidden
    // window.
    MediaLibraryHierarchyInspectorTab& open_tab(int image_threads = 4)
    {
        InspectorTabServices services;
        services.repository = m_repository;
        services.downloads = m_downloads;
        services.prompter = &m_prompter;
        services.image_threads = image_threads;
        // The hooks are looked up through a callback, so a test can flip m_with_hooks after the
        // tab is open and the next lookup sees the change.
        services.media_library = [this]() -> ui::MediaLibraryHooks* {
            return m_with_hooks ? &m_hooks : nullptr;
        };
        // Records the address and reports success, so no desktop program starts during the tests.
        // The folder callback below works the same way.
        services.open_url = [this](const QUrl& url) {
            m_opened_urls.push_back(url.toString().toStdString());
            return true;
        };
        services.open_folder = [this](const QString& folder) {
            m_opened_folders.push_back(folder.toStdString());
            return true;
        };
        // Copies the function as it is now. A test that answers dialogs has to set m_run_dialog
        // before it opens the tab, since a later assignment would not reach it.
        services.run_dialog = m_run_dialog;
        m_tab = std::make_unique<MediaLibraryHierarchyInspectorTab>(std::move(services));
        // A fixed size gives the grid the same space in each test. Tests still read the column
        // count from the tab instead of assuming it.
        m_tab->resize(1180, 900);
        m_tab->show();
        return *m_tab;
    }

    // Waits for the page tasks to end and returns false if they do not in time. Poster loads are
    // counted separately by running_image_workers(), so pictures may still be arriving when this
    // returns true.
    bool idle()
    {
        return qv::test::wait_until([&] { return !m_tab->has_busy_work(); });
    }

    /// The catalogue holds `entries` loaded rows and the cards near the viewport are made.
    bool catalogue_of(std::size_t entries)
    {
        // Both conditions are needed. The row count alone could match an earlier state while a new
        // load is running, and an idle tab alone could still hold the wrong number of rows.
        return qv::test::wait_until(
            [&] { return m_tab->catalog_rows().size() == entries && !m_tab->has_busy_work(); });
    }

    /// The card of the loaded row at grid position `index`; null while it has not been made.
    MediaPosterCard* card_at(std::size_t index) const
    {
        // Goes from grid position to row, from the row to its id, and from the id to the card. The
        // at() call throws for a position beyond the loaded rows, so tests wait with
        // catalogue_of() before asking for a card.
        const auto found =
            m_tab->catalog_cards().find(m_tab->catalog_rows().at(index).value("id", std::int64_t{0}));
        return found == m_tab->catalog_cards().end() ? nullptr : found->second.data();
    }

    QString page_text() const { return m_tab->status_bar->page->text(); }

    std::shared_ptr<media::inspector::InspectorRepository> m_repository;
    std::shared_ptr<RecordingDownloads> m_downloads = std::make_shared<RecordingDownloads>();
    FakeLibraryHooks m_hooks;
    bool m_with_hooks = true;
    qv::test::FakePrompter m_prompter;
    qv::test::FixtureHttpServer m_posters;
    std::vector<std::string> m_opened_urls;
    std::vector<std::string> m_opened_folders;
    std::function<int(QDialog&)> m_run_dialog;
    // Declared last, so it is destroyed before the members whose addresses it holds, even when a
    // test ends early.
    std::unique_ptr<MediaLibraryHierarchyInspectorTab> m_tab;
};

TEST_F(InspectorTabGui, TheTabIsTheInspectorAndWithoutLibrariesNoCatalogueLoads)
{
    auto& tab = open_tab();
    EXPECT_EQ(tab.objectName(), QStringLiteral("mediaHierarchyInspector"));
    EXPECT_TRUE(tab.property("quiverly_no_outer_scroll").toBool());
    ASSERT_EQ(tab.stack->count(), 7);
    EXPECT_EQ(tab.stack->widget(0), tab.catalog_page);
    EXPECT_EQ(tab.stack->widget(6), tab.skip_intro_page);
    // The wait comes before the checks for emptiness, because a catalogue that has not loaded yet
    // is empty as well.
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab.sidebar->library_list()->count(), 0);
    EXPECT_TRUE(tab.catalog_rows().empty());
    EXPECT_TRUE(tab.catalog_cards().empty());
}

TEST_F(InspectorTabGui, TheFirstLibraryShowsSeventyTwoCardsAndTheSeventyThirdComesOnScrolling)
{
    // 73 is the smallest count that needs a second batch: 72 rows come first and one is left over.
    films("Film", 73);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(72));
    EXPECT_EQ(tab.sidebar->library_list()->count(), 1);
    // The total comes from the library's statistics and already says 73 while 72 rows are loaded.
    EXPECT_EQ(tab.stat_total->value()->text(), QStringLiteral("73"));
    EXPECT_EQ(page_text(), QStringLiteral("Catalogo: caricati 72 elementi, scorri per altri"));
    const GridMetrics metrics = tab.catalog_grid_metrics();
    EXPECT_GE(metrics.card_width, 226) << "the badge row fits";
    ASSERT_NE(card_at(0), nullptr);
    EXPECT_TRUE(card_at(0)->isVisible());
    for (const auto& [id, card] : tab.catalog_cards())
        EXPECT_EQ(card->width(), metrics.card_width);

    QScrollBar* bar = tab.catalog_scroll->verticalScrollBar();
    // Until the grid is laid out the bar's range is empty, and setting it to its maximum would
    // move nothing and so ask for no further batch.
    ASSERT_TRUE(qv::test::wait_until([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(catalogue_of(73));
    EXPECT_EQ(page_text(), QStringLiteral("Catalogo: caricati tutti (73)"));
    // The added card may have made the grid taller, so the bar is sent to the end again. Position
    // 72 is the 73rd card, counting from zero.
    bar->setValue(bar->maximum());
    ASSERT_TRUE(idle());
    ASSERT_NE(card_at(72), nullptr) << "the 73rd card comes into view";
    EXPECT_TRUE(card_at(72)->isVisible());
}

TEST_F(InspectorTabGui, CardsSitOnOneGridAcrossBatchesAndAreMadeOnlyNearTheViewport)
{
    films("Film", 150);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(72));
    QScrollBar* bar = tab.catalog_scroll->verticalScrollBar();
    ASSERT_TRUE(qv::test::wait_until([&] { return bar->maximum() > 0; }));
    // The distance from the viewport within which cards are expected to be made. A viewport 700
    // high gives 1400; one 400 high is raised to 520 and gives 1040.
    const int band = 2 * std::max(520, tab.catalog_scroll->viewport()->height());
    // The height of one grid row, measured from the first card of the second row to the first card
    // of the first. Both cards must exist, which the assertion below checks before the first call.
    const auto pitch = [&] {
        return card_at(tab.catalog_grid_metrics().columns)->y() - card_at(0)->y();
    };
    ASSERT_NE(card_at(static_cast<std::size_t>(tab.catalog_grid_metrics().columns)), nullptr);
    // The whole division comes first and gives the last card's row. With 4 columns, 71 / 4 is row
    // 17; at a row height of 400 it starts 6800 down, well beyond a band of 1400 plus a viewport
    // of 700. Without this margin the next check would prove nothing.
    ASSERT_GT(71 / tab.catalog_grid_metrics().columns * pitch(),
              band + tab.catalog_scroll->viewport()->height())
        << "the window is tall enough to leave the last rows far below";
    EXPECT_EQ(card_at(71), nullptr) << "a row far below the viewport is kept as data";
    EXPECT_LT(tab.catalog_cards().size(), 72u);
    EXPECT_TRUE(card_at(0)->isVisible());

    // 150 films come as 72, 72 and 6. Each jump to the end asks for one more batch, so the waits
    // must see 144 before the second jump is made.
    bar->setValue(bar->maximum());
    ASSERT_TRUE(catalogue_of(144));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(catalogue_of(150));
    EXPECT_EQ(page_text(), QStringLiteral("Catalogo: caricati tutti (150)"));
    bar->setValue(bar->maximum());
    ASSERT_TRUE(idle());
    ASSERT_NE(card_at(149), nullptr);
    EXPECT_TRUE(card_at(149)->isVisible());
    EXPECT_EQ(card_at(100), nullptr) << "rows scrolled past at once never get cards";
    // Walked through, every row gets its card, on one grid in position order: the cards of a row share
    // a top, those of a column a left edge.
    for (int value = 0; value < bar->maximum(); value += tab.catalog_scroll->viewport()->height()) {
        // One viewport height per step leaves no row unvisited, and the wait lets the cards of
        // that stretch be made before the bar moves on. The maximum is read again at each step.
        bar->setValue(value);
        ASSERT_TRUE(idle());
    }
    // The bar is now near the bottom, yet a card is expected for each row, including the first.
    // Cards already made are thus kept when they scroll out of view.
    std::vector<MediaPosterCard*> cards;
    for (std::size_t i = 0; i < tab.catalog_rows().size(); ++i) {
        cards.push_back(card_at(i));
        ASSERT_NE(cards.back(), nullptr) << i;
    }
    const auto columns = static_cast<std::size_t>(tab.catalog_grid_metrics().columns);
    // With a single column the left-to-right comparison below would never run.
    ASSERT_GT(columns, 1u);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // With 4 columns, card 9 is in column 1 of row 2. It is compared with card 1 for its left
        // edge, card 8 for its top, card 8 again for the gap to its left and card 5 for the gap
        // above.
        EXPECT_EQ(cards[i]->x(), cards[i % columns]->x()) << i;
        EXPECT_EQ(cards[i]->y(), cards[i - i % columns]->y()) << i;
        if (i % columns > 0) {
            EXPECT_GT(cards[i]->x(), cards[i - 1]->x() + cards[i - 1]->width()) << i;
        }
        if (i >= columns) {
            EXPECT_GT(cards[i]->y(), cards[i - columns]->y() + cards[i - columns]->height()) << i;
        }
    }
}

TEST_F(InspectorTabGui, ExactlySeventyTwoItemsEndThePagingWithAnEmptyBatch)
{
    films("Film", 72);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(72));
    EXPECT_EQ(page_text(), QStringLiteral("Catalogo: caricati 72 elementi, scorri per altri"));
    // A full batch of 72 cannot tell whether more rows follow, which is why the text still invites
    // scrolling. The next request brings no rows, and that is what marks the catalogue as
    // complete.
    tab.next_catalog_page();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page_text(), QStringLiteral("Catalogo: caricati tutti (72)"));
    EXPECT_EQ(tab.catalog_rows().size(), 72u);
}

TEST_F(InspectorTabGui, ACachedViewReturnsWithoutAskingTheRepository)
{
    // Altri sorts before Film, so it is row 0 of the sidebar with 5 items and Film is row 1 with
    // 30. The different counts show which library is on screen.
    films("Altri", 5, 100);
    films("Film", 30);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(5)) << "libraries come by name";
    const Record chosen = tab.catalog_rows().at(2);
    // A selection in the middle of the list is made before leaving, so that its return cannot be
    // mistaken for a default first row.
    tab.select_catalog_row(chosen);
    tab.sidebar->library_list()->setCurrentRow(1);
    ASSERT_TRUE(catalogue_of(30));

    // With the repository's own caches emptied, any repository read would be a counted miss.
    m_repository->clear_cache();
    // Atomic because the hook may be called from a task's thread while this thread reads the
    // count.
    std::atomic<int> misses{0};
    m_repository->set_miss_hook([&](std::string_view) { ++misses; });
    tab.sidebar->library_list()->setCurrentRow(0);
    EXPECT_FALSE(tab.busy_label->isVisible()) << "no busy task for a cached view";
    ASSERT_TRUE(catalogue_of(5));
    EXPECT_EQ(tab.stat_total->value()->text(), QStringLiteral("5"));
    EXPECT_EQ(tab.selected_row().value("id", std::int64_t{0}), chosen.value("id", std::int64_t{0}))
        << "the view comes back with its selection";
    // Leaves time for a late background read to show up in the count before it is checked.
    QTest::qWait(100);
    EXPECT_EQ(misses.load(), 0);
    // The hook refers to a local counter, while the repository lives on in the fixture and the tab
    // is closed in TearDown. It is removed before the counter goes out of scope; the other tests
    // with a hook do the same.
    m_repository->set_miss_hook({});
}

TEST_F(InspectorTabGui, ASlowLoadShowsTheLoadingDialogAndOverlappingTasksKeepTheBusyLine)
{
    films("Film", 4);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(4));
    EXPECT_FALSE(tab.busy_label->isVisible());
    std::atomic<bool> release{false};
    // Holds a read on its task's thread until the test sets `release`. The GUI thread stays free,
    // so the busy line and the dialog can be watched while the load hangs.
    m_repository->set_miss_hook([&](std::string_view) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // Drops the views kept in memory. Otherwise the load would be answered from them and never
    // reach the blocked read.
    tab.clear_catalog_views();
    tab.load_catalog();
    // The busy line is checked straight after the call because it appears at once, whereas the
    // dialog is waited for, as it appears later and only if the load is still running.
    EXPECT_TRUE(tab.busy_label->isVisible());
    EXPECT_EQ(tab.busy_label->text(), QStringLiteral("⏳ Carico catalogo..."));
    LoadingDialog* dialog = nullptr;
    ASSERT_TRUE(qv::test::wait_until([&] {
        dialog = tab.findChild<LoadingDialog*>();
        return dialog != nullptr && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->message()->text(), QStringLiteral("Carico catalogo..."));

    // A second task while the first is stuck: its text shows at once, and the line stays after it ends.
    tab.load_libraries();
    EXPECT_EQ(dialog->message()->text(), QStringLiteral("Carico librerie..."));
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.sidebar->library_list()->count() == 1; }));
    QTest::qWait(50);
    EXPECT_TRUE(tab.has_busy_work());
    EXPECT_TRUE(tab.busy_label->isVisible()) << "the catalogue still loads";
    release = true;
    ASSERT_TRUE(idle());
    EXPECT_FALSE(tab.busy_label->isVisible());
    // The dialog found earlier is still there to be asked: it is hidden when the work ends, not
    // deleted.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(tab.catalog_cards().size(), 4u);
    m_repository->set_miss_hook({});
}

TEST_F(InspectorTabGui, AFilterChangedDuringALoadShowsItsOwnViewAndTheOlderResultIsDropped)
{
    films("Film", 12);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(12));
    // The first read after this point waits for the test; any later one goes through.
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    m_repository->set_miss_hook([&](std::string_view) {
        // fetch_add returns the value before the addition, so the first read sees 0 and waits,
        // while the second sees 1 and passes. The older load is thereby made to finish after the
        // newer one.
        if (reads.fetch_add(1) == 0)
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    tab.clear_catalog_views();
    tab.load_catalog();
    // The filter may change only once the first load is inside its read; changed earlier, the
    // blocked read could belong to the filtered load instead.
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() > 0; }));
    tab.catalog_search->setText(QStringLiteral("Film 1"));
    tab.load_catalog();
    // Waits on the cards and not with catalogue_of(), which also requires an idle tab: the first
    // load is still held here. The text "Film 1" matches four of the twelve titles: 1, 10, 11 and
    // 12.
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.catalog_cards().size() == 4; }));
    release = true;
    ASSERT_TRUE(idle());
    // Gives the older result time to arrive after its release, so the checks below would notice it
    // replacing the filtered rows.
    QTest::qWait(50);
    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& row : tab.catalog_rows())
            out.push_back(row.value("title", std::string()));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"Film 1", "Film 10", "Film 11", "Film 12"}));
    EXPECT_EQ(tab.catalog_cards().size(), 4u);
    EXPECT_EQ(tab.stat_total->value()->text(), QStringLiteral("12")) << "the library's statistics";
    m_repository->set_miss_hook({});

    // The unfiltered view was never kept half-loaded: asked again, it shows all twelve.
    tab.catalog_search->clear();
    tab.load_catalog();
    ASSERT_TRUE(catalogue_of(12));
}

TEST_F(InspectorTabGui, ATaskStuckAtCloseIsLeftToEndAndItsResultNeverReachesTheTab)
{
    films("Film", 3);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(3));
    std::atomic<int> reads{0};
    std::atomic<bool> release{false};
    // Here each read is held, not just the first, so the load cannot end before the tab is closed.
    m_repository->set_miss_hook([&](std::string_view) {
        reads.fetch_add(1);
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    tab.clear_catalog_views();
    tab.load_catalog();
    ASSERT_TRUE(qv::test::wait_until([&] { return reads.load() > 0; }));
    QElapsedTimer closing;
    closing.start();
    // The task is still held during this call, and `release` is set only after it returns. A close
    // that waited for the task without a limit would hang the test here.
    tab.close();
    EXPECT_LT(closing.elapsed(), 30000) << "the close waits a while, not for ever";
    // After the close the tab no longer counts the task as its work, even though the task has not
    // ended.
    EXPECT_FALSE(tab.has_busy_work());
    release = true;
    // The released task ends in this time, and events are processed so that a result sent to the
    // tab would be delivered and seen by the check below.
    QTest::qWait(300);
    EXPECT_TRUE(tab.catalog_cards().empty()) << "the result of a task left at close is dropped";
    m_repository->set_miss_hook({});
    m_tab.reset();
}

TEST_F(InspectorTabGui, AButtonHeldByATaskStartedFromAnotherComesBackOnlyOnceBothEnded)
{
    auto& tab = open_tab();
    ASSERT_TRUE(idle());
    // A local button whose address both tasks hold. The wait for an idle tab at the end of the
    // test keeps it alive until neither needs it.
    QPushButton button(QStringLiteral("Auto dubbi"));
    std::atomic<bool> release{false};
    bool first_done = false;
    bool second_done = false;
    tab.run_page_task(
        QStringLiteral("Auto dubbi..."),
        [] { return QVariant(1); },
        [&](const QVariant&) {
            first_done = true;
            // Started from inside the first task's result handler, so both tasks hold the same
            // button for a moment. If the end of the first simply enabled it, the button would
            // become usable while the second still runs.
            tab.run_page_task(
                QStringLiteral("Deep dubbi..."),
                [&] {
                    while (!release.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return QVariant(2);
                },
                [&](const QVariant&) { second_done = true; },
                {},
                {&button});
        },
        {},
        {&button});
    ASSERT_TRUE(qv::test::wait_until([&] { return first_done; }));
    QTest::qWait(100); // the first task's thread has ended meanwhile
    EXPECT_FALSE(button.isEnabled()) << "the second task still runs";
    release = true;
    // Waits for both conditions, since the button may be enabled only after the result handler has
    // returned.
    ASSERT_TRUE(qv::test::wait_until([&] { return second_done && button.isEnabled(); }));
    ASSERT_TRUE(idle());
}

TEST_F(InspectorTabGui, OnANarrowWindowTheCatalogueButtonsWrapAndNoneLiesOverAnother)
{
    auto& tab = open_tab();
    ASSERT_TRUE(idle());
    for (const int width : {1400, 1000, 760}) {
        tab.resize(width, 800);
        // Lets the layout settle after the resize, so the positions read below belong to the new
        // width.
        QTest::qWait(30);
        auto* actions = tab.findChild<QWidget*>(QStringLiteral("catalogActions"));
        ASSERT_NE(actions, nullptr);
        std::vector<QWidget*> shown;
        // Direct children only: a widget nested inside another lies within its parent and would be
        // reported as overlapping it.
        for (auto* w : actions->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (w->isVisible())
                shown.push_back(w);
        // Guards against an empty check, since with few visible widgets the loops below would pass
        // without comparing much.
        ASSERT_GE(shown.size(), 8u);
        // Positions are brought into the tab's coordinates, so they can be compared with its width
        // as well as with each other.
        const auto rect_of = [&](QWidget* w) {
            return QRect(w->mapTo(&tab, QPoint(0, 0)), w->size());
        };
        // Each pair is compared once because j starts after i. Eight widgets make 28 pairs.
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_LE(rect_of(shown[i]).right(), tab.width()) << width << ": cut at the right";
            for (std::size_t j = i + 1; j < shown.size(); ++j)
                EXPECT_FALSE(rect_of(shown[i]).intersects(rect_of(shown[j])))
                    << width << ": " << shown[i]->objectName().toStdString() << " lies over "
                    << shown[j]->objectName().toStdString();
        }
    }
}

TEST_F(InspectorTabGui, AFailedLoadEmptiesTheGridAndEveryStatistic)
{
    films("Film", 3);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(3));
    // With the table renamed, each query that reads it fails, which gives a real database error
    // and not a simulated one.
    sql("ALTER TABLE media_items RENAME TO media_items_gone");
    tab.clear_catalog_views();
    tab.load_catalog();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(tab.catalog_cards().empty());
    // The figures were filled by the successful load before, so zeros here show that they were
    // reset and not left over.
    for (auto* card : {tab.stat_total,
                       tab.stat_series,
                       tab.stat_seasons,
                       tab.stat_episodes,
                       tab.stat_missing,
                       tab.stat_errors})
        EXPECT_EQ(card->value()->text(), QStringLiteral("0"));
    ASSERT_FALSE(m_prompter.boxes.empty());
    // The prompter records a box as its title and its text joined by a bar. Only the beginning is
    // compared, as the database's own error text follows it.
    EXPECT_TRUE(m_prompter.boxes.back().starts_with("Catalogo | Impossibile caricare il catalogo:\n"))
        << m_prompter.boxes.back();
}

TEST_F(InspectorTabGui, ADrainAsksForAtMostSixPostersAndNeverMoreThanFourThreadsRun)
{
    // Each poster takes 250 ms to answer, so loads overlap and the limit of four is really
    // reached.
    films("Film", 72, 1, std::chrono::milliseconds(250));
    auto& tab = open_tab(4);
    ASSERT_TRUE(catalogue_of(72));
    // The request list must not be empty, or the wait could succeed before the first load starts.
    // The pause and the second wait after it cover a further drain that begins late, so the count
    // taken later starts from a quiet state.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.running_image_workers() == 0 && !m_posters.requests().empty(); }));
    QTest::qWait(200);
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.running_image_workers() == 0; }));
    m_posters.clear_requests();
    QScrollBar* bar = tab.catalog_scroll->verticalScrollBar();
    // One scroll movement: its pause drains the queue once.
    bar->setValue(bar->maximum() / 2);
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_posters.requests().empty(); }));
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.running_image_workers() == 0; }));
    // Counted after the workers have stopped, so the number includes all requests that followed
    // this one movement.
    const auto one_drain = m_posters.requests().size();
    EXPECT_GT(one_drain, 0u);
    EXPECT_LE(one_drain, 6u);

    // Scrolling through the grid starts one load per drain; they wait their turn beyond four.
    for (int step = 1; step <= 10; ++step) {
        // Moves in tenths of the range: with a maximum of 5000, step 3 goes to 1500. The maximum
        // is read again each time, since the grid may have changed its height.
        bar->setValue(bar->maximum() * step / 10);
        ASSERT_TRUE(idle()); // the cards that came into view are made
        // Drains the queue directly, without waiting for the pause after a scroll. The workers
        // started here pile up over the ten steps.
        tab.load_visible_catalog_images();
        EXPECT_LE(tab.running_image_workers(), 4);
    }
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.running_image_workers() == 0; }, 60000));
    // The check in the loop sees single moments, while the peak covers the whole run. Exactly 4
    // shows that the limit was reached as well as kept, and the server's own count confirms it
    // from the other side.
    EXPECT_EQ(tab.peak_image_workers(), 4);
    EXPECT_LE(m_posters.max_in_flight(), 4);
    int with_poster = 0;
    for (const auto& [id, card] : tab.catalog_cards())
        with_poster += card->poster()->has_image() ? 1 : 0;
    EXPECT_GT(with_poster, 30);
}

TEST_F(InspectorTabGui, TheLibraryPagesChangeNoticeShowsTheNewlyScannedItem)
{
    const auto lib = films("Film", 3);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(3));
    // One registration per tab means that one notice starts one reload.
    ASSERT_EQ(m_hooks.listeners.size(), 1u);
    // Written straight into the database, so the tab cannot know of it until the notice arrives.
    item(lib, "movie", "Nuovo Film");
    m_hooks.notify();
    ASSERT_TRUE(catalogue_of(4));
    bool found = false;
    for (const auto& row : tab.catalog_rows())
        found = found || row.value("title", std::string()) == "Nuovo Film";
    EXPECT_TRUE(found);
    EXPECT_EQ(tab.stat_total->value()->text(), QStringLiteral("4"));

    // Hidden, the tab reloads when it is shown again.
    item(lib, "movie", "Ancora un film");
    // While hidden, the tab keeps its four cards despite the notice. The fifth item appears after
    // show() without a second notice, so the tab remembered that a reload was due.
    tab.hide();
    m_hooks.notify();
    EXPECT_EQ(tab.catalog_cards().size(), 4u);
    tab.show();
    ASSERT_TRUE(catalogue_of(5));
}

TEST_F(InspectorTabGui, AddLibraryOpensTheLibraryDialogAndWithoutTheHookSaysWhereToGo)
{
    films("Film", 1);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(1));
    tab.sidebar->add_button()->click();
    EXPECT_EQ(m_hooks.added, 1);
    ASSERT_TRUE(idle());
    // The fixture's callback now returns null, the state of a program without a library page. The
    // tab is expected to answer with a message instead of opening anything.
    m_with_hooks = false;
    tab.open_add_library();
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(),
              "Librerie | Apri Gestione Librerie per aggiungere una nuova libreria.");
}

TEST_F(InspectorTabGui, BreadcrumbsAndRefreshDoNothingWhereThereIsNothingToReopen)
{
    films("Film", 2);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(2));
    // No series, season or episode has been opened yet, so these crumbs have no target. They must
    // neither start a task nor leave the catalogue.
    tab.on_breadcrumb(QStringLiteral("series"));
    tab.on_breadcrumb(QStringLiteral("episode"));
    tab.on_breadcrumb(QStringLiteral("season"));
    EXPECT_FALSE(tab.has_busy_work());
    EXPECT_EQ(tab.stack->currentWidget(), tab.catalog_page);

    tab.open_missing_episodes_page();
    EXPECT_EQ(tab.stack->currentWidget(), tab.missing_episodes_page);
    EXPECT_FALSE(tab.sidebar->isVisible());
    tab.refresh_current_view();
    EXPECT_FALSE(tab.has_busy_work());
    EXPECT_TRUE(tab.missing_episodes_page->findChild<QLabel*>() != nullptr);
    bool placeholder = false;
    for (auto* label : tab.missing_episodes_page->findChildren<QLabel*>())
        placeholder = placeholder ||
                      label->text() == QStringLiteral("Funzione non ancora disponibile in questa build.");
    EXPECT_TRUE(placeholder);

    // Two overlapping loads of the sidebar list; the tab has to come to rest after both.
    tab.load_libraries();
    tab.load_libraries();
    ASSERT_TRUE(idle());
    tab.open_library_inspector_home();
    EXPECT_EQ(tab.stack->currentWidget(), tab.catalog_page);
    EXPECT_TRUE(tab.sidebar->isVisible());
    EXPECT_TRUE(tab.status_bar->isVisible());
    // The sidebar and the status bar have just been shown again, and their positions are read only
    // after the layout has run.
    QTest::qWait(20);
    // Below the pages, never over the sidebar, and only with the page's text.
    const auto top_of = [&](QWidget* w) {
        return w->mapTo(&tab, QPoint(0, 0)).y();
    };
    // Both heights are taken in the tab's coordinates, because the two widgets may have different
    // parents.
    EXPECT_GE(top_of(tab.status_bar), top_of(tab.sidebar) + tab.sidebar->height());
    EXPECT_TRUE(tab.status_bar->page->text().startsWith(QStringLiteral("Catalogo")))
        << tab.status_bar->page->text().toStdString();
    EXPECT_FALSE(tab.status_bar->server->isVisible());
}

/// A series "Dark" of one season with three episodes, and a film, in one library.
class InspectorSeriesGui : public InspectorTabGui
{
protected:
    void SetUp() override
    {
        InspectorTabGui::SetUp();
        m_lib = library("Serie", "series");
        m_series = item(m_lib, "series", "Dark", ", series_key", ", 'dark'");
        // The series uses poster 1 and the episodes below use 11 to 13, so no two share a route.
        image(m_series, "poster", "", poster(1));
        m_season = item(m_lib, "season", "Season 01", ", series_key, season_number", ", 'dark', 1");
        // As the scanner stores them: the series and its season are placeholders, not files.
        sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'series:dark' WHERE id "
            "= " +
            std::to_string(m_series));
        sql("UPDATE media_items SET file_channel_id = 'qvmulti', file_message_id = 'season:dark1' WHERE id "
            "= " +
            std::to_string(m_season));
        for (int e = 1; e <= 3; ++e) {
            // Episodes are added in order, so m_episodes[0] is S01E01 and m_episodes[2] is S01E03.
            // The file name puts a literal 0 before the number, which fits because there are fewer
            // than ten.
            m_episodes.push_back(
                item(m_lib,
                     "episode",
                     "Episodio " + std::to_string(e),
                     ", series_key, season_number, episode_number, file_name",
                     ", 'dark', 1, " + std::to_string(e) + ", 'Dark.S01E0" + std::to_string(e) + ".mkv'"));
            image(m_episodes.back(), "thumb", "", poster(10 + e));
        }
    }

    std::int64_t m_lib = 0;
    std::int64_t m_series = 0;
    std::int64_t m_season = 0;
    std::vector<std::int64_t> m_episodes;
};

TEST_F(InspectorSeriesGui, ADoubleClickOpensTheSeriesThenASeasonThenAnEpisodeAndCrumbsLeadBack)
{
    auto& tab = open_tab();
    // The library holds five rows, namely the series, its season and three episodes, yet one
    // catalogue entry is expected: seasons and episodes are reached through their series.
    ASSERT_TRUE(catalogue_of(1));
    MediaPosterCard* card = tab.catalog_cards().at(m_series);
    QTest::mouseDClick(card, Qt::LeftButton);
    // Waits for the page and for the end of its task together, as the texts checked next depend on
    // what the task has loaded.
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.series_page && !tab.has_busy_work(); }));
    EXPECT_EQ(page_text(), QStringLiteral("Pagina 2 di 4"));
    EXPECT_EQ(tab.series_hero->title()->text(), QStringLiteral("Dark"));
    const auto seasons = tab.seasons_host->findChildren<SeasonCard*>();
    ASSERT_EQ(seasons.size(), 1);

    // Emits the card's own signal with its own row, which reaches the tab without depending on
    // where the card lies on screen.
    Q_EMIT seasons.front()->open_requested(seasons.front()->row());
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.season_page && !tab.has_busy_work(); }));
    EXPECT_EQ(page_text(), QStringLiteral("Pagina 3 di 4"));
    ASSERT_EQ(tab.episode_table->rowCount(), 3);
    EXPECT_EQ(tab.episode_table->item(0, 0)->text(), QStringLiteral("01"));
    EXPECT_EQ(tab.current_episode().value("id", std::int64_t{0}), m_episodes[0])
        << "the first row is selected";
    // Typed in capitals although the title is "Episodio 2", so the search has to ignore case. It
    // filters the table at once, without a task to wait for.
    tab.episode_search->setText(QStringLiteral("EPISODIO 2"));
    EXPECT_EQ(tab.episode_table->rowCount(), 1);
    tab.episode_search->setText(QStringLiteral("nessuno"));
    EXPECT_EQ(tab.episode_table->rowCount(), 0);
    tab.episode_search->clear();
    ASSERT_EQ(tab.episode_table->rowCount(), 3);

    // Table rows count from zero, so row 1 is the second episode and the badge reads S01E02. The
    // search was cleared first, so that the row refers to the full list.
    tab.open_episode_from_table(1);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.episode_page && !tab.has_busy_work(); }));
    EXPECT_EQ(page_text(), QStringLiteral("Pagina 4 di 4"));
    EXPECT_EQ(tab.episode_badge->text(), QStringLiteral("S01E02"));
    EXPECT_TRUE(tab.deep_episode_title->text().contains(QStringLiteral("Episodio 2")));
    QStringList files;
    for (auto* label : tab.episode_left->findChildren<QLabel*>(QStringLiteral("lineItem")))
        files << label->text();
    EXPECT_TRUE(files.contains(QStringLiteral("Dark.S01E02.mkv")));
    EXPECT_TRUE(files.contains(QStringLiteral("Scan type: Progressive")));
    ASSERT_TRUE(qv::test::wait_until([&] { return tab.artwork_panel->thumb->has_image(); }));
    qv::test::save_page_shot(tab, QStringLiteral("inspector_episode.png"), QSize(1260, 900));

    tab.next_episode_btn->click();
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.episode_badge->text() == QStringLiteral("S01E03") && !tab.has_busy_work(); }));
    tab.next_episode_btn->click(); // the last one: nothing to open
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab.episode_badge->text(), QStringLiteral("S01E03"));

    tab.on_breadcrumb(QStringLiteral("season"));
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.season_page && !tab.has_busy_work(); }));
    tab.on_breadcrumb(QStringLiteral("catalog"));
    EXPECT_EQ(tab.stack->currentWidget(), tab.catalog_page);
    EXPECT_TRUE(tab.current_episode().empty()) << "the catalogue never acts on an episode shown before";
}

TEST_F(InspectorSeriesGui, TheStateCellIsInTheSuccessColourOnlyForAnEpisodeWithMetadataAndAFile)
{
    // Sets up three cases: the first episode has a file and no metadata, the second has both, and
    // the third has metadata while its file reference is blanked.
    metadata(m_episodes[1], "tmdb", "77");
    sql("UPDATE media_items SET file_message_id = '' WHERE id = " + std::to_string(m_episodes[2]));
    metadata(m_episodes[2], "tmdb", "78");
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(1));
    QTest::mouseDClick(tab.catalog_cards().at(m_series).data(), Qt::LeftButton);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.series_page && !tab.has_busy_work(); }));
    const auto seasons = tab.seasons_host->findChildren<SeasonCard*>();
    ASSERT_EQ(seasons.size(), 1);
    Q_EMIT seasons.front()->open_requested(seasons.front()->row());
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.season_page && !tab.has_busy_work(); }));
    ASSERT_EQ(tab.episode_table->rowCount(), 3);
    const QColor success = ui::theme_color("success_text");
    const QColor warning = ui::theme_color("warning_text");
    // If the theme gave both the same colour, the three checks below could not tell the cases
    // apart.
    ASSERT_NE(success, warning);
    // Without metadata, with both, and with metadata but no file.
    EXPECT_EQ(tab.episode_table->item(0, 4)->foreground().color(), warning);
    EXPECT_EQ(tab.episode_table->item(1, 4)->foreground().color(), success);
    EXPECT_EQ(tab.episode_table->item(2, 4)->foreground().color(), warning);
}

TEST_F(InspectorSeriesGui, PlayOnASeriesPlaysItsFirstEpisode)
{
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(1));
    // No card is selected by the test, so play has to settle on the single entry itself. That
    // entry is a series whose file reference is a placeholder, and play must go on to an episode
    // to find a real file.
    tab.catalog_play_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_downloads->opened.empty(); }));
    const auto& played = m_downloads->opened.front();
    EXPECT_EQ(played.channel_id, "-1001");
    EXPECT_EQ(played.file_name, "Dark.S01E01.mkv");
    // The message id was assigned when the row was inserted, so the expected value is read back
    // instead of being written out here.
    const auto expected =
        scalar("SELECT file_message_id FROM media_items WHERE id = " + std::to_string(m_episodes[0]));
    EXPECT_EQ(played.message_id, expected);
}

TEST_F(InspectorSeriesGui, AnItemWithoutPageFillsTheDetailPanelFromAReadOffTheGuiThread)
{
    // An album has no page of its own, unlike a series or an episode, so its detail must appear
    // while the catalogue stays in front.
    const auto album = item(m_lib, "album", "Colonna sonora");
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(2));
    tab.open_row_detail(tab.catalog_cards().at(album)->row());
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab.stack->currentWidget(), tab.catalog_page);
    EXPECT_EQ(page_text(), QStringLiteral("Dettaglio nel pannello laterale"));
    EXPECT_EQ(tab.selected_row().value("id", std::int64_t{0}), album);
    EXPECT_TRUE(tab.selected_row().contains("images")) << "the item's full detail";
}

class InspectorPlayGui : public InspectorTabGui
{
protected:
    // Adds a file to the index database, the place where the parts of a multi-part film can be
    // found. Only the name goes through quoting; the message id is put between quotes as it is, so
    // it should be plain digits.
    void index_file(const std::string& message, const std::string& name, int size)
    {
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, ext, status) "
                  "VALUES ('" +
                  message + "', '-1001', " + std::to_string(size) + ", " + mt::q(name) +
                  ", '0000000007', 'file', '', 'active')");
    }
};

TEST_F(InspectorPlayGui, AMultiPartFilmIsHandedOverAsItsWholeGroup)
{
    index_file("11", "Heat (1995).mkv.001", 100);
    index_file("12", "Heat (1995).mkv.002", 200);
    index_file("13", "Heat (1995).mkv.003", 50);
    const auto lib = library("Film");
    const auto heat =
        item(lib, "movie", "Heat", ", file_name, original_filename", ", 'Heat (1995).mkv.001', ''");
    // The film refers to the first part alone. The other two can be found through the index, by
    // their matching names.
    sql("UPDATE media_items SET file_channel_id = '-1001', file_message_id = '11' WHERE id = " +
        std::to_string(heat));
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(1));
    QTest::mouseDClick(tab.catalog_cards().at(heat), Qt::LeftButton);
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_downloads->opened.empty(); }));
    const auto& played = m_downloads->opened.front();
    // The item handed over names the group and not message 11, and its file name has lost the .001
    // ending of the part.
    EXPECT_TRUE(played.message_id.starts_with("qvmulti:")) << played.message_id;
    EXPECT_EQ(played.channel_id, "qvmulti");
    EXPECT_EQ(played.file_name, "Heat (1995).mkv");
    EXPECT_EQ(m_downloads->starts.front(), 0.0);
    EXPECT_TRUE(tab.catalog_play_btn->isEnabled());
}

TEST_F(InspectorPlayGui, ALocalScriptOpensItsFolderAndALocalFilmOpensInTheDesktop)
{
    const fs::path folder = m_root / "locali";
    fs::create_directories(folder);
    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // exists before the tab looks for it.
    std::ofstream(folder / "trailer.sh") << "echo hi\n";
    std::ofstream(folder / "trailer.mkv") << "not really a film";
    const auto lib = library("Film");
    const auto script =
        item(lib, "movie", "Script", ", source_path", ", " + mt::q((folder / "trailer.sh").string()));
    const auto film =
        item(lib, "movie", "Trailer", ", source_path", ", " + mt::q((folder / "trailer.mkv").string()));
    // The file via.mkv is never created, so this film has a local source that leads nowhere.
    const auto gone =
        item(lib, "movie", "Sparito", ", source_path", ", " + mt::q((folder / "via.mkv").string()));
    // Without a condition this clears the file reference of all three films, since a Telegram file
    // would otherwise be a second way to play them.
    sql("UPDATE media_items SET file_message_id = NULL, file_channel_id = NULL");
    // Their one part has no Telegram file: only the local source is left to open.
    for (const auto id : {script, film, gone})
        part(id, 1, "", "");
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(3));

    tab.play_item(tab.catalog_cards().at(script)->row());
    ASSERT_TRUE(idle());
    ASSERT_EQ(m_opened_folders.size(), 1u);
    EXPECT_EQ(fs::path(m_opened_folders.front()), folder);
    EXPECT_TRUE(m_opened_urls.empty()) << "a script is never handed to the desktop";
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_TRUE(m_prompter.boxes.back().starts_with("File non avviato | trailer.sh"))
        << m_prompter.boxes.back();

    tab.play_item(tab.catalog_cards().at(film)->row());
    ASSERT_TRUE(idle());
    ASSERT_EQ(m_opened_urls.size(), 1u);
    EXPECT_EQ(m_opened_urls.front(),
              QUrl::fromLocalFile(QString::fromStdString((folder / "trailer.mkv").string()))
                  .toString()
                  .toStdString());

    tab.play_item(tab.catalog_cards().at(gone)->row());
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_prompter.boxes.back(),
              "Play | Impossibile aprire il file:\nnessun riferimento Telegram o file locale valido");
    EXPECT_TRUE(m_downloads->opened.empty());

    // A record without an id is refused immediately, so the message is checked without waiting for
    // a task.
    tab.play_item(Record{{"title", "senza id"}});
    EXPECT_EQ(m_prompter.boxes.back(), "Play | Elemento non riproducibile.");
}

TEST_F(InspectorPlayGui, PlayWithAnEmptyCatalogueAsksForASelection)
{
    library("Vuota");
    auto& tab = open_tab();
    ASSERT_TRUE(idle());
    // Waits for the text that reports zero items, so that the click meets a catalogue known to be
    // empty and not one still loading.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return page_text() == QStringLiteral("Catalogo: caricati tutti (0)"); }));
    tab.catalog_play_btn->click();
    ASSERT_FALSE(m_prompter.boxes.empty());
    EXPECT_EQ(m_prompter.boxes.back(), "Play | Seleziona un file o una serie da riprodurre.");
}

TEST_F(InspectorTabGui, TheCatalogueShowsOnARealDisplay)
{
    films("Animazione", 40);
    films("Documentari", 4, 200);
    auto& tab = open_tab();
    ASSERT_TRUE(catalogue_of(40));
    ASSERT_TRUE(qv::test::wait_until([&] {
        int with_poster = 0;
        for (const auto& [id, card] : tab.catalog_cards())
            with_poster += card->poster()->has_image() ? 1 : 0;
        return with_poster >= 6;
    }));
    // At the picture's size first, so the grid has settled when it is taken.
    tab.resize(1260, 1000);
    // Posters may already be there from before the resize, so the card widths are compared with
    // the current grid as well. A poster counts only when its card is visible, because && binds
    // tighter than the conditional operator.
    ASSERT_TRUE(qv::test::wait_until([&] {
        int with_poster = 0;
        bool settled = true;
        for (const auto& [id, card] : tab.catalog_cards()) {
            with_poster += card->isVisible() && card->poster()->has_image() ? 1 : 0;
            settled = settled && card->width() == tab.catalog_grid_metrics().card_width;
        }
        return with_poster >= 6 && settled;
    }));
    qv::test::save_page_shot(tab, QStringLiteral("inspector_catalogue.png"), QSize(1260, 1000));
}

/// The manual editor reached from the catalogue and the episode page, its dialog run by the test.
class InspectorEditGui : public InspectorSeriesGui
{
protected:
    void SetUp() override
    {
        InspectorSeriesGui::SetUp();
        // Sends copied pictures into the test's own folder. It is set before any tab is opened.
        ASSERT_TRUE(storage::media::set_setting(m_media, "image_cache_dir", cache.string()).ok());
        m_film = item(m_lib, "movie", "Matrix", ", file_name", ", 'Matrix.1999.mkv'");
    }

    /// The tab on the catalogue with the film selected.
    MediaLibraryHierarchyInspectorTab& on_film()
    {
        auto& tab = open_tab();
        // The catalogue shows two entries, the series Dark and this film. EXPECT is used because
        // the ASSERT macros need a function returning void.
        EXPECT_TRUE(catalogue_of(2));
        for (const auto& row : tab.catalog_rows())
            if (row.value("id", std::int64_t{0}) == m_film)
                tab.select_catalog_row(row);
        return tab;
    }

    std::string one(const std::string& query) { return scalar(query); }

    fs::path picture(const std::string& name, const std::string& bytes)
    {
        // Binary mode keeps the bytes unchanged on all platforms, which the later comparison of
        // the copied file relies on.
        const auto path = m_root / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Puts the film's id between two pieces of SQL, so the first piece has to end where the number
    // belongs, for example with "item_id = ".
    std::string film_sql(const std::string& head, const std::string& tail = {})
    {
        return head + std::to_string(m_film) + tail;
    }

    fs::path cache = m_root / "cache";
    std::int64_t m_film = 0;
    int m_dialogs = 0;
};

TEST_F(InspectorEditGui, ACancelledEditWritesNothing)
{
    m_run_dialog = [this](QDialog& dialog) {
        ++m_dialogs;
        EXPECT_NE(dynamic_cast<ManualMetadataDialog*>(&dialog), nullptr);
        return int(QDialog::Rejected);
    };
    auto& tab = on_film();
    tab.catalog_edit_btn->click();
    // The dialog count is part of the wait because the tab may look idle before the dialog has
    // been opened.
    ASSERT_TRUE(qv::test::wait_until([&] { return m_dialogs == 1 && !tab.has_busy_work(); }));
    EXPECT_EQ(one(film_sql("SELECT count(*) FROM media_metadata WHERE item_id = ")), "0");
    EXPECT_EQ(one(film_sql("SELECT title FROM media_items WHERE id = ")), "Matrix");
    EXPECT_TRUE(m_prompter.boxes.empty());
}

TEST_F(InspectorEditGui, APosterAndABackdropGiveTwoCopiesTwoImagesAndTwoUploadTasks)
{
    const auto poster_file = picture("scelta.png", "PNG bytes");
    const auto backdrop_file = picture("sfondo.gif", "GIF89a bytes");
    // Plays the user's part: it checks the prefilled title, fills in the fields and accepts. The
    // captured paths are locals, which works because the dialog is answered before the test ends.
    m_run_dialog = [&](QDialog& dialog) {
        auto& editor = dynamic_cast<ManualMetadataDialog&>(dialog);
        EXPECT_EQ(editor.title_edit->text(), QStringLiteral("Matrix"));
        editor.title_edit->setText(QStringLiteral("Matrix corretto"));
        editor.poster_edit->setText(QString::fromStdString(poster_file.string()));
        editor.backdrop_edit->setText(QString::fromStdString(backdrop_file.string()));
        return int(QDialog::Accepted);
    };
    auto& tab = on_film();
    tab.catalog_edit_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] {
        return one(film_sql("SELECT count(*) FROM media_images WHERE provider = 'manual' AND item_id = ")) ==
               "2";
    }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(one(film_sql("SELECT title FROM media_items WHERE id = ")), "Matrix corretto");
    EXPECT_EQ(one(film_sql(
                  "SELECT count(*) FROM media_pending_tasks WHERE task_type = 'sync_image' AND item_id = ")),
              "2");
    // Copies are kept in a folder per item and named after the corrected title, so the new title
    // is already in use when the files are written.
    const fs::path folder = cache / "manual" / std::to_string(m_film);
    EXPECT_TRUE(fs::exists(folder / "Matrix corretto-poster.png"));
    // An extension outside the picture kinds: the bytes as chosen, under a .jpg name.
    std::ifstream in(folder / "Matrix corretto-backdrop.jpg", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "GIF89a bytes");
    EXPECT_TRUE(m_prompter.boxes.empty());
}

TEST_F(InspectorEditGui, AfterAManualEditTheTmdbRowStillPrefills)
{
    metadata(m_film, "tmdb", "603");
    sql(film_sql(
        "UPDATE media_metadata SET overview = 'Trama TMDb', genres_json = '[\"Azione\"]' WHERE item_id = "));
    std::vector<std::pair<QString, QString>> opened;
    m_run_dialog = [&](QDialog& dialog) {
        auto& editor = dynamic_cast<ManualMetadataDialog&>(dialog);
        // The fields are recorded before they are changed, so the second entry shows what the
        // editor was filled with after a manual row had been saved.
        opened.emplace_back(editor.overview_edit->toPlainText(), editor.provider_edit->text());
        editor.overview_edit->setPlainText(QStringLiteral("Trama mia"));
        return int(QDialog::Accepted);
    };
    auto& tab = on_film();
    tab.catalog_edit_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] {
        return one(film_sql(
                   "SELECT overview FROM media_metadata WHERE provider = 'manual' AND item_id = ")) ==
               "Trama mia";
    }));
    ASSERT_TRUE(idle());
    tab.catalog_edit_btn->click();
    // The second opening still shows the TMDb plot and id, although the manual row now says "Trama
    // mia": the editor starts from the provider's data and not from the last manual edit.
    ASSERT_TRUE(qv::test::wait_until([&] { return opened.size() == 2 && !tab.has_busy_work(); }));
    EXPECT_EQ(opened[1].first, QStringLiteral("Trama TMDb"));
    EXPECT_EQ(opened[1].second, QStringLiteral("603"));
}

TEST_F(InspectorEditGui, TheEpisodeFormSavesInPlaceAndAFailureKeepsTheFields)
{
    auto& tab = open_tab();
    ASSERT_TRUE(idle());
    tab.open_episode_by_id(m_episodes[0]);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return tab.stack->currentWidget() == tab.episode_page && !tab.has_busy_work(); }));
    auto* title = qobject_cast<QLineEdit*>(tab.metadata_editor->editor(QStringLiteral("Titolo")));
    ASSERT_NE(title, nullptr);
    QPushButton* save = nullptr;
    // The button is found by its visible text, so a change of that label has to be made here too.
    for (auto* b : tab.metadata_editor->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Salva modifiche"))
            save = b;
    ASSERT_NE(save, nullptr);

    title->setText(QStringLiteral("Titolo nuovo"));
    save->click();
    const auto id = std::to_string(m_episodes[0]);
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return scalar("SELECT title FROM media_items WHERE id = " + id) == "Titolo nuovo"; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(tab.stack->currentWidget(), tab.episode_page);

    // The trigger aborts each update of media_items, so the save fails inside the database while
    // reading still works.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON media_items BEGIN SELECT RAISE(ABORT, 'disco pieno'); END");
    // The field is fetched again because the form may have been filled anew after the successful
    // save.
    title = qobject_cast<QLineEdit*>(tab.metadata_editor->editor(QStringLiteral("Titolo")));
    title->setText(QStringLiteral("Titolo rifiutato"));
    save->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_prompter.boxes.empty() && !tab.has_busy_work(); }));
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(m_prompter.boxes.back().rfind("Metadata | Salvataggio non riuscito:\n", 0), 0u)
        << m_prompter.boxes.back();
    // The typed title stays in the form for another attempt, while the database keeps the last one
    // that was saved.
    EXPECT_EQ(title->text(), QStringLiteral("Titolo rifiutato"));
    EXPECT_EQ(scalar("SELECT title FROM media_items WHERE id = " + id), "Titolo nuovo");
}

TEST_F(InspectorEditGui, NothingToEditOrIdentifySaysSo)
{
    auto& tab = open_tab();
    ASSERT_TRUE(idle());
    tab.edit_selected_metadata();
    // Comparing the whole list also shows that exactly one message appeared.
    EXPECT_EQ(m_prompter.boxes,
              (std::vector<std::string>{"Metadata | Seleziona un elemento da correggere."}));
}

} // namespace
} // namespace qv::pages::inspector
