// The channel scan on the simulated Telegram (virtual time) into a real database.db, with its index work
// on a real worker pool.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <map>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/crypto/fernet.h"
#include "base/worker_pool.h"
#include "channels/copy/copy_index.h"
#include "channels/scan/channel_scan.h"
#include "file_manager/folder_ops.h"
#include "mtproto/peer_id.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "support/checked_scan_store.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace ch = qv::channels;
using mtproto::sim::Caller;
using qv::Error;
using qv::ErrorCode;
using qv::Result;

// The account that owns the channel and runs the scans; posts are made in its name.
constexpr const char* kOwner = "+390000000001";
// Id of the destination folder that requests name by default. The constructor inserts it as "D",
// so paths built below it start with that name.
constexpr const char* kDest = "d000000001";

/// What one scan told.
struct Told
{
    ch::ScanOutcome outcome;
    // Pairs of (message id read, newest id), in the order they arrived.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<std::pair<int, std::string>> posts;
    std::vector<std::string> ends; // "completed: text", "cancelled: text", "error: text"
};

// One row of the files table as a test compares it: identifiers in plain text, NULL text as "" and
// a NULL saved_size as 0, so a missing value and an empty one look the same here.
struct Row
{
    std::string channel_id, file_name, ext, parent_id, status, type, file_id, additional_info, sha256;
    std::int64_t peso = 0, saved_size = 0;
};

