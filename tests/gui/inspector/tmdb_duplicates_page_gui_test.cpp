// "Doppioni e cartelle match" inside the inspector tab, over two movie libraries sharing 25 TMDB ids and a
// series library with split folders: the search on a worker and its two pages of groups, the selection
// actions, the two questions and the delete job with its progress, pause, stop and report, the selection
// kept across the search after a stopped job, the card buttons, and the folder tab's merge and ignore.
// With QV_SHOT_DIR on a real display the page is saved during a paused job.

#include <chrono>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>

#include "media/inspector/inspector_repository.h"
#include "pages/health/series_folder_duplicates_panel.h"
#include "pages/health/tmdb_duplicates_page.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/panels.h"
#include "storage/media/libraries.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "ui/page_hooks.h"
#include "unit/media/health/health_fixture.h"

namespace qv::pages::health {
namespace {

namespace mh = media::health;
using Record = nlohmann::ordered_json;

// Stands in for the player and the download queue. Only open_file leaves a trace, the message id
// of the item; the other calls do nothing and return empty results, so a test can tell from opened
// alone which file was sent to play.
class RecordingDownloads final : public ui::DownloadEntryPoints
{
public:
    void open_file(const ui::DownloadItem& item, double) override { opened.push_back(item.message_id); }

    std::optional<std::string> download_file_to_destination(const ui::DownloadItem&) override
    {
        return std::nullopt;
    }

    std::vector<std::string> queue_files_to_destination_folder(const std::vector<ui::DownloadItem>&,
                                                               const std::string&) override
    {
        return {};
    }

    void download_folders(const std::vector<std::string>&) override {}

    std::vector<std::string> opened;
};

// Builds the catalog and index rows once per test and drives the page through the real tab. The
// usual order in a test is searched(), then choose() or a direct job start, then idle() before
// reading results, because searches and deletions finish outside the click that starts them.
class TmdbDuplicatesPageGui : public mh::test::HealthFixture
{
protected:
    void SetUp() override
    {
        // The base goes first: m_media, m_index and m_root, used by the lines below, come from it.
        mh::test::HealthFixture::SetUp();
        m_repo = std::make_shared<media::inspector::InspectorRepository>(
            m_media, m_index, storage::index::IdentifierKeys::off());
        // The order of the two movie libraries matters to the tests: Archivio is expected at index
        // 1 of the library combo, and the copies suggested for deletion are expected to be those
        // of film.
        m_archive = add_library("Archivio", "movie");
        m_film = add_library("film", "movie");
        std::filesystem::create_directories(m_root / "posters");
        // Ids 101 to 125, each given to one movie in both libraries, make 25 groups of two. With
        // 24 groups to a page that is one more than fits, so the second page holds a single group.
        for (int i = 1; i <= 25; ++i) {
            const std::string tmdb = std::to_string(100 + i);
            movie(m_archive, "Titolo " + std::to_string(i), tmdb);
            m_film_ids.push_back(movie(m_film, "Titolo " + std::to_string(i), tmdb));
        }
        m_series = add_library("Serie", "series");
        // Each show gets two folders, such as "Show (2001)" and "Show", whose series rows share
        // one TMDB id but have different keys, "Show|" and "Show|b". That gives the folder tab its
        // two suspicious groups. Only the second folder of each has an episode.
        for (const auto& [name, tmdb] : {std::pair{"Show", "9"}, std::pair{"Other", "8"}}) {
            const auto a = folder(std::string(name) + " (2001)", m_roots[m_series]);
            const auto b = folder(name, m_roots[m_series]);
            const std::string key = name;
            series(m_series, name, key + "|", tmdb, nullptr, a);
            series(m_series, name, key + "|b", tmdb, nullptr, b);
            episode(m_series, key + "|b", 1, 1, true, b);
        }
    }

    void TearDown() override
    {
        // The tab goes before the base is torn down, since its repository works on the base's
        // databases.
        m_tab.reset();
        mh::test::HealthFixture::TearDown();
    }

