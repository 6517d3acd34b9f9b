// The missing-episodes page's rules without widgets: season counts and card texts, search and year sort,
// the stored sort preferences, the grid metrics, the rows a series button marks, the merge destination,
// TMDB paths, and the series-folder panel's defaults, tasks and render signature.

#include <gtest/gtest.h>

#include "media/health/missing_episode_export.h"
#include "pages/health/missing_episode_view.h"

namespace qv::pages::health {
namespace {

namespace mh = media::health;

// The title doubles as the series key, so rows with the same title, year and library fall into one
// group, while another title starts a group of its own. The defaults describe an open episode:
// status "missing" and not marked by hand.
Record row(const std::string& title,
           int season,
           int episode,
           const std::string& status = "missing",
           const std::string& year = "2004",
           std::int64_t lib = 1)
{
    return Record{{"library_id", lib},
                  {"library_name", "Serie TV"},
                  {"series_key", title},
                  {"series_title", title},
                  {"series_year", year},
                  {"tmdb_id", ""},
                  {"season_number", season},
                  {"episode_number", episode},
                  {"episode_title", "E"},
                  {"status", status},
                  {"manual_added", false}};
}

// Expects rows of a single series. The size check is an EXPECT because a gtest ASSERT cannot be
// used in a function that returns a value; the empty object covers the case where no group came
// back, so front() is not called on an empty list.
Record group_of(const Records& rows)
{
    const auto groups = mh::group_missing_episode_rows(rows);
    EXPECT_EQ(groups.size(), 1u);
    return groups.empty() ? Record::object() : groups.front();
}

// Joins title and year so that one string comparison checks both the order and the year kept. A
// group without a year gives a bare slash, as in "B/".
std::vector<std::string> titles(const Records& groups)
{
    std::vector<std::string> out;
    for (const auto& g : groups)
        out.push_back(g["series_title"].get<std::string>() + "/" + g["series_year"].get<std::string>());
    return out;
}

TEST(MissingEpisodeView, ASeasonWithOneOpenEpisodeCountsNothingAndIsShownAsIgnored)
{
    // A season with exactly one open episode is not counted as missing. The episode moves to
    // ignored_single_count, and the flag is set on the season and on the season's copy of the row.
    const Record g = group_of({row("Lost", 1, 3)});
    EXPECT_EQ(g["missing_count"], 0);
    EXPECT_EQ(g["ignored_single_count"], 1);
    EXPECT_EQ(g["seasons"][0]["ignored_single_open"], true);
    EXPECT_EQ(g["seasons"][0]["missing_rows"][0]["ignored_single_open"], true);
    EXPECT_FALSE(g["rows"][0].contains("ignored_single_open")) << "the group's own copies stay plain";
    EXPECT_NE(season_summary_text(g, false).find("1 ign."), std::string::npos);
    EXPECT_EQ(season_summary_state(g), "ignored");
    const auto badges = card_badges(g);
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_EQ(badges[0].text, "1 ign.");
    EXPECT_EQ(badges[0].state, "info");
    EXPECT_EQ(season_tooltip(g), "S01: 1 aperto non conteggiato");

    // A future episode beside the single open one does not make it count: missing_count stays 0
    // and the season is still a single. It does keep the season from being concluded.
    const Record mixed = group_of({row("Lost", 1, 3), row("Lost", 1, 4, "future")});
    EXPECT_EQ(mixed["missing_count"], 0);
    const auto counts = season_counts(mixed["seasons"][0]);
    EXPECT_FALSE(counts.concluded);
    EXPECT_TRUE(counts.single);
    // The future count comes after the closing span, so it stays outside the styling of the
    // ignored count.
    EXPECT_NE(season_summary_text(mixed, false).find("1 ign.</span> (1 fut.)"), std::string::npos)
        << season_summary_text(mixed, false);

    // Two open episodes in the same season pass the threshold, and both are counted, not just the
    // second.
    const Record two = group_of({row("Lost", 2, 1), row("Lost", 2, 2)});
    EXPECT_EQ(two["missing_count"], 2);
    EXPECT_EQ(season_tooltip(two), "S02: 2 mancanti conteggiati");
}

TEST(MissingEpisodeView, SixSeasonsShowFourChunksAndTheRestAsAPlus)
{
    // Two rows per season are needed here: with one, each season would be a single ignored episode
    // instead of a counted gap.
    Records rows;
    for (int s = 1; s <= 6; ++s) {
        rows.push_back(row("Lost", s, 1));
        rows.push_back(row("Lost", s, 2));
    }
    const Record g = group_of(rows);
    const std::string text = season_summary_text(g, false);
    EXPECT_NE(text.find("S04: "), std::string::npos);
    EXPECT_EQ(text.find("S05: "), std::string::npos);
    // Six seasons less the four shown leave the 2 in the suffix.
    EXPECT_TRUE(text.ends_with(" · +2")) << text;
    // Counting starts at 1 because newlines separate the lines and none ends the text: six seasons
    // give five newlines, hence 6.
    int lines = 1;
    for (const char c : season_tooltip(g))
        lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 6) << "the tooltip lists every season";
    // An empty season list has its own text, so the card's summary is not left blank.
    EXPECT_EQ(season_summary_text(Record{{"seasons", Record::array()}}, false), "Nessun buco");
}

TEST(MissingEpisodeView, OnlyFutureEpisodesLeaveTheCardMissingWithAFutureBadge)
{
    // Nothing is open here, yet episodes still to come keep the group unresolved, and its state is
    // "missing" rather than "ignored" or "resolved".
    const Record g = group_of({row("Lost", 1, 7, "future"), row("Lost", 1, 8, "future")});
    EXPECT_EQ(season_summary_state(g), "missing");
    EXPECT_FALSE(card_resolved(g));
    const auto badges = card_badges(g);
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_EQ(badges[0].text, "2 futuri");
    const std::string chunk = season_summary_text(g, false);
    // The styled number counts open episodes, so it is 0; the two future ones follow outside the
    // span.
    EXPECT_NE(chunk.find(">0</span> (2 fut.)"), std::string::npos) << chunk;
    const std::string panel = season_panel_title(g["seasons"][0], false);
    EXPECT_EQ(panel, "S01  |  0 aperti  |  0 aggiunti  |  2 futuri");
}

TEST(MissingEpisodeView, TheYearSortKeepsTiesAndPutsGroupsWithoutAYearLast)
{
    // A and D share 2001, with A first in the input, and B has no year. This one list therefore
    // checks both the tie order and the place of undated groups.
    const Records groups{group_of({row("A", 1, 1, "missing", "2001")}),
                         group_of({row("B", 1, 1, "missing", "")}),
                         group_of({row("C", 1, 1, "missing", "1999")}),
                         group_of({row("D", 1, 1, "missing", "2001")})};
    // A stays before D in both directions, so the ascending order is not simply the descending one
    // reversed. B also stays last both times, which a plain comparison with a missing year taken
    // as 0 would break when ascending.
    EXPECT_EQ(titles(sort_missing_episode_groups_by_year(groups, true)),
              (std::vector<std::string>{"A/2001", "D/2001", "C/1999", "B/"}));
    EXPECT_EQ(titles(sort_missing_episode_groups_by_year(groups, false)),
              (std::vector<std::string>{"C/1999", "A/2001", "D/2001", "B/"}));

    // With no stored year, the title supplies one, but only from parentheses: "Lost (2004)" gives
    // 2004 while "Lost 2004" gives nothing, since a bare number may belong to the name.
    EXPECT_EQ(missing_episode_group_year(Record{{"series_title", "Lost (2004)"}, {"series_year", ""}}), 2004);
    EXPECT_EQ(missing_episode_group_year(Record{{"series_title", "Lost 2004"}, {"series_year", ""}}),
              std::nullopt);
    // The stored year may be free text. 1750 is passed over as not a plausible year and the scan
    // goes on to 2010, so the first four digits do not automatically win.
    EXPECT_EQ(missing_episode_group_year(Record{{"series_title", "X"}, {"series_year", "anno 1750, 2010"}}),
              2010);
}

TEST(MissingEpisodeView, TheSearchNeedsEveryTermThroughTitlesSeasonWordsAndNormalisedNames)
{
    const Records groups{group_of({row("The Office", 2, 1), row("The Office", 2, 2)}),
                         group_of({row("Dark", 3, 1), row("Dark", 3, 2)}),
                         group_of({row("Città Nascosta", 1, 1), row("Città Nascosta", 1, 2)})};
    // A search of blanks has no terms, so it filters nothing out.
    EXPECT_EQ(filter_missing_episode_groups(groups, "  ").size(), 3u);
    // Terms match in any order and against different fields: "s02" finds the season and "office"
    // the title.
    EXPECT_EQ(titles(filter_missing_episode_groups(groups, "s02 office")),
              (std::vector<std::string>{"The Office/2004"}));
    // Both terms exist in the list, but in different groups: season 3 belongs to Dark. A group has
    // to satisfy all the terms itself.
    EXPECT_TRUE(filter_missing_episode_groups(groups, "s03 office").empty());
    // The season can also be written out as a word and a number, which leads to the same group as
    // "s03" would.
    EXPECT_EQ(titles(filter_missing_episode_groups(groups, "stagione 3")),
              (std::vector<std::string>{"Dark/2004"}));
    EXPECT_EQ(titles(filter_missing_episode_groups(groups, "the")),
              (std::vector<std::string>{"The Office/2004"}))
        << "an article alone is matched as typed";
    // Case and accents are folded before comparing, so plain capitals find "Città", while the
    // group returned keeps its original spelling.
    EXPECT_EQ(titles(filter_missing_episode_groups(groups, "CITTA")),
              (std::vector<std::string>{"Città Nascosta/2004"}));
}

TEST(MissingEpisodeView, StoredSortPreferencesReadBack)
{
    // The stored text is trimmed and compared without regard to case, as " YES " shows.
    for (const char* on : {"1", "on", " YES ", "true"})
        EXPECT_TRUE(sort_year_setting_enabled(on)) << on;
    // Unknown and empty values read as off, so a damaged preference leaves the year sort disabled.
    for (const char* off : {"0", "", "no", "maybe"})
        EXPECT_FALSE(sort_year_setting_enabled(off)) << off;
    // Ascending has to be named, in either of these two spellings. A value that is not recognised,
    // such as "other", gives descending, the opposite fallback to the one the on/off setting has.
    EXPECT_FALSE(sort_year_setting_descending("crescente"));
    EXPECT_FALSE(sort_year_setting_descending("asc"));
    EXPECT_TRUE(sort_year_setting_descending("desc"));
    EXPECT_TRUE(sort_year_setting_descending("other"));
}

TEST(MissingEpisodeView, ANarrowViewportFallsBackToTheStackAndStillGivesOneColumn)
{
    // A viewport of 80 is below the 116 a column needs, so the second width, 600, is used, and the
    // result equals that of a 600 wide viewport.
    EXPECT_EQ(missing_episode_grid_metrics(80, 600, 10, 116, 4),
              missing_episode_grid_metrics(600, 0, 10, 116, 4));
    // Four columns of 141 and three gaps of 10 take 594 of the 600. A fifth column would not fit
    // even at the 116 minimum: 5 * 116 + 4 * 10 = 620.
    EXPECT_EQ(missing_episode_grid_metrics(600, 0, 10, 116, 4), (GridMetrics{4, 141}));
    // The column keeps its 116 even though that is wider than the 100 available; the width is not
    // squeezed below the minimum.
    EXPECT_EQ(missing_episode_grid_metrics(100, 0, 10, 116, 4), (GridMetrics{1, 116}));
    // Neither width is usable, yet the column count stays at 1, so code that divides by it or
    // places cards with it never sees zero from this input.
    EXPECT_EQ(missing_episode_grid_metrics(0, 50, 10, 116, 4), (GridMetrics{1, 116}));
}

TEST(MissingEpisodeView, TheSeriesButtonsMarkOnlyCountedRowsAndRestoreOnlyMarkedOnes)
{
    // Season 1 has a single open episode, season 2 has two open and one marked by hand, and season
    // 3 has only a future one, so one group holds each kind of row.
    Record marked = row("Lost", 2, 3);
    marked["manual_added"] = true;
    const Record g = group_of(
        {row("Lost", 1, 1), row("Lost", 2, 1), row("Lost", 2, 2), marked, row("Lost", 3, 1, "future")});
    // Just episodes 1 and 2 of season 2 count. The single of season 1, the row already marked and
    // the future episode are all left out.
    const Records counted = counted_missing_episode_rows(g);
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0]["season_number"], 2);
    auto b = series_buttons(g);
    EXPECT_TRUE(b.mark);
    EXPECT_TRUE(b.restore);
    EXPECT_TRUE(b.note);

    // An open row and a future row in different seasons leave nothing to mark, and without a row
    // marked by hand there is nothing to restore either.
    const Record single = group_of({row("Dark", 1, 1), row("Dark", 2, 9, "future")});
    b = series_buttons(single);
    EXPECT_FALSE(b.mark) << "only single-open seasons";
    EXPECT_FALSE(b.restore) << "nothing marked";
    // An empty group, as when nothing is selected, has no series to attach a note to.
    EXPECT_FALSE(series_buttons(Record::object()).note);
    // The row is taken from the season's copy because that one carries ignored_single_open; the
    // plain copies in the group's rows do not.
    EXPECT_EQ(episode_row_state(single["seasons"][0]["missing_rows"][0]), "ignored");
    // The manual mark outranks the status, which is still "missing" in this row.
    EXPECT_EQ(episode_row_state(marked), "resolved");
    EXPECT_EQ(episode_row_state(row("x", 1, 1, "future")), "future");
}

