/*
 * Runs the jobs that read or rebuild the folder index: name search, recursive folder totals and
 * the rebuild of the stored counters. Each job is called directly, reports through a sink and also
 * returns its outcome, so the tests compare both ways out. A stop token that is already set and a
 * path without a database cover the early ends, which come back as flags in the result. Progress
 * limits are tested with a clock that moves only when it is read, so no test waits. The trees hold
 * trashed folders and even a cycle, to pin down which folders each job reaches.
 */
#include <boost/asio/awaitable.hpp>

#include "file_manager/counter_rebuild.h"
#include "file_manager/folder_stats.h"
#include "file_manager/search.h"
#include "storage/index/folder_counters.h"
#include "storage/index/search_fts.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

const std::string kRoot = "0000000000";

/// Steady time that moves on by `step` whenever it is read, so throttled reports come at known reads.
class SteppingClock final : public Clock
{
public:
    explicit SteppingClock(std::chrono::milliseconds step)
        : m_step(step)
    {}

    // This is a constant, so a job that measured its intervals by system time would see no time
    // pass.
    std::chrono::system_clock::time_point system_now() const override { return {}; }

    // The step is added before the value is returned, so two successive reads are exactly one step
    // apart, and elapsed time counts the reads.
    std::chrono::steady_clock::time_point steady_now() const override { return m_now += m_step; }

    // Returns at once whatever the deadline, and doesn't move the time.
    boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point) override { co_return; }

private:
    std::chrono::milliseconds m_step;
    // It is mutable because the const steady_now() has to advance it.
    mutable std::chrono::steady_clock::time_point m_now{};
};

class FmJobs : public FmDb
{
protected:
    SearchResults search(SearchRequest request)
    {
        int calls = 0;
        SearchResults got;
        // The sink writes to locals by reference. The counts are checked right after the call, so
        // the one report must have arrived before run_search returns.
        const auto returned =
            run_search(index(), request, StopToken{}, SearchSink{[&](const SearchResults& r) {
                           ++calls;
                           got = r;
                       }});
        EXPECT_EQ(calls, 1);
        // Callers use the returned value, so it is checked here that the sink was given the same
        // entries.
        EXPECT_EQ(got.entries, returned.entries);
        return returned;
    }

    static std::vector<std::string> names(const SearchResults& results)
    {
        std::vector<std::string> out;
        // The prefix shows the kind, so one list comparison checks the names, the order and
        // whether folders come before files.
        for (const auto& e : results.entries)
            out.push_back((e.kind == SearchEntry::Kind::folder ? "D " : "F ") + e.name);
        return out;
    }
};

} // namespace

TEST_F(FmJobs, SearchLimitsAndOrder)
{
    // A query of blanks only is no search: it gives an empty list, zero time and no canceled flag.
    const auto blank = search(SearchRequest{"  \t "});
    EXPECT_TRUE(blank.entries.empty());
    EXPECT_EQ(blank.meta.ms, 0);
    EXPECT_FALSE(blank.meta.canceled);

    SQLite::Transaction tx(db());
    // 900 folders and 900 files match, more than the 800 of each kind that a result holds.
    // Numbering from 1000 gives every name four digits, so the order by name is also the order by
    // number.
    for (int i = 0; i < 900; ++i) {
        const auto id = make_id('d', i);
        folder(id, kRoot, "Match dir " + std::to_string(1000 + i));
        file(std::to_string(i + 1), id, "match file " + std::to_string(1000 + i) + ".bin");
    }
    tx.commit();
    const auto full = search(SearchRequest{"MATCH"}); // LIKE ignores ASCII case
    // 800 folders come first, at 0 to 799, then 800 files from 800 on. The fatal check protects
    // the fixed positions read below.
    ASSERT_EQ(full.entries.size(), 1600u);
    EXPECT_EQ(full.entries[799].kind, SearchEntry::Kind::folder);
    EXPECT_EQ(full.entries[800].kind, SearchEntry::Kind::file);
    EXPECT_EQ(full.entries.front().name, "Match dir 1000");
    EXPECT_EQ(full.entries.front().path, "Cartella Radice / Match dir 1000");
    EXPECT_EQ(full.entries[800].name, "match file 1000.bin");
    // A file's path is that of the folder holding it and leaves out the file name.
    EXPECT_EQ(full.entries[800].path, "Cartella Radice / Match dir 1000");

    const auto small = search(SearchRequest{"match", std::nullopt, false, true, 10});
    EXPECT_EQ(small.entries.size(), 100u); // a limit of 10 searches with 50, folders and files each
    // The user's '_' and '%' are characters of the name, never wildcards.
    EXPECT_TRUE(search(SearchRequest{"file 10_1", std::nullopt, false, false}).entries.empty());
    // As wildcards, "file 10_1" would find 1001, 1011 and so on up to 1091, and "file 10%" would
    // find 1000 to 1099.
    EXPECT_TRUE(search(SearchRequest{"file 10%", std::nullopt, false, false}).entries.empty());
    const auto files_only = search(SearchRequest{"file 101", std::nullopt, false, false});
    // "file 101" fits 1010 to 1019, ten names.
    EXPECT_EQ(names(files_only).size(), 10u);
    EXPECT_EQ(names(files_only).front(), "F match file 1010.bin");
}

