// "Episodi mancanti" inside the inspector tab, over a media database with two series libraries aligned
// with a small index: the stored count reopened, a new count with its progress and console, search and
// year sort, marks of episodes, seasons and series, notes kept across pages, the folder merge of a split
// series, the one-operation guard, the series-folder duplicates panel, and the tab destroyed during a
// scan. With QV_SHOT_DIR on a real display the series sub-tab is saved as a picture.

#include <chrono>
#include <deque>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "media/catalog/alignment.h"
#include "media/health/missing_episodes.h"
#include "media/inspector/inspector_repository.h"
#include "pages/health/missing_episode_cards.h"
#include "pages/health/missing_episodes_page.h"
#include "pages/health/series_folder_duplicates_panel.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/panels.h"
#include "storage/media/libraries.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "unit/media/health/health_fixture.h"

namespace qv::pages::health {
namespace {

namespace mh = media::health;
using Record = nlohmann::ordered_json;

/// The fake prompter's answers, with the default of every question kept.
class RecordingPrompter final : public ui::Prompter
{
public:
    // The fake keeps what it was shown as "title | text", the form that saw() is given.
    void show_box(ui::BoxKind kind, QWidget* parent, const QString& title, const QString& text) override
    {
        inner.show_box(kind, parent, title, text);
    }

    // Records the default before passing the question on, so defaults.size() counts the yes/no
    // questions asked so far and defaults.back() is the default of the latest. Tests compare the
    // size before and after an action to prove that nothing was asked.
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) override
    {
        defaults.push_back(default_yes);
        return inner.ask_yes_no(parent, title, text, default_yes);
    }

    std::optional<QString> ask_text(QWidget* p, const QString& t, const QString& l) override
    {
        return inner.ask_text(p, t, l);
    }

    std::optional<QString>
    ask_text_from(QWidget* p, const QString& t, const QString& l, const QString& x) override
    {
        return inner.ask_text_from(p, t, l, x);
    }

    std::optional<int> ask_int(QWidget* p, const QString& t, const QString& l, int v, int a, int b) override
    {
        return inner.ask_int(p, t, l, v, a, b);
    }

    std::optional<QColor> ask_color(QWidget* p, const QString& t, const QColor& c) override
    {
        return inner.ask_color(p, t, c);
    }

    std::optional<QString> ask_secret(QWidget* p, const QString& t, const QString& l) override
    {
        return inner.ask_secret(p, t, l);
    }

    bool ask_ok_cancel(ui::BoxKind k,
                       QWidget* p,
                       const QString& t,
                       const QString& x,
                       const QString& o,
                       const QString& c) override
    {
        return inner.ask_ok_cancel(k, p, t, x, o, c);
    }

    std::optional<QString>
    ask_save_file(QWidget* p, const QString& t, const QString& x, const QString& f) override
    {
        return inner.ask_save_file(p, t, x, f);
    }

    std::optional<QString>
    ask_open_file(QWidget* p, const QString& t, const QString& x, const QString& f) override
    {
        return inner.ask_open_file(p, t, x, f);
    }

    std::optional<int> ask_choice(ui::BoxKind k,
                                  QWidget* p,
                                  const QString& t,
                                  const QString& x,
                                  const QString& i,
                                  const std::vector<ui::ChoiceButton>& b,
                                  int d,
                                  int e) override
    {
        return inner.ask_choice(k, p, t, x, i, b, d, e);
    }

    std::optional<QString> ask_directory(QWidget* p, const QString& t) override
    {
        return inner.ask_directory(p, t);
    }

    // Matches by prefix: rfind with position 0 can succeed at the start alone. The list is not
    // cleared between steps of a test, so once a text has appeared this stays true, and a wait on
    // it needs a text that has not been shown before.
    bool saw(const std::string& start) const
    {
        return std::any_of(inner.boxes.begin(), inner.boxes.end(), [&](const std::string& b) {
            return b.rfind(start, 0) == 0;
        });
    }

