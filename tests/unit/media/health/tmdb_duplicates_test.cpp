// The cross-library TMDB duplicate cleaner: the finder's groups and ranks, the batch names, what the trash
// moves (never another title's content, never a folder the person made), and the delete job's pause, stop,
// failures and the recovery of a batch an interrupted job left open.

#include <atomic>
#include <thread>

#include "base/process_lock.h"
#include "file_manager/moves.h"
#include "health_fixture.h"
#include "media/health/duplicate_delete_job.h"
#include "media/health/tmdb_duplicates.h"
#include "storage/media/duplicate_trash_batches_store.h"

namespace qv::media::health::test {
namespace {

using Job = qv::media::health::DuplicateDeleteJob;

// The tests need two databases that agree: sql() writes the catalogue and index_sql() the file
// index, and a movie is tied to its file by channel and message id. The helpers add matching rows
// on both sides and read back where a folder or file ended up. The aliases after the class reuse
// it under other suite names.
class TmdbDuplicatesFixture : public HealthFixture
{
protected:
    std::int64_t lib(const std::string& name, const std::string& root, const std::string& type = "movie")
    {
        sql("INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) "
            "VALUES (" +
            q(name) + ", " + q(type) + ", " + q(root) + ", 1, 't', 't')");
        // The highest id is the row just added, which holds because nothing else inserts between
        // the two statements.
        return std::stoll(scalar("SELECT MAX(id) FROM media_libraries"));
    }

    /// An index file row in `folder`.
    void index_file(const std::string& message, const std::string& folder, const std::string& name)
    {
        // The channel is the same '-1001' that movie() writes; with another one the catalogue item
        // would no longer point to this file.
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, parent_id, type, ext, "
                  "status) VALUES (" +
                  q(message) + ", '-1001', 1, " + q(name) + ", '2024-01-01', " + q(folder) +
                  ", 'file', '.mkv', 'active')");
    }

    /// A catalogue movie with its file in `folder` (also in the index); its id.
    std::int64_t movie(std::int64_t library,
                       const std::string& title,
                       const std::string& tmdb,
                       const std::string& folder,
                       const std::string& year = "2001",
                       std::int64_t size = 1)
    {
        // Numbers run from 1 in the order of the movie() calls, so a test can name a file by its
        // place: the second movie made is message "2".
        const std::string message = std::to_string(++m_message);
        // The year goes into the SQL without quotes, which lets a test pass "NULL" for a movie
        // that has none.
        sql("INSERT INTO media_items (library_id, type, title, sort_title, year, folder_id, file_channel_id, "
            "file_message_id, file_name, path, size, created_at, updated_at) VALUES (" +
            std::to_string(library) + ", 'movie', " + q(title) + ", " + q(title) + ", " + year + ", " +
            q(folder) + ", '-1001', " + q(message) + ", " + q(title + ".mkv") + ", " + q("/" + title) + ", " +
            std::to_string(size) + ", 't', 't')");
        const auto id = std::stoll(scalar("SELECT MAX(id) FROM media_items"));
        // An empty TMDB id adds no row at all, so the movie has no id rather than a blank one.
        if (!tmdb.empty())
            sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                std::to_string(id) + ", 'tmdb', " + q(tmdb) + ", 't')");
        // The same message, folder and file name go into the index, so that the trash finds a file
        // to move for this item.
        index_file(message, folder, title + ".mkv");
        return id;
    }

