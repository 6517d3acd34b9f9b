// The inspector's sidebar, detail panels and episode cards: their refills, filters, texts and the values
// record the metadata form saves.

#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/episode_panels.h"
#include "pages/inspector/widgets/loading_dialog.h"
#include "pages/inspector/widgets/panels.h"

namespace qv::pages::inspector {
namespace {

// Each row gets the type "movie", even one named "Serie", so the texts expected in the sidebar can
// come from the name and the count alone.
Record library(std::int64_t id, const char* name, std::int64_t items, const char* root = "/media/x")
{
    return {{"id", id}, {"name", name}, {"type", "movie"}, {"item_count", items}, {"root_path", root}};
}

// Finds the first button at any depth whose text matches in full. With no match it records a
// failure and returns null, so a caller that clicks the result directly relies on the button being
// there.
QPushButton* button_named(QWidget& parent, const QString& text)
{
    for (auto* b : parent.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

QStringList row_texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

QString value_of(const std::vector<KeyValue>& rows, const QString& key)
{
    for (const auto& [k, v] : rows)
        if (k == key)
            return v;
    // A marker that differs from the "-" used for an empty value, so a missing row cannot pass for
    // a row without a value.
    return QStringLiteral("<none>");
}

TEST(InspectorPanels, TheSidebarRefillsOnlyWhenSomethingChanged)
{
    SidebarLibraries sidebar;
    QSignalSpy selected(&sidebar, &SidebarLibraries::library_selected);
    // An empty list selects nothing and sends no signal.
    sidebar.set_libraries({}, std::nullopt);
    EXPECT_EQ(selected.count(), 0);
    EXPECT_FALSE(sidebar.selected_library_id());

    const Records two{library(4, "Film", 12005), library(9, "Serie", 3)};
    sidebar.set_libraries(two, std::nullopt); // a fresh sidebar: the first library
    ASSERT_EQ(selected.count(), 1);
    // takeFirst() also removes the signal from the spy, so each later count starts from zero and
    // covers just the step before it.
    EXPECT_EQ(selected.takeFirst().at(0).toLongLong(), 4);
    EXPECT_EQ(row_texts(sidebar.library_list()),
              QStringList({QStringLiteral("Film    12.005"), QStringLiteral("Serie    3")}));
    EXPECT_EQ(sidebar.library_list()->item(0)->toolTip(), QStringLiteral("/media/x"));

    // The rows are the same but the wanted library differs, and that alone is enough to count as a
    // change.
    sidebar.set_libraries(two, 9);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.takeFirst().at(0).toLongLong(), 9);
    sidebar.set_libraries(two, 9); // nothing changed: nothing happens
    EXPECT_EQ(selected.count(), 0);

    Records three = two;
    three.push_back(library(11, "Musica", 40));
    // A new row forces a refill. The selection is announced again although the id is still 9, and
    // once rather than for each row put in, so a listener reloads a single time.
    sidebar.set_libraries(three, 9);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.takeFirst().at(0).toLongLong(), 9);
    EXPECT_EQ(sidebar.library_list()->count(), 3);
    EXPECT_EQ(sidebar.selected_library_id(), 9);

    sidebar.library_list()->setCurrentRow(2); // the user picks another row
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.takeFirst().at(0).toLongLong(), 11);