    // Public so that tests can set the coming answers, as in inner.yes_no = {false}, and read the
    // recorded boxes.
    qv::test::FakePrompter inner;
    std::vector<bool> defaults;
};

// Builds two small series libraries, a scripted prompter and, on request, the real inspector tab
// over them. The usual path is stored_count(), open_tab(), then the page, which
// opened_with_count() runs in one go; tests that need no stored count, or an empty one, call
// open_tab() themselves.
class MissingEpisodesPageGui : public mh::test::HealthFixture
{
protected:
    // The order matters: folders and files are written to the index first, alignment turns them
    // into media items, and the TMDB rows come last because they are attached by selecting those
    // items by title.
    void SetUp() override
    {
        mh::test::HealthFixture::SetUp();
        m_repo = std::make_shared<media::inspector::InspectorRepository>(
            m_media, m_index, storage::index::IdentifierKeys::off());
        m_settings = QString::fromStdString((m_root / "settings.ini").string());
        m_tv = add_library("Serie TV");
        m_anime = add_library("Anime");
        // Lost: season 1 misses two episodes (counted), season 2 one (a single one, not counted).
        show(m_tv, "Lost (2004)", {{1, {1, 2}}, {2, {1, 2, 3}}});
        // Dark: season 1 misses four; season 2 has one episode airing tomorrow.
        show(m_tv, "Dark (2017)", {{1, {1, 2}}, {2, {1}}});
        show(m_tv, "Fringe (2008)", {{1, {1, 2, 3}}}); // one of four missing: a single one
        // Naruto lies in two folders of the same TMDB id: a split series.
        show(m_anime, "Naruto (2002)", {{1, {1, 2}}});
        show(m_anime, "Naruto", {{2, {1}}});
        // Without this step the media database would hold no series or season for the statements
        // below to find.
        for (const auto lib : {m_tv, m_anime}) {
            auto aligned = media::catalog::align_library_with_filesystem(m_media, m_index, lib);
            ASSERT_TRUE(aligned.ok()) << aligned.error().message;
        }
        // The expected counts minus the files present give the gaps: season 1 has 4 episodes with
        // 1 and 2 present, so 3 and 4 are missing; season 2 lacks episode 4 alone.
        tmdb("Lost",
             "4607",
             R"([{"season_number": 1, "episode_count": 4}, {"season_number": 2, "episode_count": 4}])");
        // Season 1 lacks episodes 3 to 6. Season 2 lacks episode 2, which gets tomorrow's air date
        // further down.
        tmdb("Dark",
             "70523",
             R"([{"season_number": 1, "episode_count": 6}, {"season_number": 2, "episode_count": 2}])");
        tmdb("Fringe", "1705", R"([{"season_number": 1, "episode_count": 4}])");
        // The title prefix is meant to reach both folders, giving them the same id, which is what
        // makes them a split series.
        tmdb("Naruto",
             "46260",
             R"([{"season_number": 1, "episode_count": 3}, {"season_number": 2, "episode_count": 2}])");
        // Computed from today's date so that the episode is still in the future whenever the test
        // runs.
        const std::string tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate).toStdString();
        // Finds the season through its series' key, since the season number by itself also fits
        // other series.
        const std::string dark_s2 =
            scalar("SELECT id FROM media_items WHERE type = 'season' AND season_number = 2 AND "
                   "series_key IN (SELECT series_key FROM media_items WHERE type = 'series' "
                   "AND title LIKE 'Dark%')");
        // Stops before a lookup without a result is joined into the INSERT below as if it were an
        // id.
        ASSERT_NE(dark_s2, "<null>");
        // Episode names and air dates hang on the season item under their own provider name, apart
        // from the season counts stored on the series under 'tmdb'.
        sql("INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at) VALUES (" +
            dark_s2 + ", 'tmdb-season', " +
            mh::test::q(
                Record{{"episodes",
                        Record::array(
                            {Record{{"episode_number", 1}, {"name", "Segreti"}, {"air_date", "2017-12-01"}},
                             Record{{"episode_number", 2}, {"name", "Bugie"}, {"air_date", tomorrow}}})}}
                    .dump()) +
            ", 't', 't')");
    }

    // The tab has to go before the base fixture cleans up, as its page works on those databases.
    // Its callbacks also use m_notes and m_urls, which are declared after m_tab and would
    // otherwise be destroyed before it.
    void TearDown() override
    {
        m_tab.reset();
        mh::test::HealthFixture::TearDown();
    }

    // Creates the library's root folder in the index, registers the library on it and remembers
    // the root under the new id, where show() looks it up. On failure the test is marked as failed
    // and 0 is returned.
    std::int64_t add_library(const std::string& name)
    {
        const std::string root = folder(name);
        storage::media::LibraryFields fields;
        fields.name = name;
        fields.type = "series";
        fields.root_folder_id = root;
        auto id = storage::media::add_library(m_media, fields);
        EXPECT_TRUE(id.ok());
        m_roots[id.ok() ? *id : 0] = root;
        return id.ok() ? *id : 0;
    }