    // Runs the finder for the given libraries, or without a choice of libraries when the list is
    // empty. Like the other helpers that return a value, it records a failure and hands back an
    // empty one, as ASSERT_ cannot be used here.
    Record find(const std::vector<std::int64_t>& libs = {})
    {
        auto report = find_tmdb_duplicates(m_ctx, libs);
        EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().message);
        return report.ok() ? *report : Record::object();
    }

    std::string folder_status(const std::string& id)
    {
        return scalar("SELECT status FROM folders WHERE id = " + q(id), m_index);
    }

    // A move shows up as a new parent, so this tells a trashed folder, whose parent is the batch,
    // from one left in place.
    std::string folder_parent(const std::string& id)
    {
        return scalar("SELECT parent_folders FROM folders WHERE id = " + q(id), m_index);
    }

    // The message id alone is enough to find the file, as the tests keep to one channel and give
    // each file its own number.
    std::string file_parent(const std::string& message)
    {
        return scalar("SELECT parent_id FROM files WHERE message_id = " + q(message), m_index);
    }

    // Reads the catalogue row, so it has to be called while the item is still there. After trash()
    // it still is, since that step moves files and leaves the catalogue alone.
    std::string message_of(std::int64_t item)
    {
        return scalar("SELECT file_message_id FROM media_items WHERE id = " + std::to_string(item));
    }

    // Looks only directly under the root, where batches are made, and takes the newest row if
    // several have the name.
    std::string batch_named(const std::string& name)
    {
        return scalar("SELECT id FROM folders WHERE parent_folders = '0000000000' AND name = " + q(name) +
                          " ORDER BY rowid DESC LIMIT 1",
                      m_index);
    }

    // Runs the moving step alone: the batch has to exist already, and neither the catalogue rows
    // nor the batch itself are removed here.
    Record trash(const std::vector<std::int64_t>& ids, const std::string& batch)
    {
        auto r = trash_duplicate_item_ids(m_ctx, ids, true, batch, false);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : Record::object();
    }

    // Returns the id of a new batch folder, which stays active until it is finalized. The folder's
    // name can differ from the one asked for if that is taken.
    std::string new_batch(const std::string& name = "eliminazione_massiva_B")
    {
        auto made = create_duplicate_trash_batch_folder(m_ctx, name);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
        return made.ok() ? *made : std::string();
    }

    // Starts from zero in every test, because GoogleTest builds a new fixture object for each.
    int m_message = 0;
};

using TmdbDuplicateFinder = TmdbDuplicatesFixture;
using DuplicateTrash = TmdbDuplicatesFixture;

// Library A has three copies of TMDB id 10 and B has one, which makes a group of two, one for each
// library. C has two copies of id 11, but both are its own, so they are not a group.
TEST_F(TmdbDuplicateFinder, OneLibraryAloneGivesNoGroupAndALibraryIsRepresentedByItsBetterCopy)
{
    const auto root_a = folder("A");
    const auto root_b = folder("B");
    const auto root_c = folder("C");
    const auto a = lib("A", root_a);
    const auto b = lib("B", root_b);
    const auto c = lib("C", root_c);
    movie(a, "Film", "10", root_a); // in the library root: ranks worse
    const auto a_best = movie(a, "Film", "10", folder("Film (2001)", root_a));
    movie(a, "Film", "10", folder("Film bis", root_a), "NULL"); // no year
    const auto b_one = movie(b, "Film", "10", folder("Film (2001)", root_b));
    movie(c, "Solo", "11", folder("Solo 1", root_c));
    movie(c, "Solo", "11", folder("Solo 2", root_c));

    const auto report = find();
    ASSERT_EQ(report["group_count"], 1);
    const auto& g = report["groups"][0];
    EXPECT_EQ(g["key"], "movie:10");
    // Three copies in A still count once: the one in its own folder and with a year stands for the
    // library.
    ASSERT_EQ(g["count"], 2);
    EXPECT_EQ(g["items"][0]["item_id"], a_best);
    EXPECT_EQ(g["items"][0]["recommended_keep"], true);
    EXPECT_EQ(g["items"][1]["item_id"], b_one);
    EXPECT_EQ(g["items"][1]["recommended_keep"], false);
    EXPECT_EQ(g["items"][1]["group_index"], 1);
    // Counts the items listed in groups, two here, and not the six movies in the catalogue.
    EXPECT_EQ(report["duplicate_item_count"], 2);
    EXPECT_EQ(report["items"].size(), 2U);
    const std::filesystem::path path = report["report_path"].get<std::string>();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.parent_path().filename(), "media_duplicates");
    EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "latest_tmdb_duplicates.json"));
    // Asked for C alone: nothing to compare.
    EXPECT_EQ(find({c})["group_count"], 0);
}

