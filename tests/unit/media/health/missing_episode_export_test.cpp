// The missing-episode report as the page filters it and the JSON exports of its libraries: the summary of
// a filtered report, the libraries a report lacks, the manifest, the single open episode, a second export
// in the same second, and a failure that leaves no partial file.

#include <fstream>
#include <sstream>

#include "health_fixture.h"
#include "media/health/health_report_file.h"
#include "media/health/missing_episode_export.h"
#include "storage/media/missing_episodes_store.h"

namespace qv::media::health::test {
namespace {

namespace fs = std::filesystem;

// Builds missing-episode reports by hand as JSON records, then checks what filtering, slug making,
// grouping and exporting do with them. The small builders feed one two-library report, which the
// tests narrow, widen or re-row to reach a case. Filtering and slugs are checked as plain
// functions, while the export tests use a fixture that reads folder, marks and notes from the
// media database and pins the time stamp, so file names can be predicted. Written files are read
// back and parsed, which proves content as well as existence. Marks and notes have to be stored
// before the fixture gathers its inputs.
Record
row(std::int64_t lib, const std::string& key, int season, int episode, const std::string& status = "missing")
{
    return Record{{"library_id", lib},
                  {"library_name", "Lib " + std::to_string(lib)},
                  {"series_item_id", 7},
                  {"series_key", key},
                  {"series_title", key},
                  {"series_year", "2004"},
                  {"tmdb_id", ""},
                  {"poster_source", ""},
                  {"season_number", season},
                  {"episode_number", episode},
                  {"episode_title", "E" + std::to_string(episode)},
                  {"air_date", ""},
                  {"status", status},
                  {"source", "tmdb"},
                  {"merge_suggestion", Record::object()}};
}

// The figures balance: present plus missing plus future equals expected. For summary_of(2, 3, 20)
// that is 19 + 1 + 0 = 20, with one missing episode to match the single row the report holds per
// library.
Record summary_of(std::int64_t lib, std::int64_t series, std::int64_t expected)
{
    return Record{{"library_id", lib},
                  {"library_name", "Lib " + std::to_string(lib)},
                  {"series", series},
                  {"series_with_tmdb", series},
                  {"expected_episodes", expected},
                  {"present_episodes", expected - 1},
                  {"missing_episodes", 1},
                  {"future_episodes", 0},
                  {"unknown_series", 0}};
}

// The top-level series count is the sum of the two library summaries, 2 + 3 = 5. The catalogue
// count of 9 matches no sum, so a test can tell a value that was carried over from one that was
// recomputed.
Record report_with_summaries()
{
    Record r{{"db_run_id", 4}, {"created_at", "2026-06-15 10:00:00"}, {"library_ids", {1, 2}}};
    r["rows"] = Record::array({row(1, "lost", 1, 1), row(2, "dark", 1, 2)});
    r["summary"] = Record{{"libraries", 2},
                          {"catalog_series", 9},
                          {"series", 5},
                          {"library_summaries", Record::array({summary_of(1, 2, 10), summary_of(2, 3, 20)})}};
    return r;
}

// A file that cannot be opened gives an empty string here. Record::parse then throws on it, unless
// the caller passes the flag that turns exceptions off.
std::string read(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MissingEpisodeExport, UncheckingEveryLibraryZeroesTheSummaryButTheCatalogueCount)
{
    // An empty id list means that no library is checked, so every row goes. The finder reads an
    // empty list the other way, as all enabled series libraries.
    const Record out = filter_missing_episode_report(report_with_summaries(), {}, {});
    EXPECT_TRUE(out["rows"].empty());
    const auto& s = out["summary"];
    for (const char* key : {"libraries",
                            "series",
                            "series_with_tmdb",
                            "expected_episodes",
                            "present_episodes",
                            "missing_episodes",
                            "future_episodes",
                            "unknown_series"})
        EXPECT_EQ(s[key], 0) << key;
    // The catalogue count describes the whole catalogue rather than the selection, so 9 survives a
    // filter that zeroes the rest.
    EXPECT_EQ(s["catalog_series"], 9);
    EXPECT_TRUE(s["library_summaries"].empty());

    // With library 2 alone the totals come from its stored summary: 20 expected episodes, although
    // a single row is kept.
    const Record one = filter_missing_episode_report(report_with_summaries(), {2}, {});
    EXPECT_EQ(one["rows"].size(), 1u);
    EXPECT_EQ(one["summary"]["expected_episodes"], 20);
    EXPECT_EQ(one["summary"]["libraries"], 1);
    EXPECT_EQ(one["filtered_library_ids"], Record::array({2}));
}

TEST(MissingEpisodeExport, AStoredRunWithoutLibrarySummariesFilteredToItsOwnLibrariesKeepsItsCounts)
{
    Record r{{"library_ids", {1, 2}}};
    r["rows"] = Record::array({row(1, "lost", 1, 1), row(2, "dark", 1, 2, "future")});
    // This summary has no library_summaries, and its 40 series and 300 expected episodes cannot be
    // derived from two rows. Seeing them again after the filter shows that they were kept, not
    // recounted.
    r["summary"] =
        Record{{"series", 40}, {"expected_episodes", 300}, {"missing_episodes", 1}, {"future_episodes", 1}};
    // The ids are given in the reverse of the stored order, so the match is by set and not by
    // sequence. The library count of 2 is filled in, since the stored summary has none.
    const Record same = filter_missing_episode_report(r, {2, 1}, {});
    EXPECT_EQ(same["summary"]["series"], 40);
    EXPECT_EQ(same["summary"]["expected_episodes"], 300);
    EXPECT_EQ(same["summary"]["libraries"], 2);

    // One of the two: recounted from the rows and the tab's libraries.
    const Records libraries{Record{{"id", 2}, {"type", "series"}, {"item_count", 0}}};
    // Only the future row of library 2 is left, so missing drops from 1 to 0, future stays 1 and
    // series falls from 40 to 1. The rows give no figure for expected episodes, so 300 stays.
    const Record part = filter_missing_episode_report(r, {2}, libraries);
    EXPECT_EQ(part["summary"]["series"], 1) << "one identity among the kept rows";
    EXPECT_EQ(part["summary"]["missing_episodes"], 0);
    EXPECT_EQ(part["summary"]["future_episodes"], 1);
    EXPECT_EQ(part["summary"]["expected_episodes"], 300) << "kept while a library is checked";
}

TEST(MissingEpisodeExport, ASlugIsAsciiWithoutRunsAndNeverEmpty)
{
    // Accents fold to their base letter and a run such as " / " becomes one underscore. "..__--"
    // holds nothing but separators and "日本" has no ASCII form, so both end as the fallback word.
    // Single separators inside a name stay as they are, and 100 characters are cut to 80.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Serie TV", "Serie_TV"},
        {"Città / Anime!!", "Citta_Anime"},
        {"..__--", "libreria"},
        {"日本", "libreria"},
        {"a.b-c_d", "a.b-c_d"},
        {std::string(100, 'x'), std::string(80, 'x')},
    };
    for (const auto& [name, slug] : cases)
        EXPECT_EQ(safe_report_slug(name), slug) << name;
}

class MissingEpisodeExportFiles : public HealthFixture
{
protected:
    // The database supplies the folder, marks and notes as they are at the time of the call, so a
    // test that stores marks or notes must do so first. Overwriting the stamp makes the file names
    // repeatable and lets two exports share one second.
    MissingEpisodeExportInputs inputs(const std::string& stamp = "20260615-100000")
    {
        auto in = missing_episode_export_inputs(m_media);
        EXPECT_TRUE(in.ok());
        in->stamp = stamp;
        return *in;
    }
};

TEST_F(MissingEpisodeExportFiles, ALibraryAbsentFromTheCountFailsNamingItAndWritesNothing)
{
    // Library 8 is known to the tab but not to the report. Its record supplies the name "Anime"
    // for the message.
    const Records libraries{Record{{"id", 8}, {"name", "Anime"}, {"type", "series"}}};
    const auto in = inputs();
    // Library 1 could be exported, yet nothing is written: the whole selection is checked against
    // the report before the first file, and not even the folder is created.
    const auto out = write_missing_episode_library_exports(report_with_summaries(), {1, 8}, libraries, in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(
        out.error().message,
        "Queste librerie non sono presenti nell'ultimo conteggio salvato: Anime. Premi Aggiorna conteggio "
        "prima di esportarle.");
    EXPECT_FALSE(fs::exists(in.folder));

    // A report without content gets its own message, which is about the absent count and not about
    // library 1.
    const auto none = write_missing_episode_library_exports(Record::object(), {1}, libraries, in);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "Nessun conteggio episodi mancanti disponibile. Premi prima Aggiorna conteggio.");
    // Id 0 is not a library and is dropped. The selection is then empty, which is an error and
    // does not mean "all".
    const auto zero = write_missing_episode_library_exports(report_with_summaries(), {0}, libraries, in);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().message, "Nessuna libreria selezionata per l'export.");
}