TEST(MissingEpisodeView, TheMergeDestinationBreaksTiesOnSeasonsThenTheTitleLastInOrder)
{
    const auto folder = [](const char* title, int episodes, int seasons) {
        return Record{{"title", title}, {"episodes", episodes}, {"seasons", seasons}, {"folder_id", title}};
    };
    // Episodes tie at 5, so the two seasons of b beat the one of a.
    EXPECT_EQ(merge_destination_index({folder("a", 5, 1), folder("b", 5, 2)}), 1u);
    // With episodes and seasons equal, the title that sorts last wins. Case is ignored in that
    // comparison: by raw character codes "alfa" would come after "Zeta" and the answer would be 1.
    EXPECT_EQ(merge_destination_index({folder("Zeta", 5, 2), folder("alfa", 5, 2)}), 0u);
    EXPECT_EQ(merge_destination_index({folder("x", 5, 2), folder("x", 5, 2)}), 0u) << "a tie: the first";
    // Episodes are compared before seasons, so 4 episodes in one season beat 3 spread over nine.
    EXPECT_EQ(merge_destination_index({folder("x", 3, 9), folder("y", 4, 1)}), 1u);
}

TEST(MissingEpisodeView, TmdbPathsKeepTheDigitsAndSeasonZeroOpensTheSeries)
{
    // The id may arrive with other characters around it; only its digits go into the path.
    EXPECT_EQ(tmdb_page_path("tv-1234x", "tv", 2), "/tv/1234/season/2");
    EXPECT_EQ(tmdb_page_path("1234", "tv", 0), "/tv/1234");
    // The media type is matched without regard to case, and a film's path drops the season
    // argument.
    EXPECT_EQ(tmdb_page_path("99", "MOVIE", 3), "/movie/99");
    // An id without digits yields no path at all, so the caller must check the result before
    // building a link.
    EXPECT_EQ(tmdb_page_path("abc", "tv", 1), std::nullopt);
}