// Each pair lies in two libraries, so it would be a group if its id counted. The ids with a colon
// and the missing ids are ignored, and the pair with id 7 breaks up because one side is a part.
TEST_F(TmdbDuplicateFinder, AColonOrNoIdIsNeverGroupedAndAPartOfAMultipartItemNeverAppears)
{
    const auto a = lib("A", folder("A"));
    const auto b = lib("B", folder("B"));
    movie(a, "Colon", "tv:5", "");
    movie(b, "Colon", "tv:5", "");
    movie(a, "None", "", "");
    movie(b, "None", "", "");
    movie(a, "Whole", "7", "");
    const auto part = movie(b, "Part", "7", "");
    // B's item is the part of another item of B.
    const auto holder = movie(b, "Holder", "", "");
    // The part row carries the message id of Part, which makes that item a file of Holder. Without
    // this row, Whole and Part would share id 7 across two libraries and be grouped.
    sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, updated_at) "
        "VALUES (" +
        std::to_string(holder) + ", 1, '-1001', " + q(message_of(part)) + ", 't', 't')");
    const auto report = find();
    EXPECT_EQ(report["group_count"], 0);
    EXPECT_EQ(report["items"].size(), 0U);
}

// The copy in Archivio has size 1 against 9000000 and still comes first, so the library outranks
// the size.
TEST_F(TmdbDuplicateFinder, ArchivioIsKeptOverFilmAndKeysSortAsText)
{
    const auto film = lib("film", folder("film"));
    const auto archivio = lib("Archivio", folder("Archivio"));
    movie(film, "Big", "10", "", "2001", 9000000);
    const auto kept = movie(archivio, "Big", "10", "", "2001", 1);
    movie(film, "Nine", "9", "");
    movie(archivio, "Nine", "9", "");
    // Series are grouped by TMDB id as movies are, but under keys with their own prefix, so equal
    // numbers of the two kinds do not meet.
    series(film, "Show", "show|", "3", nullptr, folder("Show"));
    series(archivio, "Show", "show|", "3", nullptr, folder("Show 2"));
    const auto report = find();
    ASSERT_EQ(report["group_count"], 3);
    // As text, "movie:10" comes before "movie:9" because '1' sorts before '9'. Sorting by number
    // would swap them.
    EXPECT_EQ(report["groups"][0]["key"], "movie:10");
    EXPECT_EQ(report["groups"][1]["key"], "movie:9");
    EXPECT_EQ(report["groups"][2]["key"], "series:3");
    EXPECT_EQ(report["groups"][0]["items"][0]["item_id"], kept);
    EXPECT_EQ(report["groups"][0]["items"][0]["library_name"], "Archivio");
    EXPECT_EQ(report["groups"][2]["media_kind"], "series");
}