TEST_F(MissingEpisodeExportFiles, OneLibraryWritesNoManifestAndThreeWriteFourFiles)
{
    Record r = report_with_summaries();
    // Library 3 gets an id and a row but no summary, and the tab's list below holds library 1
    // alone. The three libraries therefore take their names from three different places.
    r["library_ids"] = {1, 2, 3};
    r["rows"].push_back(row(3, "fringe", 2, 4));
    const Records libraries{
        Record{{"id", 1}, {"name", "Serie TV"}, {"type", "series"}, {"root_path", "/tv"}}};

    // The file name is made of the slug of the library name, the library id and the stamp. The id
    // keeps two libraries with the same slug apart.
    const auto one = write_missing_episode_library_exports(r, {1}, libraries, inputs());
    ASSERT_TRUE(one.ok()) << one.error().message;
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().filename(), "missing_episodes_Serie_TV_1_20260615-100000.json");

    // The repeated 2 and the 0 are dropped, leaving three libraries. Three files and one manifest
    // make the four paths.
    const auto three =
        write_missing_episode_library_exports(r, {1, 2, 3, 2, 0}, libraries, inputs("20260615-100001"));
    ASSERT_TRUE(three.ok()) << three.error().message;
    ASSERT_EQ(three->size(), 4u);
    // The manifest comes last in the returned paths, after the library files in the order of the
    // ids.
    EXPECT_EQ(three->back().filename(), "missing_episodes_manifest_20260615-100001.json");
    const auto manifest = Record::parse(read(three->back()));
    EXPECT_EQ(manifest["type"], "quiverly_missing_episodes_export_manifest");
    ASSERT_EQ(manifest["libraries"].size(), 3u);
    EXPECT_EQ(manifest["libraries"][1]["library_name"], "Lib 2") << "the name from the report's summary";
    // With neither a tab record nor a summary, the name is built from the id. The row's own "Lib
    // 3" is not used.
    EXPECT_EQ(manifest["libraries"][2]["library_name"], "Libreria 3");
    EXPECT_EQ(manifest["libraries"][0]["path"], (*three)[0].string());
    const auto first = Record::parse(read((*three)[0]));
    EXPECT_EQ(first["type"], "quiverly_missing_episodes_library_export");
    EXPECT_EQ(first["library"]["root_path"], "/tv");
    EXPECT_EQ(first["source_report"]["db_run_id"], 4);
    // The 2 is library 1's own series count from its summary, not the 9 of the whole report.
    EXPECT_EQ(first["totals"]["catalog_series"], 2);
    EXPECT_EQ(first["totals"]["report_rows"], 1);
}