    // Returns the new library id, or 0 after a recorded failure. The expectation doesn't stop the
    // test, so the id is tested again before it is read. The root folder is remembered in m_roots,
    // where movie() and SetUp look up the parent for their folders.
    std::int64_t add_library(const std::string& name, const std::string& type)
    {
        const std::string root = folder(name);
        storage::media::LibraryFields fields;
        fields.name = name;
        fields.type = type;
        fields.root_folder_id = root;
        auto id = storage::media::add_library(m_media, fields);
        EXPECT_TRUE(id.ok());
        m_roots[id.ok() ? *id : 0] = root;
        return id.ok() ? *id : 0;
    }

    /// A movie in a folder of its own with its file in the index and a poster of its own colour.
    std::int64_t movie(std::int64_t lib, const std::string& title, const std::string& tmdb)
    {
        // The number is raised before use, so the first movie gets 5001 and no two share one. The
        // same id goes into the index row and the catalog row, which ties the item to its file.
        const std::string message = std::to_string(++m_message);
        const std::string own = folder(title + " (2001)", m_roots[lib]);
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, ext, "
                  "status) VALUES (" +
                  mh::test::q(message) + ", '-1001', 1000000, " + mh::test::q(title + ".mkv") +
                  ", '2024-01-01', " + mh::test::q(own) + ", 'file', '.mkv', 'active')");
        // Folder, channel and message repeat the values of the index row above; a change to one
        // insert has to be made in the other too.
        sql("INSERT INTO media_items (library_id, type, title, sort_title, year, folder_id, file_channel_id, "
            "file_message_id, file_name, ext, path, size, created_at, updated_at) VALUES (" +
            std::to_string(lib) + ", 'movie', " + mh::test::q(title) + ", " + mh::test::q(title) +
            ", 2001, " + mh::test::q(own) + ", '-1001', " + mh::test::q(message) + ", " +
            mh::test::q(title + ".mkv") + ", 'mkv', " +
            mh::test::q("/Film/" + title + " (2001)/" + title + ".mkv") + ", 1500000000, 't', 't')");
        // Reads back the id of the row just added. It relies on no other media item being inserted
        // in between.
        const auto id = std::stoll(scalar("SELECT MAX(id) FROM media_items"));
        // This row puts the movie into a group: the copy in the other library carries the same
        // provider id.
        sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
            std::to_string(id) + ", 'tmdb', " + mh::test::q(tmdb) + ", 't')");
        QImage poster(60, 90, QImage::Format_RGB32);
        // The hue steps by 37 degrees per id and wraps at 360, so id 1 gives 37 and id 10 gives
        // 370 % 360 = 10. As 37 and 360 share no factor, hues repeat only after 360 ids, far more
        // than the 50 movies here.
        poster.fill(QColor::fromHsv(static_cast<int>(id * 37 % 360), 150, 200));
        const auto path = (m_root / "posters" / (std::to_string(id) + ".png")).string();
        poster.save(QString::fromStdString(path));
        sql("INSERT INTO media_images (item_id, type, selected, local_path, created_at, updated_at) VALUES "
            "(" +
            std::to_string(id) + ", 'poster', 1, " + mh::test::q(path) + ", 't', 't')");
        return id;
    }

    TmdbDuplicatesPage& open_page()
    {
        inspector::InspectorTabServices services;
        services.repository = m_repo;
        // The tab gets only the address of the prompter, so the member must outlive it. m_tab is
        // reset in TearDown and is also declared after m_prompter.
        services.prompter = &m_prompter;
        services.downloads = m_downloads;
        services.duplicates_page = tmdb_duplicates_page_factory();
        m_tab = std::make_unique<inspector::MediaLibraryHierarchyInspectorTab>(std::move(services));
        m_tab->resize(1400, 900);
        m_tab->show();
        // Waits for the three libraries as well as for quiet, because a tab that has not loaded
        // yet could also report no busy work.
        EXPECT_TRUE(
            qv::test::wait_until([&] { return m_tab->libraries().size() == 3 && !m_tab->has_busy_work(); }));
        m_tab->open_duplicates_page();
        EXPECT_TRUE(idle());
        return page();
    }

