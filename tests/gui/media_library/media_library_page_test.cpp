// The library management page driven as a person drives it: its layout, its dialogs, and the roads of
// adding, scanning, pausing, stopping, editing and removing a library, over a real index and media
// database, with every box answered by a scripted prompter.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include "pages/media_library/library_dialogs.h"
#include "pages/media_library/media_library_tab.h"
#include "pages/media_library/workers/media_scan_worker.h"
#include "storage/media/libraries.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/media/catalog/scan_fixture.h"

namespace qv::pages::media_library {
namespace {

namespace sm = storage::media;
using qv::test::wait_until;

/// Runs `fn` on the next modal dialog named `name` once it shows, from a timer inside its exec.
void when_modal(const QString& name, std::function<void(QDialog&)> fn)
{
    // Parented to the application, the timer outlives this call, which returns at once. A test
    // therefore calls when_modal before the action that opens the dialog: the opening call blocks
    // in its own event loop, and the tick delivered there is what reaches the dialog.
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, name, fn] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // The name check lets two waits be armed at once. With a picker open over the library
        // dialog, activeModalWidget gives the picker, so the timer waiting for the other name just
        // ticks again 20 ms later.
        if (dialog == nullptr || dialog->objectName() != name || !dialog->isVisible())
            return;
        // Stopped before `fn` runs, because `fn` may open another dialog or wait in a nested event
        // loop, where a live timer would tick again and run `fn` a second time on the same dialog.
        timer->stop();
        // The timer owns the connected lambda, which is still executing here, so a plain delete
        // would destroy the captures `fn` is about to use.
        timer->deleteLater();
        fn(*dialog);
    });
    timer->start();
}

// Looks at direct children and at column 0. The null result doubles as "not loaded yet" for a
// caller that polls it while a folder's children are still arriving.
QTreeWidgetItem* child_named(QTreeWidgetItem* parent, const QString& name)
{
    for (int i = 0; i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == name)
            return parent->child(i);
    return nullptr;
}

// Fixture that seeds an index with films, a series and music, and builds the page on the first
// call of page() rather than in SetUp. A test can thus insert libraries, events or half-done
// removals first and have them met by the page's very first load.
class MediaLibraryPageGui : public media::catalog::test::ScanFixture
{
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        folder("film", "Film");
        // Films 1 to 120 get years between 1950 and 2019: 1 gives 1951, 69 gives 2019, 70 wraps to
        // 1950 and 120 gives 2000. The count matters, since the scan test expects exactly 120
        // files and 120 items from this folder.
        for (int i = 1; i <= 120; ++i)
            file(std::to_string(i),
                 "film",
                 "Titolo " + std::to_string(i) + " (" + std::to_string(1950 + i % 70) + ").mkv");
        // One show with one season and two episodes, three folder levels deep. The last argument
        // of folder() is the parent's id, so a parent is written before its children.
        folder("serie", "Serie");
        folder("show", "Show (2010)", "serie");
        folder("s1", "Season 1", "show");
        file("201", "s1", "Show.S01E01.mkv");
        file("202", "s1", "Show.S01E02.mkv");
        // Three albums of one track each under a single artist. The music test relies on finding 3
        // rows in music_albums after a scan.
        folder("mus", "Musica");
        folder("art", "Artist A", "mus");
        folder("one", "Album One (2001)", "art");
        folder("two", "Album Two (2003)", "art");
        folder("three", "Album Three (2005)", "art");
        file("301", "one", "01 - Uno.flac");
        file("302", "two", "01 - Due.flac");
        file("303", "three", "01 - Tre.flac");
        setting("music_use_genre_fallback", "0");
    }

    void TearDown() override
    {
        // The page goes first because it was given the media database and the index path of the
        // base fixture, which must still be there while the page closes.
        m_page.reset();
        ScanFixture::TearDown();
    }

    // Builds the page on the first call and hands back the same one afterwards. It returns once
    // the libraries are loaded and no job is pending, so rows can be read at once. Libraries
    // inserted after that first call show up after a refresh, not through another call of page().
    MediaLibraryTab& page()
    {
        if (!m_page) {
            MediaLibraryServices services;
            services.media = m_media;
            // The closure holds its own copy of the index path, so it does not reach back into the
            // fixture when the page calls it.
            services.index_path = [index = m_index] {
                return index;
            };
            services.prompter = &m_prompter;
            m_page = std::make_unique<MediaLibraryTab>(std::move(services));
            m_page->resize(1280, 900);
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not
            // compile in a function that returns a reference. The same holds for button() below.
            EXPECT_TRUE(
                wait_until([&] { return m_page->libraries_loaded() && m_page->pending_jobs() == 0; }));
        }
        return *m_page;
    }

    // Looks a widget up by object name and type, and gives null when either does not match. It
    // goes through page(), so the first lookup of a test also builds the page and waits for it to
    // load.
    template <class W> W* child(const char* name) { return page().findChild<W*>(QString::fromUtf8(name)); }

    // Records a failure with the missing name but still returns null, so a caller that goes on to
    // use the pointer depends on the button being there.
    QPushButton* button(const char* name)
    {
        auto* found = child<QPushButton>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Both halves are needed: queued jobs and long-running work such as a scan are counted
    // separately, and a test that goes on after one of them could read a state the other is about
    // to change.
    bool idle() { return page().pending_jobs() == 0 && !page().has_running_work(); }

    // Finds the row by the id in column 0, so it does not depend on how the table is sorted. It
    // returns false when the id is not among the rows shown, which callers assert on, because the
    // commands they click next act on the selection.
    bool select_library(std::int64_t id)
    {
        auto* table = child<QTableWidget>("table");
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0) != nullptr && table->item(r, 0)->text().toLongLong() == id) {
                // The current cell and the selected rows are separate notions in a table widget,
                // so both are set to the same row.
                table->setCurrentCell(r, 1);
                table->selectRow(r);
                return true;
            }
        return false;
    }

    QString log_text() { return child<QPlainTextEdit>("log")->toPlainText(); }

    QString pill() { return child<QLabel>("statusPill")->text(); }

    // Searches every box recorded so far, as a substring of "title | text". Matching a box does
    // not consume it, so a test that must see a new one empties m_prompter.boxes first.
    bool box_shown(const std::string& text)
    {
        for (const auto& box : m_prompter.boxes)
            if (box.find(text) != std::string::npos)
                return true;
        return false;
    }

    /// Waits until the page's scan worker runs, pauses it and waits until it reports the pause.
    void pause_running_scan()
    {
        // The worker may not exist yet just after a click, so the null test precedes isRunning. An
        // ASSERT in this helper leaves the helper, not the test that called it.
        ASSERT_TRUE(
            wait_until([&] { return page().scan_worker() != nullptr && page().scan_worker()->isRunning(); }));
        // The label flips within the click itself, so it is checked at once. The worker takes
        // notice later, in its own time, and that is why the next step waits for its log line.
        button("pause_btn")->click();
        EXPECT_EQ(button("pause_btn")->text(), QStringLiteral("▶️ Riprendi"));
        ASSERT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral("Scansione in pausa")); }));
    }

    // Declared before the page so that it is destroyed after it: the page keeps a raw pointer to
    // this prompter.
    qv::test::FakePrompter m_prompter;
    std::unique_ptr<MediaLibraryTab> m_page;
};