// Each test gets its own temporary data root, database and simulated server. Posts go in through
// the post_ helpers, scan() runs the real coroutine to its end, and rows(), folder() and count()
// read the result back over fresh connections, so a test sees what the scan committed and not what
// it holds in memory.
class ChannelScan : public ::testing::Test
{
protected:
    // The order matters: the tables must exist before the destination is inserted, the simulation
    // must be built before anything logs in, and use_keys() comes last because the store it makes
    // needs both db_path and the simulation's clock.
    ChannelScan()
    {
        db_path = root / "database.db";
        const auto created = qv::storage::index::create_tables(db_path);
        EXPECT_TRUE(created.ok()) << created.error().message;
        const auto dest = qv::storage::index::insert_folder(
            db_path, qv::storage::index::FolderRow{kDest, "D", "/D", "0000000000", std::nullopt});
        EXPECT_TRUE(dest.ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film", "filmvault");
        sim = builder.build();
        channel = builder.channels().front();
        // The files table holds the channel's bare id, not the full peer id, so the expected value
        // is converted once here.
        bare_channel = std::to_string(mtproto::bare_id(channel));
        owner = sim->login(kOwner);
        owner_id = sim->admin().account_id(kOwner).value();
        peer = sim->run(owner->get_input_peer(channel));
        use_keys(qv::storage::index::IdentifierKeys::off());
    }

    // The body runs before any member is destroyed, so the workers are stopped while the store,
    // the keys and the simulation still exist. The store is declared after the pool and would
    // otherwise go first.
    ~ChannelScan() override { pool.stop(); }

    // Switches the identifier keys for the whole fixture. The store is rebuilt because it takes
    // the keys when it is made, and rows() reads through the same member, so writing and reading
    // back stay in step. The new store has its own call counts and planned failures, so call this
    // before store->fail().
    void use_keys(qv::storage::index::IdentifierKeys wanted)
    {
        keys = std::move(wanted);
        // The wrapper gets the id of the thread that runs this, which is also the thread that
        // later drives the loop in scan(). That is how it can tell an index step on the loop from
        // one on a worker.
        store = std::make_shared<qv::test::CheckedScanStore>(
            std::make_shared<ch::IndexScanStore>(db_path, keys, sim->clock), std::this_thread::get_id());
    }

    // Posts as the owner, into the channel unless `to` names another chat. The default content is
    // 10 bytes long, which is the size the naming test expects in the row. The returned message
    // carries the id that rows() is keyed by.
    mtproto::Message post_document(const std::string& name,
                                   const std::string& caption,
                                   const std::string& bytes = "some bytes",
                                   const mtproto::InputPeer* to = nullptr)
    {
        const auto blob = sim->server().store().put_blob_bytes(bytes);
        EXPECT_TRUE(blob.ok());
        const mtproto::sim::DocumentSpec document{*blob, name, {}, false, {}};
        return sim->server().send_document(Caller::as(owner_id), to ? *to : peer, document, {caption, {}});
    }

    // Gives the photo two sizes, of 300 and 9000 bytes, so a test can see which one the scan
    // records as the file's size.
    mtproto::Message post_photo(const std::string& caption)
    {
        auto& blobs = sim->server().store();
        const auto small = blobs.put_blob_bytes(qv::test::pattern_bytes(300, 1));
        const auto large = blobs.put_blob_bytes(qv::test::pattern_bytes(9000, 2));
        const mtproto::sim::PhotoSpec photo{{{"m", 32, 18, *small}, {"x", 80, 45, *large}}};
        return sim->server().send_photo(Caller::as(owner_id), peer, photo, {caption, {}});
    }

    // A text post takes a message id but brings no media, so it moves the later ids on without
    // adding a row.
    void post_text(const std::string& text)
    {
        ASSERT_TRUE(sim->admin().post_text(std::to_string(channel), text, kOwner).ok());
    }

    ch::ScanRequest request(bool accurate, std::string channel_text = "@filmvault") const
    {
        ch::ScanRequest r;
        r.channel = std::move(channel_text);
        r.destination_folder = kDest;
        r.accurate = accurate;
        return r;
    }

    /// Runs one scan to its end; `hooks` may act on the events as they come.
    Told scan(const ch::ScanRequest& wanted,
              std::shared_ptr<ch::ScanControl> control = std::make_shared<ch::ScanControl>(),
              ch::ScanEvents hooks = {})
    {
        // Held by shared_ptr because each event callback keeps its own copy; the record then lives
        // as long as the last callback does.
        auto told = std::make_shared<Told>();
        ch::ScanEvents events;
        // The event is recorded before the hook runs, so an event whose hook asks for a pause or
        // stop is still in the list.
        events.progress_update = [told, hooks](std::int64_t current, std::int64_t total) {
            told->progress.emplace_back(current, total);
            if (hooks.progress_update)
                hooks.progress_update(current, total);
        };
        events.post_scan_update = [told, hooks](int percent, const std::string& message) {
            told->posts.emplace_back(percent, message);
            if (hooks.post_scan_update)
                hooks.post_scan_update(percent, message);
        };
        // Builds the handler for one kind of ending. All three endings are recorded in `ends`, but
        // of the caller's hooks just scan_cancelled is passed on; completed and error hooks are
        // not called.
        const auto end = [told, hooks](const char* kind) {
            return [told, kind, hooks](const std::string& text) {
                told->ends.push_back(std::string(kind) + ": " + text);
                // Comparing through a string_view compares the text; comparing the two pointers
                // would not.
                if (std::string_view(kind) == "cancelled" && hooks.scan_cancelled)
                    hooks.scan_cancelled(text);
            };
        };
        events.scan_completed = end("completed");
        events.scan_cancelled = end("cancelled");
        events.error = end("error");
        // The runner carries index work to the pool, while the clock is the simulation's, so waits
        // inside the scan pass in virtual time.
        ch::ScanServices services{owner, store, &runner, &sim->clock};
        told->outcome = sim->run(ch::scan_channel(services, wanted, events, control));
        // Both checks run after each scan in this file, whatever its outcome. They do not stop the
        // test, so the caller still gets the record to examine.
        EXPECT_EQ(told->ends.size(), 1u) << "every scan ends with exactly one event";
        EXPECT_EQ(store->on_loop.load(), 0) << "an index step ran on the loop thread";
        return *told;
    }

    /// The rows of the channel by plain message id.
    std::map<std::string, Row> rows()
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db,
                            "SELECT message_id, channel_id, file_name, ext, parent_id, status, type, file_id,"
                            " COALESCE(additional_info, ''), COALESCE(sha256, ''), peso,"
                            " COALESCE(saved_size, 0) FROM files");
        std::map<std::string, Row> out;
        while (q.executeStep()) {
            // Turns NULL into "" and then passes the value through plain_identifier with the
            // fixture's current keys, so the same expectations work with and without encrypted
            // identifiers.
            const auto text = [&](int i) {
                return qv::storage::index::plain_identifier(
                    keys, q.getColumn(i).isNull() ? "" : q.getColumn(i).getString());
            };
            // The map is keyed by message id alone. Rows of two chats with the same message id
            // share one entry and the one read last stays, so use count() when the number of rows
            // matters.
            out[text(0)] = Row{text(1),
                               text(2),
                               text(3),
                               text(4),
                               text(5),
                               text(6),
                               text(7),
                               text(8),
                               text(9),
                               q.getColumn(10).getInt64(),
                               q.getColumn(11).getInt64()};
        }
        return out;
    }

    /// The active folder `name` directly below `parent`, "" when there is none.
    std::string folder(const std::string& parent, const std::string& name)
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(
            db, "SELECT id FROM folders WHERE parent_folders = ? AND name = ? AND status = 'active'");
        q.bind(1, parent);
        q.bind(2, name);
        // No match gives "", which can be passed on as the next parent. A chain of look-ups
        // therefore runs to its end even when an upper folder is missing.
        return q.executeStep() ? q.getColumn(0).getString() : "";
    }

    std::int64_t count(const std::string& sql)
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }

    // Compares the stored folder counters with a fresh recount and reports each difference as its
    // own failure, so one run shows all the wrong folders.
    void expect_counters_exact()
    {
        auto db = qv::storage::sqlite::open(db_path).value();
        for (const auto& m : qv::storage::index::counter_mismatches(*db))
            ADD_FAILURE() << m.folder_id << " " << m.column << " stored " << m.stored << " recount "
                          << m.recount;
    }

    // Members are destroyed in reverse order, so the temporary directory, declared first, outlives
    // everything that may have the database open.
    qv::test::TempDataRoot root;
    std::filesystem::path db_path;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::string bare_channel;
    std::shared_ptr<mtproto::Client> owner;
    std::int64_t owner_id = 0;
    mtproto::InputPeer peer;
    qv::WorkerPool pool{2};
    // Declared after the pool because it is built on it.
    qv::WorkerPoolRunner runner{pool};
    qv::storage::index::IdentifierKeys keys;
    std::shared_ptr<qv::test::CheckedScanStore> store;
};