    // Needs a living m_tab whose page came from the factory set in open_page(): the result of the
    // cast is dereferenced without a check. The reference must not be kept past TearDown.
    TmdbDuplicatesPage& page() { return *dynamic_cast<TmdbDuplicatesPage*>(m_tab->duplicates_page); }

    // Waits until the tab, the search and the delete job are all at rest. The three belong
    // together because a finished deletion is followed by a new search, and waiting for the job
    // alone could read the old report. It returns false on timeout instead of failing, so callers
    // wrap it in EXPECT_TRUE or ASSERT_TRUE.
    bool idle()
    {
        return qv::test::wait_until(
            [&] { return !m_tab->has_busy_work() && !page().scan_running() && !page().delete_running(); },
            60000);
    }

    // Opens the page and runs one full search. The running state and the disabled button are
    // checked straight after the click, before idle() lets the work finish. The returned page
    // belongs to m_tab.
    TmdbDuplicatesPage& searched()
    {
        auto& p = open_page();
        p.find_btn->click();
        EXPECT_TRUE(p.scan_running()) << "the search runs on a worker";
        EXPECT_FALSE(p.find_btn->isEnabled());
        EXPECT_TRUE(idle());
        EXPECT_EQ(p.report().value("group_count", 0), 25);
        return p;
    }

    // Picks the action by its visible text and applies it. A text that is not in the combo gives
    // index -1 from findText, which leaves the combo with no current entry, so the strings must
    // match the page exactly.
    void choose(TmdbDuplicatesPage& p, const QString& action)
    {
        p.bulk_action_combo->setCurrentIndex(p.bulk_action_combo->findText(action));
        p.bulk_action_btn->click();
    }

    // True if a message box recorded so far begins with the given text. Matching the start only
    // lets a test name a long report by its first lines. The boxes of the whole test are searched,
    // so a hit says nothing about when a box appeared.
    bool saw(const std::string& start) const
    {
        return std::any_of(m_prompter.boxes.begin(), m_prompter.boxes.end(), [&](const std::string& b) {
            return b.rfind(start, 0) == 0;
        });
    }

    std::shared_ptr<media::inspector::InspectorRepository> m_repo;
    std::shared_ptr<RecordingDownloads> m_downloads = std::make_shared<RecordingDownloads>();
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<inspector::MediaLibraryHierarchyInspectorTab> m_tab;
    // Root folder id of each library, by library id.
    std::map<std::int64_t, std::string> m_roots;
    std::int64_t m_archive = 0;
    std::int64_t m_film = 0;
    std::int64_t m_series = 0;
    // The film copies in the order they were added: index 0 is "Titolo 1", index 24 is "Titolo
    // 25".
    std::vector<std::int64_t> m_film_ids;
    int m_message = 5000;
};

TEST_F(TmdbDuplicatesPageGui, TheSearchRunsOnAWorkerAndTwentyFiveGroupsMakeTwoPages)
{
    auto& p = searched();
    EXPECT_EQ(m_tab->stack->currentWidget(), m_tab->duplicates_page);
    EXPECT_EQ(p.page_label->text(), QStringLiteral("Gruppi 1-24 di 25"));
    // 24 groups of two copies each make 48 cards; the last page has one group and so 2.
    EXPECT_EQ(p.cards().size(), 48U);
    EXPECT_FALSE(p.prev_btn->isEnabled());
    ASSERT_TRUE(p.next_btn->isEnabled());
    p.next_btn->click();
    EXPECT_EQ(p.page_label->text(), QStringLiteral("Gruppi 25-25 di 25"));
    EXPECT_FALSE(p.next_btn->isEnabled());
    EXPECT_EQ(p.cards().size(), 2U);
    EXPECT_TRUE(p.report_label->text().startsWith(QStringLiteral("Report: quiverly_tmdb_duplicates_")));
    EXPECT_TRUE(p.summary->text().contains(QStringLiteral("Gruppi doppioni: <b>25</b>")));
    // The library target combo lists both libraries by name.
    EXPECT_EQ(p.library_target_combo->count(), 3);
    // Index 0 is the entry that stands for no choice, so the count of 3 is that entry plus the two
    // movie libraries. The series library is not offered.
    EXPECT_EQ(p.library_target_combo->itemText(1), QStringLiteral("Archivio - 25 elementi"));
}

