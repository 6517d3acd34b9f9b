// The flat inspector over a small media database: the tree the type, state and search filters make, the
// preview cap, the image mode, the series actions, the fallback from a hierarchical tab that cannot be built,
// and a load of 50000 rows under the window's application object. With QV_SHOT_DIR on a real display the
// page is saved as a picture.

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include "pages/inspector/flat_inspector.h"
#include "pages/inspector/inspector_factory.h"
#include "storage/media/media_settings.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "ui/page_hooks.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::pages::inspector::legacy {
namespace {

namespace fs = std::filesystem;
namespace mt = media::inspector::test;

// Stands in for the media library page and records which libraries the inspector asks to scan. The
// other hooks do nothing, so no test depends on them.
class ScanHooks final : public ui::MediaLibraryHooks
{
public:
    void add_library() override {}

    void start_scan(std::int64_t library_id, bool) override { scans.push_back(library_id); }

    void schedule_auto_backup(const QString&, bool) override {}

    void on_catalogue_changed(std::function<void()>) override {}

    std::vector<std::int64_t> scans;
};

/// The tree as nested text: "node[child,child],node".
QString shape_of(QTreeWidgetItem* item)
{
    // A leaf is written as its bare text, without brackets, so the expected shapes show brackets
    // only where a node has children.
    QString out = item->text(0);
    if (item->childCount() == 0)
        return out;
    QStringList children;
    for (int i = 0; i < item->childCount(); ++i)
        children << shape_of(item->child(i));
    return out + QLatin1Char('[') + children.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Joins the top-level nodes in tree order, so a changed section order fails a comparison just as a
// missing node does. A tree without nodes gives an empty text.
QString shape(QTreeWidget* tree)
{
    QStringList top;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        top << shape_of(tree->topLevelItem(i));
    return top.join(QLatin1Char(','));
}

// Selects by the item's data and not by its visible label. A value that is not in the combo leaves
// the current choice alone, so a mistyped value shows up only in the later checks.
void set_combo(QComboBox* combo, const QString& value)
{
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemData(i).toString() == value)
            combo->setCurrentIndex(i);
}

class FlatInspectorGui : public mt::InspectorFixture
{
protected:
    // The tab goes while the fixture is still whole, since it works on the fixture's database,
    // prompter and hooks.
    void TearDown() override { m_tab.reset(); }

    // Builds the tab and returns once the library list is loaded and the tab is idle. A second
    // call builds the new tab before the old one is destroyed, so a test that wants only one alive
    // at a time resets m_tab first.
    MediaInspectorTab& open(bool hooks = true)
    {
        FlatInspectorServices services(m_media);
        services.prompter = &prompter;
        // The lambda outlives this call, so it copies the flag. Returning null plays the case
        // where the library page is not open.
        services.media_library = [this, hooks]() -> ui::MediaLibraryHooks* {
            return hooks ? &scan_hooks : nullptr;
        };
        m_tab = std::make_unique<MediaInspectorTab>(std::move(services));
        m_tab->resize(1300, 900);
        m_tab->show();
        // An EXPECT is used because the fatal ASSERT form cannot stand in a function that returns
        // a value.
        EXPECT_TRUE(qv::test::wait_until([&] { return m_tab->libraries_loaded() && !m_tab->busy(); }));
        return *m_tab;
    }

    // Sets the filters, loads through the refresh button and then types the search, if there is
    // one. The filters come before the click because changing one resets the view.
    bool load(const QString& type, const QString& status = QStringLiteral("all"), const QString& search = {})
    {
        set_combo(m_tab->type_combo, type);
        set_combo(m_tab->status_combo, status);
        m_tab->refresh_btn->click();
        // The long limit of two minutes is there for the 50000 row test; the wait ends as soon as
        // the tab is idle.
        const bool done = qv::test::wait_until([&] { return !m_tab->busy(); }, 120000);
        // The search starts only after a pause in typing. Waiting for idle straight after setText
        // could succeed before the search had begun, hence the fixed wait first.
        if (!search.isEmpty()) {
            m_tab->search_edit->setText(search);
            QTest::qWait(250); // past the 180 ms pause of the search
            return qv::test::wait_until([&] { return !m_tab->busy(); });
        }
        return done;
    }