TEST_F(MediaLibraryPageGui, TheCommandsCarryTheirLabelsVariantsTipsAndIcons)
{
    // One expected button. A null variant means the property must be empty, while a null tip means
    // that the tooltip is not compared.
    struct Command
    {
        const char* attr;
        const char* label;
        const char* variant;
        const char* icon;
        const char* tip;
    };

    // The key in the first column is the button's object name, which is how every row is looked
    // up. The texts are compared exactly, down to spaces and dots, so a changed label or tip on
    // the page has to be changed here too.
    const Command commands[] = {
        {"add_btn",
         "Aggiungi libreria",
         "success",
         "add",
         "Crea una nuova libreria media partendo da una cartella Quiverly."},
        {"edit_btn",
         "Modifica",
         "info",
         "edit",
         "Modifica nome, tipo, cartella e profilo scraper della libreria selezionata."},
        {"remove_btn",
         "Rimuovi libreria",
         "danger",
         "delete",
         "Rimuove solo la libreria dal database media. I file Telegram non vengono toccati."},
        {"catalog_sync_btn",
         "Allinea e pubblica DB",
         "success",
         "sync",
         "Flusso completo: allinea librerie, scansiona le novità e pubblica il DB media aggiornato sui "
         "canali Telegram "
         "configurati."},
        {"align_btn",
         "Allinea file system",
         "success",
         "sync",
         "Confronta le librerie selezionate con il file system Quiverly e corregge il DB media."},
        {"scan_btn",
         "Scansiona",
         "warning",
         "scan",
         "Scansiona la libreria selezionata e aggiorna catalogo, metadata e associazioni."},
        {"refresh_meta_btn",
         "Metadata",
         "warning",
         "refresh",
         "Rilegge metadata e scraper per la libreria selezionata."},
        {"refresh_all_app_db_btn",
         "Rigenera DB",
         "success",
         "database",
         "Aggiorna metadata di tutte le librerie e poi rigenera/pubblica il DB app Android/TV."},
        {"cover_sync_btn",
         "Copertine",
         "info",
         "image",
         "Scarica o carica copertine e immagini collegate alla libreria selezionata."},
        {"episode_images_btn",
         "Thumb episodi",
         "info",
         "image",
         "Per Serie TV: scarica miniature mancanti degli episodi."},
        {"restore_btn",
         "Ripristina DB",
         "warning",
         "restore",
         "Ripristina l'ultimo database media disponibile da Telegram."},
        {"library_bots_btn",
         "Bot Librerie",
         "info",
         "bot",
         "Apri il pannello Bot Librerie per associare bot e verificare i permessi canale."},
        {"stream_bot_check_btn",
         "Bot streaming",
         "info",
         "bot",
         "Controlla tutti i bot sui canali usati dai file e prepara la cache stream."},
        {"pause_btn", "Pausa", "neutral", "stop", "Mette in pausa l'operazione in corso, quando supportato."},
        {"stop_btn", "Stop", "danger", "stop", "Interrompe l'operazione in corso in modo sicuro."},
        {"pick_channels_btn", "Scegli canali...", nullptr, "folder_open", nullptr},
        {"refresh_channels_btn", "Aggiorna lista", nullptr, "refresh", nullptr},
        {"backup_tab_btn", "Backup DB Telegram", "success", "backup", nullptr},
        {"app_snapshot_tab_btn", "Rigenera DB app", "info", "database", nullptr},
        {"restore_tab_btn", "Ripristina DB", "warning", "restore", nullptr},
        {"save_settings_btn", "Salva impostazioni media", "success", "settings", nullptr},
        {"metadata_test_btn", "Test TMDB", "info", "scan", nullptr},
        {"metadata_refresh_btn", "Aggiorna metadata", "warning", "refresh", nullptr},
        {"metadata_refresh_all_btn", "Aggiorna e rigenera DB", "success", "database", nullptr},
        {"test_tidal_btn", "Test connessione TIDAL", "info", "telegram", nullptr},
        {"tidal_save_btn", "Salva TIDAL", "success", "settings", nullptr},
        {"image_save_btn", "Salva immagini", "success", "settings", nullptr},
        {"clear_image_cache_btn", "Pulisci cache", "warning", "delete", nullptr},
        {"sync_log_refresh_btn", "Aggiorna", "info", "refresh", nullptr},
    };
    for (const Command& c : commands) {
        // Adds the button's name to each failure inside the loop, since the comparisons would
        // otherwise report two strings without saying whose they are.
        SCOPED_TRACE(c.attr);
        QPushButton* b = button(c.attr);
        // button() has already recorded a missing button. This stops the test before the null
        // pointer is used.
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), QString::fromUtf8(c.label));
        // An unset property converts to an empty string, so a button without a variant passes
        // against the empty QString given here.
        EXPECT_EQ(b->property("variant").toString(), c.variant ? QString::fromUtf8(c.variant) : QString());
        // The icon is compared by the key stored on the button, since two QIcon objects offer no
        // equality test.
        EXPECT_EQ(b->property("qv_icon_key").toString(), QString::fromUtf8(c.icon));
        if (c.tip != nullptr) {
            EXPECT_EQ(b->toolTip(), QString::fromUtf8(c.tip));
        }
    }
    // These seven have no info button; every other command in a button row has one beside it.
    for (const char* plain : {"metadata_test_btn",
                              "tidal_save_btn",
                              "image_save_btn",
                              "clear_image_cache_btn",
                              "sync_log_refresh_btn",
                              "pause_btn",
                              "stop_btn"})
        EXPECT_NE(button(plain)->parentWidget()->objectName(), QStringLiteral("libraryButtonRow")) << plain;
    // A button in neither list, pick_channels_btn for one, has no expectation about its row here.
    for (const char* with : {"add_btn",
                             "edit_btn",
                             "remove_btn",
                             "catalog_sync_btn",
                             "align_btn",
                             "scan_btn",
                             "refresh_meta_btn",
                             "refresh_all_app_db_btn",
                             "cover_sync_btn",
                             "episode_images_btn",
                             "restore_btn",
                             "library_bots_btn",
                             "stream_bot_check_btn",
                             "backup_tab_btn",
                             "save_settings_btn",
                             "metadata_refresh_btn",
                             "test_tidal_btn"}) {
        // The row must be the button's direct parent. Wrapping the button in one more widget would
        // fail here even if the page looked the same.
        QWidget* row = button(with)->parentWidget();
        EXPECT_EQ(row->objectName(), QStringLiteral("libraryButtonRow")) << with;
        auto* info = row->findChild<QPushButton*>(QStringLiteral("infoButton"));
        ASSERT_NE(info, nullptr) << with;
        EXPECT_TRUE(info->toolTip().startsWith(QStringLiteral("Info: "))) << with;
    }
    // Nothing is running on a page that has just loaded, so there is nothing to pause or stop and
    // the pill reads ready.
    EXPECT_FALSE(button("pause_btn")->isEnabled());
    EXPECT_FALSE(button("stop_btn")->isEnabled());
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
    // The "Azioni" column stays within its bound whatever the labels' font.
    for (auto* group : page().findChildren<QGroupBox*>()) {
        if (group->title() == QStringLiteral("Azioni")) {
            // Bounds the maximum width and not the current one, so the result does not depend on
            // the layout having run or on the size of the window.
            EXPECT_LE(group->maximumWidth(), 292);
        }
    }
    // Long lines wrap inside the log: no horizontal scroll bar.
    auto* log = child<QPlainTextEdit>("log");
    // 600 characters without a blank, the hardest case for wrapping. The two checks that follow
    // are on the wrap mode and the scroll bar policy, not on pixels.
    page().append_log(QString(600, QLatin1Char('x')));
    EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The masked fields.
    EXPECT_EQ(child<QLineEdit>("tmdb_key_edit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(child<QLineEdit>("tidal_client_secret_edit")->echoMode(), QLineEdit::Password);
}

TEST_F(MediaLibraryPageGui, NoLibraryShowsZeroAndTheSyncLogListsItsLimitWhileTheCardCountsAll)
{
    // Inserts 5000 events, each with 1 added, 1 moved, 1 renamed, 2 removed and 1 orphan series
    // removed. The time is built from i: 3725 gives minute 62 % 60 = 2 and second 5, so
    // "00:02:05", the same as for 125. This runs before page(), so the first load already finds
    // the rows.
    sm::test::exec(
        m_media.file(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO media_sync_events (operation, library_id, library_name, added_items, moved_items, "
        "renamed_items, removed_items, removed_orphan_series, created_at) SELECT 'align', 1, 'Film', 1, 1, "
        "1, 2, 1, printf('2026-01-01 00:%02d:%02d', i / 60 % 60, i % 60) FROM n");
    page();
    EXPECT_EQ(child<QTableWidget>("table")->rowCount(), 0);
    // With no rows the range reads 0-0 and not 1-0, and neither arrow leads anywhere.
    EXPECT_EQ(child<QLabel>("library_page_label")->text(), QStringLiteral("0-0 di 0"));
    EXPECT_FALSE(button("library_prev_btn")->isEnabled());
    EXPECT_FALSE(button("library_next_btn")->isEnabled());
    for (const char* card : {"summary_libraries_value", "summary_items_value", "summary_bots_value"})
        EXPECT_EQ(child<QLabel>(card)->text(), QStringLiteral("0")) << card;
    auto* sync = child<QTableWidget>("sync_log_table");
    // The table stops at its default limit of 200 rows, while the cards below it sum over all 5000
    // events.
    ASSERT_TRUE(wait_until([&] { return sync->rowCount() == 200; }));
    EXPECT_EQ(child<QLabel>("sync_log_events_value")->text(), QStringLiteral("5.000"));
    EXPECT_EQ(child<QLabel>("sync_log_added_value")->text(), QStringLiteral("5.000"));
    // Changed means moved plus renamed: 5000 × (1 + 1) = 10000.
    EXPECT_EQ(child<QLabel>("sync_log_changed_value")->text(), QStringLiteral("10.000"));
    // Removed takes in the orphan series: 5000 × (2 + 1) = 15000.
    EXPECT_EQ(child<QLabel>("sync_log_removed_value")->text(), QStringLiteral("15.000"));
    EXPECT_EQ(sync->item(0, 1)->text(), QStringLiteral("Allinea"));
    // The same sum for a single row, 2 items and 1 orphan series.
    EXPECT_EQ(sync->item(0, 8)->text(), QStringLiteral("3"));
    // The first entry of the combo is the limit of 100. The change reloads the table in the
    // background, hence the wait.
    child<QComboBox>("sync_log_limit_combo")->setCurrentIndex(0);
    ASSERT_TRUE(wait_until([&] { return sync->rowCount() == 100; }));

    // The masked keys reach no log line when the settings are saved.
    child<QLineEdit>("tmdb_key_edit")->setText(QStringLiteral("chiave-segreta"));
    child<QLineEdit>("tidal_client_secret_edit")->setText(QStringLiteral("segreto-tidal"));
    button("save_settings_btn")->click();
    // Waits for the closing line and for idleness, so the two searches that follow look at the log
    // of the whole save and not at its beginning.
    ASSERT_TRUE(wait_until(
        [&] { return idle() && log_text().contains(QStringLiteral("Impostazioni media salvate.")); }));
    EXPECT_FALSE(log_text().contains(QStringLiteral("chiave-segreta")));
    EXPECT_FALSE(log_text().contains(QStringLiteral("segreto-tidal")));
    // Read back from the database, which shows that the key did go through the save and was merely
    // kept out of the log.
    EXPECT_EQ(sm::get_setting(m_media, "tmdb_api_key").value(), "chiave-segreta");
}

TEST_F(MediaLibraryPageGui, TheHelpOfAKeyWithoutTextAndTheStreamBotText)
{
    QString title;
    QString body;
    // Runs inside the dialog's event loop and copies the texts out, because they are compared
    // after the dialog has closed. Its accept() is what lets show_button_doc return.
    const auto read_and_close = [&](QDialog& dialog) {
        title = dialog.windowTitle();
        body = dialog.findChild<QPlainTextEdit*>(QStringLiteral("buttonDocBody"))->toPlainText();
        EXPECT_EQ(
            dialog.findChild<QPlainTextEdit*>(QStringLiteral("buttonDocBody"))->horizontalScrollBarPolicy(),
            Qt::ScrollBarAlwaysOff);
        dialog.accept();
    };
    when_modal(QStringLiteral("buttonDocDialog"), read_and_close);
    // An unknown key is no error: the dialog opens with a general title and a fallback sentence.
    page().show_button_doc(QStringLiteral("nessuna"));
    EXPECT_EQ(title, QStringLiteral("Info - Documentazione"));
    EXPECT_EQ(body, QStringLiteral("Nessuna documentazione specifica disponibile per questo comando."));
    when_modal(QStringLiteral("buttonDocDialog"), read_and_close);
    page().show_button_doc(QStringLiteral("stream_bot_check"));
    EXPECT_EQ(title, QStringLiteral("Info - Aggiorna bot streaming"));
    EXPECT_TRUE(body.startsWith(QStringLiteral("Scopo utente:")));
    // The long text is checked at its start and its end, which is enough to tell it from the
    // fallback and to notice a cut.
    EXPECT_TRUE(
        body.endsWith(QStringLiteral("Scrive solo firme hash dei bot e stati canale nel DB locale.")));
}

TEST_F(MediaLibraryPageGui, TheLibraryDialogNamesFromTheFolderAndOffersTheProfilesOfTheType)
{
    const auto profiles = sm::list_scraper_profiles(m_media);
    ASSERT_TRUE(profiles.ok());
    ASSERT_EQ(profiles->size(), 6U);
    // The dialog is never executed in this test. Its widgets and methods are driven directly, so
    // no event loop or timer is needed.
    LibraryDialog dialog(nullptr, *profiles, {}, m_prompter);
    auto* type = dialog.findChild<QComboBox*>(QStringLiteral("type_combo"));
    auto* profile = dialog.findChild<QComboBox*>(QStringLiteral("profile_combo"));
    // Joins the entries in their order, so one comparison covers which profiles are offered, how
    // they are labelled and how they are sorted.
    const auto offered = [&] {
        QStringList out;
        for (int i = 0; i < profile->count(); ++i)
            out << profile->itemText(i);
        return out.join(QStringLiteral("|"));
    };
    // The type is chosen by its data value, not by its position or its translated label. Each
    // change refills the profile box at once, so it can be read straight away.
    type->setCurrentIndex(type->findData(QStringLiteral("movie")));
    EXPECT_EQ(offered(),
              QStringLiteral("Predefinito app|Film - NFO + TMDb (nfo+tmdb)|Predefinito (nfo+tmdb)"));
    type->setCurrentIndex(type->findData(QStringLiteral("series")));
    EXPECT_EQ(offered(),
              QStringLiteral(
                  "Predefinito app|Film - NFO + TMDb (nfo+tmdb)|Predefinito (nfo+tmdb)|Serie TV - NFO + TMDb "
                  "(nfo+tmdb)"));
    type->setCurrentIndex(type->findData(QStringLiteral("music")));
    // The six stored profiles plus the "Predefinito app" entry. Music and photos filter nothing
    // out, unlike movie with 3 entries and series with 4.
    EXPECT_EQ(profile->count(), 7);
    type->setCurrentIndex(type->findData(QStringLiteral("photos")));
    EXPECT_EQ(profile->count(), 7);

    // The two series boxes follow the type and keep their state while disabled.
    type->setCurrentIndex(type->findData(QStringLiteral("series")));
    auto* seasons = dialog.findChild<QCheckBox*>(QStringLiteral("download_season_images_check"));
    seasons->setChecked(true);
    type->setCurrentIndex(type->findData(QStringLiteral("movie")));
    EXPECT_FALSE(seasons->isEnabled());
    // values() reports false for a disabled box although its tick is still there, so a film
    // library is not saved with series options. Going back to series brings the tick back into the
    // values.
    EXPECT_FALSE(dialog.values().download_season_images);
    EXPECT_FALSE(dialog.values().download_episode_images);
    type->setCurrentIndex(type->findData(QStringLiteral("series")));
    EXPECT_TRUE(seasons->isEnabled());
    EXPECT_TRUE(dialog.values().download_season_images);

    // An empty name takes the folder's last segment; the root gives its label.
    dialog.take_folder(QStringLiteral("az"), QStringLiteral("Cartella Radice / Film / Azione"));
    EXPECT_EQ(dialog.values().name, "Azione");
    EXPECT_EQ(dialog.values().root_folder_id, "az");
    // A new dialog, because the first one already has a name and a chosen folder fills the name in
    // when it is empty.
    LibraryDialog root(nullptr, *profiles, {}, m_prompter);
    root.take_folder(QStringLiteral("0000000000"), QStringLiteral("Cartella Radice"));
    EXPECT_EQ(root.values().name, "Cartella Radice");
    // OK with an empty name warns and keeps the dialog open.
    LibraryDialog empty(nullptr, *profiles, {}, m_prompter);
    // Called without exec, so the result still has its initial value, and it stays different from
    // Accepted when the check for a name refuses.
    empty.accept();
    EXPECT_NE(empty.result(), QDialog::Accepted);
    EXPECT_TRUE(box_shown("Libreria | Inserisci un nome libreria."));

    // A stored profile that does not fit the type: "Predefinito app", but music falls back to TIDAL.
    auto with_film_only = *profiles;
    // A profile with just a movie provider, which therefore does not fit a music library. It
    // exists in the copied list and not in the database, so the other dialogs of this test do not
    // see it.
    sm::ScraperProfile film_only;
    film_only.id = 99;
    film_only.name = "Solo film";
    film_only.movie_provider = "tmdb";
    with_film_only.push_back(film_only);
    sm::MediaLibrary music;
    music.name = "M";
    music.type = "music";
    music.scraper_profile_id = 99;
    LibraryDialog stored_music(nullptr, with_film_only, {}, m_prompter, music);
    EXPECT_EQ(stored_music.findChild<QComboBox*>(QStringLiteral("profile_combo"))->currentText(),
              QStringLiteral("Musica - TIDAL + tag locali (tidal+tags)"));
    sm::MediaLibrary series = music;
    // The opposite mismatch: a series library that points at a profile for local music tags. A
    // series has no special fallback, so the box goes to "Predefinito app".
    series.type = "series";
    // The profile's id was assigned by the database, so it is looked up by name.
    for (const auto& p : *profiles)
        if (p.name == "Musica - solo tag locali")
            series.scraper_profile_id = p.id;
    LibraryDialog stored_series(nullptr, *profiles, {}, m_prompter, series);
    EXPECT_EQ(stored_series.findChild<QComboBox*>(QStringLiteral("profile_combo"))->currentText(),
              QStringLiteral("Predefinito app"));
}

TEST_F(MediaLibraryPageGui, AFolderExpandedTwiceListsItsChildrenOnce)
{
    int asked = 0;
    // Stands in for the index and counts how often it is asked. Just the root id has children; any
    // other folder gets an empty answer.
    FolderLoader loader = [&](const QString& id, std::function<void(std::vector<FolderEntry>)> done) {
        ++asked;
        std::vector<FolderEntry> children;
        if (id == QStringLiteral("0000000000"))
            children = {
                {QStringLiteral("a"), QStringLiteral("Film"), QStringLiteral("Cartella Radice / Film")},
                {QStringLiteral("b"), QString(), QStringLiteral("Cartella Radice / b")}};
        // Answers on a later turn of the event loop, after the loader has returned, as a real
        // query would. The children are captured by copy because the local vector is gone by then.
        QTimer::singleShot(0, [done, children] { done(children); });
    };
    FolderPickerDialog picker(nullptr, loader);
    QTreeWidgetItem* root = picker.tree()->topLevelItem(0);
    // The picker asks for the root's children by itself, without a click from the test.
    ASSERT_TRUE(wait_until([&] { return root->childCount() == 2; }));
    root->setExpanded(false);
    root->setExpanded(true);
    // Gives a second answer the time to arrive, had the second expansion asked for one. The count
    // of children and the count of calls together tell a repeated load from a doubled list.
    QTest::qWait(50);
    EXPECT_EQ(root->childCount(), 2);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(root->child(1)->text(0), QStringLiteral("b")) << "a folder without a name shows its id";
    // The folder shows an arrow before its own children are known, since they are asked for on
    // expansion. Without it the folder could not be opened.
    EXPECT_EQ(root->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    // The root is selected from the start, so accepting at once gives a valid folder.
    EXPECT_EQ(picker.selected_folder_id(), QStringLiteral("0000000000"));
    EXPECT_EQ(picker.selected_folder_path(), QStringLiteral("Cartella Radice"));
    picker.tree()->setCurrentItem(root->child(0));
    EXPECT_EQ(picker.selected_folder_id(), QStringLiteral("a"));
    // The path is the one the loader supplied with the entry.
    EXPECT_EQ(picker.selected_folder_path(), QStringLiteral("Cartella Radice / Film"));
}

TEST_F(MediaLibraryPageGui, ALibraryAddedFromItsFolderIsScannedPausedResumedAndStopped)
{
    EXPECT_EQ(child<QLabel>("library_page_label")->text(), QStringLiteral("0-0 di 0"));
    bool named = false;
    // The two waits are nested: the outer one acts in the library dialog and arms the inner one
    // just before the click that opens the picker. That click does not return until the picker is
    // closed, so the name can be read on the line after it.
    when_modal(QStringLiteral("libraryDialog"), [&](QDialog& dialog) {
        when_modal(QStringLiteral("folderPickerDialog"), [&](QDialog& picker_dialog) {
            auto* picker = static_cast<FolderPickerDialog*>(&picker_dialog);
            QTreeWidgetItem* root = picker->tree()->topLevelItem(0);
            // This wait runs the event loop inside the timer's callback, which lets the index's
            // answer arrive while the picker stays open.
            ASSERT_TRUE(wait_until([&] { return child_named(root, QStringLiteral("Film")) != nullptr; }));
            picker->tree()->setCurrentItem(child_named(root, QStringLiteral("Film")));
            picker->accept();
        });
        dialog.findChild<QPushButton*>(QStringLiteral("pick_folder_btn"))->click();
        // Kept in a flag and checked later, because the dialog is no longer there once the click
        // on add_btn has returned.
        named = dialog.findChild<QLineEdit*>(QStringLiteral("name_edit"))->text() == QStringLiteral("Film");
        dialog.accept();
    });
    // The answer is queued before the click, since the question comes up while the page is
    // creating the library and has to find it ready.
    m_prompter.yes_no = {true}; // "Vuoi scansionare subito questa libreria?"
    button("add_btn")->click();
    ASSERT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral("Libreria creata: Film")); }));
    EXPECT_TRUE(named) << "the name fills in from the folder";
    EXPECT_TRUE(box_shown("Scansione | Vuoi scansionare subito questa libreria?"));
    pause_running_scan();
    EXPECT_EQ(pill(), QStringLiteral("In corso: Scansione"));
    EXPECT_FALSE(button("scan_btn")->isEnabled());
    // The bar is read after the worker has reported its pause. An equal value 400 ms later shows
    // that it is holding and not just slow.
    const int held = child<QProgressBar>("progress")->value();
    QTest::qWait(400);
    EXPECT_TRUE(page().scan_worker()->isRunning()) << "the pause holds the scan";
    EXPECT_EQ(child<QProgressBar>("progress")->value(), held);
    button("pause_btn")->click();
    // After a resume the label carries its symbol, while a page that has just opened says plain
    // "Pausa".
    EXPECT_EQ(button("pause_btn")->text(), QStringLiteral("⏸️ Pausa"));
    // Waits for the pill as well as for idleness, so the checks below see the page after it has
    // dealt with the end of the scan.
    ASSERT_TRUE(wait_until([&] { return idle() && pill() == QStringLiteral("Pronto"); }, 120000));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Scansione Film: 120 file")));
    EXPECT_TRUE(log_text().contains(QStringLiteral("Scansione completata.")));
    EXPECT_EQ(child<QProgressBar>("progress")->value(), 100);
    ASSERT_EQ(page().library_rows().size(), 1U);
    EXPECT_EQ(page().library_rows()[0].item_count, 120) << "the list is refreshed";
    EXPECT_EQ(child<QLabel>("summary_items_value")->text(), QStringLiteral("120"));

    // A second scan, held and stopped: the question, then the scanner's own warning.
    ASSERT_TRUE(select_library(page().library_rows()[0].id));
    m_prompter.yes_no = {true}; // "Interrompi"
    button("scan_btn")->click();
    pause_running_scan();
    // Stopping a scan that is paused is the hard case: the worker has to leave its wait and end,
    // otherwise the page would not become idle again.
    button("stop_btn")->click();
    EXPECT_TRUE(
        box_shown("Interrompi | Interrompere l'operazione in corso? Al prossimo avvio verranno saltati gli "
                  "elementi già completati."));
    // Disabled as soon as the question is answered, while the worker may still be winding down, so
    // a second stop cannot be asked for.
    EXPECT_FALSE(button("stop_btn")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000));
    EXPECT_TRUE(box_shown("Scansione | Scansione annullata."));
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
}