TEST_F(MissingEpisodeExportFiles, ASingleOpenEpisodeIsExportedAsIgnoredAndTwoAsCounted)
{
    Record r = report_with_summaries();
    // Season 1 has one missing episode, season 2 has two and season 3 has one that is still to
    // air, so each season meets a different rule.
    r["rows"] = Record::array(
        {row(1, "lost", 1, 3), row(1, "lost", 2, 1), row(1, "lost", 2, 2), row(1, "lost", 3, 9, "future")});
    const auto in = inputs();
    const Record payload = build_missing_episode_library_export_payload(r, 1, {}, in.marks, in.notes, "now");
    ASSERT_EQ(payload["series"].size(), 1u);
    const auto& seasons = payload["series"][0]["seasons"];
    ASSERT_EQ(seasons.size(), 3u);
    EXPECT_EQ(seasons[0]["season_label"], "S01");
    // A season's lone missing episode moves from missing_open to ignored_open, in the counters and
    // in the episode lists alike. S01E03 is still exported, flagged as ignored, so the file loses
    // no row.
    EXPECT_EQ(seasons[0]["missing_open"], 0);
    EXPECT_EQ(seasons[0]["ignored_open"], 1);
    ASSERT_EQ(seasons[0]["episodes"]["ignored_open"].size(), 1u);
    EXPECT_TRUE(seasons[0]["episodes"]["missing_open"].empty());
    EXPECT_EQ(seasons[0]["episodes"]["ignored_open"][0]["code"], "S01E03");
    EXPECT_EQ(seasons[0]["episodes"]["ignored_open"][0]["ignored_single_open"], true);
    EXPECT_EQ(seasons[1]["missing_open"], 2);
    EXPECT_EQ(seasons[1]["episodes"]["missing_open"].size(), 2u);
    // The lone-episode rule does not touch future rows: season 3 has a single one and it is
    // counted as future.
    EXPECT_EQ(seasons[2]["future"], 1);
    // The total is season 2's two episodes. Season 1's ignored one adds nothing to it.
    EXPECT_EQ(payload["totals"]["missing_open"], 2);
    EXPECT_EQ(payload["totals"]["future"], 1);
    EXPECT_EQ(payload["totals"]["series_with_missing_open"], 1);
}