    /// A series folder with season folders and the episode files present.
    void show(std::int64_t lib,
              const std::string& name,
              const std::vector<std::pair<int, std::vector<int>>>& seasons)
    {
        // The series folder goes under the root that add_library() stored, so the library has to
        // be added first.
        const std::string series = folder(name, m_roots[lib]);
        for (const auto& [season, episodes] : seasons) {
            const std::string sf = folder("Season " + std::to_string(season), series);
            for (const int e : episodes) {
                // Counted across all calls, so each file gets its own message id, beginning with
                // 1001.
                ++m_message;
                char file[160];
                // The season and episode are padded to two digits, for example "Lost (2004)
                // S01E02.mkv".
                std::snprintf(file, sizeof file, "%s S%02dE%02d.mkv", name.c_str(), season, e);
                index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
                          "parent_id, type, "
                          "ext, status) VALUES ('" +
                          std::to_string(m_message) + "', '-1001', 100, " + mh::test::q(file) +
                          ", '2024', '', '" + sf + "', 'file', 'mkv', 'active')");
            }
        }
    }

    // Attaches an external id and the season counts to each series whose title starts with
    // `title`. `seasons` is the JSON text of an array and is wrapped as {"seasons": [...]}. Both
    // statements insert from a SELECT, so a title that matches nothing adds no row and raises no
    // error.
    void tmdb(const std::string& title, const std::string& id, const std::string& seasons)
    {
        sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) SELECT id, "
            "'tmdb', " +
            mh::test::q(id) + ", 't' FROM media_items WHERE type = 'series' AND title LIKE " +
            mh::test::q(title + "%"));
        sql("INSERT INTO media_metadata (item_id, provider, provider_id, extra_json, created_at, updated_at) "
            "SELECT "
            "id, 'tmdb', " +
            mh::test::q(id) + ", " + mh::test::q("{\"seasons\": " + seasons + "}") +
            ", 't', 't' FROM media_items WHERE type = 'series' AND title LIKE " + mh::test::q(title + "%"));
    }

    /// A stored count of both libraries, as the page's worker makes it.
    void stored_count()
    {
        auto report = mh::run_missing_episode_scan(m_media, m_index, {m_tv, m_anime}, {}, "t");
        ASSERT_TRUE(report.ok()) << report.error().message;
        // A count without rows would not be shown by the page, and every test built on this one
        // would then wait for groups in vain.
        ASSERT_FALSE((*report)["rows"].empty());
    }

    // Builds the tab with scripted services and returns once both libraries are listed and its
    // first work is over. The callbacks capture the fixture, so the tab must not outlive it.
    inspector::MediaLibraryHierarchyInspectorTab& open_tab()
    {
        inspector::InspectorTabServices services;
        services.repository = m_repo;
        services.prompter = &m_prompter;
        // Records the address and reports success, so no browser is opened during the test.
        services.open_url = [this](const QUrl& url) {
            m_urls.push_back(url.toString().toStdString());
            return true;
        };
        // This local hides the fixture's page() for the rest of the function.
        MissingEpisodesPageServices page;
        page.settings_file = m_settings;
        // Answers from the front of m_notes. The title is recorded first, so it is known even when
        // the queue is empty and the prompt returns no text.
        page.note_prompt = [this](QWidget*, const QString& title, const QString&) -> std::optional<QString> {
            m_note_titles.push_back(title.toStdString());
            if (m_notes.empty())
                return std::nullopt;
            auto next = m_notes.front();
            m_notes.pop_front();
            return next;
        };
        // The factory has to be in the services before they are moved into the tab.
        services.missing_episodes_page = missing_episodes_page_factory(page);
        m_tab = std::make_unique<inspector::MediaLibraryHierarchyInspectorTab>(std::move(services));
        m_tab->resize(1400, 900);
        m_tab->show();
        EXPECT_TRUE(
            qv::test::wait_until([&] { return m_tab->libraries().size() == 2 && !m_tab->has_busy_work(); }));
        return *m_tab;
    }

    // Needs an open tab holding this type of page. The reference belongs to that tab: after m_tab
    // is reset or replaced, call this again.
    MissingEpisodesPage& page() { return *dynamic_cast<MissingEpisodesPage*>(m_tab->missing_episodes_page); }

    // Tab and page must be free at the same moment, since work can pass from one to the other.
    // False means the minute ran out, so callers check the result.
    bool idle()
    {
        return qv::test::wait_until([&] { return !m_tab->has_busy_work() && !page().busy(); }, 60000);
    }

    // The count is stored before the tab exists, so opening the page finds it without a scan. The
    // groups are awaited first, as idle() by itself does not say that they have arrived.
    MissingEpisodesPage& opened_with_count()
    {
        stored_count();
        open_tab().open_missing_episodes_page();
        EXPECT_TRUE(qv::test::wait_until([&] { return !page().groups().empty(); }, 60000));
        EXPECT_TRUE(idle());
        return page();
    }

    // Returns a copy of the first group whose title starts with `title`. A copy does not follow
    // later recounts, which is why tests ask again after each mark. Without a match the test is
    // marked as failed and an empty object comes back.
    Record group_named(const std::string& title)
    {
        for (const auto& g : page().groups())
            if (g["series_title"].get<std::string>().rfind(title, 0) == 0)
                return g;
        ADD_FAILURE() << "no group " << title;
        return Record::object();
    }

    /// The push buttons of the season panels and episode rows with `text`.
    std::vector<QPushButton*> detail_buttons(const QString& text)
    {
        // Compares the whole text, so "Note" does not find "Nota". A mark or note redraws the
        // detail, so the buttons have to be looked up again afterwards.
        std::vector<QPushButton*> out;
        for (auto* b : page().season_host->findChildren<QPushButton*>())
            if (b->text() == text)
                out.push_back(b);
        return out;
    }

    std::string console() { return page().console->toPlainText().toStdString(); }

    std::shared_ptr<media::inspector::InspectorRepository> m_repo;
    RecordingPrompter m_prompter;
    std::unique_ptr<inspector::MediaLibraryHierarchyInspectorTab> m_tab;
    std::map<std::int64_t, std::string> m_roots;
    std::int64_t m_tv = 0;
    std::int64_t m_anime = 0;
    int m_message = 1000;
    QString m_settings;
    std::deque<QString> m_notes;
    std::vector<std::string> m_note_titles;
    std::vector<std::string> m_urls;
};