TEST_F(FmJobs, SearchScopeFollowsActiveFoldersOnly)
{
    folder("aaaaaaaaaa", kRoot, "A");
    folder("bbbbbbbbbb", "aaaaaaaaaa", "B");
    folder("tttttttttt", "aaaaaaaaaa", "T", "deleted");
    folder("uuuuuuuuuu", "tttttttttt", "U");
    folder("oooooooooo", kRoot, "O");
    file("1", "aaaaaaaaaa", "hit a.dat");
    file("2", "bbbbbbbbbb", "hit b.dat");
    file("3", "uuuuuuuuuu", "hit under trash.dat"); // active, but only reached through a trashed folder
    file("4", "oooooooooo", "hit o.dat");
    file(FileSpec{"5", "aaaaaaaaaa", "hit gone.dat", 1, {}, {}, "deleted"});
    // The scope takes in A and B. File 3 drops out because the way to it leads through the trashed
    // T, and file 5 because it is trashed itself.
    const auto in_a = search(SearchRequest{"hit", FolderId{"aaaaaaaaaa"}, true});
    EXPECT_EQ(names(in_a), (std::vector<std::string>{"F hit a.dat", "F hit b.dat"}));
    EXPECT_EQ(in_a.entries[1].path, "Cartella Radice / A / B");
    // An empty id with the scope on means the whole tree from the root, which adds O but still not
    // the branch below T.
    const auto in_root = search(SearchRequest{"hit", FolderId{}, true});
    EXPECT_EQ(names(in_root), (std::vector<std::string>{"F hit a.dat", "F hit b.dat", "F hit o.dat"}));
    // With the scope off the folder id is ignored and only the file's own state counts, so the
    // file below the trashed T appears.
    const auto everywhere = search(SearchRequest{"hit", FolderId{"aaaaaaaaaa"}, false});
    EXPECT_EQ(
        names(everywhere),
        (std::vector<std::string>{"F hit a.dat", "F hit b.dat", "F hit o.dat", "F hit under trash.dat"}));
    // The folder filter works on names too: "b" finds folder B and the one file with a b in its
    // name, the folder first.
    const auto scoped_folders = search(SearchRequest{"b", FolderId{"aaaaaaaaaa"}, true});
    EXPECT_EQ(names(scoped_folders), (std::vector<std::string>{"D B", "F hit b.dat"}));
}