TEST_F(MediaLibraryPageGui, AMetadataRefreshAndAnEditThatSwitchesLiveImages)
{
    // Created before page() is called, so it is in the first list loaded and select_library can
    // find it.
    const auto id = library("Serie", "series", "serie");
    page();
    ASSERT_TRUE(select_library(id));
    button("refresh_meta_btn")->click();
    ASSERT_TRUE(wait_until(
        [&] { return log_text().contains(QStringLiteral("Aggiornamento metadati avviato per libreria")); }));
    EXPECT_EQ(pill(), QStringLiteral("In corso: Metadati"));
    ASSERT_TRUE(wait_until([&] { return idle(); }, 60000));
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));

    // Selected again so that the edit does not depend on what the refresh did to the selection.
    ASSERT_TRUE(select_library(id));
    when_modal(QStringLiteral("libraryDialog"), [](QDialog& dialog) {
        // Unticking this box is the whole edit. The log then names the local file/Telegram image
        // mode and counts the records it brought into line.
        dialog.findChild<QCheckBox*>(QStringLiteral("live_scraper_images_check"))->setChecked(false);
        dialog.accept();
    });
    button("edit_btn")->click();
    ASSERT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral("Record riallineati: ")); }));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Libreria aggiornata: %1. Modalità immagini: file locale/Telegram.").arg(id)));
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // Read from the database and not from the page, so it proves the change was stored.
    EXPECT_FALSE(sm::get_library(m_media, id).value()->live_scraper_images);
}