// The steps build on each other: every selection action starts from what the one before left, and
// the page turn in the middle shows that the selection is not tied to the visible cards.
TEST_F(TmdbDuplicatesPageGui, SelectionActionsFollowTheirRulesOverEveryPage)
{
    auto& p = searched();
    choose(p, QStringLiteral("Copie suggerite"));
    // One copy per group, the one in film, for all 25 groups although only 24 are on screen.
    EXPECT_EQ(p.selection(), duplicates::Selection(m_film_ids.begin(), m_film_ids.end()));
    EXPECT_EQ(p.bulk_action_combo->currentIndex(), 0);
    EXPECT_TRUE(p.page_label->text().endsWith(QStringLiteral(" · selezionati 25")));
    p.next_btn->click();
    // Page 2 shows one group whose film copy is already selected, so only its Archivio copy is
    // added: 25 + 1 = 26.
    choose(p, QStringLiteral("Tutto in pagina"));
    EXPECT_EQ(p.selection().size(), 26U) << "the keep of the shown group too";
    choose(p, QStringLiteral("Deseleziona tutto"));
    EXPECT_TRUE(p.selection().empty()) << "page 1 cleared as well";
    // The combo went back to index 0 after the last action, so a bare click finds nothing to apply
    // and asks for a choice.
    p.bulk_action_btn->click();
    EXPECT_TRUE(saw("Doppioni TMDB | Scegli prima un'azione di selezione."));
    p.select_library_btn->click();
    EXPECT_TRUE(saw("Doppioni TMDB | Scegli prima una libreria/canale dal menu."));
    p.library_target_combo->setCurrentIndex(1); // Archivio
    EXPECT_EQ(p.select_library_btn->text(), QStringLiteral("Seleziona da Archivio"));
    p.select_library_btn->click();
    // Again 25 from both pages, now the Archivio copies; the next check makes sure the film copy
    // of the first group was not taken.
    EXPECT_EQ(p.selection().size(), 25U);
    EXPECT_EQ(p.selection().count(m_film_ids[0]), 0U);
}

TEST_F(TmdbDuplicatesPageGui, TheTwoQuestionsStartTheJobAndTheReportFollows)
{
    auto& p = searched();
    p.trash_btn->click();
    EXPECT_TRUE(saw("Doppioni TMDB | Seleziona almeno un doppione da eliminare."));
    choose(p, QStringLiteral("Copie suggerite"));
    // The answers have to be in place before the click, as both questions are asked while it is
    // handled: yes_no serves the first, choices the second.
    m_prompter.yes_no = {true};
    m_prompter.choices = {QStringLiteral("Si")};
    p.trash_btn->click();
    EXPECT_TRUE(saw("Elimina dalla libreria | Eliminare dalla libreria/catalogo 25 doppioni selezionati?"));
    EXPECT_TRUE(
        saw("File system Quiverly | Vuoi spostare anche i file/cartelle nel Cestino di Quiverly?\n\nSe "
            "scegli Si, verranno raggruppati in una cartella eliminazione_massiva_<libreria>. |  | Si *No "
            "Annulla"));
    // These three describe the page while the job runs, so they must come before idle().
    EXPECT_TRUE(p.progress_row->isVisible());
    EXPECT_FALSE(p.find_btn->isEnabled());
    EXPECT_TRUE(p.stop_btn->isVisible());
    ASSERT_TRUE(idle());
    EXPECT_EQ(p.delete_status->text(), QStringLiteral("Eliminazione completata: 25/25."));
    // Each movie lies in a folder of its own, so the report counts 25 moved folders and no single
    // files. The trash folder takes its ending from the library name, here film.
    EXPECT_TRUE(
        saw("Doppioni TMDB | Elementi processati: 25/25\nRighe catalogo rimosse: 25\nCartella cestino: "
            "eliminazione_massiva_film\nCartelle spostate: 25\nCartelle gia' nel cestino: 0\nFile "
            "spostati: 0"));
    EXPECT_EQ(m_prompter.box_kinds.back(), ui::BoxKind::information);
    EXPECT_TRUE(p.selection().empty());
    // The default of -1 keeps a report without the key from passing as one with 0 groups.
    EXPECT_EQ(p.report().value("group_count", -1), 0) << "searched again";
    EXPECT_FALSE(p.stop_btn->isVisible());
    EXPECT_TRUE(p.find_btn->isEnabled());
    // The catalog and the index are checked apart: the rows of film are gone from the first, and
    // the second has exactly one trash folder, marked deleted.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE library_id = " + std::to_string(m_film)), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name = 'eliminazione_massiva_film' AND status = "
                     "'deleted'",
                     m_index),
              "1");
}