// Posts all the cases first and scans once, so the rules are checked side by side in one channel,
// and the totals at the end cover all of them.
TEST_F(ChannelScan, NamesAndExtensionsFollowTheImportRules)
{
    struct Case
    {
        const char* what;
        bool photo;
        const char* attribute;
        const char* caption;
        const char* name; // "{id}" stands for the photo or document id
        const char* ext;
    };

    // The caption's name wins over the attribute, but the extension comes from the attribute when
    // that has one: "a.mp4" with the caption name "b.mkv" is stored as "b.mkv" with extension
    // "mp4". Underscores in an attribute name become spaces, a trailing dot is dropped, and a
    // photo is "jpg" even when its caption says "holiday.png".
    const Case cases[] = {
        {"attribute only", false, "my_clip.mkv", "", "my clip.mkv", "mkv"},
        {"nothing at all", false, "", "", "file_{id}", ""},
        {"caption name gives the extension", false, "", "FileName: Report.PDF", "Report.PDF", "PDF"},
        {"last dot wins", false, "", "FileName: archive.tar.gz", "archive.tar.gz", "gz"},
        {"trailing dot", false, "", "FileName: clip.", "clip", ""},
        {"attribute keeps its extension", false, "a.mp4", "FileName: b.mkv", "b.mkv", "mp4"},
        {"photo named by its caption", true, "", "FileName: holiday.png", "holiday.png", "jpg"},
        {"photo without a name", true, "", "", "photo_{id}.jpg", "jpg"},
    };
    std::map<std::string, const Case*> posted;
    for (const auto& c : cases) {
        const auto m = c.photo ? post_photo(c.caption) : post_document(c.attribute, c.caption);
        // Keyed by message id, as rows() is, so each stored row finds its case again. The pointers
        // stay valid because the array outlives the map.
        posted[std::to_string(m.id)] = &c;
    }
    const auto told = scan(request(true));
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;
    const auto stored = rows();
    for (const auto& [id, c] : posted) {
        SCOPED_TRACE(c->what);
        ASSERT_TRUE(stored.contains(id));
        const Row& row = stored.at(id);
        std::string name = c->name;
        // The media id is not known when the table is written, so the 4 characters of the
        // placeholder are replaced by the id the row holds: "photo_{id}.jpg" becomes "photo_" plus
        // that id plus ".jpg".
        if (const auto at = name.find("{id}"); at != std::string::npos)
            name.replace(at, 4, row.file_id);
        EXPECT_EQ(row.file_name, name);
        EXPECT_EQ(row.ext, c->ext);
        EXPECT_EQ(row.type, c->photo ? "photo" : "document");
        EXPECT_EQ(row.parent_id, kDest);
        EXPECT_EQ(row.channel_id, bare_channel);
        EXPECT_EQ(row.status, "active");
        EXPECT_EQ(row.peso, c->photo ? 9000 : 10); // the largest photo size; the document's bytes
    }
    EXPECT_EQ(told.outcome.stats.photos, 2);
    EXPECT_EQ(told.outcome.stats.documents, 6);
    expect_counters_exact();
}

// Covers how a caption path is cleaned, that an existing folder is found again, and the two
// bounds: 80 levels of depth and 240 characters for one name.
TEST_F(ChannelScan, CaptionPathsBuildTheTreeOnceBelowTheDestination)
{
    std::string deep = "Path: ";
    // Makes "s1/s2/.../s81/", one level more than the scan builds.
    for (int i = 1; i <= 81; ++i)
        deep += "s" + std::to_string(i) + "/";
    // The ".." and the empty part are dropped and not followed: this gives Movies, Drama, 2020,
    // the same chain as the plain path of the next post. Following ".." would have put Drama
    // directly below the destination.
    post_document("a.mkv", "Path: Movies/../Drama//2020");
    post_document("b.mkv", "Path: Movies/Drama/2020");
    post_document("c.mkv", deep);
    post_document("d.mkv", "Path: " + std::string(300, 'x'));
    const auto told = scan(request(true));
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;

    const auto movies = folder(kDest, "Movies");
    const auto drama = folder(movies, "Drama");
    const auto year = folder(drama, "2020");
    // Checking the deepest folder is enough, since a missing Movies or Drama would have made this
    // look-up come back empty too.
    ASSERT_FALSE(year.empty());
    const auto stored = rows(); // message 1 is the channel's "created" service message
    EXPECT_EQ(stored.at("2").parent_id, year);
    EXPECT_EQ(stored.at("3").parent_id, year); // the second finds the folders again
    std::string at = kDest;
    // Walks down one level per step, from the destination to s80, where the file must lie because
    // the 81st part is cut off.
    for (int i = 1; i <= 80; ++i)
        at = folder(at, "s" + std::to_string(i));
    EXPECT_EQ(stored.at("4").parent_id, at);
    EXPECT_EQ(folder(at, "s81"), "");
    EXPECT_EQ(stored.at("5").parent_id, folder(kDest, std::string(240, 'x')));
    // Movies, Drama and 2020 make 3, s1 to s80 make 80, and the name cut to 240 characters makes
    // 1. The second post adds nothing because its folders were there already.
    EXPECT_EQ(told.outcome.stats.folders_created, 3 + 80 + 1);
    // Counts captions with a path, not folders made, so the second post is included.
    EXPECT_EQ(told.outcome.stats.caption_paths, 4);
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE name = 'Movies'"), 1);
    expect_counters_exact();

    // With caption paths off every record goes to the destination and no folder is made.
    post_document("e.mkv", "Path: Series/Lost");
    auto fast = request(false);
    fast.use_caption_paths = false;
    const auto plain = scan(fast);
    ASSERT_EQ(plain.outcome.end, ch::ScanEnd::completed);
    // The creation message is 1 and the four earlier posts are 2 to 5, which makes this post 6.
    EXPECT_EQ(rows().at("6").parent_id, kDest);
    EXPECT_EQ(folder(kDest, "Series"), "");
}