TEST_F(FmJobs, SearchListsACompleteSetOnceAndLonePartsNever)
{
    folder("aaaaaaaaaa", kRoot, "Videos");
    file(FileSpec{"1", "aaaaaaaaaa", "holiday.mkv.001", 100});
    // The caption gives a total of 2, so parts 1 and 2 make the holiday set complete. The lonely
    // set has no part 1.
    file(FileSpec{"2", "aaaaaaaaaa", "holiday.mkv.002", 50, {}, {}, "active", "part 2/2"});
    file(FileSpec{"3", "aaaaaaaaaa", "lonely.mkv.002", 10});
    file(FileSpec{"4", "aaaaaaaaaa", "holiday notes.txt", 1});
    // "mkv.002" occurs only in the stored name of a part and not in the name of the set, yet it
    // must bring up the whole set. It also fits the lonely part, which must stay out.
    for (const std::string query : {"mkv.002", "holiday", "oliday.mkv"}) {
        SCOPED_TRACE(query);
        const auto found = search(SearchRequest{query});
        std::vector<SearchEntry> sets;
        // A set is listed under the channel "qvmulti" instead of the channel of its parts.
        for (const auto& e : found.entries)
            if (e.channel_id == "qvmulti")
                sets.push_back(e);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].name, "holiday.mkv");
        EXPECT_EQ(sets[0].id.rfind("qvmulti:", 0), 0u);
        EXPECT_EQ(sets[0].parent_id, "aaaaaaaaaa");
        EXPECT_EQ(sets[0].path, "Cartella Radice / Videos");
        for (const auto& e : found.entries)
            EXPECT_EQ(e.name.find("lonely"), std::string::npos);
    }
    // The parts are replaced by one entry under the base name. A blank sorts before a dot, so the
    // notes come first.
    EXPECT_EQ(names(search(SearchRequest{"holiday"})),
              (std::vector<std::string>{"F holiday notes.txt", "F holiday.mkv"}));
}

TEST_F(FmJobs, TrigramSearchGivesExactlyLikesResults)
{
    folder("aaaaaaaaaa", kRoot, "A");
    const std::vector<std::string> stored{"Città di notte.mkv",
                                          "citta di notte.mkv",
                                          "CITTÀ.mkv",
                                          "Notte.MKV",
                                          "abc_def.bin",
                                          "abcXdef.bin",
                                          "100% real.bin"};
    for (std::size_t i = 0; i < stored.size(); ++i)
        file(std::to_string(i + 1), "aaaaaaaaaa", stored[i]);
    // The list mixes accents, upper and lower case, both wildcard characters and queries of one
    // character, which are too short to hold a trigram.
    const std::vector<std::string> queries{
        "città", "CITTA", "NOTTE", "ttà", "c_def", "abc_def", "0% r", "mkv", "%", "_", "c%d"};
    // These results are gathered before the indexes are built and serve as the reference for the
    // same queries afterwards.
    std::vector<std::vector<std::string>> plain;
    for (const auto& q : queries)
        plain.push_back(names(search(SearchRequest{q, std::nullopt, false, false})));
    ensure_search_indexes(index().db_path);
    // This is fatal because without a ready index both rounds would search the same way and agree
    // without proving anything.
    ASSERT_TRUE(storage::index::search_fts_ready(db()));
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        EXPECT_EQ(names(search(SearchRequest{queries[i], std::nullopt, false, false})), plain[i]);
        // Every file lies in A, so narrowing the search to A must not change the list.
        EXPECT_EQ(names(search(SearchRequest{queries[i], FolderId{"aaaaaaaaaa"}, true, false})), plain[i]);
    }
    // LIKE folds ASCII letters only, and the user's '_' and '%' are literal ('_' a blank too).
    EXPECT_EQ(plain[0], (std::vector<std::string>{"F Città di notte.mkv"}));
    // As a wildcard, '_' would also have let abcXdef.bin through.
    EXPECT_EQ(plain[4], (std::vector<std::string>{"F abc_def.bin"}));
    EXPECT_EQ(plain[6], (std::vector<std::string>{"F 100% real.bin"}));
    EXPECT_EQ(plain[8], (std::vector<std::string>{"F 100% real.bin"}));
    // The four names hold an underscore or a blank. The order is by character code, which puts the
    // capital C before the small a.
    EXPECT_EQ(plain[9],
              (std::vector<std::string>{
                  "F 100% real.bin", "F Città di notte.mkv", "F abc_def.bin", "F citta di notte.mkv"}));
    // No name holds the text "c%d". As a wildcard it would have found abc_def.bin and abcXdef.bin.
    EXPECT_TRUE(plain[10].empty());
}