    // Emptying the list drops the selection without a signal. Code that needs to know has to ask
    // selected_library_id(), which is then empty.
    sidebar.set_libraries({}, std::nullopt);
    EXPECT_EQ(selected.count(), 0);
    EXPECT_FALSE(sidebar.selected_library_id());
}

TEST(InspectorPanels, OnAShortWindowTheSidebarScrollsAndNoFilterLiesOverAnother)
{
    SidebarLibraries sidebar;
    sidebar.set_libraries({library(4, "Film", 12), library(9, "Serie", 3)}, std::nullopt);
    // The height is chosen too small for the list and all the filters together, which forces the
    // layout to decide between scrolling and squeezing.
    sidebar.resize(260, 380);
    sidebar.show();
    // Positions are settled once the window is shown and its events have run; the short wait after
    // this lets the remaining layout work finish before anything is measured.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
    QTest::qWait(20);
    EXPECT_GE(sidebar.library_list()->height(), sidebar.library_list()->fontMetrics().height() * 5);
    // The controls may sit in different parents, where their own y values cannot be compared, so
    // each top edge is mapped into the sidebar's coordinates.
    const auto top_of = [&](QWidget* w) {
        return w->mapTo(&sidebar, QPoint(0, 0)).y();
    };
    const std::vector<QWidget*> in_order{sidebar.library_list(),
                                         sidebar.reset_button(),
                                         sidebar.type_combo(),
                                         sidebar.file_combo(),
                                         sidebar.missing_tmdb_box(),
                                         sidebar.year_from_edit()};
    // Each control is compared with the one before it, hence the start at 1: its top must not be
    // above the other's top plus height.
    for (std::size_t i = 1; i < in_order.size(); ++i)
        EXPECT_GE(top_of(in_order[i]), top_of(in_order[i - 1]) + in_order[i - 1]->height())
            << "control " << i << " lies over the one before it";
    auto* scroll = sidebar.findChild<QScrollArea*>(QStringLiteral("sidebarScroll"));
    ASSERT_NE(scroll, nullptr);
    // A maximum above 0 means the content is taller than its viewport, so the controls kept their
    // heights and the surplus is reached by scrolling.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

TEST(InspectorPanels, TheFiltersReadTheirControlsAsTexts)
{
    SidebarLibraries sidebar;
    QSignalSpy changed(&sidebar, &SidebarLibraries::filters_changed);
    const Record initial = sidebar.filters();
    // Each value is a text, the check box included: it gives "" when clear and "1" when set. A
    // number or boolean in its place would not compare equal.
    EXPECT_EQ(initial,
              (Record{{"type_filter", "all"},
                      {"metadata_filter", "all"},
                      {"file_filter", "all"},
                      {"missing_tmdb", ""},
                      {"year_from", ""},
                      {"year_to", ""}}));
    // Entries are picked by their shown text, while filters() returns the key behind it: "Warning"
    // stands for "missing" and "Musica" for "music".
    sidebar.file_combo()->setCurrentIndex(sidebar.file_combo()->findText(QStringLiteral("Warning")));
    sidebar.type_combo()->setCurrentIndex(sidebar.type_combo()->findText(QStringLiteral("Musica")));
    // The trailing space counts as a keystroke and so as a change, but filters() trims it and
    // gives "1990".
    QTest::keyClicks(sidebar.year_from_edit(), QStringLiteral("1990 "));
    sidebar.year_to_edit()->setText(QStringLiteral("abc"));
    EXPECT_EQ(changed.count(), 2 + 5 + 1); // two combos, five keystrokes, one text
    const Record f = sidebar.filters();
    EXPECT_EQ(f["file_filter"], "missing");
    EXPECT_EQ(f["type_filter"], "music");
    EXPECT_EQ(f["year_from"], "1990");
    // A year is passed on as typed, without a check that it is a number, so whoever uses the
    // record has to cope with a text such as "abc".
    EXPECT_EQ(f["year_to"], "abc");
    EXPECT_EQ(sidebar.year_from_edit()->placeholderText(), QStringLiteral("Da"));

    sidebar.reset_filters();
    EXPECT_EQ(sidebar.filters(), initial);

    changed.clear();
    sidebar.missing_tmdb_box()->setChecked(true);
    EXPECT_EQ(sidebar.filters()["missing_tmdb"], "1");
    // The spy is emptied once more because setting the box has just raised a signal of its own.
    // The reset then finds one control off its default, which gives one change, plus the closing
    // signal.
    changed.clear();
    sidebar.reset_button()->click();
    EXPECT_EQ(changed.count(), 2); // the check box's change, then the final one

    QSignalSpy add(&sidebar, &SidebarLibraries::add_requested);
    sidebar.add_button()->click();
    EXPECT_EQ(add.count(), 1);
    EXPECT_TRUE(sidebar.add_button()->property("qv_no_text_fit").toBool());
}

TEST(InspectorPanels, TheItemPanelShowsHealthBadgesAndFacts)
{
    DetailInspector panel;
    EXPECT_EQ(panel.title()->text(), QStringLiteral("Seleziona un elemento"));
    const Record bare{{"type", "movie"}, {"title", "Nosferatu"}, {"root_path", "/media/film"}};
    panel.set_row(bare);
    // All four health flags are missing and each costs 18 points: 100 - 4 × 18 = 28.
    EXPECT_EQ(panel.health()->text(), QStringLiteral("Salute metadata 28%"));
    QStringList badges;
    for (auto* b : panel.badges())
        badges << b->text() + QLatin1Char('=') + b->state();
    // The missing file gets no badge here; it shows in the facts below, as the file state
    // "Warning".
    EXPECT_EQ(badges,
              QStringList({QStringLiteral("Film=info"), QStringLiteral("Metadata mancante=warning")}));
    // The row has no path of its own, so the root path stands in for it.
    EXPECT_EQ(panel.path()->text(), QStringLiteral("Percorso\n/media/film"));
    const auto rows = panel.grid_rows();
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(value_of(rows, QStringLiteral("Artwork")), QStringLiteral("Incompleto"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Stato metadata")), QStringLiteral("Manca"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Stato file")), QStringLiteral("Warning"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Sottotitoli")), QStringLiteral("-"));
    EXPECT_EQ(panel.row(), bare);

    const Record full{{"type", "series"},
                      {"display_title", "Dark (2017)"},
                      {"display_original_title", "Dark"},
                      {"metadata_ok", true},
                      {"file_ok", true},
                      {"has_poster", true},
                      {"has_backdrop", false},
                      {"path", "/media/serie/Dark"},
                      {"season_count", 3},
                      {"episode_count", 1026},
                      {"avg_episode_duration", 3300},
                      {"metadata_extra", {{"original_language", "de"}, {"subtitle_tracks", {"it", "en"}}}},
                      {"display_quality", "1080p"}};
    panel.set_row(full);
    EXPECT_EQ(panel.title()->text(), QStringLiteral("Dark (2017)"));
    EXPECT_EQ(panel.original_title()->text(), QStringLiteral("Dark"));
    // The missing backdrop is the one flag that fails, so 100 - 18 = 82.
    EXPECT_EQ(panel.health()->text(), QStringLiteral("Salute metadata 82%"));
    const auto facts = panel.grid_rows();
    EXPECT_EQ(value_of(facts, QStringLiteral("Tipo")), QStringLiteral("Serie TV"));
    EXPECT_EQ(value_of(facts, QStringLiteral("Episodi")), QStringLiteral("1.026"));
    // The average is given in seconds: 3300 / 60 = 55.
    EXPECT_EQ(value_of(facts, QStringLiteral("Durata media episodio")), QStringLiteral("55 min"));
    EXPECT_EQ(value_of(facts, QStringLiteral("Lingua originale")), QStringLiteral("de"));
    // The subtitle tracks are shown as a count of the list, not by name.
    EXPECT_EQ(value_of(facts, QStringLiteral("Sottotitoli")), QStringLiteral("2"));
    EXPECT_EQ(value_of(facts, QStringLiteral("Codec")), QStringLiteral("-"));
    EXPECT_EQ(panel.badges().size(), 2u); // the old badges are gone

    // This label keeps the English word, unlike poster_type_label(), which gives "Artista" for the
    // same type.
    EXPECT_EQ(detail_type_label("artist"), QStringLiteral("Artist"));
    panel.set_row({{"type", "artist"}});
    EXPECT_EQ(panel.badges().front()->text(), QStringLiteral("Artist"));
    // The first keys up to the count are false and the rest true, so the loop expects 100, 82, 64,
    // 46 and 28. The flags weigh the same.
    for (int missing = 0; missing <= 4; ++missing) {
        Record row = Record::object();
        const char* keys[] = {"metadata_ok", "file_ok", "has_poster", "has_backdrop"};
        for (int k = 0; k < 4; ++k)
            row[keys[k]] = k >= missing;
        EXPECT_EQ(health_percent(row), 100 - 18 * missing);
    }

    QSignalSpy open(&panel, &DetailInspector::open_detail_requested);
    QSignalSpy seasons(&panel, &DetailInspector::seasons_requested);
    QSignalSpy episodes(&panel, &DetailInspector::episodes_requested);
    QSignalSpy edit(&panel, &DetailInspector::edit_requested);
    for (const char* text : {"Apri dettaglio", "Stagioni", "Episodi", "Metadata"})
        if (auto* b = button_named(panel, QString::fromUtf8(text)))
            b->click();
    EXPECT_EQ(open.count() + seasons.count() + episodes.count() + edit.count(), 4);
    EXPECT_EQ(edit.count(), 1);

    // An empty record means that nothing is selected: the panel goes back to its first title and
    // shows no health at all, not the 28% that four missing flags would give.
    panel.set_row(Record::object());
    EXPECT_EQ(panel.title()->text(), QStringLiteral("Seleziona un elemento"));
    EXPECT_TRUE(panel.health()->text().isEmpty());
    EXPECT_TRUE(panel.badges().empty());
}

TEST(InspectorPanels, TheSeriesHeaderAndStatePanel)
{
    SeriesHero hero;
    EXPECT_EQ(hero.title()->text(), QStringLiteral("Dettaglio serie"));
    hero.set_series(
        {{"title", "Dark"}, {"display_year", "2017"}, {"genres", {"Drama", "Mistero"}}, {"rating", 8}});
    // A whole rating gets one decimal, 8.0, and the genres are joined into one part between the
    // bars.
    EXPECT_EQ(hero.meta()->text(), QStringLiteral("2017  |  Serie TV  |  Drama, Mistero  |  TMDB 8.0"));
    EXPECT_EQ(hero.overview()->text(), QStringLiteral("Nessuna sinossi disponibile."));
    // The last fact is the state. It takes the status from the extra metadata when there is one,
    // as "Ended" below, and otherwise says OK or Warning after the metadata flag.
    EXPECT_EQ(hero.fact_values().back()->text(), QStringLiteral("Warning"));
    hero.set_series({{"title", "Dark"}, {"metadata_ok", true}, {"metadata_provider", "tmdb"}});
    EXPECT_EQ(hero.fact_values().back()->text(), QStringLiteral("OK"));
    EXPECT_EQ(hero.fact_values().front()->text(), QStringLiteral("tmdb"));
    // The parts keep their places when values are missing, each with a dash, so the line has the
    // same shape for any series.
    EXPECT_EQ(hero.meta()->text(), QStringLiteral("-  |  Serie TV  |  -  |  TMDB -"));
    hero.set_series({{"metadata_extra", {{"status", "Ended"}}}, {"metadata_ok", true}});
    EXPECT_EQ(hero.fact_values().back()->text(), QStringLiteral("Ended"));
    EXPECT_EQ(hero.actions_btn->text(), QStringLiteral("Azioni rapide"));
    EXPECT_EQ(rating_text(Record(7.25)), QStringLiteral("7.25"));
    EXPECT_EQ(rating_text(Record("8,4")), QStringLiteral("8.4"));
    // A rating of 0 means unrated and gives a dash, while 0.1 is a real rating. Two decimals are
    // kept, and a comma in a text is read as the decimal point.
    EXPECT_EQ(rating_text(Record(0)), QStringLiteral("-"));
    EXPECT_EQ(rating_text(Record(0.1)), QStringLiteral("0.1"));

    SeriesStatusPanel status;
    EXPECT_EQ(status.state_line()->text(), QStringLiteral("Serie OK"));
    status.set_summary(
        {{"series_ok", false}, {"season_total", 3}, {"poster_ok", true}, {"thumb_percent", 40}});
    EXPECT_EQ(status.state_line()->text(), QStringLiteral("Serie con warning"));
    const auto rows = status.grid_rows();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(value_of(rows, QStringLiteral("Stagioni")), QStringLiteral("3"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Poster")), QStringLiteral("OK"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Backdrop")), QStringLiteral("Manca"));
    EXPECT_EQ(value_of(rows, QStringLiteral("Thumb episodi")), QStringLiteral("40%"));
    // A percentage the summary leaves out shows as 0%, and a missing artwork flag as "Manca", so a
    // partial summary still fills all ten rows.
    EXPECT_EQ(value_of(rows, QStringLiteral("Metadata")), QStringLiteral("0%"));
    status.set_summary({{"series_ok", true}});
    EXPECT_EQ(status.grid_rows().size(), 10u); // refilled, not appended
    QSignalSpy scan(&status, &SeriesStatusPanel::scan_requested);
    button_named(status, QStringLiteral("Scansiona serie"))->click();
    EXPECT_EQ(scan.count(), 1);
}

TEST(InspectorPanels, TheEpisodePanelNamesTheEpisodeAndListsItsDetails)
{
    EpisodeInspector panel;
    EXPECT_EQ(panel.name()->text(), QStringLiteral("Seleziona episodio"));
    const Record episode{{"title", "Segreti"},
                         {"season_number", 1},
                         {"episode_number", 5},
                         {"path", "/media/Dark/S01E05.mkv"},
                         {"mime_type", "video/x-matroska"},
                         {"size", 1536},
                         {"metadata_ok", true},
                         {"has_backdrop", true}};
    panel.set_episode(episode, Record{{"title", "Dark"}});
    EXPECT_EQ(panel.name()->text(), QStringLiteral("Segreti"));
    // The series name comes from the second record; the numbers are padded to two digits, as 1 and
    // 5 give S01E05.
    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("Dark - S01E05"));
    const QStringList lines = panel.details()->toPlainText().split(QLatin1Char('\n'));
    // This must stop the test when it fails, since the checks below index the lines by position up
    // to 17.
    ASSERT_EQ(lines.size(), 18);
    EXPECT_EQ(lines[1], QStringLiteral("Nessuna sinossi disponibile."));
    EXPECT_EQ(lines[7], QStringLiteral("/media/Dark/S01E05.mkv"));
    EXPECT_EQ(lines[9], QStringLiteral("Formato: video/x-matroska"));
    // 1536 bytes / 1024 = 1.5, written with two decimals.
    EXPECT_EQ(lines[10], QStringLiteral("Dimensione: 1.50 KB"));
    EXPECT_EQ(lines[15], QStringLiteral("Stato metadata: OK"));
    // The record has no file_ok, and the missing flag reads as a warning even though a path is
    // given.
    EXPECT_EQ(lines[16], QStringLiteral("Stato file: Warning"));
    EXPECT_EQ(lines[17], QStringLiteral("Thumb: Presente"));
    // Without a series the name falls back to "Senza titolo", and without a season the number is
    // 00.
    EXPECT_EQ(episode_subtitle(Record{{"episode_number", 12}}, std::nullopt),
              QStringLiteral("Senza titolo - S00E12"));
    EXPECT_TRUE(panel.details()->isReadOnly());

    panel.set_episode(Record::object());
    EXPECT_EQ(panel.name()->text(), QStringLiteral("Seleziona episodio"));
    EXPECT_TRUE(panel.subtitle()->text().isEmpty());
    EXPECT_TRUE(panel.details()->toPlainText().isEmpty());
}

// ---- the episode page's cards

const Record kEpisode{
    {"title", "Segreti"},
    {"display_original_title", "Geheimnisse"},
    {"metadata_overview", "Un bambino scompare."},
    {"season_number", 3},
    {"episode_number", 7},
    {"release_date", "2021-05-03"},
    {"runtime", 45},
    {"duration", 2700},
    {"genres", {"Drama", "Mistero"}},
    {"metadata_provider_id", "1234"},
    {"rating", 7.5},
    {"metadata_ok", true},
    {"updated_at", "2026-12-01 10:00"},
    {"metadata_extra", {{"tags", {"a", "b"}}, {"network", "Netflix"}, {"episode_id", "ep-9"}}}};

TEST(InspectorPanels, TheMetadataFormFillsItsFields)
{
    const auto f = metadata_fields(kEpisode);
    EXPECT_EQ(f.season, QStringLiteral("03"));
    EXPECT_EQ(f.episode, QStringLiteral("07"));
    // The runtime comes before the duration, so the field shows 45 and not 2700. The bare record
    // below has no runtime and shows its duration as stored, with no conversion of units.
    EXPECT_EQ(f.duration, QStringLiteral("45"));
    EXPECT_EQ(f.tags, QStringLiteral("a, b"));
    EXPECT_EQ(f.genres, QStringLiteral("Drama, Mistero"));
    // The episode's own id in the extra metadata wins over metadata_provider_id, "1234" here. The
    // bare record has just the latter, and its number 99 is turned into text.
    EXPECT_EQ(f.provider_episode_id, QStringLiteral("ep-9"));
    EXPECT_EQ(f.original_title, QStringLiteral("Geheimnisse"));
    EXPECT_EQ(matching_line(kEpisode),
              QStringLiteral("Stato matching: Esatto - ultima validazione 2026-12-01 10:00"));

    const auto bare = metadata_fields({{"file_name", "x.mkv"},
                                       {"duration", 2700},
                                       {"metadata_provider_id", 99},
                                       {"metadata_extra", {{"tags", "serie tv"}}}});
    // Without any title the file name fills the field, so the form does not open with an empty
    // name.
    EXPECT_EQ(bare.title, QStringLiteral("x.mkv"));
    EXPECT_EQ(bare.season, QStringLiteral("00"));
    EXPECT_EQ(bare.episode, QStringLiteral("00"));
    EXPECT_EQ(bare.duration, QStringLiteral("2700"));
    EXPECT_EQ(bare.provider_episode_id, QStringLiteral("99"));
    // Tags may be stored as one text instead of a list; it is then taken whole.
    EXPECT_EQ(bare.tags, QStringLiteral("serie tv"));
    EXPECT_EQ(matching_line(Record::object()),
              QStringLiteral("Stato matching: Da correggere - ultima validazione -"));
}

TEST(InspectorPanels, TheValuesRecordReadsTheFieldsBackOverTheRecord)
{
    // Starting from the record's own fields means that what differs in the result comes from the
    // edits made below.
    auto f = metadata_fields(kEpisode);
    f.title = QStringLiteral("  Segreti e bugie ");
    // Blank parts and a comma at the end are dropped and the others trimmed, so this saves the two
    // tags x and y.
    f.tags = QStringLiteral(" x , , y ,");
    f.genres = QStringLiteral("Drama,,  Thriller , ");
    f.original_title = QStringLiteral(" Lügen ");
    const Record values = metadata_values(kEpisode, f);
    std::vector<std::string> keys;
    for (const auto& [key, value] : values.items())
        keys.push_back(key);
    // The keys are compared in order, and this order is not alphabetical, so the record has to
    // keep them as they were inserted.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"title",
                                        "year",
                                        "overview",
                                        "genres",
                                        "rating",
                                        "provider_id",
                                        "season_number",
                                        "episode_number",
                                        "release_date",
                                        "duration",
                                        "runtime",
                                        "extra"}));
    EXPECT_EQ(values["title"], "Segreti e bugie");
    // The year has no input here: it is cut from the release date, 2021-05-03.
    EXPECT_EQ(values["year"], "2021");
    EXPECT_EQ(values["genres"], Record({"Drama", "Thriller"}));
    EXPECT_EQ(values["rating"], 7.5);
    // Form values are saved as the texts shown, so the leading zero stays. The rating is the
    // exception: it is the number from the record.
    EXPECT_EQ(values["season_number"], "03");
    // The one duration field is written to both keys, so the record's own duration of 2700 is
    // replaced by "45".
    EXPECT_EQ(values["duration"], "45");
    EXPECT_EQ(values["runtime"], "45");
    // The extra metadata is merged, not rebuilt: the keys the form does not edit, such as network,
    // are carried over, the tags are replaced and the original title is added. Leaving the merge
    // out would lose those values on each save.
    EXPECT_EQ(values["extra"],
              (Record{{"tags", {"x", "y"}},
                      {"network", "Netflix"},
                      {"episode_id", "ep-9"},
                      {"original_title", "Lügen"}}));

    struct Case
    {
        const char* date;
        const char* year;
    };

    // A year needs four digits at the start of the trimmed date. "20x1" has a letter among them
    // and "202" is too short, so both give an empty year rather than a wrong one.
    for (const auto& c :
         {Case{"", ""}, Case{"20x1-01-01", ""}, Case{" 1999-12-31", "1999"}, Case{"202", ""}}) {
        f.release_date = QString::fromUtf8(c.date);
        EXPECT_EQ(metadata_values(kEpisode, f)["year"], c.year) << c.date;
    }
    Record unrated = kEpisode;
    unrated.erase("rating");
    // A missing or unreadable rating is saved as null, not as 0, which keeps it apart from a
    // rating that was really given.
    EXPECT_TRUE(metadata_values(unrated, f)["rating"].is_null());
    unrated["rating"] = "n/a";
    EXPECT_TRUE(metadata_values(unrated, f)["rating"].is_null());
    EXPECT_EQ(comma_list(QStringLiteral(" , ,")), QStringList());
}