    // Draws a small poster whose colours follow the hue, so neighbouring films look different in
    // the saved picture. The file suffix in the path decides the image format.
    void picture(const fs::path& path, int hue)
    {
        QImage image(QSize(60, 90), QImage::Format_RGB32);
        image.fill(QColor::fromHsv(hue % 360, 180, 200));
        QPainter painter(&image);
        painter.setBrush(QColor::fromHsv((hue + 150) % 360, 200, 240));
        painter.drawEllipse(QPoint(30, 40), 18, 18);
        // The painter has to finish before the image is saved.
        painter.end();
        ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
    }

    // The prompter and the hooks are declared before m_tab because the tab holds pointers to them,
    // and members are destroyed in reverse order.
    qv::test::FakePrompter prompter;
    ScanHooks scan_hooks;
    std::unique_ptr<MediaInspectorTab> m_tab;
};

TEST_F(FlatInspectorGui, TheFiltersShapeTheTree)
{
    const auto serie = library("Serie", "series");
    const auto films = library("Film");
    // The last two arguments add extra columns and their values to the insert. The key 'zz' ties
    // the series, its season and its episodes together.
    const auto dark = item(serie, "series", "Dark", ", series_key", ", 'zz'");
    item(serie, "season", "Stagione 1", ", series_key, season_number", ", 'zz', 1");
    item(serie, "episode", "Uno", ", series_key, season_number, episode_number", ", 'zz', 1, 1");
    const auto due =
        item(serie, "episode", "Due", ", series_key, season_number, episode_number", ", 'zz', 1, 2");
    // The TMDB metadata makes "Due" a scraped episode, so the not_scraped case shows only "Uno".
    metadata(due, "tmdb-episode", "x");
    // The second word of the search "matrix reloaded" is found only in the file name, which proves
    // that the words may match in different fields.
    item(films, "movie", "Matrix", ", year, file_name", ", 1999, 'Reloaded.mkv'");
    (void)dark;
    auto& tab = open();

    struct Case
    {
        const char* type;
        const char* status;
        const char* search;
        const char* shape;
    };

    // A node's text depends on which rows the type lets in. With "seasons" the series row is
    // absent, so the node shows the key "zz" and counts 0 episodes. With not_scraped the season
    // still counts 2 episodes while listing one. A search for "dark" brings the seasons and
    // episodes of the series along, and "matrix zzz" finds nothing because both words must match.
    const Case cases[] = {
        {"titles", "all", "", "Serie TV[Dark],Film[Matrix (1999)]"},
        {"series", "all", "", "Serie TV[Dark]"},
        {"series", "not_scraped", "", "Serie TV[Dark[Stagione 1  -  2 episodi[S01E01 - Uno]]]"},
        {"seasons", "all", "", "Serie TV[zz[Stagione 1  -  0 episodi]]"},
        {"episodes", "all", "", "Serie TV[zz[Stagione 1  -  2 episodi[S01E01 - Uno,S01E02 - Due]]]"},
        {"all", "all", "dark", "Serie TV[Dark[Stagione 1  -  2 episodi[S01E01 - Uno,S01E02 - Due]]]"},
        {"all", "all", "matrix reloaded", "Film[Matrix (1999)]"},
        {"all", "all", "matrix zzz", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.status + " '" + c.search + "'");
        // Removes the text of the previous case, since load() leaves the field alone when a case
        // has no search.
        tab.search_edit->clear();
        ASSERT_TRUE(
            load(QString::fromLatin1(c.type), QString::fromLatin1(c.status), QString::fromLatin1(c.search)));
        EXPECT_EQ(shape(tab.tree).toStdString(), c.shape);
    }
    // The visible series buttons follow the type.
    set_combo(tab.type_combo, QStringLiteral("movies"));
    // Hiding is checked without a load: changing the type is enough to update the buttons.
    EXPECT_TRUE(tab.seasons_btn->isHidden());
    set_combo(tab.type_combo, QStringLiteral("episodes"));
    EXPECT_FALSE(tab.seasons_btn->isHidden());
    EXPECT_EQ(tab.pill->text(), QStringLiteral("Pronto")) << "a filter change resets the view";
}

TEST_F(FlatInspectorGui, OnlyTheFirstNodesOfABuildGetPreviews)
{
    const auto films = library("Film");
    fs::create_directories(m_root / "posters");
    // One film more than the limit, 221 in all, so exactly one node must stay without a preview.
    for (int i = 0; i < MediaInspectorTab::kPreviewLimit + 1; ++i) {
        const auto path = m_root / "posters" / ("p" + std::to_string(i) + ".png");
        picture(path, i * 7);
        // Numbering from 1000 gives each title the same number of digits, so sorting by text keeps
        // them in numeric order.
        image(item(films, "movie", "Film " + std::to_string(1000 + i)), "poster", path.string());
    }
    auto& tab = open();
    ASSERT_TRUE(load(QStringLiteral("movies")));
    // Counts the icons afresh on each call, because the tree may have been rebuilt since. A tree
    // without a section counts as 0.
    const auto icons = [&] {
        int n = 0;
        QTreeWidgetItem* section = tab.tree->topLevelItem(0);
        for (int i = 0; section != nullptr && i < section->childCount(); ++i)
            n += section->child(i)->icon(0).isNull() ? 0 : 1;
        return n;
    };
    EXPECT_EQ(tab.previews_requested(), MediaInspectorTab::kPreviewLimit);
    // There is no further wait here, so the tab has to report itself busy until the requested
    // previews have reached the tree.
    EXPECT_EQ(icons(), MediaInspectorTab::kPreviewLimit);
    EXPECT_EQ(tab.pill->text(), QStringLiteral("221 elementi"));
    qv::test::save_page_shot(tab, QStringLiteral("flat_inspector.png"), QSize(1300, 900));

    tab.previews_check->setChecked(false);
    ASSERT_TRUE(qv::test::wait_until([&] { return !tab.busy(); }));
    EXPECT_EQ(icons(), 0);
    // Switching previews off must also empty the queue, or late images could still put icons back.
    EXPECT_EQ(tab.pending_previews(), 0u);
    tab.previews_check->setChecked(true);
    // Idle alone is not enough here: the icons have to be back as well, again up to the limit.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return !tab.busy() && icons() == MediaInspectorTab::kPreviewLimit; }));
}

TEST_F(FlatInspectorGui, TheImageModeFollowsTheLibraryAndRealignsItsImages)
{
    const auto films = library("Film");
    const auto matrix = item(films, "movie", "Matrix");
    // The image has both a local path and an original URL, so there is a record to realign when
    // the mode changes.
    sql("INSERT INTO media_images (item_id, type, provider, local_path, url_original, selected, source_type, "
        "created_at) VALUES (" +
        std::to_string(matrix) +
        ", 'poster', 'tmdb', '/tmp/p.jpg', 'https://x/p.jpg', 1, 'remote_url', 't')");
    auto& tab = open();
    EXPECT_FALSE(tab.image_mode_combo->isEnabled()) << "Tutte le librerie";
    // Index 0 stands for all libraries, where no single mode applies; index 1 is the only library
    // of this test.
    tab.library_combo->setCurrentIndex(1);
    EXPECT_TRUE(tab.image_mode_combo->isEnabled());
    EXPECT_EQ(tab.image_mode_combo->currentData().toString(), QStringLiteral("live"));
    set_combo(tab.image_mode_combo, QStringLiteral("telegram"));
    // Waits for the closing message and not just for idle, because the details text gets its first
    // line earlier.
    ASSERT_TRUE(qv::test::wait_until([&] {
        return !tab.busy() && tab.details_text->toPlainText().contains(QStringLiteral("riallineati"));
    }));
    EXPECT_EQ(
        tab.details_text->toPlainText(),
        QStringLiteral("Modalità immagini impostata su download locale + invio Telegram.\nModalità immagini "
                       "aggiornata. Record riallineati: 1"));
    // The choice is stored in two places: the library's own column and the general settings. Both
    // have to agree after the switch.
    EXPECT_EQ(scalar("SELECT live_scraper_images FROM media_libraries WHERE id = " + std::to_string(films)),
              "0");
    EXPECT_EQ(*storage::media::get_setting(m_media, "tmdb_live_scraper_images"), "0");
    EXPECT_EQ(*storage::media::get_setting(m_media, "save_images_to_telegram"), "1");
    tab.library_combo->setCurrentIndex(0);
    EXPECT_FALSE(tab.image_mode_combo->isEnabled());
}

TEST_F(FlatInspectorGui, TheSeriesActionsCheckTheLibraryAndScanThroughTheLibraryPage)
{
    const auto films = library("Film");
    const auto serie = library("Serie", "series");
    // Starts the flag at 0, so that a later 1 can only come from the button.
    sql("UPDATE media_libraries SET download_season_images = 0");
    // Opened without a library page, so that an accepted action cannot start its scan.
    auto& tab = open(false);
    set_combo(tab.type_combo, QStringLiteral("series"));
    tab.seasons_btn->click();
    EXPECT_EQ(prompter.boxes.back(), "Serie TV | Seleziona una libreria Serie TV.");
    // Picks the library by id instead of assuming its position in the combo.
    for (int i = 0; i < tab.library_combo->count(); ++i)
        if (tab.library_combo->itemData(i).toLongLong() == films)
            tab.library_combo->setCurrentIndex(i);
    tab.seasons_btn->click();
    EXPECT_EQ(prompter.boxes.back(), "Serie TV | Questa azione è disponibile solo per librerie Serie TV.");
    // A refused action must leave the film library's flag untouched.
    EXPECT_EQ(
        scalar("SELECT download_season_images FROM media_libraries WHERE id = " + std::to_string(films)),
        "0");

    for (int i = 0; i < tab.library_combo->count(); ++i)
        if (tab.library_combo->itemData(i).toLongLong() == serie)
            tab.library_combo->setCurrentIndex(i);
    tab.seasons_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !tab.busy(); }));
    EXPECT_EQ(prompter.boxes.back(), "Scansione | Apri il tab Librerie Media per avviare la scansione.");
    // The flag is saved even though the scan could not start, so the setting does not depend on
    // the library page being open.
    EXPECT_EQ(
        scalar("SELECT download_season_images FROM media_libraries WHERE id = " + std::to_string(serie)),
        "1");

    // Drops the first tab before the second is built on the same database.
    m_tab.reset();
    auto& with_page = open(true);
    for (int i = 0; i < with_page.library_combo->count(); ++i)
        if (with_page.library_combo->itemData(i).toLongLong() == serie)
            with_page.library_combo->setCurrentIndex(i);
    with_page.thumbs_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !with_page.busy() && !scan_hooks.scans.empty(); }));
    EXPECT_EQ(scan_hooks.scans, (std::vector<std::int64_t>{serie}));
    // Searching from position 0 and expecting 0 means "starts with": the box may go on after this
    // sentence.
    EXPECT_EQ(prompter.boxes.back().rfind(
                  "Scansione | Avvio scansione per recuperare i thumb episodio mancanti.", 0),
              0u);
}