// Three kinds of folder meet here: those a scan makes, which store a path and a type; one made by
// hand, whose path is NULL; and those made when a copy is registered. A new folder below the
// hand-made one must still get its full path, which has to come from the names above it.
TEST_F(ChannelScan, ScanFolderPathsCarryPathAndTypeAndCopiesBelowThemKeepTheirNames)
{
    // A destination made by hand keeps no path: the scan's folders take it from the names.
    auto hand_made = qv::file_manager::create_folder(
        qv::file_manager::IndexRef{db_path, qv::storage::index::IdentifierKeys::off()},
        "Hand",
        qv::FolderId{kDest});
    ASSERT_TRUE(hand_made.ok()) << hand_made.error().message;
    post_document("a.mkv", "Path: Movies/Drama");
    post_document("b.mkv", "Path: Loose");
    auto wanted = request(true);
    const auto told = scan(wanted);
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;
    // The second scan goes into the folder without a path, so "Inside" cannot get its own path by
    // extending a stored one.
    wanted.destination_folder = hand_made->id.value;
    post_document("c.mkv", "Path: Inside");
    ASSERT_EQ(scan(wanted).outcome.end, ch::ScanEnd::completed);

    const auto movies = folder(kDest, "Movies");
    const auto drama = folder(movies, "Drama");
    const auto inside = folder(hand_made->id.value, "Inside");
    ASSERT_FALSE(drama.empty());
    ASSERT_FALSE(inside.empty());

    struct Case
    {
        std::string id;
        const char* path;
    };

    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    for (const Case& c : {Case{movies, "/D/Movies"},
                          Case{drama, "/D/Movies/Drama"},
                          Case{folder(kDest, "Loose"), "/D/Loose"},
                          Case{inside, "/D/Hand/Inside"}}) {
        SCOPED_TRACE(c.path);
        SQLite::Statement q(db, "SELECT COALESCE(path, ''), COALESCE(type, '') FROM folders WHERE id = ?");
        q.bind(1, c.id);
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), c.path);
        EXPECT_EQ(q.getColumn(1).getString(), "folder");
    }
    // The scan below this folder must not fill in its path as a side effect.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = '" + hand_made->id.value + "' AND path IS NULL"),
              1)
        << "a folder made by hand keeps the rule of no path";

    // A copy registered below a scan folder and below the hand-made one: the new folders' paths hold
    // every name above them.
    ch::copy::IndexCopyIndex index(db_path, qv::storage::index::IdentifierKeys::off(), sim->clock);
    // Both records ask for the same new folder name, "Copies", and differ in their base: one lies
    // below a folder with a stored path, the other below the one without.
    std::vector<ch::copy::CopyRecord> records(2);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].message_id = std::to_string(900 + i);
        records[i].channel_id = "1234";
        records[i].file_name = "copy" + std::to_string(i) + ".mkv";
        records[i].segments = {"Copies"};
        records[i].prefix_base_path = true;
    }
    records[0].base_folder = drama;
    records[1].base_folder = hand_made->id.value;
    const auto registered = index.register_copies(records);
    EXPECT_EQ(registered.errors, 0);
    // The comparison yields 0 or 1, and 0 sorts first, so the folder below the hand-made base
    // comes before the one below Drama. This fixes the order without knowing the generated ids.
    SQLite::Statement copies(db,
                             "SELECT path FROM folders WHERE name = 'Copies' ORDER BY parent_folders = ?");
    copies.bind(1, drama);
    std::vector<std::string> paths;
    while (copies.executeStep())
        paths.push_back(copies.getColumn(0).getString());
    // Paths made by registering copies have no leading slash, unlike the "/D/..." paths the scan
    // stores.
    EXPECT_EQ(paths, (std::vector<std::string>{"D/Hand/Copies", "D/Movies/Drama/Copies"}));
}