TEST(InspectorPanels, TheFormSavesItsValuesAndAnnullaRestoresTheRecord)
{
    MetadataEditor form;
    EXPECT_EQ(form.objectName(), QStringLiteral("contentCard"));
    EXPECT_EQ(form.matching()->text(), QStringLiteral("Stato matching: -"));
    form.set_row(kEpisode);
    auto* title = qobject_cast<QLineEdit*>(form.editor(QStringLiteral("Titolo")));
    auto* tags = qobject_cast<QLineEdit*>(form.editor(QStringLiteral("Tags")));
    auto* overview = qobject_cast<QPlainTextEdit*>(form.editor(QStringLiteral("Overview")));
    // qobject_cast gives null when an editor is absent or of another class, so the test stops here
    // before any of the three is used.
    ASSERT_TRUE(title && tags && overview);
    EXPECT_EQ(qobject_cast<QLineEdit*>(form.editor(QStringLiteral("Stagione")))->text(),
              QStringLiteral("03"));

    std::vector<Record> saved;
    QObject::connect(&form, &MetadataEditor::save_requested, [&](const Record& v) { saved.push_back(v); });
    title->setText(QStringLiteral("Nuovo"));
    tags->setText(QStringLiteral("k"));
    overview->setPlainText(QStringLiteral("Altro"));
    button_named(form, QStringLiteral("Salva modifiche"))->click();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["title"], "Nuovo");
    EXPECT_EQ(saved[0]["overview"], "Altro");
    EXPECT_EQ(saved[0]["extra"]["tags"], Record({"k"}));

    // Going back to "Segreti" after a save shows that saving hands the values out and leaves the
    // form's own record alone. Annulla refills the fields from the last set_row().
    button_named(form, QStringLiteral("Annulla"))->click();
    EXPECT_EQ(title->text(), QStringLiteral("Segreti"));
    EXPECT_EQ(tags->text(), QStringLiteral("a, b"));
    EXPECT_EQ(overview->toPlainText(), QStringLiteral("Un bambino scompare."));

    QStringList sections;
    // The property exists on the section buttons alone, so asking whether it is valid leaves out
    // the save, cancel and other buttons.
    for (auto* b : form.findChildren<QPushButton*>())
        if (b->property("tab_active").isValid())
            sections << b->text() + QLatin1Char('=') + b->property("tab_active").toString();
    // The ampersand is doubled because Qt reads a single one in a button text as the mark of a
    // shortcut key.
    EXPECT_EQ(sections,
              QStringList({QStringLiteral("Metadata=true"),
                           QStringLiteral("Informazioni episodio=false"),
                           QStringLiteral("File && Percorso=false"),
                           QStringLiteral("Note=false")}));
}

