// The TMDB duplicates page's rules without widgets: the selection actions, the batch folder's library, the
// metrics and labels, and the delete job's status lines and report box.

#include <gtest/gtest.h>

#include "pages/health/duplicate_selection.h"

namespace qv::pages::health::duplicates {
namespace {

// Builds one catalogue row with the four fields these tests feed to the selection functions. The
// id goes first because the expected selections below are sets of these ids.
Record copy(std::int64_t id, std::int64_t library, const std::string& name, bool keep)
{
    return Record{
        {"item_id", id}, {"library_id", library}, {"library_name", name}, {"recommended_keep", keep}};
}

Record group(Records items)
{
    // The vector is turned into one Record value, so the group carries its copies as an array
    // under "items".
    return Record{{"key", "movie:1"}, {"items", Record(std::move(items))}};
}

TEST(DuplicateSelection, SuggestedCopiesNeverTakeAKeepAndALibraryTakesAll)
{
    // Ids 1 and 3 are the recommended keeps. The last row has id 0, which names no real item: it
    // is not a keep, yet the expected {2, 4} leaves it out.
    const Records rows = {copy(1, 10, "A", true),
                          copy(2, 20, "B", false),
                          copy(3, 10, "A", true),
                          copy(4, 30, "C", false),
                          copy(0, 30, "C", false)};
    EXPECT_EQ(all_but_recommended(rows), (Selection{2, 4}));
    // Choosing by library ignores the recommendation: both copies of library 10 are keeps and both
    // are selected.
    EXPECT_EQ(library_copies(rows, 10), (Selection{1, 3}));
    EXPECT_TRUE(library_copies(rows, 99).empty());
}

TEST(DuplicateSelection, GroupButtonsChangeOnlyTheirGroup)
{
    // The stray space in "B " and the lower-case "c" are deliberate, since library names are
    // matched trimmed and without regard to case.
    const Record g = group({copy(1, 10, "A", true), copy(2, 20, "B ", false), copy(3, 30, "c", false)});
    // Id 77 belongs to no copy of this group, so it has to survive each button. Id 1 is a keep
    // that was selected beforehand.
    Selection s{1, 77};
    // The group's part of the selection is replaced rather than extended: 2 and 3 come in, and the
    // keep 1 goes out.
    select_group_copies(s, g);
    EXPECT_EQ(s, (Selection{2, 3, 77}));
    select_group_except_library(s, g, " a ");
    EXPECT_EQ(s, (Selection{2, 3, 77})) << "the quick button for A selects B and C";
    // "C" matches the copy named "c", so 3 leaves and the others enter. Id 1 is selected although
    // it is a recommended keep, because this button looks at the library alone.
    select_group_except_library(s, g, "C");
    EXPECT_EQ(s, (Selection{1, 2, 77}));
}

TEST(DuplicateSelection, TheBatchFolderIsNamedAfterOneLibraryTheComboOrSeveral)
{
    const Records rows = {copy(1, 10, "A", true), copy(2, 20, "B", false), copy(3, 30, "C", false)};
    EXPECT_EQ(selected_library_name(rows, {2}, ""), "B");
    // A selection that lies in a single library takes that library's name even when the combo says
    // "X". The combo counts only once the selected copies span several libraries.
    EXPECT_EQ(selected_library_name(rows, {2}, "X"), "B");
    EXPECT_EQ(selected_library_name(rows, {2, 3}, "X"), "X");
    EXPECT_EQ(selected_library_name(rows, {2, 3}, ""), "piu_librerie");
    EXPECT_EQ(selected_library_name(rows, {}, ""), "doppioni_tmdb");
}

TEST(DuplicateSelection, LabelsAndMetrics)
{
    EXPECT_EQ(short_library_label("Film - Quiverly"), "Film");
    EXPECT_EQ(short_library_label("Film Quiverly"), "Film");
    // A long label keeps 19 characters and gains three dots, so 30 characters become 22.
    EXPECT_EQ(short_library_label(std::string(30, 'x')), std::string(19, 'x') + "...");
    EXPECT_EQ(short_library_label("  "), "Libreria");
    const Record g = group({copy(1, 10, "Film", true), copy(2, 20, "film", false), copy(3, 30, "", false)});
    // "Film" and "film" count as one library, and the first spelling met is the one shown.
    EXPECT_EQ(group_library_names(g), (std::vector<std::string>{"Film", "Libreria"}));
    // An 80 character path is cut to 56 on the second line of the card text: three dots and 53
    // characters.
    Record row{
        {"media_kind", "movie"}, {"display_year", "2001"}, {"size", 0}, {"path", std::string(80, 'p')}};
    const std::string meta = card_meta_text(row);
    EXPECT_EQ(meta.substr(meta.find('\n') + 1), "..." + std::string(53, 'p'));
    EXPECT_EQ(group_grid_metrics(1000), (Metrics{2, 489}));
    // A width of 400 still yields one column of 476, so a column does not shrink to fit a narrow
    // page.
    EXPECT_EQ(group_grid_metrics(400), (Metrics{1, 476}));
    EXPECT_EQ(item_grid_metrics(489, 2), (Metrics{2, 227}));
    // With 25 groups shown 24 at a time, offset 48 lies past the end and falls back to 24, where
    // the last page starts.
    EXPECT_EQ(clamp_offset(48, 25), 24);
    EXPECT_EQ(page_label(0, 24, 25, 0), "Gruppi 1-24 di 25");
    // The start is zero-based and the end exclusive, so 24 and 25 read as "25-25". An empty list
    // reads "0-0" and not "1-0".
    EXPECT_EQ(page_label(24, 25, 25, 3), "Gruppi 25-25 di 25 · selezionati 3");
    EXPECT_EQ(page_label(0, 0, 0, 0), "Gruppi 0-0 di 0");
}

TEST(DuplicateSelection, StatusLinesGainAndLoseThePause)
{
    EXPECT_EQ(start_status(3, true, "eliminazione_massiva_B"),
              "Eliminazione doppioni: 0/3 - cestino eliminazione_massiva_B");
    EXPECT_EQ(start_status(3, false, ""), "Eliminazione dal catalogo: 0/3");
    const std::string line = progress_status(Record{{"current", 2},
                                                    {"total", 3},
                                                    {"item_id", 9},
                                                    {"delete_filesystem", true},
                                                    {"catalog_deleted", 4},
                                                    {"folders_trashed", 1},
                                                    {"folders_already_trashed", 0},
                                                    {"files_trashed", 2}});
    EXPECT_EQ(line, "Eliminazione doppioni: 2/3 - catalogo 4, cartelle 1, gia' cestinate 0, file 2");
    // An error replaces the counters with the id of the item that failed.
    EXPECT_EQ(progress_status(Record{{"current", 2}, {"total", 3}, {"item_id", 9}, {"error", "x"}}),
              "Eliminazione doppioni: 2/3 - errore su item 9");
    // A catalogue-only run reports rows and leaves out the folder and file counts.
    EXPECT_EQ(progress_status(
                  Record{{"current", 1}, {"total", 3}, {"delete_filesystem", false}, {"catalog_deleted", 1}}),
              "Eliminazione dal catalogo: 1/3 - righe 1");
    const std::string paused = paused_status(line, true);
    EXPECT_EQ(paused, line + " - in pausa");
    // Pausing twice must not add the suffix twice, and resuming must give back the exact line from
    // before the pause.
    EXPECT_EQ(paused_status(paused, true), paused);
    EXPECT_EQ(paused_status(paused, false), line);
}

TEST(DuplicateSelection, TheEndKeepsWhatRemainsAndTheReportCutsTheErrors)
{
    Record stopped{{"status", "stopped"}, {"requested", 5}, {"processed", 2}, {"remaining_ids", {3, 4, 5}}};
    auto view = finished_view(stopped);
    EXPECT_EQ(view.status_text, "Eliminazione fermata: 2/5. Restano selezionati 3 elementi.");
    EXPECT_EQ(*view.selection, (Selection{3, 4, 5}));
    EXPECT_TRUE(view.preserve);
    // A failed job shares the wording for leftovers; only "stopped" has a sentence of its own.
    view = finished_view(
        Record{{"status", "failed"}, {"requested", 2}, {"processed", 0}, {"remaining_ids", {1, 2}}});
    EXPECT_EQ(view.status_text,
              "Eliminazione completata con elementi residui: 0/2. Restano selezionati 2 elementi.");
    view = finished_view(Record{{"requested", 2}, {"processed", 2}, {"remaining_ids", Record::array()}});
    EXPECT_EQ(view.status_text, "Eliminazione completata: 2/2.");
    // The selection is present but empty, which tells the page to clear its own. A missing
    // selection would be a different answer.
    EXPECT_TRUE(view.selection && view.selection->empty());
    EXPECT_FALSE(view.preserve);

    Record errors = Record::array();
    // Twelve errors pass the limit of eight lines, so the report ends the list with "altri 4".
    for (int i = 1; i <= 12; ++i)
        errors.push_back("Item " + std::to_string(i) + ": x");
    const auto box = report_box(Record{{"status", "completed"},
                                       {"requested", 12},
                                       {"processed", 0},
                                       {"remaining_ids", Record::array({1})},
                                       {"delete_filesystem", false},
                                       {"catalog_deleted", 0},
                                       {"errors", errors},
                                       {"skipped", Record::array({"n"})}});
    // The status is "completed", yet the errors and the remaining item still make the box a
    // warning.
    EXPECT_TRUE(box.warning);
    EXPECT_EQ(
        box.text,
        "Elementi processati: 0/12\nRighe catalogo rimosse: 0\nRimasti da riprendere: 1\n\nErrori:\nItem 1: "
        "x\nItem 2: x\nItem 3: x\nItem 4: x\nItem 5: x\nItem 6: x\nItem 7: x\nItem 8: x\n... altri 4 "
        "errori\n\nNote:\nn");
    // A result with nothing but a status is accepted and gives no warning.
    EXPECT_FALSE(report_box(Record{{"status", "completed"}}).warning);
}

} // namespace
} // namespace qv::pages::health::duplicates