TEST_F(MissingEpisodesPageGui, TheFirstOpeningChecksBothLibrariesAndReopensTheStoredCount)
{
    auto& p = opened_with_count();
    EXPECT_EQ(m_tab->stack->currentWidget(), m_tab->missing_episodes_page);
    EXPECT_FALSE(m_tab->sidebar->isVisible());
    ASSERT_EQ(p.libraries_list->count(), 2);
    EXPECT_EQ(p.checked_library_ids().size(), 2u);
    EXPECT_EQ(p.tabs->currentIndex(), 0);
    EXPECT_TRUE(p.phase_label->text().startsWith(QStringLiteral("Caricato ultimo conteggio dal database: ")));
    // The first of the pair is the label that shows the number.
    EXPECT_EQ(p.metric_labels["libraries"].first->text(), QStringLiteral("2"));
    // The baseline for the checks below: filtering and reopening must leave this counter at 1.
    EXPECT_EQ(p.snapshot_reads(), 1);
    // Both gaps of season 1 count as missing; the lone gap in season 2 is kept apart as a single.
    const Record lost = group_named("Lost");
    EXPECT_EQ(lost["missing_count"], 2);
    EXPECT_EQ(lost["ignored_single_count"], 1);

    // Unchecking a library filters the held count without reading it again.
    const auto anime = p.libraries_list->findItems(QStringLiteral("Anime"), Qt::MatchStartsWith);
    ASSERT_EQ(anime.size(), 1);
    anime.front()->setCheckState(Qt::Unchecked);
    EXPECT_EQ(p.report()["filtered_library_ids"], Record::array({m_tv}));
    for (const auto& g : p.groups())
        EXPECT_EQ(g["library_id"], m_tv);
    // Reopening must use the count already held, and must not tick the library that was just
    // unchecked.
    p.open();
    EXPECT_EQ(p.snapshot_reads(), 1);

    // A library added later is listed unchecked; the others keep their checks.
    sql("INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) VALUES "
        "('Nuova', "
        "'series', '0000000001', 1, 't', 't')");
    // The new row was written straight to the database, so the tab has to read its libraries again
    // before the page can list it.
    m_tab->load_libraries();
    ASSERT_TRUE(qv::test::wait_until([&] { return p.libraries_list->count() == 3; }));
    p.open();
    std::vector<std::string> checked;
    // Reduces each entry to "name=1" or "name=0", dropping what follows the separator. The list is
    // sorted afterwards because the order of the libraries is not under test.
    for (int i = 0; i < p.libraries_list->count(); ++i)
        checked.push_back(
            p.libraries_list->item(i)->text().section(QStringLiteral("  -  "), 0, 0).toStdString() + "=" +
            (p.libraries_list->item(i)->checkState() == Qt::Checked ? "1" : "0"));
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ(checked, (std::vector<std::string>{"Anime=0", "Nuova=0", "Serie TV=1"}));
}

TEST_F(MissingEpisodesPageGui, OnAShortWindowTheOverviewScrollsAndNoCardLiesOverAnother)
{
    auto& p = opened_with_count();
    // Too low for the whole overview, so the page has to scroll instead of squeezing its cards
    // together.
    m_tab->resize(1100, 480);
    QTest::qWait(50);
    std::vector<QFrame*> cards;
    for (auto* card : p.findChildren<QFrame*>(QStringLiteral("missingMetricCard")))
        cards.push_back(card);
    ASSERT_EQ(cards.size(), 6u);
    // Rectangles are mapped into the page's coordinates, since positions relative to different
    // parents could not be compared.
    const auto rect_of = [&](QWidget* w) {
        return QRect(w->mapTo(&p, QPoint(0, 0)), w->size());
    };
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_GE(cards[i]->height(), cards[i]->minimumHeight()) << i;
        // Starting at i + 1 checks each pair once and no card against itself: 15 pairs for six
        // cards.
        for (std::size_t j = i + 1; j < cards.size(); ++j)
            EXPECT_FALSE(rect_of(cards[i]).intersects(rect_of(cards[j]))) << i << " lies over " << j;
    }
    auto* scroll = p.findChild<QScrollArea*>(QStringLiteral("missingPageScroll"));
    ASSERT_NE(scroll, nullptr);
    // A maximum above 0 means that the content is taller than the visible area.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