TEST(InspectorPanels, TheImagesCardShowsFourStillsAtMost)
{
    ArtworkPanel panel;
    // The row mixes pictures and the button that adds one, so both kinds are read into one list in
    // display order. A picture without an image gives its placeholder text.
    const auto labels = [&] {
        QStringList out;
        for (auto* w : panel.stills_widgets())
            if (auto* picture = qobject_cast<CroppedImageLabel*>(w))
                out << picture->text();
            else if (auto* b = qobject_cast<QPushButton*>(w))
                out << b->text();
        return out;
    };
    EXPECT_EQ(labels(), QStringList({QStringLiteral("Aggiungi still")}));
    // One poster and six stills go in. The poster is not taken as a still and the stills stop at
    // four, with the add button always last.
    Records images{{{"type", "poster"}}};
    for (int i = 0; i < 6; ++i)
        images.push_back({{"type", "still"}});
    panel.set_images(images);
    EXPECT_EQ(labels(),
              QStringList({QStringLiteral("Nessuna immagine"),
                           QStringLiteral("Nessuna immagine"),
                           QStringLiteral("Nessuna immagine"),
                           QStringLiteral("Nessuna immagine"),
                           QStringLiteral("Aggiungi still")}));
    panel.set_images({{{"type", "thumb"}}, {{"type", "logo"}}});
    // One picture and the button: of the thumb and the logo, just one counts as a still.
    EXPECT_EQ(labels().size(), 2);
    panel.set_images({});
    EXPECT_EQ(labels(), QStringList({QStringLiteral("Aggiungi still")}));

    QSignalSpy requested(&panel, &ArtworkPanel::image_requested);
    button_named(panel, QStringLiteral("Cambia thumb"))->click();
    button_named(panel, QStringLiteral("Cambia backdrop"))->click();
    ASSERT_EQ(requested.count(), 2);
    EXPECT_EQ(requested.at(0).at(0).toString(), QStringLiteral("thumb"));
    EXPECT_EQ(requested.at(1).at(0).toString(), QStringLiteral("backdrop"));
    EXPECT_EQ(panel.thumb->size(), QSize(190, 108));
    EXPECT_EQ(panel.backdrop->size(), QSize(210, 108));
}