// Three fast scans in a row: one with everything new, one with nothing new and one with a single
// new post.
TEST_F(ChannelScan, FastScanReadsOnlyWhatIsNewAndSaysWhenNothingIs)
{
    post_document("one.mkv", "");
    post_text("a text post");
    post_document("two.mkv", "");
    const auto first = scan(request(false));
    ASSERT_EQ(first.outcome.end, ch::ScanEnd::completed) << first.outcome.text;
    EXPECT_EQ(first.ends, std::vector<std::string>{"completed: @filmvault"});
    ASSERT_FALSE(first.progress.empty());
    // The creation message is 1, the documents are 2 and 4, and the text post between them is 3.
    // It is read but gives no row, hence two rows below.
    EXPECT_EQ(first.progress.back(), (std::pair<std::int64_t, std::int64_t>(4, 4))); // (id, newest id)
    const std::vector<int> steps{5, 25, 55, 85, 100};
    std::vector<int> percents;
    for (const auto& [percent, message] : first.posts)
        percents.push_back(percent);
    EXPECT_EQ(percents, steps);
    EXPECT_EQ(first.posts[2].second, "Ricalcolo contatori... 1");
    EXPECT_EQ(rows().size(), 2u);

    const auto again = scan(request(false));
    // With nothing new the finalisation steps are skipped and a single notice at 100 is sent, yet
    // the scan still ends as completed.
    EXPECT_EQ(again.posts, (std::vector<std::pair<int, std::string>>{{100, "Nessuna modifica."}}));
    EXPECT_EQ(again.ends, std::vector<std::string>{"completed: @filmvault"});
    EXPECT_TRUE(again.progress.empty());

    post_document("three.mkv", "");
    const auto third = scan(request(false));
    // One progress event, for message 5, shows that the four older messages were not read again.
    ASSERT_EQ(third.progress.size(), 1u);
    EXPECT_EQ(third.progress[0].first, 5);
    EXPECT_EQ(rows().size(), 3u);
}

// A channel without posts still goes through all five finalisation steps. Its creation message
// counts as read but sends no progress event.
TEST_F(ChannelScan, AccurateScanOfAnEmptyChannelSummarisesZeros)
{
    const auto told = scan(request(true));
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed);
    EXPECT_TRUE(told.progress.empty());
    ASSERT_EQ(told.posts.size(), 5u);
    EXPECT_EQ(told.posts[2], (std::pair<int, std::string>(55, "Contatori gia' aggiornati.")));
    ch::ScanStats read_only_the_creation;
    read_only_the_creation.scanned = 1; // the channel's "created" service message is read, and counts
    // Building the expected text from a ScanStats with one field set checks that all the other
    // figures kept their initial values.
    EXPECT_EQ(told.outcome.text, ch::scan_summary("@filmvault", read_only_the_creation));
    EXPECT_NE(told.outcome.text.find("Messaggi letti: 1\n"), std::string::npos);
}

// A row in the trash still counts as known for the fast scan, so a deleted file does not return by
// itself; reading the whole channel brings it back.
TEST_F(ChannelScan, ATrashedRecordComesBackOnlyWithTheAccurateScan)
{
    post_document("kept.mkv", "");
    post_document("trashed.mkv", "");
    ASSERT_EQ(scan(request(false)).outcome.end, ch::ScanEnd::completed);
    {
        // The inner scope closes this writing connection before the next scan opens the database.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE files SET status = 'deleted' WHERE message_id = '3'");
    }
    // The direct UPDATE went past the code that keeps the counters. Repairing them here means that
    // the exactness check at the end judges the scan and not this setup.
    ASSERT_TRUE(qv::storage::index::repair_folder_counters(db_path));
    ASSERT_EQ(scan(request(false)).posts.back().second, "Nessuna modifica.");
    EXPECT_EQ(rows().at("3").status, "deleted");

    const auto told = scan(request(true));
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed);
    EXPECT_EQ(rows().at("3").status, "active");
    // The untouched file counts as already active, while the restored one counts as imported
    // although its row existed before.
    EXPECT_EQ(told.outcome.stats.already_active, 1);
    EXPECT_EQ(told.outcome.stats.imported, 1);
    expect_counters_exact();
}

