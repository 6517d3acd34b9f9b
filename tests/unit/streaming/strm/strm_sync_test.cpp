/*
 * Mirrors index folders into directories of STRM files and checks what is written, kept and
 * deleted. The fixture fills a temporary SQLite index with folders, files and saved bytes; the
 * generator then reads that index and writes the tree, while the analysis compares the same index
 * with the disk and reports the differences. Many cases run the generator several times over one
 * destination, because its main promises concern the next run: unchanged files stay untouched,
 * names stay stable, and stale files go only when they carry this server's links. The steps inside
 * a test therefore depend on each other's order and on the files left behind.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "base/ids.h"
#include "base/stop_token.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "storage/index/save_on_db_files.h"
#include "storage/sqlite/connection.h"
#include "streaming/strm/strm_folder.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::streaming::strm {
namespace {

namespace fs = std::filesystem;
using storage::index::IdentifierKeys;

// Links to either base count as this server's own: the first test plants a stale file for each and
// expects both to go.
const LinkBases kBases{"http://media.lan:8083", "http://127.0.0.1:8083"};

/// A small index in a temporary data root.
class StrmSync : public ::testing::Test
{
protected:
    // The inserts below need these tables. A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(storage::index::create_tables(db()).ok()); }

    [[nodiscard]] fs::path db() const { return m_root / "database.db"; }

    // Returns nothing because the ASSERT macros leave a function with a plain return. A failure
    // ends this helper, not the calling test.
    void folder(const std::string& id, const std::string& name, const std::string& parent = "0000000000")
    {
        ASSERT_TRUE(storage::index::insert_folder(db(), {id, name, "/" + name, parent, std::nullopt}).ok());
    }

    void file(const std::string& message, const std::string& name, const std::string& parent)
    {
        storage::index::FileRow row;
        row.message_id = message;
        // One channel for the whole index; the expected links and the collision hashes below spell
        // out the same id.
        row.channel_id = "-100777";
        row.file_name = name;
        row.parent_id = parent;
        row.peso = 1000;
        ASSERT_TRUE(storage::index::FileRowStore(db(), IdentifierKeys::off()).insert_file(row).ok());
    }

    // Adds a file whose bytes are held in the index itself, which lets a mirror write it out as a
    // sidecar without a download.
    void saved(const std::string& message,
               const std::string& name,
               const std::string& parent,
               const std::string& bytes)
    {
        // The file row goes in first; the bytes are then registered for that row's channel and
        // message.
        file(message, name, parent);
        auto conn = storage::sqlite::open(db());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(storage::index::ensure_files_schema(**conn).ok());
        auto stored = storage::index::register_saved_bytes(
            **conn, IdentifierKeys::off(), ChannelRef{"-100777"}, MessageRef{message}, name, bytes);
        ASSERT_TRUE(stored.ok() && stored->has_value());
    }

    [[nodiscard]] StrmFolderOptions options() const
    {
        // The defaults synchronise, that is, they also delete stale files. Tests that want
        // otherwise change a copy.
        StrmFolderOptions out;
        out.bases = kBases;
        out.db_path = db();
        return out;
    }

    // The full expected content of an STRM file: public base, message id, channel id and the
    // closing newline.
    [[nodiscard]] static std::string link(const std::string& message)
    {
        return "http://media.lan:8083/" + message + "?chid=-100777\n";
    }

    /// Every regular file under `dir`, relative, sorted.
    [[nodiscard]] static std::set<std::string> tree(const fs::path& dir)
    {
        std::set<std::string> out;
        // Directories are not reported, so tests that care about an empty one must look for it
        // separately.
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file())
                out.insert(fs::relative(entry.path(), dir).generic_string());
        }
        return out;
    }

    qv::test::TempDataRoot m_root;
};

// One long scenario over a single destination: a first run, an unchanged second, one after a move
// and a deletion, and one after a new public base. The counters of each run follow from the files
// the previous one left.
TEST_F(StrmSync, MirrorsTheTreeAndRemovesOnlyThisServersStaleFiles)
{
    folder("f0", "Film");
    file("1", "Alien.mkv", "f0");
    file("2", "notes.txt", "f0"); // not a media file
    // The two numbered parts make a single element, mirrored as Big.strm.
    file("3", "Big.mkv.001", "f0");
    file("4", "Big.mkv.002", "f0");
    saved("5", "poster.jpg", "f0", "JPEGDATA");
    folder("f1", "Colonna", "f0");
    file("6", "Tema.mp3", "f1");
    folder("f2", "Vuota", "f0");
    // Sibling folders whose safe names meet: each gets its own directory, stable across runs.
    folder("fa", "A:B", "f0");
    file("7", "x.mkv", "fa");
    folder("fb", "A-B", "f0");
    file("8", "x.mkv", "fb");

    const fs::path out = m_root / "media";
    // Left by an earlier run of this server, by another server, and by hand.
    qv::test::write_text_file(out / "Film" / "Vecchia" / "old.strm",
                              "http://127.0.0.1:8083/99?chid=-100777\n");
    // The upper-case extension shows that this file survives because of its link, not because its
    // name was overlooked.
    qv::test::write_text_file(out / "Film" / "Altro" / "other.STRM", "http://jellyfin.lan:8096/1?chid=2\n");
    qv::test::write_text_file(out / "Film" / "Mie" / "mio.strm", "file:///home/me/film.mkv\n");
    qv::test::write_text_file(out / "Film" / "Vecchia2" / "notes.txt", "mie note");
    qv::test::write_text_file(out / "Film" / "Vecchia2" / "gone.strm",
                              "http://media.lan:8083/98?chid=-100777\n");

    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    auto run =
        generate_strm_folder("f0", out, options(), StopToken{}, [&](std::int64_t done, std::int64_t total) {
            steps.emplace_back(done, total);
        });
    ASSERT_TRUE(run.ok()) << run.error().message;
    // Alien, Big, Tema and the two x files. With the poster as sidecar the total is 6, and
    // notes.txt is not counted anywhere.
    EXPECT_EQ(run->created, 5);
    EXPECT_EQ(run->sidecar_created, 1);
    EXPECT_EQ(run->total, 6);
    EXPECT_EQ(run->errors, 0);
    // old.strm points to the local base and gone.strm to the public one.
    EXPECT_EQ(run->deleted_stale, 2);
    EXPECT_EQ(run->pruned_dirs, 1); // Vecchia; Vecchia2 keeps the user's notes
    EXPECT_FALSE(run->stopped);
    // Progress is reported once per mirrored element and ends with done equal to total.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps.back(), std::make_pair(std::int64_t{6}, std::int64_t{6}));

    // Both folders come out as A-B. The one really called that keeps the plain name, and fa gets
    // 12 hex digits of the hash of its id, which stay the same from run to run.
    const std::string hashed = "Film/A-B__qv_" + crypto::to_hex(crypto::sha1("fa")).substr(0, 12) + "/x.strm";
    EXPECT_EQ(tree(out),
              (std::set<std::string>{"Film/Alien.strm",
                                     "Film/Big.strm",
                                     "Film/poster.jpg",
                                     "Film/Colonna/Tema.strm",
                                     "Film/A-B/x.strm",
                                     hashed,
                                     "Film/Altro/other.STRM",
                                     "Film/Mie/mio.strm",
                                     "Film/Vecchia2/notes.txt"}));
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "Alien.strm"), link("1"));
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "A-B" / "x.strm"), link("8"));
    EXPECT_EQ(qv::test::read_text_file(out / hashed), link("7"));
    // Only the start is compared, since what follows /multi/ is an encoded id made by the
    // generator.
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "Big.strm").rfind("http://media.lan:8083/multi/", 0),
              0u);
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "poster.jpg"), "JPEGDATA");
    // Colonna got a directory for its one file; a folder with nothing to mirror gets none.
    EXPECT_FALSE(fs::exists(out / "Film" / "Vuota"));

    auto analysis = analyze_strm_folder("f0", out, options(), StopToken{});
    // The analysis must agree with the run just done: 5 STRM files plus 1 sidecar present out of 6
    // wanted.
    EXPECT_EQ(analysis.status, "Sincronizzato");
    EXPECT_EQ(analysis.source_count, 6);
    EXPECT_EQ(analysis.strm_present, 5);
    EXPECT_EQ(analysis.sidecar_present, 1);
    EXPECT_EQ(analysis.obsolete, 0); // foreign and hand-made files are not this server's to judge
    EXPECT_EQ(analysis.sync_root, (out / "Film").string());

    // An unchanged index touches nothing.
    const auto stamp = fs::last_write_time(out / "Film" / "Alien.strm");
    auto second = generate_strm_folder("f0", out, options());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->skipped, 5);
    EXPECT_EQ(second->sidecar_skipped, 1);
    EXPECT_EQ(second->created + second->updated + second->deleted_stale + second->pruned_dirs, 0);
    // The time stamp would give away a file rewritten with the same content, which comparing text
    // can't show.
    EXPECT_EQ(fs::last_write_time(out / "Film" / "Alien.strm"), stamp);
    EXPECT_EQ(qv::test::read_text_file(out / hashed), link("7"));

    // A moved file loses its STRM file on the next run, and a changed base rewrites the rest.
    ASSERT_TRUE(storage::index::FileRowStore(db(), IdentifierKeys::off())
                    .update_file_parent(MessageRef{"6"}, ChannelRef{"-100777"}, FolderId{"elsewhere"})
                    .ok());
    // Two separate differences: this deleted file will be missing, and Tema.strm, whose source has
    // moved out of the tree, will be obsolete.
    fs::remove(out / "Film" / "Alien.strm");
    analysis = analyze_strm_folder("f0", out, options(), StopToken{});
    EXPECT_EQ(analysis.status, "Da sincronizzare");
    EXPECT_EQ(analysis.missing, 1);
    EXPECT_EQ(analysis.obsolete, 1);
    auto third = generate_strm_folder("f0", out, options());
    ASSERT_TRUE(third.ok());
    // Alien.strm is written again, while Big and the two x files are skipped. Tema.strm goes and
    // leaves Colonna empty, so that directory is pruned.
    EXPECT_EQ(third->created, 1);
    EXPECT_EQ(third->skipped, 3);
    EXPECT_EQ(third->deleted_stale, 1);
    EXPECT_EQ(third->pruned_dirs, 1);
    EXPECT_FALSE(fs::exists(out / "Film" / "Colonna"));
    auto moved = options();
    // Only links are affected by the new base: the four STRM files left are updated, and the
    // poster holds none.
    moved.bases.public_base = "http://nas:9000";
    auto fourth = generate_strm_folder("f0", out, moved);
    ASSERT_TRUE(fourth.ok());
    EXPECT_EQ(fourth->updated, 4);
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "Alien.strm"), "http://nas:9000/1?chid=-100777\n");
}

// Film.mp4 and Film.mkv both want Film.strm. One gets it and the other goes beside it under a name
// with a hash of its channel and message ids, so neither link is lost.
TEST_F(StrmSync, CollidingNamesKeepTheFileThatOwnsThePath)
{
    folder("f0", "Film");
    file("1", "Film.mp4", "f0");
    file("2", "Film.mkv", "f0");
    const std::string beside =
        "Film__qv_" + crypto::to_hex(crypto::sha1("-100777|1")).substr(0, 12) + ".strm";
    const fs::path out = m_root / "a" / "film"; // names the folder: files go straight in
    auto run = generate_strm_folder("f0", out, options());
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(tree(out), (std::set<std::string>{"Film.strm", beside}));
    EXPECT_EQ(qv::test::read_text_file(out / "Film.strm"), link("2")); // film.mkv sorts first

    // Where Film.strm holds the other file's link already, that file keeps it, on every run.
    const fs::path held = m_root / "b" / "Film";
    // Message 1 lost the plain name in the first destination. Finding its link already in place
    // reverses that, so an existing mirror doesn't swap its files around.
    qv::test::write_text_file(held / "Film.strm", link("1"));
    // The second round starts with both files present, which is where an unstable choice would
    // show.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(generate_strm_folder("f0", held, options()).ok());
        EXPECT_EQ(qv::test::read_text_file(held / "Film.strm"), link("1"));
        const std::string other =
            "Film__qv_" + crypto::to_hex(crypto::sha1("-100777|2")).substr(0, 12) + ".strm";
        EXPECT_EQ(qv::test::read_text_file(held / other), link("2"));
    }
}

// When the last part of the destination already names the folder, adding a directory of the same
// name would nest it twice.
TEST_F(StrmSync, DestinationsThatNameTheFolderReceiveItDirectly)
{
    folder("f0", "My Movies (2020)");
    file("1", "a.mkv", "f0");

    struct Case
    {
        std::string destination;
        std::string strm;
    };

    // The first matches although case, blanks and brackets differ, and the second despite its
    // trailing slash. STRM does not match, so there the folder gets its own directory.
    const Case cases[] = {
        {"x/my-movies-2020", "x/my-movies-2020/a.strm"},
        {"y/My Movies (2020)/", "y/My Movies (2020)/a.strm"},
        {"z/STRM", "z/STRM/My Movies (2020)/a.strm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        auto run = generate_strm_folder("f0", m_root / c.destination, options());
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->created, 1);
        EXPECT_TRUE(fs::exists(m_root / c.strm));
    }
}

// Temporary files have the form dot, target name, dot, 12 lower-case hex digits, .tmp. They are
// removed only if the target belongs to the mirror, because the destination may hold other
// programs' hidden files.
TEST_F(StrmSync, WhatAKilledWriteLeftBehindGoesOnTheNextSynchronisingRun)
{
    folder("f0", "Film");
    file("1", "a.mkv", "f0");
    saved("2", "poster.jpg", "f0", "JPEGDATA");
    const fs::path out = m_root / "out";

    // Temporary files of atomic writes killed before their rename, and hidden files that only look alike.
    struct Planted
    {
        fs::path path;
        bool removed;
    };

    // Three to remove and four to keep; each of the four breaks one part of the rule. The one for
    // gone.STRM has no source in the index, so its extension is what makes it the mirror's.
    const std::vector<Planted> planted = {
        {out / "Film" / ".a.strm.0123456789ab.tmp", true},                // beside the file it was for
        {out / "Film" / "Vecchia" / ".gone.STRM.00000000ffff.tmp", true}, // in a folder it alone kept
        {out / "Film" / ".poster.jpg.a1b2c3d4e5f6.tmp", true},            // an expected sidecar's
        {out / "Film" / ".notes.txt.0123456789ab.tmp", false},            // not a file of the mirror
        {out / "Film" / ".a.strm.tmp", false},                            // no random part
        {out / "Film" / ".a.strm.0123456789AB.tmp", false},               // not its digits
        {out / "Film" / "a.strm.0123456789ab.tmp", false},                // not hidden
    };
    // The content is the same throughout, so only the names can decide which files go.
    for (const auto& p : planted)
        qv::test::write_text_file(p.path, "http://media.lan:8083/1?chid=-100");

    // Neither a stopped run nor one that keeps existing files removes anything.
    StopSource stop;
    // Requested before the run starts, so the run is already stopped at its first check.
    stop.request_stop();
    ASSERT_TRUE(generate_strm_folder("f0", out, options(), stop.token(), {}).ok());
    auto keep = options();
    keep.sync_existing = false;
    ASSERT_TRUE(generate_strm_folder("f0", out, keep).ok());
    for (const auto& p : planted)
        EXPECT_TRUE(fs::exists(p.path)) << p.path;

    auto run = generate_strm_folder("f0", out, options());
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->errors, 0);
    // Removed temporary files don't show in the counter of stale STRM files.
    EXPECT_EQ(run->deleted_stale, 0) << "no STRM file went";
    EXPECT_EQ(run->pruned_dirs, 1) << "Vecchia, once empty";
    for (const auto& p : planted)
        EXPECT_EQ(fs::exists(p.path), !p.removed) << p.path;
    EXPECT_EQ(qv::test::read_text_file(out / "Film" / "a.strm"), link("1"));
    // The four hidden or similar files still there don't count as obsolete.
    EXPECT_EQ(analyze_strm_folder("f0", out, options(), StopToken{}).status, "Sincronizzato");
}

// The folder's row stays in the index with a deleted status, so its name can still be found and
// leads to the old mirror directory.
TEST_F(StrmSync, AFolderDeletedAfterItsMirrorHasNothingToMirrorAndItsFilesGoOnTheNextRun)
{
    folder("f0", "Film");
    file("1", "a.mkv", "f0");
    file("2", "b.mkv", "f0");
    const fs::path out = m_root / "out";
    ASSERT_TRUE(generate_strm_folder("f0", out, options()).ok());
    {
        // The inner block closes this connection before the analysis opens the index again.
        auto conn = storage::sqlite::open(db());
        ASSERT_TRUE(conn.ok());
        (*conn)->exec("UPDATE folders SET status = 'deleted' WHERE id = 'f0'");
        (*conn)->exec("UPDATE files SET status = 'deleted' WHERE parent_id = 'f0'");
    }
    // Its mirror directory is still the one named after it: the files there are obsolete, not missing.
    const auto analysis = analyze_strm_folder("f0", out, options(), StopToken{});
    EXPECT_EQ(analysis.status, "Nessun elemento STRM");
    EXPECT_EQ(analysis.source_count, 0);
    // Both a.strm and b.strm carry this server's links but have no live source any more.
    EXPECT_EQ(analysis.obsolete, 2);
    EXPECT_EQ(analysis.sync_root, (out / "Film").string());
    auto run = generate_strm_folder("f0", out, options());
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->deleted_stale, 2);
    EXPECT_TRUE(tree(out).empty());
    EXPECT_TRUE(fs::is_directory(out / "Film")) << "the sync root is never pruned";
}

// Deleting requires a complete, synchronising run over a readable index. Each part takes away one
// of these conditions and checks that the files survive.
TEST_F(StrmSync, StopsAndFailuresLeaveFilesAlone)
{
    folder("f0", "Film");
    file("1", "a.mkv", "f0");
    const fs::path out = m_root / "out";
    // Carries this server's link but matches no indexed file, so a normal run would delete it.
    qv::test::write_text_file(out / "Film" / "old.strm", link("99"));

    StopSource stop;
    stop.request_stop();
    auto stopped = generate_strm_folder("f0", out, options(), stop.token(), {});
    // A stopped run is a success with its flag set, not an error.
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->stopped);
    EXPECT_TRUE(fs::exists(out / "Film" / "old.strm"));

    auto keep = options();
    // Turns off deletion but not writing: a.strm is created and old.strm stays.
    keep.sync_existing = false;
    ASSERT_TRUE(generate_strm_folder("f0", out, keep).ok());
    EXPECT_TRUE(fs::exists(out / "Film" / "old.strm"));
    EXPECT_TRUE(fs::exists(out / "Film" / "a.strm"));

    // No destination, nothing to mirror, no index.
    EXPECT_EQ(analyze_strm_folder("f0", "", options(), StopToken{}).status, "Non configurato");
    folder("f9", "Vuota");
    const auto empty = analyze_strm_folder("f9", out, options(), StopToken{});
    EXPECT_EQ(empty.status, "Nessun elemento STRM");
    auto missing_db = options();
    missing_db.db_path = m_root / "nope.db";
    // The analysis has no error result to return, so a missing index shows up in its status and
    // error count. The generator does return an error.
    const auto broken = analyze_strm_folder("f0", out, missing_db, StopToken{});
    EXPECT_EQ(broken.status, "Errore analisi");
    EXPECT_EQ(broken.errors, 1);
    EXPECT_FALSE(generate_strm_folder("f0", out, missing_db).ok());
    // Neither call may create the database as a side effect of opening it; an empty index would
    // look like a folder with nothing to mirror.
    EXPECT_FALSE(fs::exists(m_root / "nope.db"));
}

} // namespace
} // namespace qv::streaming::strm