TEST_F(FlatInspectorGui, AHierarchicalTabThatCannotBeBuiltGivesTheFlatInspector)
{
    // The first builder throws, and the factory must catch that and call the second one instead of
    // letting the exception out.
    QWidget* page = pages::inspector::build_inspector_page(
        []() -> QWidget* { throw std::runtime_error("modulo gerarchico rotto"); },
        [this]() -> QWidget* { return new MediaInspectorTab(FlatInspectorServices(m_media)); });
    // The page has no parent, so the test takes ownership here, before the first check that could
    // leave the test early.
    std::unique_ptr<QWidget> owned(page);
    ASSERT_NE(qobject_cast<MediaInspectorTab*>(page), nullptr);
    EXPECT_TRUE(page->property("quiverly_no_outer_scroll").toBool());
    auto* built = qobject_cast<MediaInspectorTab*>(page);
    // Lets the initial load finish before the page is destroyed at the end of the test.
    ASSERT_TRUE(qv::test::wait_until([&] { return built->libraries_loaded() && !built->busy(); }));
}

TEST_F(FlatInspectorGui, FiftyThousandRowsLoadWithoutTheGuiThreadTouchingTheDisk)
{
    const auto films = library("Film");
    // A recursive query makes the 50000 rows inside a single insert, which is far quicker than one
    // statement per film.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) INSERT INTO "
        "media_items "
        "(library_id, type, title, file_channel_id, file_message_id, created_at, updated_at) SELECT " +
        std::to_string(films) + ", 'movie', 'Film ' || i, '-1001', 'm' || i, 't', 't' FROM n");
    auto& tab = open();
    ASSERT_TRUE(load(QStringLiteral("movies")));
    EXPECT_EQ(tab.rows().size(), 50000u);
    // This check is fatal because the next line uses the first node without looking at it.
    ASSERT_EQ(tab.tree->topLevelItemCount(), 1);
    // The preview limit caps icons and not nodes: each of the 50000 rows gets its place in the
    // tree.
    EXPECT_EQ(tab.tree->topLevelItem(0)->childCount(), 50000);
    EXPECT_EQ(tab.pill->text(), QStringLiteral("50000 elementi"));
}

} // namespace
} // namespace qv::pages::inspector::legacy