// Any accepted name for the own chat must lead to the same chat, stored under the account's own
// id, so four scans under four names leave one imported row.
TEST_F(ChannelScan, SavedMessagesAliasesScanTheOwnChatByTheOwnIdOnly)
{
    const auto self = sim->run(owner->get_input_peer(mtproto::Self{}));
    const auto posted = post_document("note.mkv", "qvg-version: 1\nFileName: note.mkv", "note", &self);
    const std::string id = std::to_string(posted.id);
    // A row of another chat under the same message id must not count as this chat's.
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        // The foreign row has the same message id, and its channel id ends in the owner's number.
        // A match by message id alone, or by the tail of the channel id, would take the new post
        // for already imported.
        db.exec("INSERT INTO files (message_id, channel_id, file_name, parent_id, status) VALUES ('" + id +
                "', '-100" + std::to_string(owner_id) + "', 'other', '0000000000', 'active')");
    }
    // The list covers an Italian and an English name, surrounding spaces and different case.
    for (const char* alias : {"Messaggi salvati", "saved messages", " me ", "SELF"}) {
        SCOPED_TRACE(alias);
        const auto told = scan(request(true, alias));
        ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;
        // The summary starts with "me" whichever alias was typed.
        EXPECT_EQ(told.outcome.text.substr(0, 3), "me\n");
    }
    const auto stored = rows();
    // Two rows share this message id and rows() keeps one of them; the next check confirms that it
    // is the scan's.
    const Row& note = stored.at(id);
    EXPECT_EQ(note.channel_id, std::to_string(owner_id));
    const auto info = nlohmann::json::parse(note.additional_info);
    EXPECT_EQ(info.at("quiverly_media").at("peer_kind"), "self");
    EXPECT_EQ(info.at("quiverly_media").at("peer_id"), std::to_string(owner_id));
    EXPECT_EQ(count("SELECT count(*) FROM files"), 2); // imported once; the other chat's row untouched
}

// The pause begins in a progress hook and the stop comes from a second coroutine on the same loop,
// so the scan must give up the loop while paused. Otherwise the stop could never be asked for.
TEST_F(ChannelScan, AStopWhilePausedEndsWithinOnePollAndLeavesExactCounters)
{
    for (int i = 1; i <= 6; ++i)
        post_document("part" + std::to_string(i) + ".mkv", "Path: Movies/Part " + std::to_string(i));
    auto control = std::make_shared<ch::ScanControl>();
    std::optional<std::chrono::steady_clock::time_point> stopped_at, cancelled_at;
    ch::ScanEvents hooks;
    hooks.progress_update = [&, control](std::int64_t current, std::int64_t) {
        if (current != 4) // the creation message and three posts read
            return;
        control->request_pause();
        // Another task asks for the stop a while into the pause.
        boost::asio::co_spawn(
            sim->ioc,
            [&, control]() -> mtproto::Task<void> {
                co_await sim->clock.sleep_for(std::chrono::milliseconds(1100));
                stopped_at = sim->clock.steady_now();
                control->request_stop();
            },
            boost::asio::detached);
    };
    hooks.scan_cancelled = [&](const std::string&) {
        cancelled_at = sim->clock.steady_now();
    };
    const auto told = scan(request(true), control, hooks);
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::cancelled);
    EXPECT_EQ(told.ends, std::vector<std::string>{"cancelled: @filmvault"});
    // Both times must be set before they are read below; an empty one would mean that the stop was
    // never asked for or the cancelled event never came.
    ASSERT_TRUE(stopped_at && cancelled_at);
    EXPECT_LE(*cancelled_at - *stopped_at, ch::kPausePoll);
    // Messages 1 to 4 were read before the pause, and the first of them is the creation message,
    // so three documents were stored and the other three were not.
    EXPECT_EQ(told.outcome.stats.imported, 3);
    EXPECT_TRUE(told.posts.empty()); // no finalisation steps
    expect_counters_exact();         // the folders made so far were recounted all the same
}

TEST_F(ChannelScan, AStopDuringTheFinalisationEndsWithoutCompletion)
{
    post_document("a.mkv", "Path: Movies");
    auto control = std::make_shared<ch::ScanControl>();
    ch::ScanEvents hooks;
    // 5 is the first finalisation step. The stop asked for inside its event must take effect
    // before the second step is announced, which is why exactly one post is expected.
    hooks.post_scan_update = [control](int percent, const std::string&) {
        if (percent == 5)
            control->request_stop();
    };
    const auto told = scan(request(true), control, hooks);
    EXPECT_EQ(told.ends, std::vector<std::string>{"cancelled: @filmvault"});
    EXPECT_EQ(told.posts.size(), 1u);
    // The new folder and file were already written when the stop came, so their counters must be
    // right even though the announced recount step was not reached.
    expect_counters_exact();
}

// Both parts check the same rule: an error in the middle keeps the rows already stored, ends with
// one error event and still leaves exact counters.
TEST_F(ChannelScan, AFailureMidwayEndsWithItsTextAndRepairsWhatWasTouched)
{
    // The 102 documents get ids 2 to 103, so the history needs a second window. The remainder by 4
    // spreads them over "Folder 0" to "Folder 3", so several folders need their counters repaired.
    for (int i = 1; i <= 102; ++i)
        post_document("f" + std::to_string(i) + ".mkv", "Path: Folder " + std::to_string(i % 4));
    mtproto::sim::Match match;
    match.method = "messages.getHistory";
    match.skip = 2; // the newest message and the first window pass
    (void)sim->faults().add(match, mtproto::sim::Action::flood(301)); // past the bound a scan sleeps out
    const auto told = scan(request(true));
    EXPECT_EQ(told.ends, std::vector<std::string>{"error: Attesa forzata: 301 secondi."});
    EXPECT_EQ(told.outcome.stats.imported, 99); // the first window's 100 hold the service message
    expect_counters_exact();

    // An index write that fails ends the scan the same way.
    store->fail("insert_file", 1);
    // The 99 rows of the first scan are known by now, so the injected failure meets the three
    // posts that still have no row.
    const auto failed = scan(request(true));
    ASSERT_EQ(failed.outcome.end, ch::ScanEnd::error);
    EXPECT_EQ(failed.outcome.text, "Errore nella scansione del canale: disk I/O error (injected)");
    expect_counters_exact();
}