// The name is worked out from the text alone, so this test needs no fixture or database.
TEST(TmdbDuplicateBatchName, SlugOfTheLibraryName)
{
    struct Case
    {
        std::string name;
        std::string expected;
    };

    // Each run of other characters becomes one underscore, and separators at the ends are dropped:
    // " (" gives a single "_" and the closing ")" nothing. Accented letters are not kept, so
    // "Città" ends at "Citt", and the "à" between two spaces melts into one underscore with them.
    // Dots and underscores inside a name stay. If nothing is left, the fixed name doppioni_tmdb is
    // used.
    const Case cases[] = {
        {"Film 4K (HDR)", "eliminazione_massiva_Film_4K_HDR"},
        {"  ## !! ", "eliminazione_massiva_doppioni_tmdb"},
        {"", "eliminazione_massiva_doppioni_tmdb"},
        {"Città", "eliminazione_massiva_Citt"},
        {"Serie à la carte", "eliminazione_massiva_Serie_la_carte"},
        {"-a.b_c-", "eliminazione_massiva_a.b_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(duplicate_trash_batch_name(c.name), c.expected);
    }
}

// In these three cases the copy's folder must not move: it holds another library's movie, it is
// the root of a library, or it is the root of the index. Moving it would take along content nobody
// selected, so just the file of each copy goes to the batch.
TEST_F(DuplicateTrash, SharedFolderAndLibraryOrIndexRootMoveOnlyFiles)
{
    const auto root_b = folder("B");
    const auto b = lib("B", root_b);
    const auto other_lib = lib("O", folder("O"));
    const auto shared = folder("Shared", root_b);
    const auto in_shared = movie(b, "One", "1", shared);
    movie(other_lib, "Other", "2", shared); // another library's movie in the same folder
    const auto in_lib_root = movie(b, "Two", "3", root_b);
    const auto in_index_root = movie(b, "Three", "4", "0000000000");
    const auto batch = new_batch();
    const auto r = trash({in_shared, in_lib_root, in_index_root}, batch);
    EXPECT_EQ(r["folders_trashed"], 0);
    EXPECT_EQ(r["files_trashed"], 3);
    EXPECT_EQ(folder_status(shared), "active");
    EXPECT_EQ(folder_parent(shared), root_b);
    for (const auto id : {in_shared, in_lib_root, in_index_root})
        EXPECT_EQ(file_parent(message_of(id)), batch);
    // Message 2 belongs to Other, the second movie made in this test.
    EXPECT_EQ(file_parent("2"), shared); // the other movie's file stays
    EXPECT_EQ(r["errors"].size(), 0U);
}

// Special has a subfolder with Inner, a movie that was not selected. If the whole folder went,
// Inner would go with it, so only the file of the copy moves. Own has nothing else below it and
// moves as a folder, which gives one folder and one file in the counts.
TEST_F(DuplicateTrash, AFolderWithAnotherMovieInASubfolderMovesOnlyTheCopysFiles)
{
    const auto root_b = folder("B");
    const auto b = lib("B", root_b);
    const auto special = folder("Special (2001)", root_b);
    const auto sub = folder("Extra", special);
    const auto copy = movie(b, "Special", "1", special);
    const auto inner = movie(b, "Inner", "2", sub);
    const auto own = folder("Own (2002)", root_b);
    const auto alone = movie(b, "Own", "3", own);
    const auto batch = new_batch();
    const auto r = trash({copy, alone}, batch);
    EXPECT_EQ(r["folders_trashed"], 1);
    EXPECT_EQ(r["files_trashed"], 1);
    EXPECT_EQ(folder_parent(special), root_b);
    EXPECT_EQ(folder_parent(sub), special);
    // Inner's file and its folder must both be where they were.
    EXPECT_EQ(file_parent(message_of(inner)), sub);
    EXPECT_EQ(file_parent(message_of(copy)), batch);
    EXPECT_EQ(folder_parent(own), batch); // nothing else below it: the whole folder
}

// The series folder is the library root itself, which also serves the series Other, so the folder
// stays and the three episode files move one by one.
TEST_F(DuplicateTrash, ASeriesInItsLibraryRootMovesEveryEpisodeAndLeavesTheCatalogueWhole)
{
    const auto root = folder("TV");
    const auto tv = lib("TV", root, "series");
    const auto show = series(tv, "Show", "show|", "5", nullptr, root);
    season_detail(tv, "show|", 1, Record::array());
    for (int n = 1; n <= 3; ++n) {
        episode(tv, "show|", 1, n, true, root);
        // Has to follow episode() directly: m_counter then still has the number that call used as
        // message id, and the index file gets the same one.
        index_file(std::to_string(m_counter), root, "ep" + std::to_string(m_counter) + ".mkv");
    }
    const auto other = series(tv, "Other", "other|", "6", nullptr, root);
    const auto batch = new_batch();
    const auto r = trash({show}, batch);
    EXPECT_EQ(r["folders_trashed"], 0);
    EXPECT_EQ(r["files_trashed"], 3);
    EXPECT_EQ(r["catalog_ids"].size(), 5U); // series, season, three episodes
    EXPECT_EQ(folder_status(root), "active");
    // The move and the catalogue removal are separate steps. This one is given only the series id
    // and takes its season and episodes along, so five rows go.
    auto removed = delete_duplicate_catalog_item_ids(m_ctx, {show});
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ((*removed)["deleted"], 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE series_key = 'show|'"), "0");
    // Other lives in the same folder under another series key, so its row must survive.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE id = " + std::to_string(other)), "1");
}

// A folder that is already deleted is no failure: it is counted apart and noted under skipped. The
// two folders called Film come from different parents and meet in the same batch, where one of
// them needs a new name.
TEST_F(DuplicateTrash, ATrashedFolderIsNotedAndASameNamedFolderInTheBatchTakesTheNextName)
{
    const auto root_b = folder("B");
    const auto b = lib("B", root_b);
    const auto gone = folder("Gone", root_b);
    const auto gone_movie = movie(b, "Gone", "1", gone);
    index_sql("UPDATE folders SET status = 'deleted' WHERE id = " + q(gone));
    const auto x1 = folder("Film", root_b);
    const auto x2 = folder("Film", folder("Altro", root_b));
    const auto m1 = movie(b, "F1", "2", x1);
    const auto m2 = movie(b, "F2", "3", x2);
    const auto batch = new_batch();
    const auto r = trash({gone_movie, m1, m2}, batch);
    EXPECT_EQ(r["folders_already_trashed"], 1);
    EXPECT_EQ(r["folders_trashed"], 2);
    EXPECT_EQ(r["skipped"][0], "Cartella " + gone + ": gia' nel cestino o non piu' presente.");
    EXPECT_EQ(folder_parent(x1), batch);
    EXPECT_EQ(folder_parent(x2), batch);
    // Checks only that the names differ, not which of the two folders was renamed.
    EXPECT_NE(scalar("SELECT name FROM folders WHERE id = " + q(x1), m_index),
              scalar("SELECT name FROM folders WHERE id = " + q(x2), m_index));
}

// A folder in the root that happens to have the batch's name belongs to the user. If it were
// reused as the batch, finalizing would send personal.txt to the trash with the copies.
TEST_F(DuplicateTrash, AnActiveRootFolderWithTheBatchNameStaysUntouched)
{
    const auto mine = folder("eliminazione_massiva_B");
    // 900 is far from the numbers movie() hands out, which start at 1.
    index_file("900", mine, "personal.txt");
    const auto batch = new_batch();
    EXPECT_NE(batch, mine);
    EXPECT_EQ(scalar("SELECT name FROM folders WHERE id = " + q(batch), m_index), "eliminazione_massiva_B 2");
    // The batch ending in 2 is still active, so the next request gets the ending 3.
    EXPECT_EQ(new_batch().empty(), false);
    EXPECT_EQ(batch_named("eliminazione_massiva_B 3").empty(), false);
    // Only the folder with this id is trashed; the one with the plain name and its file stay
    // active.
    ASSERT_TRUE(finalize_duplicate_trash_batch_folder(m_ctx, batch).ok());
    EXPECT_EQ(folder_status(batch), "deleted");
    EXPECT_EQ(folder_status(mine), "active");
    EXPECT_EQ(scalar("SELECT status FROM files WHERE message_id = '900'", m_index), "active");
    EXPECT_EQ(file_parent("900"), mine);
}

// With false as the third argument the job makes no batch and moves nothing, so the batch name
// given to it goes unused. The catalogue row is removed all the same.
TEST_F(DuplicateTrash, WithoutTheFileSystemTheJobRemovesCatalogueRowsOnly)
{
    const auto root_a = folder("A");
    const auto root_b = folder("B");
    lib("A", root_a);
    const auto b = lib("B", root_b);
    const auto own = folder("Own", root_b);
    const auto copy = movie(b, "Own", "1", own);
    Job job(m_ctx, {copy}, false, "ignored");
    const auto r = job.run();
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["trash_folder_id"], "");
    EXPECT_EQ(r["trash_folder_name"], "");
    EXPECT_EQ(r["catalog_deleted"], 1);
    EXPECT_EQ(r["files_trashed"], 0);
    EXPECT_EQ(folder_parent(own), root_b);
    EXPECT_EQ(folder_status(own), "active");
    // Searched by name in any status, so a batch made and then trashed would be noticed too.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE name LIKE 'eliminazione%'", m_index), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE id = " + std::to_string(copy)), "0");
}

// Three movies in library B, each in its own folder, so that each item can be moved as a whole
// folder. The fixture has the same name as the class under test and hides it in this namespace,
// which is why the tests build the job through the alias Job.
class DuplicateDeleteJob : public TmdbDuplicatesFixture
{
protected:
    void SetUp() override
    {
        TmdbDuplicatesFixture::SetUp();
        m_root_b = folder("B");
        m_b = lib("B", m_root_b);
        for (int i = 0; i < 3; ++i) {
            m_folders.push_back(folder("Film " + std::to_string(i), m_root_b));
            // The folder has to be pushed before this call, which takes it back with
            // m_folders.back().
            m_ids.push_back(movie(m_b, "Film " + std::to_string(i), std::to_string(i + 1), m_folders.back()));
        }
    }

    std::string m_root_b;
    std::int64_t m_b = 0;
    // m_folders and m_ids run in parallel: the same index in both is the same movie.
    std::vector<std::string> m_folders;
    std::vector<std::int64_t> m_ids;
};

// Progress is reported after an item has been handled, so a stop asked for in the first report
// leaves one item done and two remaining. The batch is still finalized, as it would be at a normal
// end.
TEST_F(DuplicateDeleteJob, AStopDuringAnItemLetsItFinishAndTrashesTheBatch)
{
    Job job(m_ctx, m_ids, true, "eliminazione_massiva_B");
    std::vector<Record> progress;
    const auto r = job.run([&](const Record& p) {
        progress.push_back(p);
        job.request_stop();
    });
    EXPECT_EQ(r["status"], "stopped");
    EXPECT_EQ(r["processed"], 1);
    EXPECT_EQ(r["remaining_ids"], Record::array({m_ids[1], m_ids[2]}));
    ASSERT_EQ(progress.size(), 1U);
    EXPECT_EQ(progress[0]["current"], 1);
    EXPECT_EQ(progress[0]["total"], 3);
    EXPECT_EQ(progress[0]["folders_trashed"], 1);
    const std::string batch = r["trash_folder_id"];
    EXPECT_EQ(folder_status(batch), "deleted");
    EXPECT_EQ(folder_parent(m_folders[0]), batch);
    // Trashing the batch reaches the folders inside it, so the moved folder is marked deleted as
    // well.
    EXPECT_EQ(folder_status(m_folders[0]), "deleted");
    EXPECT_EQ(folder_status(m_folders[1]), "active");
    // An open note marks a batch that still has to be trashed. None may be left after a stopped
    // job, or a later one would take up the batch again.
    auto open = storage::media::open_duplicate_trash_batches(m_media);
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(open->empty());
}

// The pause is set before the run, so the job waits ahead of its first item. The second callback
// takes the place of the real wait, and the third step asks for the stop that ends the loop.
TEST_F(DuplicateDeleteJob, AStopWhilePausedHandlesNoFurtherItem)
{
    Job job(m_ctx, m_ids, true, "eliminazione_massiva_B");
    job.request_pause();
    int waits = 0;
    const auto r = job.run({}, [&](std::chrono::milliseconds step) {
        EXPECT_EQ(step.count(), 180);
        if (++waits == 3)
            job.request_stop();
    });
    EXPECT_EQ(waits, 3);
    // The stop also lifts the pause; a job that is still paused would never get to its end.
    EXPECT_FALSE(job.pause_requested());
    EXPECT_EQ(r["status"], "stopped");
    EXPECT_EQ(r["processed"], 0);
    EXPECT_EQ(r["remaining_ids"].size(), 3U);
    // The batch is made before the first item, so even a run that handles nothing has one to
    // trash.
    EXPECT_EQ(folder_status(r["trash_folder_id"].get<std::string>()), "deleted");
    for (const auto& f : m_folders)
        EXPECT_EQ(folder_parent(f), m_root_b);
}

TEST_F(DuplicateDeleteJob, ABatchFolderThatCannotBeMadeFailsWithEveryIdRemaining)
{
    // The trigger stops only the insertion of folders with the batch prefix. The folders from
    // SetUp exist already and are not affected.
    index_sql("CREATE TRIGGER no_batch BEFORE INSERT ON folders WHEN NEW.name LIKE 'eliminazione%' BEGIN "
              "SELECT RAISE(ABORT, 'batch refused'); END");
    Job job(m_ctx, m_ids, true, "eliminazione_massiva_B");
    const auto r = job.run();
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["processed"], 0);
    // Without a batch there is nowhere to move anything, so the job ends before the first item and
    // hands back all ids for another try.
    EXPECT_EQ(r["remaining_ids"], Record(m_ids));
    EXPECT_EQ(r["trash_folder_id"], "");
    ASSERT_EQ(r["errors"].size(), 1U);
    EXPECT_NE(r["errors"][0].get<std::string>().find("batch refused"), std::string::npos);
    for (const auto& f : m_folders)
        EXPECT_EQ(folder_parent(f), m_root_b);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE type = 'movie'"), "3");
    auto open = storage::media::open_duplicate_trash_batches(m_media);
    ASSERT_TRUE(open.ok());
    // A batch that was not made must not leave a note, as there would be no folder to finalize.
    EXPECT_TRUE(open->empty());
}