TEST_F(MissingEpisodeExportFiles, AMarkedEpisodeAndItsNoteAreExportedAsAdded)
{
    Record r = report_with_summaries();
    r["rows"] = Record::array({row(1, "lost", 1, 1), row(1, "lost", 1, 2), row(1, "lost", 1, 3)});
    std::vector<Record> marked{r["rows"][0]};
    ASSERT_TRUE(storage::media::set_missing_episode_accounting(m_media, marked, true).ok());
    // A note is found by "episode|" followed by the accounting key. This row has no TMDB id, so
    // the key falls back on the series key: 1|lost|S01|E0001.
    const std::string key = missing_episode_accounting_key(r["rows"][0]);
    NotesMap notes;
    ASSERT_TRUE(set_missing_episode_note(notes, "episode", "episode|" + key, "preso dal disco"));
    // Notes live in a file in the report folder, not in the database. They must be on disk before
    // inputs() is called below, which reads them together with the marks.
    auto dir = missing_episodes_report_dir(m_media);
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(save_missing_episode_notes(*dir / std::string(kNotesFileName), notes).ok());

    const auto paths = write_missing_episode_library_exports(r, {1}, {}, inputs());
    ASSERT_TRUE(paths.ok());
    const auto payload = Record::parse(read(paths->front()));
    const auto& season = payload["series"][0]["seasons"][0];
    EXPECT_EQ(season["manual_added"], 1);
    // Three rows less the marked one leave two open, so the season does not fall under the
    // lone-episode rule and both count.
    EXPECT_EQ(season["missing_open"], 2);
    EXPECT_EQ(season["episodes"]["manual_added"][0]["note"], "preso dal disco");
    EXPECT_EQ(season["episodes"]["manual_added"][0]["manual_added"], true);
    EXPECT_EQ(payload["totals"]["manual_added"], 1);
}