// Each round puts one wait of 17 seconds at a different stage of the scan, which must wait, repeat
// the call and finish.
TEST_F(ChannelScan, FloodWaitsWithinTheBoundAreSleptOutAndTheScanCompletes)
{
    for (int i = 1; i <= 102; ++i)
        post_document("f" + std::to_string(i) + ".mkv", "Path: Folder " + std::to_string(i % 4));

    struct Case
    {
        const char* method;
        int skip;
    };

    // The channel's look-up, the newest message, and a window in the middle of the history.
    const Case cases[] = {
        {"contacts.resolveUsername", 0}, {"messages.getHistory", 0}, {"messages.getHistory", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " after " + std::to_string(c.skip));
        mtproto::sim::Match match;
        match.method = c.method;
        match.skip = c.skip;
        const auto fault = sim->faults().add(match, mtproto::sim::Action::flood(17));
        const auto started = sim->clock.steady_now();
        const auto told = scan(request(true));
        // One hit shows that the fault really was met in this round; without this a scan that
        // never made the call would pass unnoticed.
        EXPECT_EQ(sim->faults().hits(fault), 1);
        ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;
        // Measured on the virtual clock, so the test itself does not take 17 seconds.
        EXPECT_GE(sim->clock.steady_now() - started, std::chrono::seconds(17));
        // The wait is told through post_scan_update, the event that also carries the finalisation
        // steps, so its place among them is not fixed and the list is searched.
        EXPECT_NE(std::find_if(told.posts.begin(),
                               told.posts.end(),
                               [](const auto& post) {
                                   return post.second.find("Attesa forzata: 17 secondi.") !=
                                          std::string::npos;
                               }),
                  told.posts.end());
        // Removes this round's fault so that it cannot also strike in the next one.
        sim->faults().clear();
    }
    // After three full scans each of the 102 posts has one active row, so a repeated call neither
    // lost nor doubled any.
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE status = 'active'"), 102);
    expect_counters_exact();
}

// Without the list of known messages a scan cannot tell new from stored, so both kinds must end
// before writing a file or folder; going on could import everything twice.
TEST_F(ChannelScan, UnreadableExistingRecordsEndTheScanBeforeAnyWrite)
{
    post_document("a.mkv", "Path: Movies");
    store->fail("existing_messages", 0);
    qv::test::LogCapture log("telegram_channel");
    for (const bool accurate : {false, true}) {
        const auto told = scan(request(accurate));
        EXPECT_EQ(
            told.ends,
            std::vector<std::string>{"error: Errore nella scansione del canale: disk I/O error (injected)"});
    }
    // The log has its own wording for the failed step, while the user gets the general scan error;
    // both carry the cause.
    EXPECT_TRUE(log.contains("Errore nel caricamento degli ID dal DB: disk I/O error (injected)"));
    EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
    EXPECT_EQ(folder(kDest, "Movies"), "");
}

TEST_F(ChannelScan, AnUnknownUsernameIsReportedInTheUsersWords)
{
    const auto told = scan(request(false, "@nobody"));
    EXPECT_EQ(told.ends, std::vector<std::string>{"error: Il nome utente del canale non esiste."});
    auto translated = request(false, "@nobody");
    // A translation given under this key replaces the built-in text as a whole, without a prefix.
    translated.translations = {{"username_not_occupied", "No such user."}};
    EXPECT_EQ(scan(translated).outcome.text, "No such user.");
}

// A name such as "Other.part001" is not enough. Only the three captions that give a total, as in
// "part: 1/3", are counted, so the result is 3 parts in 1 group and not 5 in 2.
TEST_F(ChannelScan, MultiPartPartsCountOnlyWithTheirTotal)
{
    for (int i = 1; i <= 3; ++i)
        post_document("Film.part00" + std::to_string(i), "part: " + std::to_string(i) + "/3");
    post_document("Other.part001", "");
    post_document("Other.part002", "");
    const auto told = scan(request(true));
    EXPECT_EQ(told.outcome.stats.multipart_parts, 3);
    EXPECT_EQ(told.outcome.stats.multipart_groups.size(), 1u);
    EXPECT_NE(told.outcome.text.find("Parti multipart viste/importate: 3 in 1 gruppi"), std::string::npos);
}