// Moving the copy into the batch works; the trigger refuses only the batch's own change to
// deleted. The items are therefore done and the status is completed, and the failure shows only in
// the errors.
TEST_F(DuplicateDeleteJob, AFinalizeFailureGivesItsTextAndLeavesTheNoteOpen)
{
    index_sql("CREATE TRIGGER no_trash BEFORE UPDATE OF status ON folders WHEN OLD.name LIKE "
              "'eliminazione%' AND NEW.status = 'deleted' BEGIN SELECT RAISE(ABORT, 'trash refused'); END");
    Job job(m_ctx, {m_ids[0]}, true, "eliminazione_massiva_B");
    const auto r = job.run();
    EXPECT_EQ(r["status"], "completed");
    const std::string batch = r["trash_folder_id"];
    ASSERT_EQ(r["errors"].size(), 1U);
    const std::string error = r["errors"][0];
    // rfind with position 0 is a test for how the text starts. The streamed error is printed if it
    // fails.
    EXPECT_EQ(error.rfind("Cestino batch " + batch + ": ", 0), 0U) << error;
    EXPECT_NE(error.find("trash refused"), std::string::npos);
    EXPECT_EQ(folder_status(batch), "active");
    auto open = storage::media::open_duplicate_trash_batches(m_media);
    ASSERT_TRUE(open.ok());
    // The note stays open on purpose: it is how a later job finds this batch and trashes it.
    EXPECT_EQ(*open, std::vector<std::string>{batch});
}