TEST_F(FmJobs, ScopedTrigramSearchKeepsTheRowsOfTheBatches)
{
    // 600 folders: the scope's second batch holds the folders whose files sort first by name, so the
    // first 50 by name over the scope are not the first 50 the batches give.
    folder("aaaaaaaaaa", kRoot, "A");
    {
        SQLite::Transaction tx(db());
        for (int i = 0; i < 600; ++i) {
            folder(make_id('g', i), "aaaaaaaaaa");
            // Every fifth folder gets a file, 120 in all. The number in the name falls as i grows:
            // folder 0 holds "hit 2000.bin" and folder 595 holds "hit 1405.bin".
            if (i % 5 == 0)
                file(std::to_string(1000 + i), make_id('g', i), "hit " + std::to_string(2000 - i) + ".bin");
        }
        tx.commit();
    }
    const SearchRequest scoped{"hit", FolderId{"aaaaaaaaaa"}, true, false, 50};
    const auto plain = names(search(scoped));
    // All 50 places must be filled, otherwise the limit would play no part in the comparison.
    ASSERT_EQ(plain.size(), 50u);
    ensure_search_indexes(index().db_path);
    ASSERT_TRUE(storage::index::search_fts_ready(db()));
    EXPECT_EQ(names(search(scoped)), plain);
}

TEST_F(FmJobs, SearchCanceledOrFailedGivesAnEmptyList)
{
    folder("aaaaaaaaaa", kRoot, "hit");
    file("1", "aaaaaaaaaa", "hit.bin");
    StopSource stop;
    stop.request_stop();
    // Both the scoped and the unscoped search have to notice a stop requested before they begin,
    // although a folder and a file match.
    for (const bool scoped : {false, true}) {
        const auto canceled =
            run_search(index(), SearchRequest{"hit", FolderId{}, scoped}, stop.token(), SearchSink{});
        EXPECT_TRUE(canceled.meta.canceled);
        EXPECT_TRUE(canceled.entries.empty());
    }
    // No database exists at this path. The failure shows in the result's error flag and the list
    // is empty.
    IndexRef missing{m_root / "missing.db", {}};
    const auto failed = run_search(missing, SearchRequest{"hit"}, StopToken{}, SearchSink{});
    EXPECT_TRUE(failed.meta.error);
    EXPECT_TRUE(failed.entries.empty());
}