// The three posts are one that fits, one a single byte over the limit and one that does not ask
// for a copy. The refused one counts as an error in the statistics, but the scan still completes.
TEST_F(ChannelScan, SaveOnDbCopiesSmallMediaAndRefusesTooLargeOnesBeforeDownloading)
{
    const qv::test::ScopedEnv limit("QUIVERLY_SAVE_ON_DB_MAX_BYTES", "1048576");
    post_document("poster.jpg", "SaveOnDb: true", "poster bytes");
    post_document("huge.mkv", "SaveOnDb: true", std::string(1048577, 'h'));
    post_document("plain.mkv", "", "plain");
    qv::test::LogCapture log("telegram_channel");
    auto wanted = request(true);
    wanted.save_on_db_files = true;
    // The simulation counts calls from its start, so the checks below use the difference from this
    // value.
    const int downloads = sim->calls().count("upload.getFile");
    const auto told = scan(wanted);
    ASSERT_EQ(told.outcome.end, ch::ScanEnd::completed) << told.outcome.text;
    EXPECT_EQ(told.outcome.stats.saved_on_db, 1);
    EXPECT_EQ(told.outcome.stats.save_on_db_errors, 1);
    EXPECT_EQ(sim->calls().count("upload.getFile") - downloads, 1); // the poster's only
    EXPECT_TRUE(log.contains("[TelegramScan] SaveOnDb fallito msg=3 file=huge.mkv: File troppo grande per "
                             "SaveOnDb (1048577 byte, limite 1048576 byte)"));
    const auto stored = rows();
    // "poster bytes" is 12 bytes long, so the whole content was stored.
    EXPECT_EQ(stored.at("2").saved_size, 12);
    EXPECT_EQ(stored.at("3").saved_size, 0);

    // A rescan finds the copy there and asks for nothing.
    const auto again = scan(wanted);
    // The large file is refused again without a download, and the poster's existing copy is
    // recognised, so the download count stays at 1.
    EXPECT_EQ(again.outcome.stats.saved_on_db, 0);
    EXPECT_EQ(sim->calls().count("upload.getFile") - downloads, 1);
}

// Fernet gives a different token each time it encrypts the same text, so stored identifiers cannot
// be found by encrypting again and comparing. This test shows that look-ups still find the row:
// nothing is imported twice and the rescan updates the same record.
TEST_F(ChannelScan, WithEncryptedIdentifiersARescanImportsNothingAndRefreshesMetadata)
{
    auto made = qv::storage::index::IdentifierKeys::from_key(qv::crypto::Fernet::generate_key().value());
    ASSERT_TRUE(made.ok());
    // Must come before the first scan, so that every identifier in the files table is written with
    // these keys.
    use_keys(*made);
    const std::string hash(64, 'a');
    post_document("film.mkv", "qvg-version: 1\nFileName: Film.mkv\nSHA256: " + hash + "\nSaveOnDb: true");
    auto wanted = request(true);
    wanted.save_on_db_files = true;
    const auto first = scan(wanted);
    ASSERT_EQ(first.outcome.end, ch::ScanEnd::completed) << first.outcome.text;
    EXPECT_EQ(first.outcome.stats.saved_on_db, 1); // the copy finds its row by the keyed lookup
    // Fernet tokens in URL-safe Base64 begin with "gAAAA", so the pattern shows that both columns
    // hold tokens and not plain ids.
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE message_id LIKE 'gAAAA%' AND channel_id LIKE 'gAAAA%'"),
              1);
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        // Empties the metadata so that the values checked after the rescan can come from nowhere
        // but the caption read again.
        db.exec("UPDATE files SET additional_info = NULL, sha256 = NULL");
    }
    const auto again = scan(wanted);
    ASSERT_EQ(again.outcome.end, ch::ScanEnd::completed) << again.outcome.text;
    EXPECT_EQ(again.outcome.stats.imported, 0);
    EXPECT_EQ(again.outcome.stats.already_active, 1);
    EXPECT_EQ(again.outcome.stats.saved_on_db, 0);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
    const Row row = rows().at("2");
    EXPECT_EQ(row.sha256, hash);
    EXPECT_EQ(nlohmann::json::parse(row.additional_info).at("quiverly_media").at("file_name"), "Film.mkv");
    // The fast scan must also recognise the encrypted message ids as known; otherwise it would
    // find something new here.
    EXPECT_EQ(scan(request(false)).posts.back().second, "Nessuna modifica.");
}

// The caption asks for a folder, a copy in the database and metadata together, so one post takes
// the scan through many different index steps.
TEST_F(ChannelScan, EveryIndexStepRunsOffTheLoopThread)
{
    post_document("a.mkv", "Path: Movies\nSaveOnDb: true\nqvg-version: 1");
    auto wanted = request(true);
    wanted.save_on_db_files = true;
    (void)scan(wanted); // scan() checks it for every run
    // The lower bound keeps the next check from passing merely because the store was hardly used.
    EXPECT_GE(store->calls.load(), 8);
    EXPECT_EQ(store->on_loop.load(), 0);
}

} // namespace