// ---- the series-folder duplicates panel

Record
item(const std::string& folder, int episodes, const std::string& path = {}, const std::string& effective = {})
{
    // An empty effective_folder_id means the item has no separate effective folder, and its
    // folder_id is used for matching.
    return Record{{"folder_id", folder},
                  {"effective_folder_id", effective},
                  {"effective_path", path},
                  {"episode_count", episodes},
                  {"season_count", 1},
                  {"display_title", "Lost"},
                  {"display_year", "2004"}};
}

TEST(SeriesFolderPanelRules, TheDefaultTargetIsTheStoredOneElseTheMostEpisodes)
{
    Record g{{"key", "k"}, {"items", Record::array({item("a", 3), item("b", 9), item("c", 9)})}};
    EXPECT_EQ(series_folder_duplicate_default_index(g), 1u) << "the first on a tie";
    // A stored target wins over the episode count, shown with c because the tie would otherwise go
    // to b.
    g["target_folder_id"] = "c";
    EXPECT_EQ(series_folder_duplicate_default_index(g), 2u);
    // Once the item has an effective folder, the stored target is matched with that id.
    g["items"][2]["effective_folder_id"] = "c2";
    g["target_folder_id"] = "c2";
    EXPECT_EQ(series_folder_duplicate_default_index(g), 2u) << "the effective folder counts first";
    // Index 0 is also returned for an empty list, so it is not proof that an item exists; check
    // the list before using it.
    EXPECT_EQ(series_folder_duplicate_default_index(Record{{"items", Record::array()}}), 0u);
    // An unknown folder id gives the first item, not the default target, which would be c at this
    // point.
    EXPECT_EQ(series_folder_duplicate_item_for_folder(g, "zzz")["folder_id"], "a");
}