TEST_F(FmJobs, FolderStatsCountActiveFoldersAndFilesOnce)
{
    // File 5 below names a folder that has no row, which an enforced foreign key could refuse.
    db().exec("PRAGMA foreign_keys = OFF");
    folder("aaaaaaaaaa", kRoot, "A");
    folder("bbbbbbbbbb", "aaaaaaaaaa", "B");
    folder("cccccccccc", "bbbbbbbbbb", "C");
    folder("tttttttttt", "aaaaaaaaaa", "T", "deleted");
    folder("uuuuuuuuuu", "tttttttttt", "U");
    // The walk down from A comes back to A through C, so it ends only if folders already seen are
    // passed over.
    db().exec(
        "UPDATE folders SET parent_folders = 'cccccccccc' WHERE id = 'aaaaaaaaaa'"); // a cycle A > B > C > A
    file("1", "aaaaaaaaaa", "a", 10.7);
    file("2", "cccccccccc", "c", 5);
    file("3", "uuuuuuuuuu", "u", 1000);
    file(FileSpec{"4", "bbbbbbbbbb", "gone", 1000, {}, {}, "deleted"});
    file("5", "dddddddddd", "leaf", 3);

    struct Case
    {
        std::string root;
        std::int64_t folders, files, bytes;
    };

    // From A the walk counts B and C but not A itself, and 10.7 + 5 gives 15 bytes with the
    // fraction dropped. A root without a row still counts the files that name it. A trashed root
    // is accepted as the start, so from T both U and its file count, while from A the same branch
    // is left out.
    for (const auto& c :
         {Case{"aaaaaaaaaa", 2, 2, 15}, Case{"dddddddddd", 0, 1, 3}, Case{"tttttttttt", 1, 1, 1000}}) {
        SCOPED_TRACE(c.root);
        int done = 0;
        const auto stats = run_folder_stats(
            index(), FolderId{c.root}, StopToken{}, FolderStatsSink{{}, [&](const FolderStats&) {
                                                                        ++done;
                                                                    }});
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(stats.ok);
        EXPECT_EQ(stats.phase, "done");
        EXPECT_EQ(stats.folders_total, c.folders);
        EXPECT_EQ(stats.files_total, c.files);
        EXPECT_EQ(stats.bytes_total, c.bytes);
    }
    // Unlike the search, this job doesn't take an empty id for the root and answers with an error.
    const auto no_root = run_folder_stats(index(), FolderId{}, StopToken{}, FolderStatsSink{});
    EXPECT_FALSE(no_root.ok);
    EXPECT_EQ(no_root.error, "no_root");
    StopSource stop;
    stop.request_stop();
    // A canceled run is neither ok nor described by an error text alone: it has its own flag.
    const auto canceled = run_folder_stats(index(), FolderId{"aaaaaaaaaa"}, stop.token(), FolderStatsSink{});
    EXPECT_FALSE(canceled.ok);
    EXPECT_TRUE(canceled.canceled);
    const auto failed =
        run_folder_stats(IndexRef{m_root / "missing.db", {}}, FolderId{"a"}, StopToken{}, FolderStatsSink{});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error.has_value());
}

TEST_F(FmJobs, FolderStatsPartialsComeAtMostEveryInterval)
{
    SQLite::Transaction tx(db());
    for (int i = 0; i < 2000; ++i) {
        const auto id = make_id('e', i);
        // The first ten folders hang below the root and each later one below number i / 10, which
        // gives levels of 10, 90, 900 and 1000. Since i / 10 is smaller than i, a parent is stored
        // before its children.
        folder(id, i < 10 ? kRoot : make_id('e', i / 10));
        file(std::to_string(i + 1), id, "x", 2);
    }
    tx.commit();
    // One read moves the time by 700 ms, less than the 1200 ms interval, and two reads by 1400 ms.
    // A report can therefore follow the last one after two reads at the earliest.
    SteppingClock clock(std::chrono::milliseconds(700));
    std::vector<FolderStats> partials;
    int done = 0;
    const auto stats = run_folder_stats(index(),
                                        FolderId{kRoot},
                                        StopToken{},
                                        FolderStatsSink{[&](const FolderStats& s) { partials.push_back(s); },
                                                        [&](const FolderStats&) {
                                                            ++done;
                                                        }},
                                        clock);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(stats.folders_total, 2000);
    EXPECT_EQ(stats.files_total, 2000);
    EXPECT_EQ(stats.bytes_total, 4000);
    // With no partial reports the loop below would check nothing.
    ASSERT_FALSE(partials.empty());
    bool saw_files = false;
    for (std::size_t i = 0; i < partials.size(); ++i) {
        if (partials[i].phase == "folders") {
            // The folder phase has to be over before the first file report. Until then the file
            // total is unset and not zero, so it can't be mistaken for a result.
            EXPECT_FALSE(saw_files);
            EXPECT_EQ(partials[i].files_total, std::nullopt);
        } else {
            EXPECT_EQ(partials[i].phase, "files");
            saw_files = true;
        }
        if (i > 0) {
            EXPECT_GE(partials[i].elapsed_ms - partials[i - 1].elapsed_ms, 1200);
        }
    }
    EXPECT_TRUE(saw_files);
}

namespace {

// Collects both callbacks of a rebuild in the order they arrive, so a test can check the texts,
// their order and how often the end was reported.
struct RebuildRun
{
    std::vector<std::pair<int, std::string>> progress;
    std::vector<std::pair<bool, std::string>> finished;