TEST_F(MissingEpisodeExportFiles, ASecondExportInTheSameSecondReplacesTheFirstWhole)
{
    Record r = report_with_summaries();
    // The first export carries 41 rows for library 1 and the second just one. The shorter text
    // would leave a tail of the old one behind if the file were overwritten in place without being
    // cut.
    for (int e = 1; e <= 40; ++e)
        r["rows"].push_back(row(1, "lost", 3, e));
    const auto first = write_missing_episode_library_exports(r, {1}, {}, inputs());
    ASSERT_TRUE(first.ok());
    const auto before = fs::file_size(first->front());
    r["rows"] = Record::array({row(1, "lost", 1, 1)});
    const auto second = write_missing_episode_library_exports(r, {1}, {}, inputs());
    ASSERT_TRUE(second.ok());
    // Both calls use the same stamp and library, so they arrive at the same path: the second
    // export replaces the file instead of picking another name.
    EXPECT_EQ(second->front(), first->front());
    const std::string text = read(second->front());
    EXPECT_LT(text.size(), before);
    // With exceptions off, a parse error gives a discarded value. Leftover bytes after the closing
    // brace count as such an error, so this catches a mixed file.
    const auto parsed = Record::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "a whole JSON document";
    EXPECT_EQ(parsed["totals"]["report_rows"], 1);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(first->front().parent_path()))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file left beside it";
}

TEST_F(MissingEpisodeExportFiles, AFailedWriteKeepsTheFilesBeforeItAndNoPartialOne)
{
    Record r = report_with_summaries();
    auto in = inputs();
    fs::create_directories(in.folder);
    // The second library's name is taken by a folder: its file cannot be written.
    fs::create_directories(in.folder / "missing_episodes_Lib_2_2_20260615-100000.json");
    // The libraries are written in the order of the ids. Library 1 is finished before library 2
    // meets the folder that holds its name, and the manifest, written last, is not reached.
    const auto out = write_missing_episode_library_exports(r, {1, 2}, {}, in);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(fs::exists(in.folder / "missing_episodes_Lib_1_1_20260615-100000.json"));
    EXPECT_FALSE(fs::exists(in.folder / "missing_episodes_manifest_20260615-100000.json"));
    // The folder standing in for library 2's file is an entry here too, so the loop looks at
    // regular files alone. Each of those must parse as a whole document, which rules out a
    // half-written one.
    for (const auto& entry : fs::directory_iterator(in.folder)) {
        if (entry.is_regular_file()) {
            EXPECT_FALSE(Record::parse(read(entry.path()), nullptr, false).is_discarded()) << entry.path();
        }
    }
}

TEST_F(MissingEpisodeExportFiles, GroupsGatherByKeyAcrossLibrariesAndByTitleRegardlessOfCase)
{
    // Rows a and b share TMDB id 55 but sit in different libraries. Rows c and d have neither an
    // id nor a series key, so their title has to identify them.
    Record a = row(1, "", 1, 1);
    a["tmdb_id"] = "55";
    Record b = row(2, "", 1, 2);
    b["tmdb_id"] = "55";
    Record c = row(1, "", 1, 3);
    c["series_title"] = "Dark";
    Record d = row(1, "", 1, 4);
    d["series_title"] = "DARK";
    // Four rows give three groups. The library id leads each key, so id 55 stays apart in
    // libraries 1 and 2, while "Dark" and "DARK" meet in one lower-cased title key.
    const Records groups = group_missing_episode_rows({a, b, c, d});
    ASSERT_EQ(groups.size(), 3u);
    std::set<std::string> keys;
    for (const auto& g : groups)
        keys.insert(g["key"].get<std::string>());
    EXPECT_TRUE(keys.contains("1:tmdb:55"));
    EXPECT_TRUE(keys.contains("2:tmdb:55"));
    EXPECT_TRUE(keys.contains("1:title:dark"));
    for (const auto& g : groups)
        if (g["key"] == "1:title:dark") {
            EXPECT_EQ(g["missing_count"], 2);
            EXPECT_EQ(g["series_title"], "Dark") << "the first row's title";
        }
    // The title group has two missing episodes and the two TMDB groups have one each, so it leads
    // although its rows came in last.
    EXPECT_EQ(groups.front()["key"], "1:title:dark") << "most counted missing first";
}

} // namespace
} // namespace qv::media::health::test