TEST_F(MediaLibraryPageGui, BothRemovalChoicesAFailureAndALibraryRemovedElsewhere)
{
    // Four libraries for four roads. The list shrinks from 4 to 3 to 2, stays at 2 through the
    // refused deletion and ends at 1, so the order of the steps matters for the counts.
    const auto a = library("Uno", "movie", "film");
    const auto b = library("Due", "series", "serie");
    const auto c = library("Tre", "movie", "film");
    const auto d = library("Quattro", "movie", "film");
    page();
    ASSERT_EQ(page().library_rows().size(), 4U);

    // The choice is the label of the button pressed in the removal question, queued before the
    // click that raises it.
    m_prompter.choices = {QStringLiteral("Solo elimina")};
    ASSERT_TRUE(select_library(a));
    button("remove_btn")->click();
    ASSERT_TRUE(
        wait_until([&] { return idle() && log_text().contains(QStringLiteral("Rimozione completata")); }));
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("Rimozione completata: DB app non caricato su Telegram per scelta utente.")));
    EXPECT_FALSE(sm::get_library(m_media, a).value().has_value());

    // This choice also asks for an upload. With no channel configured it ends in a skip line in
    // the log, and the removal itself still goes through.
    m_prompter.choices = {QStringLiteral("Elimina e carica DB")};
    ASSERT_TRUE(select_library(b));
    button("remove_btn")->click();
    ASSERT_TRUE(wait_until([&] {
        return idle() && log_text().contains(
                             QStringLiteral("Backup automatico saltato (libreria rimossa): nessun canale "
                                            "configurato."));
    }));
    EXPECT_TRUE(box_shown(
        "Rimuovi libreria | Rimuovere questa libreria dal media DB?\n\nLibreria: Due\nTipo: series"));
    // A removal first hides the library and records it as pending, then deletes it. An empty list
    // means the second half is done too.
    EXPECT_TRUE(sm::pending_library_removals(m_media)->empty());

    // A deletion that fails shows the library again.
    sm::test::exec(m_media.file(),
                   "CREATE TRIGGER qv_test_refuse BEFORE DELETE ON media_libraries BEGIN SELECT RAISE(ABORT, "
                   "'cancellazione rifiutata'); END");
    m_prompter.choices = {QStringLiteral("Solo elimina")};
    ASSERT_TRUE(select_library(c));
    button("remove_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle() && box_shown("cancellazione rifiutata"); }));
    // Tre and Quattro are left. Tre had left the list when it was hidden and has to come back into
    // it.
    ASSERT_TRUE(wait_until([&] { return page().library_rows().size() == 2U; }));
    EXPECT_TRUE(sm::get_library(m_media, c).value()->enabled);
    // The pending mark must go as well, otherwise the next page to open would take the library for
    // a half-done removal and delete it after all.
    EXPECT_TRUE(sm::pending_library_removals(m_media)->empty());
    // Dropped before the next statement, whose direct DELETE would be refused by it too.
    sm::test::exec(m_media.file(), "DROP TRIGGER qv_test_refuse");

    // One removed by another window meanwhile.
    sm::test::exec(m_media.file(), "DELETE FROM media_libraries WHERE id = " + std::to_string(d));
    m_prompter.choices = {QStringLiteral("Solo elimina")};
    ASSERT_TRUE(select_library(d));
    button("remove_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle() && box_shown("La libreria non esiste piu' nel media DB."); }));
    // The stale row goes away with the warning, which leaves Tre alone.
    EXPECT_TRUE(wait_until([&] { return page().library_rows().size() == 1U; }));
}

TEST_F(MediaLibraryPageGui, ARefreshKeepsTheChosenLibrary)
{
    library("Uno", "movie", "film");
    const auto b = library("Due", "series", "serie");
    library("Tre", "movie", "film");
    page();
    ASSERT_TRUE(select_library(b));
    ASSERT_EQ(page().selected_library_id(), b);
    // The reload runs in the background, hence the wait before the selection is read again.
    page().refresh_libraries();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(page().selected_library_id(), b);
    // The list form must agree with the single id: one entry, with no leftover from the old rows.
    const auto ids = page().selected_library_ids();
    EXPECT_EQ(ids, std::vector<std::int64_t>{b});
}

TEST_F(MediaLibraryPageGui, ARemovalLeftBetweenHideAndDeletionIsFinishedByTheNextPage)
{
    const auto id = library("Film", "movie", "film");
    // Scanned without a page, so that there are catalogue items to delete. On an empty library the
    // count at the end would prove nothing.
    ASSERT_TRUE(scan(id).ok);
    ASSERT_GT(std::stoi(one("SELECT COUNT(*) FROM media_items")), 0);
    // What a page closed right after the hide leaves behind.
    ASSERT_TRUE(sm::begin_library_removal(m_media, id).value());
    // Opening the page is the whole action: it finds the pending removal while loading and
    // finishes it without a question.
    page();
    ASSERT_TRUE(wait_until([&] { return idle() && sm::pending_library_removals(m_media)->empty(); }, 60000));
    EXPECT_FALSE(sm::get_library(m_media, id).value().has_value());
    // The items go with their library, not just the library's own row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM media_items"), "0");
    EXPECT_TRUE(log_text().contains(QStringLiteral("rimasta in sospeso")));
}

TEST_F(MediaLibraryPageGui, AMusicLibraryOverAnEmptiedIndexWarnsAndKeepsItsAlbums)
{
    const auto id = library("Musica", "music", "mus");
    // Started through the method and not through the button, so no selection is needed.
    page().start_scan(id, false);
    ASSERT_TRUE(wait_until(
        [&] { return idle() && log_text().contains(QStringLiteral("Scansione musica completata.")); },
        60000));
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("Backup automatico saltato (scansione musica completata)")));
    const auto albums = one("SELECT COUNT(*) FROM music_albums");
    ASSERT_EQ(albums, "3");
    // The rows stay in the index but count as deleted, so the next scan finds no file at all under
    // the library.
    index_sql("UPDATE files SET status = 'deleted'");
    // The wait below ends at the first box recorded, so boxes from the first scan must not be
    // there.
    m_prompter.boxes.clear();
    page().start_scan(id, false);
    ASSERT_TRUE(wait_until([&] { return idle() && !m_prompter.boxes.empty(); }, 60000));
    EXPECT_TRUE(box_shown("Scansione | Indice senza file per la libreria Musica: nessun elemento rimosso."));
    // An index without files is taken as a reason to warn, not as an order to remove everything,
    // so the 3 albums survive.
    EXPECT_EQ(one("SELECT COUNT(*) FROM music_albums"), albums);
    EXPECT_EQ(pill(), QStringLiteral("Pronto"));
}