    RebuildCountersSink sink()
    {
        // Both lambdas hold `this`, so the object must stay in place until the rebuild has
        // returned.
        return {[this](int p, const std::string& t) { progress.emplace_back(p, t); },
                [this](bool ok, const std::string& m) {
                    finished.emplace_back(ok, m);
                }};
    }
};

std::int64_t subtree_files(SQLite::Database& db, const std::string& id)
{
    SQLite::Statement q(db, "SELECT subtree_files_active_count FROM folders WHERE id = ?");
    q.bind(1, id);
    // A folder without a row gives -1, which no real count can equal.
    return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

} // namespace

TEST_F(FmJobs, RebuildFromTheRootWalksActiveFoldersOnly)
{
    folder("aaaaaaaaaa", kRoot, "A");
    folder("bbbbbbbbbb", "aaaaaaaaaa", "B");
    folder("tttttttttt", kRoot, "T", "deleted");
    folder("uuuuuuuuuu", "tttttttttt", "U");
    file("1", "aaaaaaaaaa", "a", 10);
    file("2", "bbbbbbbbbb", "b", 20);
    file("3", "uuuuuuuuuu", "u", 40);
    // 77 is wrong for every folder here, so a row that still shows it afterwards was not written.
    db().exec("UPDATE folders SET subtree_files_active_count = 77, subtree_files_active_bytes = 77,"
              " subtree_folders_active_count = 77");
    RebuildRun run;
    const auto outcome = run_rebuild_counters(index(), FolderId{}, StopToken{}, run.sink());
    EXPECT_TRUE(outcome.ok);
    ASSERT_EQ(run.finished,
              (std::vector<std::pair<bool, std::string>>{{true, "Contatori ricostruiti correttamente."}}));
    // Five reports are fixed, three at the start and two at the end. Those in between depend on
    // the time passed, so the last two are found by counting from the back.
    ASSERT_GE(run.progress.size(), 5u);
    EXPECT_EQ(run.progress.front(), (std::pair<int, std::string>{2, "Caricamento albero cartelle…"}));
    EXPECT_EQ(run.progress[1], (std::pair<int, std::string>{10, "Calcolo file diretti per cartella…"}));
    EXPECT_EQ(run.progress[2], (std::pair<int, std::string>{20, "Calcolo contatori subtree…"}));
    EXPECT_EQ(run.progress[run.progress.size() - 2],
              (std::pair<int, std::string>{96, "Scrittura contatori su database…"}));
    EXPECT_EQ(run.progress.back(), (std::pair<int, std::string>{100, "Completato."}));
    // The root gets the files of A and B. The one in U is left out because T is trashed.
    EXPECT_EQ(subtree_files(db(), kRoot), 2);
    EXPECT_EQ(subtree_files(db(), "aaaaaaaaaa"), 2);
    EXPECT_EQ(subtree_files(db(), "bbbbbbbbbb"), 1);
    // A and B count, while the root itself, T and U do not.
    EXPECT_EQ(
        db().execAndGet("SELECT subtree_folders_active_count FROM folders WHERE id = '0000000000'").getInt(),
        2);
    EXPECT_EQ(subtree_files(db(), "uuuuuuuuuu"), 77); // not reached through active folders
}

TEST_F(FmJobs, RebuildReportsTheSubtreeStepAtMostEveryQuarterSecond)
{
    SQLite::Transaction tx(db());
    for (int i = 0; i < 3000; ++i)
        folder(make_id('g', i), i < 10 ? kRoot : make_id('g', i / 10));
    tx.commit();
    // At 100 ms a read, three reads are needed to pass a quarter of a second.
    SteppingClock clock(std::chrono::milliseconds(100));
    RebuildRun run;
    ASSERT_TRUE(run_rebuild_counters(index(), FolderId{}, StopToken{}, run.sink(), clock).ok);
    std::vector<std::pair<int, std::string>> steps;
    // The prefix ends with a blank, and the fixed report at 20 percent is worded differently, so
    // only the timed steps are picked.
    for (const auto& p : run.progress)
        if (p.second.rfind("Calcolo subtree… ", 0) == 0)
            steps.push_back(p);
    ASSERT_FALSE(steps.empty());
    // The timed steps lie between the fixed report at 20 percent and the one at 96 for the
    // writing.
    for (const auto& [percent, text] : steps) {
        EXPECT_GE(percent, 20);
        EXPECT_LE(percent, 95);
    }
    // The 3000 folders and the root make 3001. The last timed report shows the walk complete.
    EXPECT_EQ(steps.back().second, "Calcolo subtree… 3001/3001");
    EXPECT_LT(steps.size(), 7u); // one report per step of the walk at most, a quarter second apart
}

TEST_F(FmJobs, RebuildFromASubfolderLeavesItsSiblingsAlone)
{
    folder("pppppppppp", kRoot, "P");
    folder("ssssssssss", "pppppppppp", "S");
    folder("s1s1s1s1s1", "ssssssssss", "S1");
    folder("cccccccccc", "pppppppppp", "C");
    file("1", "ssssssssss", "s", 10);
    file("2", "s1s1s1s1s1", "s1", 20);
    file("3", "cccccccccc", "c", 5);
    file("4", "pppppppppp", "p", 1);
    // 999 marks every stored count as stale, so the checks can tell which rows were computed again
    // and which were used as they stood.
    db().exec("UPDATE folders SET subtree_files_active_count = 999, subtree_files_active_bytes = 999");
    RebuildRun run;
    // S and S1 are counted from their files. The folders above S are then updated from their own
    // files plus the counts of their direct children, which is how a stale sibling enters their
    // sums.
    ASSERT_TRUE(run_rebuild_counters(index(), FolderId{"ssssssssss"}, StopToken{}, run.sink()).ok);
    EXPECT_EQ(subtree_files(db(), "ssssssssss"), 2); // the root, with its empty parent, never hangs below S
    EXPECT_EQ(subtree_files(db(), "s1s1s1s1s1"), 1);
    EXPECT_EQ(subtree_files(db(), "cccccccccc"), 999);         // a sibling: untouched
    EXPECT_EQ(subtree_files(db(), "pppppppppp"), 1 + 2 + 999); // its own file, S fresh, C as stored
    // The root has no file of its own, so it takes the new sum of P, 1002.
    EXPECT_EQ(subtree_files(db(), kRoot), 1 + 2 + 999);
}

TEST_F(FmJobs, RebuildRefusesOrStopsWithoutWriting)
{
    folder("aaaaaaaaaa", kRoot, "A");
    file("1", "aaaaaaaaaa", "a", 10);
    // The true count is 1, so a 5 that is still there afterwards shows that nothing was written.
    db().exec("UPDATE folders SET subtree_files_active_count = 5");
    StopSource stop;
    stop.request_stop();
    RebuildRun stopped;
    const auto outcome = run_rebuild_counters(index(), FolderId{}, stop.token(), stopped.sink());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Operazione annullata.");
    // A stopped run must still report its end, and exactly once.
    EXPECT_EQ(stopped.finished.size(), 1u);
    EXPECT_EQ(subtree_files(db(), "aaaaaaaaaa"), 5);

    // SQLite refuses to drop a column that an index uses, so both indexes go first.
    db().exec("DROP INDEX IF EXISTS idx_folders_parent_status_subtree_count_id");
    db().exec("DROP INDEX IF EXISTS idx_folders_parent_status_subtree_bytes_id");
    db().exec("ALTER TABLE folders DROP COLUMN subtree_files_active_bytes");
    RebuildRun refused;
    const auto missing = run_rebuild_counters(index(), FolderId{}, StopToken{}, refused.sink());
    EXPECT_EQ(refused.finished,
              (std::vector<std::pair<bool, std::string>>{
                  {false, "Colonne contatori mancanti (migrazione non applicata)."}}));
    // The columns are checked before the first progress report, so a refusal gives only the final
    // message.
    EXPECT_TRUE(refused.progress.empty());
    EXPECT_EQ(subtree_files(db(), "aaaaaaaaaa"), 5);
}

} // namespace qv::file_manager::test