TEST_F(MissingEpisodesPageGui, ASnapshotWithoutRowsIsNotShownAndNotAskedForAgain)
{
    // Scans an id that is neither of the fixture's libraries, which succeeds and leaves a stored
    // count without rows.
    auto report = mh::run_missing_episode_scan(m_media, m_index, {9999}, {}, "t");
    ASSERT_TRUE(report.ok());
    open_tab().open_missing_episodes_page();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page().snapshot_reads(), 1);
    EXPECT_TRUE(page().full_report().empty());
    EXPECT_EQ(page().summary->text(), QStringLiteral("Nessuna scansione eseguita."));
    // Leaves the page and comes back: the empty result must be remembered as already read, or the
    // counter would rise to 2.
    m_tab->open_library_inspector_home();
    m_tab->open_missing_episodes_page();
    ASSERT_TRUE(idle());
    EXPECT_EQ(page().snapshot_reads(), 1);
}

TEST_F(MissingEpisodesPageGui, ANewCountShowsItsStepsAndConsoleThenTheSeries)
{
    open_tab().open_missing_episodes_page();
    ASSERT_TRUE(idle());
    auto& p = page();
    EXPECT_TRUE(p.refresh_btn->isEnabled());
    p.refresh_btn->click();
    // Checked straight after the click, before any event is processed, so the operation must be
    // marked active within the click itself.
    EXPECT_TRUE(p.operation_active());
    EXPECT_FALSE(p.refresh_btn->isEnabled()) << "startsOperation";
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.operation_active(); }, 120000));
    ASSERT_TRUE(idle());
    // Checks that the lines are present, not their order. The full console text is printed if one
    // is missing.
    const std::string text = console();
    for (const char* line : {"Avvio conteggio episodi mancanti su 2 librerie Serie TV.",
                             "Preparazione...",
                             "Preparazione librerie selezionate...",
                             "Allineamento primario con il file system...",
                             "File system allineato. Calcolo episodi mancanti da TMDB...",
                             "Salvataggio snapshot nel database...",
                             "Conteggio aggiornato.",
                             "Conteggio completato: ",
                             "Operazione terminata."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Nobody switched tabs here; the finished count brings the results forward by itself.
    EXPECT_EQ(p.tabs->currentIndex(), 1);
    EXPECT_EQ(p.progress->value(), 100);
    EXPECT_TRUE(p.refresh_btn->isEnabled());
    EXPECT_EQ(p.phase_label->text(), QStringLiteral("Operazione terminata."));
    EXPECT_FALSE(p.cards().empty());
    EXPECT_FALSE(p.selected_group().empty()) << "the first card is selected";
}

TEST_F(MissingEpisodesPageGui, SearchAndYearSortRenderAgainAndKeepTheSelection)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Dark"));
    // The filter looks inside the groups: the selected series has a season 2 and so stays both
    // visible and selected.
    p.search->setText(QStringLiteral("s02"));
    EXPECT_EQ(p.selected_group()["series_title"], "Dark");
    for (const auto& [key, card] : p.cards())
        EXPECT_NE(card->group()["key"], group_named("Fringe")["key"]) << "Fringe has no season 2";
    p.search->setText(QStringLiteral("zzz"));
    EXPECT_TRUE(p.cards().empty());
    EXPECT_TRUE(p.selected_group().empty());
    EXPECT_EQ(p.detail_title->text(), QStringLiteral("Seleziona una serie"));
    // The earlier selection is not restored, because the empty result cleared it; the first
    // visible group is taken instead.
    p.search->clear();
    EXPECT_FALSE(p.selected_group().empty()) << "the first visible group";

    p.select_group(group_named("Lost"));
    p.sort_year_check->setChecked(true);
    // Index 0 is the ascending direction, stored as "asc" below, so the series of 2002 comes
    // before those of 2004, 2008 and 2017.
    p.sort_year_direction->setCurrentIndex(0);
    EXPECT_EQ(p.selected_group()["series_title"], "Lost");
    const Records visible = p.visible_groups();
    ASSERT_GE(visible.size(), 3u);
    EXPECT_EQ(visible.front()["series_title"], "Naruto") << visible.front()["series_year"];
    // A second QSettings on the same file sees the page's values at once, as Qt shares them
    // between objects of one process.
    QSettings stored(m_settings, QSettings::IniFormat);
    EXPECT_EQ(stored.value("mediaLibrary/missingEpisodes/sortByYear").toString(), QStringLiteral("1"));
    EXPECT_EQ(stored.value("mediaLibrary/missingEpisodes/sortYearDirection").toString(),
              QStringLiteral("asc"));

    // A narrow window stacks the cards above the detail, and the cards keep the selection.
    m_tab->resize(900, 900);
    ASSERT_TRUE(qv::test::wait_until([&] { return p.content_splitter->orientation() == Qt::Vertical; }));
    EXPECT_EQ(p.selected_group()["series_title"], "Lost");
    m_tab->resize(1400, 900);
    ASSERT_TRUE(qv::test::wait_until([&] { return p.content_splitter->orientation() == Qt::Horizontal; }));
}