TEST(InspectorPanels, TheMatchingCardAndTheActivityTable)
{
    MatchingPanel matching;
    matching.set_matches(
        Record{{"metadata_ok", false}},
        {{{"title", "Dark"}, {"subtitle", "2017 - Serie"}, {"score", 92}}, {{"title", "Dark Matter"}}});
    // An unmatched record shows 0%, whatever its candidates score: the 92 belongs to the first
    // result, not to the state. A matched one shows 100%.
    EXPECT_EQ(matching.state()->text(),
              QStringLiteral("Stato attuale: Da associare\nFonte: -\nMatch score: 0%"));
    EXPECT_EQ(
        matching.result_texts(),
        QStringList({QStringLiteral("Dark - 2017 - Serie    92%"), QStringLiteral("Dark Matter -     0%")}));
    matching.set_matches(Record{{"metadata_ok", true}, {"metadata_provider", "tmdb"}}, {});
    EXPECT_EQ(matching.state()->text(),
              QStringLiteral("Stato attuale: Esatto\nFonte: tmdb\nMatch score: 100%"));
    EXPECT_TRUE(matching.result_texts().isEmpty());

    ActivityLogPanel activity;
    activity.set_activity({});
    QTableWidget* table = activity.table();
    EXPECT_EQ(table->rowCount(), 0);
    // The header is there even with no rows, and its count is required first because the columns
    // are indexed up to 6.
    ASSERT_EQ(table->columnCount(), 7);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), QStringLiteral("Data/Ora"));
    EXPECT_EQ(table->horizontalHeaderItem(6)->text(), QStringLiteral("Esito"));
    activity.set_activity(
        {{{"time", "10:00"}, {"user", "io"}, {"action", "modifica"}, {"result", "ok"}}, {{"time", "11:00"}}});
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("modifica"));
    // A field the entry lacks still gets a cell with an empty text; without an item there, item()
    // would return null.
    EXPECT_EQ(table->item(0, 3)->text(), QString());
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("11:00"));
    EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::NoSelection);
    activity.set_activity({});
    EXPECT_EQ(table->rowCount(), 0);
}