// The trigger protects the row of the second item only. Its failure is recorded, the job goes on
// to the third, and the id stays in remaining_ids so it can be tried again.
TEST_F(DuplicateDeleteJob, ACatalogueRemovalThatFailsKeepsTheIdRemaining)
{
    sql("CREATE TRIGGER keep_one BEFORE DELETE ON media_items WHEN OLD.id = " + std::to_string(m_ids[1]) +
        " BEGIN SELECT RAISE(ABORT, 'row kept'); END");
    Job job(m_ctx, m_ids, true, "eliminazione_massiva_B");
    std::vector<Record> progress;
    const auto r = job.run([&](const Record& p) { progress.push_back(p); });
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["processed"], 2);
    EXPECT_EQ(r["remaining_ids"], Record::array({m_ids[1]}));
    ASSERT_EQ(r["errors"].size(), 1U);
    EXPECT_EQ(r["errors"][0].get<std::string>().rfind("Item " + std::to_string(m_ids[1]) + ": ", 0), 0U);
    ASSERT_EQ(progress.size(), 3U);
    // The failed item reports 2, as the second one tried. The third item reports 2 as well,
    // because only two have been processed by then.
    EXPECT_EQ(progress[1]["current"], 2);
    EXPECT_TRUE(progress[1].contains("error"));
    EXPECT_EQ(progress[2]["current"], 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM media_items WHERE id = " + std::to_string(m_ids[1])), "1");
}