TEST_F(MissingEpisodesPageGui, MarksOfEpisodesSeasonsAndSeriesAreStoredAndCountedAgain)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Lost"));
    EXPECT_EQ(p.detail_title->copy_text(), QStringLiteral("Lost (2004)"));
    EXPECT_EQ(p.detail_title->toolTip(), QStringLiteral("Clicca per copiare titolo e anno"));
    QTest::mouseClick(p.detail_title, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Lost (2004)"));
    EXPECT_TRUE(p.tmdb_link->isVisibleTo(&p));
    p.tmdb_link->click();
    ASSERT_FALSE(m_urls.empty());
    EXPECT_EQ(m_urls.back(), "https://www.themoviedb.org/tv/4607");

    // "Aggiungi" of season 1 asks, with No as the default; No changes nothing.
    auto adds = detail_buttons(QStringLiteral("Aggiungi"));
    // One button per season with a gap, in season order.
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_TRUE(adds[0]->isEnabled());
    EXPECT_FALSE(adds[1]->isEnabled()) << "season 2 has a single open episode";
    // The answer has to be queued before the click, which asks its question at once.
    m_prompter.inner.yes_no = {false};
    adds[0]->click();
    ASSERT_EQ(m_prompter.defaults.size(), 1u);
    EXPECT_FALSE(m_prompter.defaults.back());
    EXPECT_TRUE(
        m_prompter.saw("Episodi mancanti | Stai segnando la stagione S01 della serie: Lost come aggiunta."));
    // After a No the stored state must be unchanged, so the count is read again and is still 2.
    ASSERT_TRUE(idle());
    EXPECT_EQ(group_named("Lost")["missing_count"], 2);

    // One of the two open episodes of season 1: the other is left alone and no longer counts.
    auto marks = detail_buttons(QStringLiteral("Aggiunto"));
    ASSERT_EQ(marks.size(), 2u) << "season 1's two open episodes";
    // Marking one of two leaves a single gap, and single gaps are not counted. The missing count
    // therefore falls from 2 to 0, not to 1, while one episode is resolved.
    marks[0]->click();
    ASSERT_TRUE(idle());
    const Record lost = group_named("Lost");
    EXPECT_EQ(lost["missing_count"], 0);
    EXPECT_EQ(lost["resolved_count"], 1);
    EXPECT_EQ(p.selected_group()["key"], lost["key"]);
    EXPECT_TRUE(detail_buttons(QStringLiteral("Aggiunto")).empty());
    // Counts the state labels of rows left out of the count: the episode that has just become a
    // single, and the one in season 2 that was single all along.
    int left = 0;
    for (auto* l : p.season_host->findChildren<QLabel*>())
        left += l->objectName() == QStringLiteral("episodeState") &&
                l->text() == QStringLiteral("Non conteggiato");
    EXPECT_EQ(left, 2) << "S01E04 and S02E04";
    EXPECT_FALSE(p.mark_series_btn->isEnabled());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_accounting"), "1");

    // "Ripristina serie" restores without asking.
    const auto asked = m_prompter.defaults.size();
    ASSERT_TRUE(p.restore_series_btn->isEnabled());
    p.restore_series_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_prompter.defaults.size(), asked);
    EXPECT_EQ(group_named("Lost")["missing_count"], 2);
    // Restoring removes the stored mark instead of adding a second row that cancels it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_missing_episode_accounting"), "0");

    // The series button asks, marks the counted rows only.
    m_prompter.inner.yes_no = {true};
    p.mark_series_btn->click();
    ASSERT_TRUE(idle());
    // Both counted episodes of season 1 are resolved in one step, and one question covers them
    // both.
    EXPECT_EQ(group_named("Lost")["resolved_count"], 2);
    EXPECT_EQ(group_named("Lost")["ignored_single_count"], 1) << "the single one stays";
}