// Cancelling has to leave the selection as it was: the second round clicks the trash button
// without choosing again and still processes 25 items.
TEST_F(TmdbDuplicatesPageGui, NoToTheSecondQuestionRemovesRowsOnlyAndCancelNothing)
{
    auto& p = searched();
    choose(p, QStringLiteral("Copie suggerite"));
    m_prompter.yes_no = {true};
    m_prompter.choices = {QStringLiteral("Annulla")};
    p.trash_btn->click();
    EXPECT_FALSE(p.delete_running());
    EXPECT_FALSE(p.progress_row->isVisible());
    m_prompter.yes_no = {true};
    m_prompter.choices = {QStringLiteral("No")};
    p.trash_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(saw("Doppioni TMDB | Elementi processati: 25/25\nRighe catalogo rimosse: 25"));
    // The same text with "Cartella" on the next line would mean that the report has a trash
    // section, which must be absent when only rows are removed.
    EXPECT_FALSE(saw("Doppioni TMDB | Elementi processati: 25/25\nRighe catalogo rimosse: 25\nCartella"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name LIKE 'eliminazione%'", m_index), "0");
}

TEST_F(TmdbDuplicatesPageGui, PauseResumeAndStopShowTheirTextsAndTheRestStaysSelected)
{
    auto& p = searched();
    choose(p, QStringLiteral("Copie suggerite"));
    const auto ids = p.selected_item_ids();
    // Starts the job directly, past the two questions, so no prompter answers are needed here.
    p.start_delete_job(ids, true);
    p.pause_btn->click();
    EXPECT_EQ(p.pause_btn->text(), QStringLiteral("Riprendi"));
    EXPECT_TRUE(p.delete_status->text().endsWith(QStringLiteral(" - in pausa")));
    p.pause_btn->click();
    EXPECT_EQ(p.pause_btn->text(), QStringLiteral("Pausa"));
    EXPECT_FALSE(p.delete_status->text().contains(QStringLiteral("in pausa")));
    // Paused once more so that the stop reaches a job at rest; it has to end from there without
    // being resumed first.
    p.pause_btn->click();
    p.stop_btn->click();
    EXPECT_EQ(p.delete_status->text(),
              QStringLiteral("Stop richiesto: completo l'item corrente e salvo il punto di ripresa."));
    EXPECT_FALSE(p.stop_btn->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p.delete_status->text().startsWith(QStringLiteral("Eliminazione fermata: ")))
        << p.delete_status->text().toStdString();
    // How many items were done before the stop depends on timing, so only the bounds are checked.
    // 25 were selected, and a limit of 26 also accepts a stop before the first item was finished.
    const auto left = p.selection();
    EXPECT_FALSE(left.empty());
    EXPECT_LT(left.size(), 26U);
    EXPECT_TRUE(p.delete_status->text().endsWith(
        QStringLiteral("Restano selezionati %1 elementi.").arg(static_cast<int>(left.size()))));
    // The search after the job kept them, and their cards are ticked again.
    EXPECT_EQ(p.report().value("group_count", 0), static_cast<int>(left.size()));
    for (const auto id : left) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE id = " + std::to_string(id)), "1");
        // Only the shown page has cards. If all 25 are left, one of them is on page 2 and is
        // passed over here, as is a card whose widget is already gone.
        if (const auto card = p.cards().find(id); card != p.cards().end() && card->second) {
            EXPECT_TRUE(card->second->is_checked());
        }
    }
    // Only the start of the report is compared, since the numbers vary with the moment of the
    // stop.
    EXPECT_TRUE(saw("Doppioni TMDB | Elementi processati: "));
}

TEST_F(TmdbDuplicatesPageGui, OpenShowsTheDetailAndStreamPlaysTheItem)
{
    auto& p = searched();
    // at() throws if the item has no card, so this relies on the first film copy being on page 1.
    auto* card = p.cards().at(m_film_ids[0]).data();
    ASSERT_NE(card, nullptr);
    card->findChild<QPushButton*>(QStringLiteral("duplicateOpenButton"))->click();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(m_tab->right_stack->isVisible());
    EXPECT_EQ(m_tab->right_stack->currentWidget(), m_tab->detail_inspector);
    EXPECT_EQ(m_tab->status_bar->page->text(), QStringLiteral("Dettaglio doppione"));
    EXPECT_EQ(m_tab->selected_row().value("id", std::int64_t{0}), m_film_ids[0]);
    card->findChild<QPushButton*>(QStringLiteral("duplicateStreamButton"))->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !m_downloads->opened.empty(); }));
    // The id handed to the player must be the one in the catalog row. For this item it is 5002, as
    // its Archivio twin was added just before with 5001.
    EXPECT_EQ(m_downloads->opened.front(),
              scalar("SELECT file_message_id FROM media_items WHERE id = " + std::to_string(m_film_ids[0])));
}

