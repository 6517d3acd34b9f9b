/*
 * Checks how index rows become the tree a share offers: folder listings in which split files
 * appear as one, their sizes, dates and ETags, the resolving of paths, and the listings kept in
 * memory and on disk. The fixture writes the same small Film folder before each test, and the
 * tests then change rows with plain SQL. What ties them together is the index revision, a number
 * moved by database triggers: a cached listing is good only for the revision it was read at.
 * Several tests therefore read the revision, make a change, and compare.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "exports/vfs/share_tree.h"
#include "unit/exports/share_world.h"

namespace qv::exports::test {
namespace {

using storage::index::FsRevision;

// Film holds a subfolder, two plain files, one file in three parts and one deleted file, so a
// single listing covers each kind.
class ExportTree : public ShareWorld
{
public:
    void SetUp() override
    {
        // The base comes first: it prepares the database that the rows below go into.
        ShareWorld::SetUp();
        folder("F000000001", "0000000000", "Film");
        folder("F000000002", "F000000001", "Sub");
        // Peso is 0 and size_bytes 4096, so a listing that took the wrong column would show 0.
        file("20", "F000000001", "intro.mkv", 0, [](FileSpec& s) { s.size_bytes = 4096; });
        file("21", "F000000001", "movie.mkv.001", 1000);
        file("30", "F000000001", "notes.txt", 12);
        // The second part is inserted after notes.txt and dated later than the rest, so the
        // group's place and its date are tested apart: the place comes from the first part, the
        // date from this one.
        file("22", "F000000001", "movie.mkv.002", 1000, [](FileSpec& s) { s.date = "2024-06-02 08:00:00"; });
        file("23", "F000000001", "movie.mkv.003", 500);
        file("31", "F000000001", "gone.mkv", 5, [](FileSpec& s) { s.status = "deleted"; });
        file("40", "F000000002", "deep.mkv", 7);
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // read the test goes on with an empty revision.
    [[nodiscard]] FsRevision revision()
    {
        const auto read = storage::index::read_fs_revision(m_db_path);
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : FsRevision{};
    }

    // Reads the folder straight from the database, past any cache, at the current revision. A
    // failed read is recorded and gives null, so callers check before they dereference.
    std::shared_ptr<const vfs::DirListing> listing(const std::string& folder_id)
    {
        const auto read = vfs::read_folder_listing(
            m_db_path, folder_id, vfs::name_profile(true, 220), revision(), std::chrono::system_clock::now());
        EXPECT_TRUE(read.ok()) << read.error().message;
        return read.ok() ? *read : nullptr;
    }
};

TEST_F(ExportTree, AFolderListsSubfoldersThenFilesWithAGroupAsOneFile)
{
    const auto film = listing("F000000001");
    ASSERT_TRUE(film);
    std::vector<std::string> names;
    for (const auto& entry : film->entries())
        names.push_back(entry.node.name);
    // The group stands where its first part was inserted; the trashed file is not offered.
    EXPECT_EQ(names, (std::vector<std::string>{"Sub", "intro.mkv", "movie.mkv", "notes.txt"}));

    // The three parts are found under the name without its .001, .002 and .003 endings.
    const auto* group = film->find("movie.mkv");
    ASSERT_NE(group, nullptr);
    // 1000 + 1000 + 500, the sum of the parts.
    EXPECT_EQ(group->node.size, 2500);
    // The group has no single message behind it, so a marker stands in place of the channel id and
    // begins the message id.
    EXPECT_EQ(group->node.channel_id, "qvmulti");
    EXPECT_TRUE(group->node.message_id.starts_with("qvmulti:"));
    ASSERT_TRUE(group->node.parts);
    EXPECT_EQ(group->node.parts->size(), 3u);
    EXPECT_EQ(group->node.date, "2024-06-02 08:00:00"); // its newest part's
    // The stored date carries no zone and is taken as UTC: 08:00:00 stays 08:00:00 GMT.
    EXPECT_EQ(group->http_date, "Sun, 02 Jun 2024 08:00:00 GMT");
    EXPECT_EQ(group->node.content_type, "video/x-matroska");

    EXPECT_EQ(film->find("intro.mkv")->node.size, 4096); // size_bytes before peso
    EXPECT_EQ(film->find("notes.txt")->node.size, 12);
    // A folder's link ends in a slash, while its name does not.
    EXPECT_EQ(film->find("Sub")->href, "Sub/");
    // A folder's tag is weak and made of the index revision: at revision 7 it is W/"7". A tracked
    // change anywhere in the index therefore changes it.
    EXPECT_EQ(film->find("Sub")->node.etag, "W/\"" + std::to_string(revision().revision) + "\"");
    EXPECT_EQ(film->find("gone.mkv"), nullptr);
}

// A file counts only if it is live and every folder between it and the export is live too; each
// file added here tests one side of that.
TEST_F(ExportTree, TheChannelsOfAnExportAreThoseOfItsLiveFilesAtAnyDepth)
{
    // Lies in Sub, two levels below Film, so the search must go deeper than the direct subfolders.
    folder("F000000003", "F000000002", "Deeper");
    folder("F000000004", "F000000001", "Trashed", "deleted");
    file("50", "F000000003", "deepest.mkv", 1, [](FileSpec& s) { s.channel_id = "-1003"; });
    // The file itself is active; only its deleted folder keeps -1004 out.
    file("51", "F000000004", "hidden.mkv", 1, [](FileSpec& s) { s.channel_id = "-1004"; });
    file("52", "F000000001", "old.mkv", 1, [](FileSpec& s) {
        s.channel_id = "-1005";
        s.status = "deleted";
    });
    // Active, but in the root and not under Film.
    file("53", "0000000000", "outside.mkv", 1, [](FileSpec& s) { s.channel_id = "-1006"; });
    const auto channels = storage::index::read_fs_subtree_channels(m_db_path, "F000000001");
    ASSERT_TRUE(channels.ok()) << channels.error().message;
    // Channel -1001 is that of the fixture's own rows and is listed once although many files share
    // it.
    EXPECT_EQ(*channels, (std::vector<std::string>{"-1001", "-1003"}));
    // A database that does not exist gives an empty list, not an error.
    EXPECT_TRUE(storage::index::read_fs_subtree_channels(m_root / "missing.db", "F000000001").value().empty());
}

TEST_F(ExportTree, TheRevisionMovesWithWhatTheTreeShowsOnly)
{
    struct Case
    {
        const char* what;
        const char* sql;
        bool moves;
    };
    // The order matters: row 90 is inserted, moved, renamed, trashed and deleted by successive
    // cases, and folder F000000009 likewise lives from one case to the next. The last two change
    // columns that the tree does not show, so cached listings must survive them.
    const Case cases[] = {
        {"insert", "INSERT INTO files (message_id, channel_id, file_name, parent_id, status) "
                   "VALUES ('90', '-1001', 'new.mkv', 'F000000001', 'active')", true},
        {"move", "UPDATE files SET parent_id = 'F000000002' WHERE message_id = '90'", true},
        {"rename", "UPDATE files SET file_name = 'renamed.mkv' WHERE message_id = '90'", true},
        {"trash", "UPDATE files SET status = 'deleted' WHERE message_id = '90'", true},
        {"delete", "DELETE FROM files WHERE message_id = '90'", true},
        {"folder insert", "INSERT INTO folders (id, name, parent_folders, status) "
                          "VALUES ('F000000009', 'New', 'F000000001', 'active')", true},
        {"folder rename", "UPDATE folders SET name = 'Newer' WHERE id = 'F000000009'", true},
        {"folder trash", "UPDATE folders SET status = 'deleted' WHERE id = 'F000000009'", true},
        {"counters", "UPDATE folders SET files_active_count = files_active_count + 1, "
                     "subtree_files_active_bytes = 99 WHERE id = 'F000000001'", false},
        {"untracked column", "UPDATE files SET additional_info = 'x' WHERE message_id = '20'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = revision();
        ASSERT_TRUE(before.tracked);
        db().exec(c.sql);
        // The step is exactly 1, as each of the tracked statements touches one row.
        EXPECT_EQ(revision().revision, before.revision + (c.moves ? 1 : 0));
    }
}

TEST_F(ExportTree, TrackingIsIdempotentAndRemovalDropsTheSixTriggers)
{
    // Counts by name prefix in SQLite's own schema table, so triggers that belong to something
    // else do not disturb the number.
    const auto triggers = [this] {
        return db().execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                               "'qv_fs_revision_%'")
            .getInt64();
    };
    EXPECT_EQ(triggers(), 6);
    const auto first = revision().revision;
    ASSERT_TRUE(storage::index::install_fs_revision_tracking(db()).ok());
    EXPECT_EQ(triggers(), 6);
    EXPECT_EQ(revision().revision, first); // nothing went untracked: kept listings stay valid

    // The second removal finds nothing to drop and must still succeed.
    ASSERT_TRUE(storage::index::remove_fs_revision_tracking(db()).ok());
    ASSERT_TRUE(storage::index::remove_fs_revision_tracking(db()).ok());
    EXPECT_EQ(triggers(), 0);
    EXPECT_FALSE(revision().tracked);
    const auto untracked = revision().revision;
    // With the triggers gone the insert leaves the number as it was, which is why `tracked` must
    // be looked at before the number is trusted.
    file("91", "F000000001", "unseen.mkv");
    EXPECT_EQ(revision().revision, untracked);

    // A trigger left from another column set is replaced, not kept.
    db().exec("CREATE TRIGGER qv_fs_revision_files_au AFTER UPDATE OF file_name ON files BEGIN SELECT 1; END");
    // Goes by the database's path this time, where the earlier calls passed the open connection;
    // both forms are covered.
    ASSERT_TRUE(storage::index::install_fs_revision_tracking(m_db_path).ok());
    EXPECT_EQ(triggers(), 6);
    const auto now = revision().revision;
    EXPECT_EQ(now, untracked + 1); // what happened while untracked is unknown: caches must go
    // The planted trigger watched file_name only and did nothing, so a peso change that moves the
    // revision proves it was replaced.
    db().exec("UPDATE files SET peso = 3 WHERE message_id = '30'");
    EXPECT_EQ(revision().revision, now + 1);
}

// A file's tag must stay the same when nothing changed, or clients would fetch again what they
// have, and must change with the file's size.
TEST_F(ExportTree, ETagsHoldAcrossRebuildsAndFollowTheBytes)
{
    const auto etags = [this] {
        const auto film = listing("F000000001");
        std::map<std::string, std::string> out;
        for (const auto& entry : film->entries())
            out[entry.node.name] = entry.node.etag;
        return out;
    };
    const auto first = etags();
    const auto again = etags();
    EXPECT_EQ(first, again);
    EXPECT_EQ(first.at("intro.mkv").size(), 34u); // 16 bytes in hex, quoted
    EXPECT_NE(first.at("intro.mkv"), first.at("notes.txt"));

    db().exec("UPDATE files SET peso = 13 WHERE message_id = '30'");
    // Only the third part grows, from 500 to 501 bytes, so the group's tag must take in its parts.
    db().exec("UPDATE files SET peso = 501 WHERE message_id = '23'");
    const auto changed = listing("F000000001");
    EXPECT_NE(changed->find("notes.txt")->node.etag, first.at("notes.txt"));
    EXPECT_NE(changed->find("movie.mkv")->node.etag, first.at("movie.mkv"));
    // The revision has moved twice by now and this tag has not: file tags do not depend on the
    // revision, unlike folder tags.
    EXPECT_EQ(changed->find("intro.mkv")->node.etag, first.at("intro.mkv"));
}

TEST_F(ExportTree, PathsResolveThroughTheListingsAndOnlyExportsOfLiveFoldersShow)
{
    export_film();
    // No folder row has this id, so the export must not show.
    export_film("F000000404", "Missing");
    folder("T000000001", "0000000000", "Trashed", "deleted");
    folder("T000000002", "T000000001", "Inside");
    // The folder is active but its parent is deleted: an export is judged by its whole line of
    // parents, not by its own status.
    export_film("T000000002", "Below trash");

    vfs::ListingCache cache;
    vfs::RevisionWatch revisions(std::chrono::seconds(0));
    vfs::ShareTree tree(cache, revisions);
    vfs::TreeSettings settings{m_db_path, vfs::name_profile(true, 220), m_config.exports, {}};

    // An empty path is the top level, whose children are the exports. The last argument asks for
    // the children, which the lines below read.
    const auto top = tree.resolve(settings, {}, true);
    // Two checks: the first says that the read worked, the second that the path exists.
    ASSERT_TRUE(top.ok() && *top);
    // Of the three exports only Film can be shown.
    ASSERT_EQ((*top)->children->entries().size(), 1u);
    EXPECT_EQ((*top)->children->entries()[0].node.name, "Film");

    const auto deep = tree.resolve(settings, {"Film", "Sub", "deep.mkv"}, false);
    ASSERT_TRUE(deep.ok() && *deep);
    EXPECT_EQ((*deep)->node.size, 7);
    EXPECT_EQ((*deep)->node.components, (std::vector<std::string>{"Film", "Sub", "deep.mkv"}));
    // A path that leads nowhere is a successful read with an empty result, not an error. The cases
    // are an unknown export, an unknown name in a folder, a path that goes on below a file, and a
    // name that differs only in case.
    for (const std::vector<std::string>& missing : {std::vector<std::string>{"Missing"},
                                                    {"Film", "nope"},
                                                    {"Film", "notes.txt", "below-a-file"},
                                                    {"film"}}) {
        const auto none = tree.resolve(settings, missing, false);
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(*none);
    }

    struct Split
    {
        const char* encoded;
        vfs::SharePath::Status status;
        std::vector<std::string> components;
    };
    // Repeated slashes count as one, and %23 becomes a plain # in the name. Dot segments are
    // refused even when written as %2e%2E, so they are judged after decoding. The byte FF cannot
    // occur in UTF-8, so such a name is not found, though its components are still returned.
    const Split splits[] = {
        {"", vfs::SharePath::Status::ok, {}},
        {"/Film//My%20Film%23.mkv", vfs::SharePath::Status::ok, {"Film", "My Film#.mkv"}},
        {"/Film/..", vfs::SharePath::Status::bad_request, {}},
        {"/Film/%2e%2E/x", vfs::SharePath::Status::bad_request, {}},
        {"/./Film", vfs::SharePath::Status::bad_request, {}},
        {"/Film/%FF", vfs::SharePath::Status::not_found, {"Film", "\xFF"}},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(s.encoded);
        const auto split = vfs::split_share_path(s.encoded);
        EXPECT_EQ(split.status, s.status);
        // For a refused path only the status is promised, so the components are not compared.
        if (s.status != vfs::SharePath::Status::bad_request) {
            EXPECT_EQ(split.components, s.components);
        }
    }
}

TEST_F(ExportTree, CachedListingsServeUntilTheIndexChanges)
{
    export_film();
    vfs::ListingCache cache;
    // Zero seconds between looks at the revision: the file added below must be seen by the very
    // next resolve.
    vfs::RevisionWatch revisions(std::chrono::seconds(0));
    vfs::ShareTree tree(cache, revisions);
    vfs::TreeSettings settings{m_db_path, vfs::name_profile(true, 220), m_config.exports, {}};
    ASSERT_TRUE(tree.resolve(settings, {"Film"}, true).ok());
    const auto before = cache.size();
    EXPECT_EQ(before, 2u); // the top level and Film

    // A new file is seen by the next read: the revision moved, the cached Film went stale.
    file("50", "F000000001", "later.mkv");
    // Resolves through Film although its cached listing lacks the new file, so the stale listing
    // must have been read again.
    const auto after = tree.resolve(settings, {"Film", "later.mkv"}, false);
    ASSERT_TRUE(after.ok() && *after);

    // Saved and loaded at the same revision the listings come back; at another one they do not.
    const auto saved_at = revision();
    const auto file_path = m_root / "plugin" / "server" / "webdav" / "dir_cache.bin";
    // The database path and the revision are saved with the listings; the loads below must match
    // both.
    ASSERT_TRUE(cache.save(file_path, m_db_path, saved_at).ok());
    vfs::ListingCache loaded;
    const auto count = loaded.load(file_path, m_db_path, saved_at, settings.rules);
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(*count, cache.size());
    // The key joins the name profile and the folder id, so the same folder under another profile
    // is another entry.
    const auto film = loaded.get(vfs::listing_key(settings.profile, "F000000001"), settings.rules, saved_at,
                                 std::chrono::system_clock::now());
    ASSERT_TRUE(film);
    EXPECT_NE(film->find("later.mkv"), nullptr);
    // The parts of a joined file must survive the trip through the file too, not just its name and
    // size.
    EXPECT_EQ(film->find("movie.mkv")->node.parts->size(), 3u);

    FsRevision later = saved_at;
    ++later.revision;
    vfs::ListingCache stale;
    // Nothing loaded is success with 0; the 99 would show up if the load had failed instead.
    EXPECT_EQ(stale.load(file_path, m_db_path, later, settings.rules).value_or(99), 0u);
    // Here the revision fits, but the listings belong to another database.
    EXPECT_EQ(stale.load(file_path, m_root / "other.db", saved_at, settings.rules).value_or(99), 0u);

    // A damaged file adds nothing.
    auto bytes = read_file(file_path);
    ASSERT_TRUE(bytes.ok());
    // Cuts off the last 5 bytes, as an incomplete write would.
    ASSERT_TRUE(write_file_atomic(file_path, bytes->substr(0, bytes->size() - 5)).ok());
    vfs::ListingCache damaged;
    EXPECT_FALSE(damaged.load(file_path, m_db_path, saved_at, settings.rules).ok());
    // Entries ahead of the damage must not be kept either.
    EXPECT_EQ(damaged.size(), 0u);
}

// First a new share answers from the file the last one left behind, then the triggers are removed
// only once no mount process lives.
TEST_F(ExportTree, KeptListingsOutliveARestartAndTrackingGoesWithTheShare)
{
    export_film();
    // Looks the folder up through the share with its children, so the answer may come from a kept
    // listing.
    const auto listed = [this](const std::string& name) {
        const auto film = share().lookup_now("/Film", true);
        EXPECT_TRUE(film.ok() && *film);
        return film.ok() && *film && (**film).children->find(name) != nullptr;
    };
    share().start();
    EXPECT_TRUE(listed("notes.txt"));
    // This writes the kept listings to the cache file, which the next share reads.
    share().clean_up();
    ASSERT_TRUE(std::filesystem::exists(share().cache_file()));

    // A rename the triggers do not see (one is taken out and put back as it was) shows only when the
    // folder is read again: the next run's share answers from the kept listing.
    const auto sql =
        db().execAndGet("SELECT sql FROM sqlite_master WHERE name = 'qv_fs_revision_files_au'").getString();
    // With the update trigger gone the rename leaves the revision alone, so the saved listing
    // still counts as current; putting the trigger back keeps the schema as the share expects it.
    db().exec("DROP TRIGGER qv_fs_revision_files_au");
    db().exec("UPDATE files SET file_name = 'unseen.txt' WHERE message_id = '30'");
    db().exec(sql);
    // Dropping the share makes `share()` build another, which knows nothing but what the file
    // holds.
    m_share.reset();
    share().start();
    EXPECT_TRUE(listed("notes.txt"));
    EXPECT_FALSE(listed("unseen.txt"));

    const auto triggers = [this] {
        return db().execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                               "'qv_fs_revision_%'")
            .getInt64();
    };
    // Off, the share drops tracking, unless our FUSE mount process (its pid file, "--mount" in its
    // arguments) still lives.
    const pid_t mount = ::fork();
    ASSERT_GE(mount, 0);
    // The child must not run on into the rest of the tests: exec replaces it, and if that fails
    // `_exit` ends it at once, without the parent's exit handlers.
    if (mount == 0) {
        // A group of its own, so its sleep ends with it; no output of ours held open.
        ::setpgid(0, 0);
        // In the command below, the `:` after the sleep keeps bash from replacing itself with the
        // sleep, which would lose "--mount" from the process's arguments.
        const int null = ::open("/dev/null", O_RDWR);
        for (const int fd : {0, 1, 2})
            ::dup2(null, fd);
        ::execlp("bash", "bash", "-c", "sleep 30; :", "--mount", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto pid_file = m_root / "plugin" / "server" / "fuse" / "fuse.pid";
    std::filesystem::create_directories(pid_file.parent_path());
    ASSERT_TRUE(write_file_atomic(pid_file, std::to_string(mount) + "\n").ok());
    const auto started = [mount] { // exec'd: its arguments are bash's, no longer ours
        // Linux lists a process's arguments here with zero bytes between them; searching the whole
        // string still finds "--mount".
        const auto arguments = read_file("/proc/" + std::to_string(mount) + "/cmdline");
        return arguments.ok() && arguments->find("--mount") != std::string::npos;
    };
    // Fork returns before the child has reached its exec, so this waits up to 500 times 10 ms,
    // about 5 s.
    for (int i = 0; i < 500 && !started(); ++i)
        ::usleep(10000);
    // Kept now and asserted only after the kill and the wait, so a failure here leaves no process
    // behind.
    const bool was_alive = started();
    share().release_tracking();
    ::kill(-mount, SIGKILL); // bash and its sleep
    ::kill(mount, SIGKILL);  // in case it never got as far as its own group
    ::waitpid(mount, nullptr, 0);
    ASSERT_TRUE(was_alive);
    // The process was alive at the first release, so all six triggers stayed.
    EXPECT_EQ(triggers(), 6);
    // The process has been killed and waited for, so not even a zombie entry is left in /proc,
    // though the pid file is still there.
    share().release_tracking();
    EXPECT_EQ(triggers(), 0);

    // With none left it writes nothing, so a writer holding the database does not hold it up.
    db().exec("BEGIN IMMEDIATE");
    // The open transaction holds the write lock, and this call uses a connection of its own, so an
    // attempt to write would fail or wait.
    EXPECT_TRUE(storage::index::remove_fs_revision_tracking(m_db_path).ok());
    db().exec("COMMIT");
}

} // namespace
} // namespace qv::exports::test