TEST(InspectorPanels, TheBottomBarTheLoadingWindowAndTheButtonFactory)
{
    BottomStatusBar bar;
    EXPECT_EQ(bar.objectName(), QStringLiteral("bottomStatus"));
    EXPECT_EQ(bar.page->text(), QStringLiteral("Pagina 1 di 4"));
    EXPECT_EQ(bar.queue->text(), QStringLiteral("Operazioni in coda: 0"));
    EXPECT_EQ(bar.server->objectName(), QStringLiteral("statusText"));

    LoadingDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Quiverly"));
    EXPECT_FALSE(dialog.isModal());
    EXPECT_EQ(dialog.message()->text(), QStringLiteral("Caricamento..."));
    dialog.set_message(QStringLiteral("Carico il catalogo"));
    EXPECT_EQ(dialog.message()->text(), QStringLiteral("Carico il catalogo"));
    // An empty message brings the default text back, so the window is never left without one.
    dialog.set_message(QString());
    EXPECT_EQ(dialog.message()->text(), QStringLiteral("Caricamento..."));
    // With minimum and maximum both 0 a QProgressBar shows a busy indicator instead of a share
    // done, which suits work of unknown length.
    EXPECT_EQ(dialog.bar()->maximum(), 0);
    EXPECT_FALSE(dialog.bar()->isTextVisible());
    EXPECT_EQ(dialog.minimumWidth(), 360);

    // The buttons are made without a parent, so nothing in Qt would delete them and the test has
    // to own them.
    std::unique_ptr<QPushButton> plain(button(QStringLiteral("Apri")));
    std::unique_ptr<QPushButton> primary(button(QStringLiteral("Salva"), "edit", true));
    EXPECT_EQ(plain->property("qv_primary").toString(), QStringLiteral("false"));
    EXPECT_EQ(plain->property("variant").toString(), QStringLiteral("info"));
    EXPECT_EQ(primary->property("qv_primary").toString(), QStringLiteral("true"));
    EXPECT_EQ(primary->property("variant").toString(), QStringLiteral("primary"));
    EXPECT_EQ(plain->minimumHeight(), 32);
    // The minimum width is the text's width plus a fixed 46, so it grows with a longer label or a
    // larger font.
    EXPECT_EQ(plain->minimumWidth(), plain->fontMetrics().horizontalAdvance(QStringLiteral("Apri")) + 46);
    EXPECT_TRUE(plain->icon().isNull());
    EXPECT_FALSE(primary->icon().isNull()); // the edit icon ships beside the program
    EXPECT_EQ(primary->iconSize(), QSize(18, 18));
    EXPECT_EQ(plain->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    QWidget holder;
    auto* outer = new QLabel(QStringLiteral("a"), &holder);
    // This label lies one level deeper, inside a plain widget, so the call has to go through all
    // descendants and not just the direct children.
    auto* inner = new QLabel(QStringLiteral("<a href='x'>b</a>"), new QWidget(&holder));
    set_widget_labels_selectable(&holder);
    for (auto* label : {outer, inner}) {
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Setting the selection flag on its own would replace QLabel's default flags and make
        // links dead, so both flags have to be present together.
        EXPECT_TRUE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    }
}

} // namespace
} // namespace qv::pages::inspector