TEST_F(TmdbDuplicatesPageGui, TheHiddenBreadcrumbNamesThePageAndItsKeysReachTheTab)
{
    auto& p = open_page();
    ASSERT_NE(p.breadcrumb_duplicates, nullptr);
    EXPECT_TRUE(p.breadcrumb_duplicates->isHidden());
    // Collects the breadcrumb buttons by text on each call. The buttons are looked up again after
    // a click instead of reusing the earlier pointers, as reopening the page may have replaced
    // them.
    const auto crumbs = [&] {
        std::map<QString, QPushButton*> out;
        // isHidden() tells whether the button itself was hidden. isVisible() would be false for
        // all of them, because the bar around them is hidden.
        for (auto* b : p.breadcrumb_duplicates->findChildren<QPushButton*>())
            if (b->property("breadcrumb").toString() == QLatin1String("true") && !b->isHidden())
                out[b->text()] = b;
        return out;
    };
    auto items = crumbs();
    ASSERT_EQ(items.size(), 2u);
    // Guards the at() calls below, which would throw on a missing text.
    ASSERT_TRUE(items.count(QStringLiteral("Librerie")) && items.count(QStringLiteral("Doppioni")));

    items.at(QStringLiteral("Doppioni"))->click(); // the page itself: opened again
    EXPECT_TRUE(idle());
    EXPECT_EQ(m_tab->stack->currentWidget(), m_tab->duplicates_page);
    EXPECT_EQ(m_tab->status_bar->page->text(), QStringLiteral("Doppioni e cartelle match"));

    crumbs().at(QStringLiteral("Librerie"))->click();
    EXPECT_TRUE(qv::test::wait_until([&] { return !m_tab->has_busy_work(); }));
    EXPECT_EQ(m_tab->stack->currentWidget(), m_tab->catalog_page);
}