TEST(SeriesFolderPanelRules, TheSuggestedNameIsTheLastComponentOfTheEffectivePath)
{
    const Record g{{"title", "Gruppo"}};
    // The trailing slash leaves an empty last component, which is skipped, and the blanks around
    // the name are trimmed.
    EXPECT_EQ(suggest_series_folder_duplicate_target_name(item("a", 1, "Serie/ Lost (2004) /"), g),
              "Lost (2004)");
    // Backslashes separate components as well, so a Windows style path gives the same kind of
    // name.
    EXPECT_EQ(suggest_series_folder_duplicate_target_name(item("a", 1, "Serie\\Dark"), g), "Dark");
    // Without a path the name is built from the display title and the year in parentheses. The
    // lines below empty these too, which leads to the group title and finally to the fixed word
    // "Serie".
    EXPECT_EQ(suggest_series_folder_duplicate_target_name(item("a", 1), g), "Lost (2004)");
    Record bare = item("a", 1);
    bare["display_title"] = "";
    bare["display_year"] = "";
    EXPECT_EQ(suggest_series_folder_duplicate_target_name(bare, g), "Gruppo");
    EXPECT_EQ(suggest_series_folder_duplicate_target_name(bare, Record::object()), "Serie");
}

TEST(SeriesFolderPanelRules, TasksComeFromTheCardsElseFromTheGroupsDefaults)
{
    const Records groups{Record{{"key", "g1"},
                                {"target_name", "Stored"},
                                {"items", Record::array({item("a", 1), item("b", 5, "x/B")})}},
                         Record{{"key", "g2"}, {"items", Record::array({item("c", 2, "x/C (1999)")})}},
                         Record{{"key", "g3"}, {"items", Record::array()}}};
    // Four keys give two tasks: g3 has no items to merge and "missing" matches no group, and both
    // are skipped without an error. The tasks follow the order of the keys.
    const auto tasks = series_folder_duplicate_tasks_for_keys(
        {"g1", "g2", "g3", "missing"}, {{"g2", FolderChoice{"c", "  Typed  "}}}, groups);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].key, "g1");
    // No card choice exists for g1, so its defaults apply: b has the most episodes, and the stored
    // name is preferred to "B" from the path.
    EXPECT_EQ(tasks[0].target_folder_id, "b");
    EXPECT_EQ(tasks[0].target_name, "Stored");
    EXPECT_EQ(tasks[1].target_folder_id, "c");
    // A name typed in the card is trimmed before it goes into the task.
    EXPECT_EQ(tasks[1].target_name, "Typed");
    const auto defaults =
        series_folder_duplicate_tasks_for_keys({"g2"}, {{"g2", FolderChoice{"c", " "}}}, groups);
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].target_name, "C (1999)") << "an empty name falls back to the suggestion";
    // A group without a key gets one from its folder ids. The effective folder replaces the plain
    // one where it is set, so a appears as z.
    EXPECT_EQ(series_folder_duplicate_group_key(
                  Record{{"items", Record::array({item("b", 1), item("a", 1, "", "z")})}}),
              "folders:b|z");
}