TEST_F(MediaLibraryPageGui, AScanHalfDoneShowsItsBarPillAndLog)
{
    // Adds 480 films with ids 1121 to 1600, clear of those used in SetUp. With 600 files there is
    // room to catch the bar between 0 and 100.
    for (int i = 121; i <= 600; ++i)
        file(std::to_string(1000 + i), "film", "Altro " + std::to_string(i) + ".mkv");
    library("Serie TV", "series", "serie");
    library("Musica", "music", "mus");
    const auto film = library("Film", "movie", "film");
    page();
    ASSERT_EQ(page().library_rows().size(), 3U);
    page().start_scan(film, false);
    // Held once the bar has moved.
    ASSERT_TRUE(wait_until([&] { return child<QProgressBar>("progress")->value() > 0; }, 60000));
    pause_running_scan();
    EXPECT_GT(child<QProgressBar>("progress")->value(), 0);
    EXPECT_LT(child<QProgressBar>("progress")->value(), 100);
    EXPECT_EQ(pill(), QStringLiteral("In corso: Scansione"));
    // Taken while the scan is held, so the bar, the pill and the log do not change under the
    // picture.
    qv::test::save_page_shot(page(), QStringLiteral("media_library_page.png"), QSize(1280, 1000));
    // Resumed and run to its end, so that TearDown does not destroy the page under a paused
    // worker.
    button("pause_btn")->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 120000));
}

} // namespace
} // namespace qv::pages::media_library