TEST_F(TmdbDuplicatesPageGui, TheFolderTabMergesAndIgnoresThroughTheGroupCards)
{
    auto& p = open_page();
    p.folder_match_btn->click();
    EXPECT_EQ(p.work_tabs->currentIndex(), 1);
    ASSERT_TRUE(idle());
    // One group for Show and one for Other, from the paired folders made in SetUp.
    ASSERT_EQ(p.folder_groups().size(), 2U);
    EXPECT_TRUE(p.folder_summary->text().startsWith(QStringLiteral("Gruppi sospetti aperti: <b>2</b>")));
    auto boxes = p.folder_host->findChildren<QCheckBox*>();
    ASSERT_GE(boxes.size(), 2);
    boxes.front()->setChecked(true);
    p.folder_apply_btn->click();
    // Two waits in a row: first the merge has to end, then the list has to be read again and come
    // down from two groups to one.
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.folder_actions().running() && !m_tab->has_busy_work(); },
                                     60000));
    ASSERT_TRUE(qv::test::wait_until([&] { return p.folder_groups().size() == 1; }, 60000));
    // The boxes are fetched anew because the list changed after the merge; pointers from the first
    // fetch may belong to deleted widgets.
    boxes = p.folder_host->findChildren<QCheckBox*>();
    ASSERT_FALSE(boxes.empty());
    boxes.front()->setChecked(true);
    p.folder_ignore_btn->click();
    // Ignoring the last group must empty the list too, though nothing is merged this time.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return p.folder_groups().empty() && !m_tab->has_busy_work(); }, 60000));
    bool empty_state = false;
    // More than one label may carry this object name, so one with the right text is enough.
    for (auto* l : p.folder_host->findChildren<QLabel*>(QStringLiteral("emptyState")))
        empty_state |=
            l->text() ==
            QStringLiteral("Nessuna cartella sospetta trovata nelle librerie Serie TV selezionate.");
    EXPECT_TRUE(empty_state);
}

TEST_F(TmdbDuplicatesPageGui, ClosingTheTabStopsAPausedJobWithinItsBound)
{
    auto& p = searched();
    // Three items leave work to do when the pause comes, so closing meets an unfinished job.
    p.start_delete_job({m_film_ids[0], m_film_ids[1], m_film_ids[2]}, true);
    p.pause_btn->click();
    const auto start = std::chrono::steady_clock::now();
    // Closing has to wake and end the paused job by itself, with no click on stop. The tab object
    // stays with the fixture, so p can still be read afterwards.
    m_tab->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(p.delete_status->text().startsWith(QStringLiteral("Eliminazione fermata: ")))
        << p.delete_status->text().toStdString();
    // A stopped job must close its trash batch as well; a row without finalized_at would mean it
    // was left open.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_duplicate_trash_batches WHERE finalized_at IS NULL"), "0");
}

TEST_F(TmdbDuplicatesPageGui, ThePageShowsAPausedJobOnARealDisplay)
{
    auto& p = searched();
    for (std::size_t i = 0; i < 6; ++i)
        p.set_item_selection(m_film_ids[i], true);
    // Draws the cards again after the six direct selection changes, so the saved picture matches
    // the selection.
    p.render_duplicate_rows(false);
    // Posters arrive after the cards are built, so the shot has to wait until all cards of the
    // page have their image. A card whose widget is gone counts as not ready.
    EXPECT_TRUE(qv::test::wait_until([&] {
        return std::all_of(p.cards().begin(), p.cards().end(), [](const auto& card) {
            return card.second && card.second->image->has_image();
        });
    })) << "every poster of the page";
    // These three lie outside the six selected above, so the job runs on items that are not
    // ticked.
    p.start_delete_job({m_film_ids[20], m_film_ids[21], m_film_ids[22]}, true);
    p.pause_btn->click();
    EXPECT_TRUE(p.delete_status->text().endsWith(QStringLiteral(" - in pausa")));
    qv::test::save_page_shot(*m_tab, QStringLiteral("tmdb_duplicates_page.png"), QSize(1400, 900));
    // A paused job would not finish on its own, so it is stopped before waiting for the page to
    // come to rest.
    p.stop_btn->click();
    ASSERT_TRUE(idle());
}

} // namespace
} // namespace qv::pages::health