TEST_F(DuplicateDeleteJob, ABatchLeftByAnInterruptedJobIsTrashedByTheNextOne)
{
    // What a killed job leaves: its noted batch active in the root with a copy's folder in it.
    const auto left = new_batch("eliminazione_massiva_B");
    // Puts the first copy where the interrupted job would have moved it, while its catalogue row
    // is still there.
    ASSERT_TRUE(file_manager::move_folder(m_ref, FolderId{m_folders[0]}, FolderId{left}, "rename").ok());
    Job job(m_ctx, m_ids, true, "eliminazione_massiva_B");
    const auto r = job.run();
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(r["remaining_ids"].size(), 0U);
    // The left batch is finalized before the items are handled. The first folder is then found
    // already deleted, which gives one already trashed and two trashed by this run.
    EXPECT_EQ(folder_status(left), "deleted");
    EXPECT_EQ(folder_parent(m_folders[0]), left); // never moved twice
    EXPECT_EQ(r["folders_already_trashed"], 1);
    EXPECT_EQ(r["folders_trashed"], 2);
    // The job makes a batch of its own and does not go on filling the old one.
    EXPECT_NE(r["trash_folder_id"], left);
    auto open = storage::media::open_duplicate_trash_batches(m_media);
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(open->empty());
}

// An open batch may belong to a job that is still running, and only the lock can tell. The same
// call therefore does nothing while the lock is held and trashes the batch once it is free.
TEST_F(DuplicateDeleteJob, ALeftBatchIsTrashedWhenNoJobHoldsTheLockOnly)
{
    const auto left = new_batch("eliminazione_massiva_B");
    {
        // A running job holds the lock: its open batch is its own and stays.
        const auto lock = try_process_lock(duplicate_delete_lock_path(m_media));
        ASSERT_TRUE(lock);
        // The attempt comes from a second thread while this one holds the lock, and it is joined
        // before the status is read.
        std::thread other([&] {
            const auto skipped = finalize_interrupted_trash_batches(m_ctx);
            EXPECT_TRUE(skipped.finalized.empty());
        });
        other.join();
        EXPECT_EQ(folder_status(left), "active");
    }
    // The lock ended with the block above, so this call gets it and finishes the batch.
    const auto done = finalize_interrupted_trash_batches(m_ctx);
    EXPECT_EQ(done.finalized, std::vector<std::string>{left});
    EXPECT_TRUE(done.errors.empty());
    EXPECT_EQ(folder_status(left), "deleted");
    // Finalizing also closed the note, so a repeated call finds nothing to do.
    EXPECT_TRUE(finalize_interrupted_trash_batches(m_ctx).finalized.empty());
}

// The second job starts inside the first one's progress callback, at a moment when the first is
// certainly still running and holds the lock.
TEST_F(DuplicateDeleteJob, ASecondJobWhileOneRunsFailsBeforeAnything)
{
    Job first(m_ctx, {m_ids[0]}, true, "eliminazione_massiva_B");
    Record inner;
    const auto r = first.run([&](const Record&) {
        Job second(m_ctx, {m_ids[1]}, true, "eliminazione_massiva_B");
        // Runs on its own thread and is joined inside the callback, so second and inner are still
        // alive while the thread uses them.
        std::thread other([&] { inner = second.run(); });
        other.join();
    });
    EXPECT_EQ(r["status"], "completed");
    EXPECT_EQ(inner["status"], "failed");
    EXPECT_EQ(inner["errors"][0], "C'e' gia' una eliminazione doppioni in corso.");
    // The refusal comes before any move, so the folder of the second job's item is still in the
    // library.
    EXPECT_EQ(folder_parent(m_folders[1]), m_root_b);
}

} // namespace
} // namespace qv::media::health::test