TEST_F(MissingEpisodesPageGui, NotesOfASeriesAndAnEpisodeSurviveANewPage)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Lost"));
    // Used in this order: the first text answers the series note, the second the episode note.
    m_notes = {QStringLiteral("rivedere il finale"), QStringLiteral("manca in italiano")};
    p.series_note_btn->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_note_titles.back(), "Nota serie - Lost");
    EXPECT_EQ(group_named("Lost")["series_note"], "rivedere il finale");
    EXPECT_TRUE(p.detail_meta->text().contains(QStringLiteral("Nota: rivedere il finale")));
    auto notes = detail_buttons(QStringLiteral("Note"));
    ASSERT_FALSE(notes.empty());
    // The first button belongs to the first open episode, S01E03, as the recorded title confirms.
    notes.front()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(m_note_titles.back(), "Nota episodio - Lost S01E03");

    // Destroys the page and builds a new one over the same databases, so the notes can come from
    // storage alone. `p` is invalid from here on, hence the calls to page().
    m_tab.reset();
    open_tab().open_missing_episodes_page();
    ASSERT_TRUE(qv::test::wait_until([&] { return !page().groups().empty(); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(group_named("Lost")["series_note"], "rivedere il finale");
    page().show_results();
    page().select_group(group_named("Lost"));
    EXPECT_EQ(detail_buttons(QStringLiteral("Nota")).size(), 1u)
        << "the episode's note button says it has one";
    bool shown = false;
    for (auto* l : page().season_host->findChildren<QLabel*>())
        shown = shown || l->text() == QStringLiteral("Nota: manca in italiano");
    EXPECT_TRUE(shown);
}

TEST_F(MissingEpisodesPageGui, AMergeSuggestionAsksMergesAndStartsARecount)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Naruto"));
    ASSERT_TRUE(p.merge_panel->isVisibleTo(&p));
    // One entry for each of the two folders that share the id.
    ASSERT_EQ(p.merge_list->count(), 2);
    EXPECT_FALSE(p.merge_name->text().isEmpty());
    m_prompter.inner.yes_no = {true};
    const auto before = m_prompter.defaults.size();
    p.merge_apply_btn->click();
    // The merge question is asked within the click, exactly once.
    ASSERT_EQ(m_prompter.defaults.size(), before + 1);
    EXPECT_FALSE(m_prompter.defaults.back()) << "No by default";
    EXPECT_TRUE(m_prompter.saw("Conferma unione cartelle | Quiverly unira' le cartelle selezionate"));
    // The box with the final folder marks the end of the merge; the recount that follows is
    // awaited separately below.
    ASSERT_TRUE(
        qv::test::wait_until([&] { return m_prompter.saw("Unifica cartelle | Cartella finale: "); }, 60000));
    EXPECT_NE(console().find("Avvio conteggio episodi mancanti"), std::string::npos) << "a recount";
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.operation_active(); }, 120000));
    ASSERT_TRUE(idle());
    // Reads the index through its own read-only connection, so the result does not rest on what
    // the page displays. The season folders have other names and are not counted.
    SQLite::Database index(m_index.string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(index,
                         "SELECT COUNT(*) FROM folders WHERE name LIKE 'Naruto%' AND status = 'active'");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), 1) << "one folder left";
}

TEST_F(MissingEpisodesPageGui, DuringAScanTheMergeAndThePanelAreRefusedWithTheGuardsMessage)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Naruto"));
    // No events are processed between this call and the refusals below, so the scan is still the
    // active operation when they are tried.
    p.run_scan();
    ASSERT_TRUE(p.operation_active());
    EXPECT_FALSE(p.merge_apply_btn->isEnabled());
    EXPECT_FALSE(p.folder_panel->refresh_btn->isEnabled());
    const auto questions = m_prompter.defaults.size();
    // The methods are called directly because their buttons are disabled; this reaches the guard
    // itself. The two panel calls share one title, so four calls give three texts to look for.
    p.apply_folder_merge();
    p.folder_panel->run_check();
    p.folder_panel->apply_selected();
    p.export_selected_libraries_json();
    const std::string guard =
        "C'e' gia' una procedura in corso. Attendi il completamento prima di avviarne un'altra.";
    EXPECT_TRUE(m_prompter.saw("Unifica cartelle | " + guard));
    EXPECT_TRUE(m_prompter.saw("Cartelle doppie | " + guard));
    EXPECT_TRUE(m_prompter.saw("Export episodi mancanti | " + guard));
    EXPECT_EQ(m_prompter.defaults.size(), questions) << "nothing asked";
    // Lets the scan finish before the test ends, so that teardown does not have to stop it.
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.operation_active(); }, 120000));
    ASSERT_TRUE(idle());
}