TEST(SeriesFolderPanelRules, AnUnchangedRenderSignatureMeansThePanelIsUpToDate)
{
    const Records groups{
        Record{{"key", "g1"}, {"status", "open"}, {"items", Record::array({item("a", 1)})}},
        Record{{"key", "g2"}, {"status", "ignored"}, {"items", Record::array({item("b", 1)})}}};
    // The invalid library id 0 is dropped and the order of the others is kept. The ignored group
    // adds neither to the group count nor to the folder count, and the 7 comes from the item_count
    // of library 1.
    const Record report = series_folder_duplicate_cached_report(
        {2, 0, 1}, groups, {Record{{"id", 1}, {"type", "series"}, {"item_count", 7}}});
    EXPECT_EQ(report["library_ids"], Record::array({2, 1}));
    EXPECT_EQ(report["group_count"], 1);
    EXPECT_EQ(report["folder_count"], 1);
    EXPECT_EQ(report["series_checked"], 7);
    EXPECT_EQ(report["report_path"], "database: media_series_folder_duplicate_groups");

    const auto sig = series_folder_duplicate_render_signature({1, 2}, report, groups);
    Records renamed = groups;
    renamed[1]["target_name"] = "changed"; // an ignored group is not shown
    EXPECT_EQ(series_folder_duplicate_render_signature({1, 2}, report, renamed), sig);
    // The same edit on the open group does change the signature, since that group is drawn.
    renamed[0]["target_name"] = "changed";
    EXPECT_NE(series_folder_duplicate_render_signature({1, 2}, report, renamed), sig);

    // The report holds the libraries as 2, 1 and the scope asks for 1, 2: the order does not
    // matter, only the set.
    EXPECT_TRUE(series_folder_panel_up_to_date({1, 2}, report, true));
    EXPECT_FALSE(series_folder_panel_up_to_date({1, 2}, report, false)) << "never rendered";
    EXPECT_FALSE(series_folder_panel_up_to_date({1}, report, true)) << "another scope";
    EXPECT_FALSE(series_folder_panel_up_to_date({}, Record::object(), true))
        << "no scope reads nothing but is redone";
}

} // namespace
} // namespace qv::pages::health