TEST_F(MissingEpisodesPageGui, ThePanelFindsChoosesMergesAndIgnoresGroups)
{
    auto& p = opened_with_count();
    p.on_tab_requested(2);
    ASSERT_TRUE(idle());
    EXPECT_EQ(p.tabs->currentIndex(), 2);
    auto* panel = p.folder_panel;
    panel->refresh_btn->click();
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.operation_active(); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_NE(console().find("Controllo cartelle completato: 1 gruppi sospetti."), std::string::npos)
        << console();
    const auto cards = panel->host_widget->findChildren<QFrame*>(QStringLiteral("folderDuplicateGroup"));
    // The two folders of the split series form the one group; the remaining series have a single
    // folder each.
    ASSERT_EQ(cards.size(), 1u);
    auto* combo = cards.front()->findChild<QComboBox*>();
    auto* name = cards.front()->findChild<QLineEdit*>();
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 2);
    // Picks whichever of the two entries is not current, so that setting it is a real change and
    // the name has to follow.
    const int other = combo->currentIndex() == 0 ? 1 : 0;
    const QString before = name->text();
    combo->setCurrentIndex(other);
    EXPECT_NE(name->text(), before) << "the name follows the folder";

    // Without a checked card: nothing to ignore.
    panel->ignore_btn->click();
    EXPECT_TRUE(m_prompter.saw("Cartelle doppie | Seleziona almeno un gruppo da ignorare."));
    cards.front()->findChild<QCheckBox*>()->setChecked(true);
    // With No the group must stay listed and its card stay checked; the merge further down relies
    // on that check.
    m_prompter.inner.yes_no = {false};
    panel->ignore_btn->click();
    EXPECT_TRUE(m_prompter.saw("Ignora cartelle | Vuoi nascondere 1 gruppo/i dal report operativo?"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->host_widget->findChildren<QFrame*>(QStringLiteral("folderDuplicateGroup")).size(), 1u);

    m_prompter.inner.yes_no = {true};
    // Works on the group ticked above. The closing box and the end of the operation are awaited
    // one after the other, as the box may appear while the operation is still marked active.
    panel->apply_btn->click();
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return m_prompter.saw("Cartelle doppie | Unificazione completata: 1/1 gruppi."); }, 60000));
    ASSERT_TRUE(qv::test::wait_until([&] { return !p.operation_active(); }, 60000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(p.phase_label->text(), QStringLiteral("Cartelle doppie aggiornate."));
    EXPECT_TRUE(panel->host_widget->findChildren<QFrame*>(QStringLiteral("folderDuplicateGroup")).empty())
        << "the merged group is resolved";
    EXPECT_TRUE(panel->summary->text().startsWith(QStringLiteral("Gruppi aperti: <b>0</b>")));

    // The same scope shown again reads nothing.
    const int reads = panel->group_reads();
    p.on_tab_requested(1);
    p.on_tab_requested(2);
    ASSERT_TRUE(idle());
    EXPECT_EQ(panel->group_reads(), reads);
}

TEST_F(MissingEpisodesPageGui, DestroyingTheTabDuringAScanReturnsWithinItsBound)
{
    auto& p = opened_with_count();
    p.run_scan();
    ASSERT_TRUE(p.operation_active());
    // A steady clock is not affected by changes to the system time while the test runs.
    const auto start = std::chrono::steady_clock::now();
    // Destroying the tab has to bring the running scan to an end. `p` refers into the tab and must
    // not be used after this line.
    m_tab.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(MissingEpisodesPageGui, TheSeriesSubTabShowsOnARealDisplay)
{
    auto& p = opened_with_count();
    p.show_results();
    p.select_group(group_named("Dark"));
    // One episode marked: the card gets its green badge and the row its struck title.
    auto marks = detail_buttons(QStringLiteral("Aggiunto"));
    ASSERT_FALSE(marks.empty());
    // The first season has four open episodes, so after one mark three remain and still count,
    // unlike a season with two gaps.
    marks.front()->click();
    ASSERT_TRUE(idle());
    EXPECT_EQ(group_named("Dark")["resolved_count"], 1);
    // Selected again after the mark, so that the detail is drawn from the recounted group.
    p.select_group(group_named("Dark"));
    // Opens the season panels so that the episode rows can be seen in the picture.
    for (auto* toggle : p.season_host->findChildren<QToolButton*>(QStringLiteral("collapseButton")))
        toggle->setChecked(true);
    EXPECT_GE(p.cards().size(), 4u);
    EXPECT_EQ(p.season_host->findChildren<QFrame*>(QStringLiteral("missingSeasonPanel")).size(), 2u);
    qv::test::save_page_shot(*m_tab, QStringLiteral("missing_episodes_page.png"), QSize(1400, 900));
}

} // namespace
} // namespace qv::pages::health
