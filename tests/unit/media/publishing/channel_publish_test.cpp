// The publication to channels and the restore over a simulated account, the job on the test's thread and
// every Telegram call on the account's loop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/crypto/fernet.h"
#include "base/process_lock.h"
#include "base/worker_pool.h"
#include "media/publishing/backup_key.h"
#include "media/publishing/channel_publish.h"
#include "media/publishing/formats.h"
#include "media/publishing/media_db_files.h"
#include "media/publishing/restore.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "storage/media/media_settings.h"
#include "storage/media/media_swap.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::media::publishing {
namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
using nlohmann::json;
using namespace std::chrono_literals;

/// A copy of a database file through a bound VACUUM INTO.
void vacuum_into(const fs::path& from, const fs::path& to)
{
    // The connection reads through SQLite, so commits still in the write-ahead log go into the
    // copy, which copying the file alone would miss. The destination is bound as a parameter and
    // needs no quoting whatever characters the path holds; VACUUM INTO refuses a destination that
    // already has content.
    SQLite::Database db(from.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement vacuum(db, "VACUUM INTO ?");
    vacuum.bind(1, to.string());
    vacuum.exec();
}

/// A kill of the job at one of its steps: nothing after it runs, what it wrote stays.
struct Killed
{
};

// Wires the base fixture's simulated account into the `AccountCalls` that the publication and the
// restore take, and adds two backup channels and a catalogue of one film. The tests call the job
// directly on their own thread; `account.loop` and `account.runner` are plain pointers to objects
// the fixture owns, so both must outlive each call.
class ChannelPublish : public writeback::test::WritebackFixture
{
protected:
    void SetUp() override
    {
        // The base comes first: the client, the loop, the simulated server and the index path read
        // just below are its members.
        WritebackFixture::SetUp();
        account.client = client;
        account.loop = loop.get();
        account.factory = sim->factory();
        account.runner = &runner;
        account.index_db = index_path;
        account.bound = 20s;
        // The server returns a bare channel id, while the publication takes channels as text in
        // the prefixed form, so a bare 1234 is kept as "-1001234". Several tests index `backups`
        // by position, so the order of the titles is the order of the channels.
        for (const char* title : {"Backups A", "Backups B"}) {
            mtproto::sim::ChannelSpec wanted;
            wanted.owner = writeback::test::kOwner;
            wanted.title = title;
            const auto bare = sim->admin().add_channel(wanted);
            ASSERT_TRUE(bare.ok());
            backups.push_back("-100" + std::to_string(bare.value()));
        }
        // The only catalogue entry is a movie. Tests count on that: no music library exists, so
        // music_only has nothing to publish, and the item count starts at 1.
        film_item = item("movie", "-100" + channel, std::to_string(post("")), "Alien");
    }

    void TearDown() override
    {
        // The base goes down while the pool still runs, so whatever its teardown finishes can
        // still reach the workers behind `account.runner`. Stopping the pool first would take them
        // away too early.
        WritebackFixture::TearDown();
        pool.stop();
    }

    // Fields not set here keep the defaults of `PublishRequest`, under which both the plain copies
    // and the encrypted backup are sent; tests that want less switch the flags off on the returned
    // value.
    [[nodiscard]] PublishRequest request(std::vector<std::string> channels,
                                         std::vector<std::string> variants) const
    {
        PublishRequest out;
        out.channels = std::move(channels);
        out.variants = std::move(variants);
        // Reports success without writing anything, so a publication here depends on the media
        // database alone.
        out.export_bot_management = [](const fs::path&) {
            return Result<void>{};
        };
        return out;
    }

    // For runs expected to complete: an error is recorded as a test failure and an empty outcome
    // comes back, so the caller goes on. Tests that expect a refusal or a thrown `Killed` call
    // `upload_media_db_to_channels` themselves, since this wrapper would count the refusal as a
    // failure.
    PublishOutcome publish(const PublishRequest& wanted)
    {
        auto done = upload_media_db_to_channels(media, account, wanted);
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
        return done.ok() ? std::move(done).value() : PublishOutcome{};
    }

    /// (id, name, caption) of a channel's documents, oldest first.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> documents(const std::string& chat)
    {
        // One page of at most 100 messages is read, so a channel must stay below that for the list
        // to be complete. Messages without a document are passed over.
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto page = loop->submit(
            client->get_history(mtproto::PeerRef(static_cast<mtproto::PeerId>(std::stoll(chat))), query),
            20s);
        EXPECT_TRUE(page.ok());
        std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
        if (page.ok())
            for (const auto& m : page->messages)
                if (m.document())
                    out.emplace_back(m.id, m.file_name(), m.text.text);
        // Tuples compare by their first field, the message id, and ids grow with each post. The
        // last element is therefore the newest document, which callers rely on when they take
        // `back()` or slice off what is new.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Flattens the result entries to text in the order they were recorded: an entry with variant
    // "music_only" and skipped true becomes "music_only(skipped)". An absent key counts as empty
    // or as not skipped, so one vector comparison checks content and order together.
    static std::vector<std::string> variants_of(const PublishOutcome& outcome)
    {
        std::vector<std::string> out;
        for (const auto& entry : outcome.results)
            out.push_back(entry.value("variant", "") + (entry.value("skipped", false) ? "(skipped)" : ""));
        return out;
    }

    // Queries the database on each call, so it shows the file that is live now, also after a
    // restore has replaced it.
    std::string title()
    {
        return media_one("SELECT title FROM media_items WHERE id = " + std::to_string(film_item));
    }

    // The pool must stay declared before the runner built on it: members are constructed in this
    // order and destroyed in reverse, so the runner never refers to a pool that is gone.
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    AccountCalls account;
    std::vector<std::string> backups;
    std::int64_t film_item = 0;
};

TEST(PublishWords, VariantsChannelsAndRetention)
{
    qv::test::TempDataRoot root;
    const storage::media::MediaDb media(root.path() / "quiverly_media.db");
    ASSERT_TRUE(media.init_media_db().ok());
    using V = std::vector<std::string>;
    // The result follows a fixed order (full, no_music, music_only) and not the order of the
    // input, and repeats collapse: "music" becomes music_only and still comes after the full that
    // was named later.
    EXPECT_EQ(normalize_publish_variants(media, {"music", "full", "full"}), (V{"full", "music_only"}));
    // Names match regardless of case and with a hyphen, and "all" means the full variant, not the
    // set of all variants.
    EXPECT_EQ(normalize_publish_variants(media, {"Senza-Musica", "all"}), (V{"full", "no_music"}));
    // An unknown word is dropped without an error, so "nulla" leaves just the full that "tutto"
    // stands for.
    EXPECT_EQ(normalize_publish_variants(media, {"tutto", "nulla"}), (V{"full"}));
    // An empty list selects all three variants, which is what the tests passing {} to `request`
    // depend on.
    EXPECT_EQ(normalize_publish_variants(media, {}), (V{"full", "no_music", "music_only"}));
    // Channels, unlike variants, keep the order in which they were first named: blanks are
    // trimmed, the empty entry goes, and the second "a" is dropped.
    EXPECT_EQ(parse_channels(media, {" a ", "", "b", "a"}), (V{"a", "b"}));
    // The digit count decides for an unsigned number: seven digits stay as they are, while eight
    // get the channel prefix, so 12345678 becomes -10012345678. A number that already has a minus
    // sign is kept after trimming.
    for (const auto& [text, peer] : std::vector<std::pair<std::string, mtproto::PeerId>>{
             {"1234567", 1234567}, {"12345678", -10012345678}, {"-1001234", -1001234}, {" -5 ", -5}})
        EXPECT_EQ(telegram_channel_entity(text).value(), peer) << text;
    EXPECT_EQ(telegram_channel_entity("  ").error().message, "Canale Telegram mancante.");
    EXPECT_FALSE(telegram_channel_entity("@channel").ok());

    SQLite::Database db(media.file().string(), SQLite::OPEN_READWRITE);
    // The setting is text and must come out as a usable count: "0" is raised to 1 so that a
    // version always remains, "abc" falls back to 5, and "2" is taken as it is.
    for (const auto& [setting, kept] :
         std::vector<std::pair<std::string, int>>{{"0", 1}, {"abc", 5}, {"2", 2}}) {
        db.exec("DELETE FROM media_remote_backups");
        // Seven rows dated from 1 to 7 January with message ids 0 to 6. The id grows with the
        // date, so the newest row is message 6, and keeping two would leave messages 6 and 5.
        for (int i = 0; i < 7; ++i)
            db.exec("INSERT INTO media_remote_backups (channel_id, message_id, file_name, created_at) VALUES"
                    " ('c', '" +
                    std::to_string(i) + "', 'f', '2026-01-0" + std::to_string(i + 1) + " 00:00:00')");
        ASSERT_TRUE(storage::media::set_setting(media, "media_db_keep_versions", setting).ok());
        ASSERT_TRUE(keep_only_last_n_versions(media).ok());
        const auto rows = list_remote_media_db_versions(media);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(static_cast<int>(rows.value().size()), kept) << setting;
        // The list is newest first, and pruning must take the oldest rows: message 6 survives
        // whatever the setting is.
        EXPECT_EQ(rows.value().front()["message_id"], "6");
    }
}

TEST_F(ChannelPublish, EveryChannelGetsItsOwnPatch)
{
    auto wanted = request(backups, {"full"});
    // Leaves just the snapshot and its manifest per channel, so the result indexes used below are
    // fixed: 1 is the first channel's manifest and 3 the second's.
    wanted.encrypted = false;
    const auto first = publish(wanted);
    EXPECT_EQ(variants_of(first),
              (std::vector<std::string>{"full", "full_manifest", "full", "full_manifest"}));
    // A first publication has no earlier baseline to compare with, so its manifest lists no patch.
    EXPECT_EQ(first.results[1]["patches"], 0);
    // A real change between the runs gives the second one a difference to send as a patch.
    media_sql("UPDATE media_items SET title = 'Aliens' WHERE id = " + std::to_string(film_item));
    const auto second = publish(wanted);
    // Stops the test before the indexing below could run past the end of a shorter list.
    ASSERT_EQ(second.results.size(), 4u);
    EXPECT_EQ(second.results[1]["patches"], 1);
    EXPECT_EQ(second.results[3]["patches"], 1);
    for (const auto& chat : backups) {
        int patches = 0;
        for (const auto& [id, name, caption] : documents(chat))
            patches += caption.starts_with("Quiverly-Media-DB-Patch\n") ? 1 : 0;
        EXPECT_EQ(patches, 1) << chat;
    }
    // One registry row per snapshot document.
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_remote_backups"), "4");
    // Two runs on two channels with one snapshot each make four rows. Message ids are numbered per
    // channel and may coincide between the two, so a row's identity is the pair; four distinct
    // pairs show that no document was registered twice.
    EXPECT_EQ(media_one("SELECT COUNT(DISTINCT channel_id || ':' || message_id) FROM media_remote_backups"),
              "4");
}

TEST_F(ChannelPublish, DefaultVariantsWithoutMusicStillSendTheBackup)
{
    const auto done = publish(request({backups[0]}, {}));
    // The skipped variant is reported ahead of those that were sent, and the encrypted backup ends
    // the list. One skipped variant must neither stop the others nor mark the run as failed.
    EXPECT_EQ(variants_of(done),
              (std::vector<std::string>{"music_only(skipped)",
                                        "full",
                                        "full_manifest",
                                        "no_music",
                                        "no_music_manifest",
                                        "full_encrypted"}));
    EXPECT_FALSE(done.failed);
    EXPECT_FALSE(done.results.back()["message_id"].get<std::string>().empty());
    const auto docs = documents(backups[0]);
    ASSERT_FALSE(docs.empty());
    // The encrypted backup has to be the last document posted; other tests take the newest
    // document as the backup on this ground.
    EXPECT_EQ(std::get<1>(docs.back()), "quiverly_media_index.db.gz.enc");
    // The key id in the caption lets a restore tell a backup made with another key from a damaged
    // one.
    EXPECT_NE(std::get<2>(docs.back()).find("Key-Id: "), std::string::npos);
}

TEST_F(ChannelPublish, TheFlagsChooseTheDocuments)
{
    // One setting of the two flags with what it must give: the result entries in order, and the
    // file names that appear in the channel.
    struct Case
    {
        bool encrypted, plain_for_android;
        std::vector<std::string> results;
        std::vector<std::string> names; // the channel's new documents
    };

    const std::vector<Case> cases = {
        {true,
         true,
         {"full", "full_manifest", "full_encrypted"},
         {"quiverly_media_index.db.gz",
          "quiverly_media_index.full.manifest.json.gz",
          "quiverly_media_index.db.gz.enc"}},
        // Without encryption the TV app's copies go whatever the other flag says.
        {false,
         false,
         {"full", "full_manifest"},
         {"quiverly_media_index.db.gz", "quiverly_media_index.full.manifest.json.gz"}},
        {true, false, {"full_encrypted"}, {"quiverly_media_index.db.gz.enc"}}, // no manifest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.encrypted) + std::to_string(c.plain_for_android));
        // The cases share one channel, so documents of earlier cases are still there. Counting
        // them first lets the check below look at the new ones alone.
        const std::size_t before = documents(backups[0]).size();
        auto wanted = request({backups[0]}, {"full"});
        wanted.encrypted = c.encrypted;
        wanted.include_plain_for_android = c.plain_for_android;
        const auto done = publish(wanted);
        EXPECT_FALSE(done.failed);
        EXPECT_EQ(variants_of(done), c.results);
        const auto docs = documents(backups[0]);
        std::vector<std::string> names; // but patches: the preflight's mark in the settings may make one
        for (std::size_t i = before; i < docs.size(); ++i)
            if (std::get<1>(docs[i]).find(".patch.") == std::string::npos)
                names.push_back(std::get<1>(docs[i]));
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(ChannelPublish, ARunWhoseEveryVariantIsSkippedIsNoSuccess)
{
    // Whether the encrypted backup is on, and the entries expected when the single requested
    // variant has nothing to publish.
    struct Case
    {
        bool encrypted;
        std::vector<std::string> results;
    };

    // The catalogue holds films only: music_only has no library to publish.
    const std::vector<Case> cases = {
        {false, {"music_only(skipped)"}},
        {true, {"music_only(skipped)", "full_encrypted"}}, // the backup still goes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encrypted);
        auto wanted = request({backups[0]}, {"music_only"});
        wanted.encrypted = c.encrypted;
        const auto done = publish(wanted);
        EXPECT_EQ(variants_of(done), c.results);
        // Success is judged on the requested variants: the encrypted backup that still goes out in
        // the second case does not make up for a request of which nothing could be sent.
        EXPECT_TRUE(done.failed);
        // The skipped entry comes first and must say why, so the reason is not lost when the run
        // is reported.
        EXPECT_NE(done.results.front().value("error", ""), "");
    }
    // A run that skips one variant and sends another is a success.
    auto mixed = request({backups[0]}, {"music_only", "full"});
    mixed.encrypted = false;
    EXPECT_FALSE(publish(mixed).failed);
}

TEST_F(ChannelPublish, TheLoopAnswersWhileAPublicationRuns)
{
    // Written by the job's thread and read by this one, hence atomic. It falls only once the whole
    // publication has returned, so the reads below span its full length.
    std::atomic<bool> running{true};
    std::thread job([&] {
        (void)publish(request(backups, {}));
        running = false;
    });
    int answered = 0;
    auto slowest = 0ms;
    while (running) {
        const auto started = std::chrono::steady_clock::now();
        // A small read queued on the same loop that serves the publication's calls. If a long
        // piece of work ran on that loop, this read would wait behind it and the delay would show
        // in `slowest`.
        auto read = loop->submit(client->get_messages(mtproto::PeerRef(film), {1}), 5s);
        slowest = std::max(slowest,
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started));
        EXPECT_TRUE(read.ok());
        ++answered;
    }
    // Joined before the checks, because the lambda uses this function's locals by reference.
    job.join();
    EXPECT_GT(answered, 0);
    // The loop never held a snapshot, a digest or an encryption: each read came back well within its bound.
    EXPECT_LT(slowest, 5s);
}

TEST_F(ChannelPublish, DocumentsGoOnAConnectionOfTheirOwnNotTheStreamsOne)
{
    // Calls made by the fixture's setup lie before the mark and are left out, so the counts below
    // belong to this publication.
    const auto mark = sim->calls().mark();
    const auto outcome = publish(request(backups, {"full"}));
    ASSERT_FALSE(outcome.failed);
    int parts = 0, sends = 0;
    std::set<mtproto::ClientId> senders;
    for (const auto& call : sim->calls().since(mark)) {
        // A call counts as an upload part when the server recorded a saved part for it, whatever
        // its method. Of the rest, only the sends matter here.
        const bool part = call.saved_part.has_value();
        if (!part && call.method != "messages.sendMedia")
            continue;
        (part ? parts : sends)++;
        // Not one byte of a document, nor its send, on the client that streams share.
        EXPECT_NE(call.client_id, client->id()) << call.method;
        senders.insert(call.client_id);
    }
    // Each channel's snapshot, manifest and backup, each part of them.
    EXPECT_EQ(sends, 6);
    // Each sent document needs at least one uploaded part, so six small documents already satisfy
    // this with six parts.
    EXPECT_GE(parts, sends);
    EXPECT_EQ(senders.size(), backups.size()); // one lane per channel
    EXPECT_EQ(documents(backups[0]).size(), 3U);
    EXPECT_EQ(documents(backups[1]).size(), 3U);
}

TEST_F(ChannelPublish, OnePublicationAtATime)
{
    // Another job (here another thread; the page and qvctl are other processes) holds it.
    std::promise<void> taken, done;
    // The lock is held by `held`, a local of this thread, so it stays taken until `done` is set
    // and the lambda returns.
    std::thread other([&] {
        auto held = take_publication_lock(media);
        EXPECT_TRUE(held.ok());
        taken.set_value();
        done.get_future().wait();
    });
    // Without this wait the publication below could run before the other thread has the lock, and
    // would then succeed.
    taken.get_future().wait();
    // The refusal must be immediate: `done` is set only after both calls are back, so a call that
    // waited for the lock would hang the test. Publication and restore share the one lock and the
    // same text.
    const auto refused = upload_media_db_to_channels(media, account, request({backups[0]}, {"full"}));
    RestoreRequest restore;
    restore.channels = {backups[0]};
    const auto refused_restore = restore_media_db_from_telegram(media, account, restore);
    // The other thread is released and joined before the first ASSERT. An early return from a
    // failed one would otherwise destroy a joinable `std::thread`, which ends the whole program.
    done.set_value();
    other.join();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kBusyText);
    ASSERT_FALSE(refused_restore.ok());
    EXPECT_EQ(refused_restore.error().message, kBusyText);
}

TEST_F(ChannelPublish, KilledAnywhereAndRunAgainEachDocumentGoesOnce)
{
    // A kill point is a step name together with a document, since the same step is passed once for
    // each document of a run.
    struct Case
    {
        const char* step;
        const char* remote_prefix; // the document whose step kills
    };

    const std::vector<Case> cases = {
        {"before_send", "quiverly_media_index.db.gz"},             // before a hand-over
        {"landed", "quiverly_media_index.db.gz"},                  // after a landing, before its registry row
        {"landed", "quiverly_media_index.full."},                  // between a snapshot and its manifest
        {"before_baseline", "quiverly_media_index.full.manifest"}, // before a baseline replacement
        {"before_send", "quiverly_media_index.db.gz.enc"},         // at the encrypted upload
    };
    // A first publication, so that later runs carry a patch.
    (void)publish(request({backups[0]}, {"full"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.remote_prefix);
        // Each case alters the title again, so there is always a difference to send as a patch and
        // the catalogue value to compare with is new.
        media_sql("UPDATE media_items SET title = title || '+' WHERE id = " + std::to_string(film_item));
        const std::string catalogue = title();
        const auto before = documents(backups[0]);
        // The newest id before the kill. Everything above it comes from the interrupted run or its
        // rerun, and the two are counted together.
        const std::int64_t last = before.empty() ? 0 : std::get<0>(before.back());
        auto killed = request({backups[0]}, {"full"});
        // The hook is called at the job's named steps, and throwing from it unwinds the job there.
        // Destructors do run, so this covers the stored state; an end without any unwinding is
        // covered by the child process further down.
        killed.step = [&](std::string_view step, const std::string& remote) {
            // A full file name must match exactly, because "quiverly_media_index.db.gz" is also
            // the start of the encrypted "quiverly_media_index.db.gz.enc". The shorter entries,
            // such as "quiverly_media_index.full.", are compared as prefixes.
            const bool exact = std::string_view(c.remote_prefix).ends_with(".gz") ||
                               std::string_view(c.remote_prefix).ends_with(".enc");
            if (step == c.step && (exact ? remote == c.remote_prefix : remote.starts_with(c.remote_prefix)))
                throw Killed{};
        };
        // `Killed` has to pass through the job unchanged; if it were caught and turned into a
        // failed outcome, later steps could still run.
        EXPECT_THROW((void)upload_media_db_to_channels(media, account, killed), Killed);
        const auto rerun = publish(request({backups[0]}, {"full"}));
        // The rerun must recognise the unfinished run and continue it; starting afresh would send
        // documents that had already landed a second time.
        EXPECT_TRUE(rerun.resumed);
        std::map<std::string, int> sent;
        for (const auto& [id, name, caption] : documents(backups[0]))
            if (id > last)
                ++sent[name];
        // Four names: the plain snapshot, its patch, the manifest and the encrypted backup. Fewer
        // means a document was lost at the kill, and a count above 1 for a name means it was sent
        // twice.
        EXPECT_EQ(sent.size(), 4u);
        for (const auto& [name, times] : sent)
            EXPECT_EQ(times, 1) << name;
        for (const auto& [id, name, caption] : documents(backups[0])) {
            // The newline after the tag matters: patch captions begin with
            // "Quiverly-Media-DB-Patch" and must not be taken for snapshots, which are the ones
            // with a registry row.
            if (id > last && caption.starts_with("Quiverly-Media-DB\n")) {
                // Exactly one row: a kill after the landing leaves a message without its row,
                // which the rerun must add, while a row written before the kill must not be
                // doubled.
                EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_remote_backups WHERE message_id = '" +
                                    std::to_string(id) + "'"),
                          "1")
                    << name;
            }
        }
        EXPECT_EQ(media_one("PRAGMA integrity_check"), "ok");
        // Publishing reads the catalogue and must leave it alone, also when it is cut short and
        // resumed.
        EXPECT_EQ(title(), catalogue);
    }
}

// The publication in another process, killed with SIGKILL at one of its steps: the child is this test
// program again, running the disabled test below over the same data root and simulated store.
constexpr const char* kChildStore = "QV_PUBLISH_CHILD_STORE";
constexpr const char* kChildSession = "QV_PUBLISH_CHILD_SESSION";
constexpr const char* kChildMedia = "QV_PUBLISH_CHILD_MEDIA";
constexpr const char* kChildIndex = "QV_PUBLISH_CHILD_INDEX";
constexpr const char* kChildChannel = "QV_PUBLISH_CHILD_CHANNEL";
constexpr const char* kChildStep = "QV_PUBLISH_CHILD_STEP";     // a step name, or "upload" (mid-upload)
constexpr const char* kChildRemote = "QV_PUBLISH_CHILD_REMOTE"; // the document's remote name or prefix
// Path of the file by which the child says it has reached its step. The same path with ".done"
// appended is written if the job ended without reaching it.
constexpr const char* kChildMarker = "QV_PUBLISH_CHILD_MARKER";

// An unset variable reads as empty, since building a string from the null pointer `getenv` returns
// is undefined. The child uses the empty store path to see that it was not started by its parent.
std::string child_env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The matching rule of the in-process test, applied to a name handed over by the environment:
// complete names ending in .gz or .enc compare exactly, anything else as a prefix.
bool names(const std::string& remote, const std::string& wanted)
{
    const bool exact = wanted.ends_with(".gz") || wanted.ends_with(".enc");
    return exact ? remote == wanted : remote.starts_with(wanted);
}

/// Says where it stands, then waits to be killed.
[[noreturn]] void reached(const std::string& marker)
{
    // The stream is a temporary, so the file is closed by the end of this statement and exists
    // before the wait starts. The parent polls for its existence.
    std::ofstream(marker) << "reached";
    // `pause` returns after a handled signal, so it is repeated. The job is never continued:
    // SIGKILL ends the process here with no destructor run.
    for (;;)
        ::pause();
}

TEST(PublishKillPointsChild, DISABLED_Run)
{
    // A run that enables disabled tests would also pick this one up; without the parent's
    // variables it has no store to work on and skips.
    if (child_env(kChildStore).empty())
        GTEST_SKIP() << "run by PublishKillPoints only";
    auto store = mtproto::sim::Store::open(child_env(kChildStore), false);
    ASSERT_TRUE(store.ok()) << store.error().message;
    mtproto::sim::ServerOptions options;
    options.flood.enabled = false;
    auto server = std::make_shared<mtproto::sim::Server>(std::move(store).value(), options);
    auto loop = std::make_shared<qv::Loop>("child-account");
    loop->start();
    mtproto::ClientOptions client_options;
    client_options.api_id = qv::test::kSimApiId;
    client_options.api_hash = qv::test::kSimApiHash;
    // Signs in with the parent's session, so the child acts as the same account on the same
    // channels.
    auto client = server->factory()->user_client(loop->executor(), child_env(kChildSession), client_options);
    ASSERT_TRUE(loop->submit(client->connect(), 20s).ok());
    qv::WorkerPool pool(2);
    qv::WorkerPoolRunner runner(pool);
    AccountCalls account;
    account.client = client;
    account.loop = loop.get();
    account.factory = server->factory();
    account.runner = &runner;
    account.index_db = child_env(kChildIndex);
    account.bound = 20s;
    // Matches the request the parent reruns (one channel, the full variant, the empty export), so
    // that the rerun is a continuation of this one.
    PublishRequest wanted;
    wanted.channels = {child_env(kChildChannel)};
    wanted.variants = {"full"};
    wanted.export_bot_management = [](const fs::path&) {
        return Result<void>{};
    };
    const std::string step = child_env(kChildStep), remote = child_env(kChildRemote),
                      marker = child_env(kChildMarker);
    wanted.step = [&](std::string_view name, const std::string& document) {
        // `reached` does not return, so the job stands still inside its hook, with everything it
        // had opened or written at that moment left as it is.
        if (name == step && names(document, remote))
            reached(marker);
    };
    wanted.progress = [&](const std::string&, std::int64_t sent, std::int64_t total, const std::string& doc) {
        // Strictly between the first byte and the last: a document that goes up in one part would
        // report only its full size and never match, which is why the parent makes the backup
        // large.
        if (step == "upload" && names(doc, remote) && sent > 0 && sent < total)
            reached(marker);
    };
    const storage::media::MediaDb media(child_env(kChildMedia));
    const auto done = upload_media_db_to_channels(media, account, wanted);
    // Reached only when no step matched: the parent reports it.
    std::ofstream(marker + ".done") << (done.ok() ? "done" : done.error().message);
    (void)loop->submit(client->disconnect(), 20s);
    pool.stop();
    loop->stop();
}

using PublishKillPoints = ChannelPublish;

TEST_F(PublishKillPoints, AKilledPublicationIsCompletedByTheNextWithEachDocumentOnce)
{
    // As in the in-process test, except that "upload" is no step of the job: the child recognises
    // it from the progress reports.
    struct Case
    {
        const char* step;
        const char* remote; // the document whose step kills
    };

    const std::vector<Case> cases = {
        {"before_send", "quiverly_media_index.db.gz"},             // before a hand-over
        {"landed", "quiverly_media_index.db.gz"},                  // after a landing, before its registry row
        {"landed", "quiverly_media_index.full."},                  // between a snapshot and its manifest
        {"before_baseline", "quiverly_media_index.full.manifest"}, // before a baseline replacement
        {"upload", "quiverly_media_index.db.gz.enc"},              // inside the encrypted upload
    };
    // An incompressible setting makes the encrypted backup several upload parts long.
    std::string bulk;
    std::uint32_t seed = 7;
    // A linear congruential generator with a fixed seed gives the same text on each run; unsigned
    // arithmetic wraps at 32 bits by definition. The first round gives 3429651764, whose upper
    // half is 52332, and 52332 % 26 = 20, the letter 'u'. A letter out of 26 holds about 4.7 bits,
    // so 1,250,000 of them stay above 700 KB after gzip, more than one 512 KB upload part.
    for (int i = 0; i < 1'250'000; ++i) {
        seed = seed * 1103515245u + 12345u;
        bulk += static_cast<char>('a' + (seed >> 16) % 26);
    }
    // The text consists of lower-case letters only, so it can stand between the quotes as it is.
    media_sql("INSERT INTO media_settings (key, value) VALUES ('bulk_note', '" + bulk + "')");
    // A first publication, so that later runs carry a patch.
    (void)publish(request({backups[0]}, {"full"}));
    // The running binary itself, found through Linux's /proc, so the child has the same code
    // whatever the working directory is.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.remote);
        media_sql("UPDATE media_items SET title = title || '+' WHERE id = " + std::to_string(film_item));
        const std::string catalogue = title();
        const auto before = documents(backups[0]);
        const std::int64_t last = before.empty() ? 0 : std::get<0>(before.back());
        const fs::path marker = root / "child.marker";
        // A marker left by the previous case would end the wait below at once, and the new child
        // would be killed before it reached its step.
        fs::remove(marker);
        fs::remove(marker.string() + ".done");

        // Environment and arguments are prepared before the fork. This process has other threads,
        // and after a fork the child may make only async-signal-safe calls until exec: an
        // allocation could wait for a lock that a thread absent from the child was holding.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        env.push_back(std::string(kChildStore) + "=" + (sim->dir() / "store").string());
        env.push_back(std::string(kChildSession) + "=" + session);
        env.push_back(std::string(kChildMedia) + "=" + media.file().string());
        env.push_back(std::string(kChildIndex) + "=" + index_path.string());
        env.push_back(std::string(kChildChannel) + "=" + backups[0]);
        env.push_back(std::string(kChildStep) + "=" + c.step);
        env.push_back(std::string(kChildRemote) + "=" + c.remote);
        env.push_back(std::string(kChildMarker) + "=" + marker.string());
        std::vector<char*> envp;
        // The pointers lead into the strings of `env`, so that vector must not change from here
        // until `execve` has read them.
        for (auto& e : env)
            envp.push_back(e.data());
        // `execve` finds the end of the array by its null pointer.
        envp.push_back(nullptr);
        std::string e0 = exe, filter = "--gtest_filter=PublishKillPointsChild.DISABLED_Run",
                    also = "--gtest_also_run_disabled_tests";
        char* argv[] = {e0.data(), filter.data(), also.data(), nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execve(exe.c_str(), argv, envp.data());
            // Reached only if `execve` failed. `_exit` leaves without running the parent's exit
            // handlers or flushing its copied buffers, and the loop below notices the ended child
            // without waiting out the deadline.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        int status = 0;
        bool exited = false;
        // The wait ends in one of three ways: the marker appears, the child ends by itself, or 180
        // seconds pass. The middle case is remembered because `waitpid` has then already collected
        // the status.
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // A child already collected must be neither signalled nor waited for again: its pid may
        // belong to another process by now, and a second `waitpid` would fail.
        if (!exited) {
            ::kill(pid, SIGKILL);
            // Blocks until the process is really gone, so the kernel has closed its files and
            // dropped the locks on them before the rerun asks for the same ones.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(fs::exists(marker)) << "the child never reached the step; it ended with: "
                                        << (exited ? std::to_string(status) : "no end");
        // Confirms that the child died from the signal while standing at its step and did not
        // finish or crash by itself.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const auto rerun = publish(request({backups[0]}, {"full"}));
        // The killed process could tidy nothing up, so the rerun has only the stored state to
        // recognise and continue it by.
        EXPECT_TRUE(rerun.resumed);
        EXPECT_FALSE(rerun.failed);
        std::map<std::string, int> sent;
        for (const auto& [id, name, caption] : documents(backups[0]))
            if (id > last)
                ++sent[name];
        EXPECT_EQ(sent.size(), 4u);
        for (const auto& [name, times] : sent)
            EXPECT_EQ(times, 1) << name;
        for (const auto& [id, name, caption] : documents(backups[0]))
            if (id > last && caption.starts_with("Quiverly-Media-DB\n")) {
                EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_remote_backups WHERE message_id = '" +
                                    std::to_string(id) + "'"),
                          "1")
                    << name;
            }
        EXPECT_EQ(media_one("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(title(), catalogue);
    }
}

TEST_F(ChannelPublish, RestoreTakesOnlyTheEncryptedBackupAndChecksIt)
{
    (void)publish(request({backups[0]}, {"full"}));
    // Taken before the later edit, so it is the title the encrypted backup holds and the one the
    // restore must bring back.
    const std::string published = title();
    auto plain = request({backups[0]}, {"full"});
    plain.encrypted = false;
    (void)publish(plain); // the newest document is now a TV-app snapshot

    // A transaction only in the log: the safety copy holds it, the restored file does not.
    media_sql("UPDATE media_items SET title = 'Only In The Log' WHERE id = " + std::to_string(film_item));
    std::error_code ec;
    ASSERT_GT(fs::file_size(fs::path(media.file().string() + "-wal"), ec), 0u);
    RestoreRequest wanted;
    wanted.channels = {backups[0]};
    const auto done = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_TRUE(done.ok()) << done.error().message;
    // The edit made after the publication is gone from the live file, which shows that the whole
    // database was replaced and its old log was not applied to the new one.
    EXPECT_EQ(title(), published);
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'qv_app_%'"), "0");
    // The safety copy keeps the state from just before the swap, including what was only in the
    // log, so an unwanted restore can be undone.
    EXPECT_EQ(sm::test::scalar(done.value().safety_copy,
                               "SELECT title FROM media_items WHERE id = " + std::to_string(film_item)),
              "Only In The Log");
    EXPECT_EQ(media_one("PRAGMA integrity_check"), "ok");
}

TEST_F(ChannelPublish, RestoreRefusesWhatDoesNotCheckAndKeepsTheLiveFile)
{
    (void)publish(request({backups[0]}, {"full"}));
    // The newest document of a finished run is its encrypted backup; its id is used at the end to
    // pick it explicitly.
    const auto genuine = documents(backups[0]).back();
    // A backup of a newer schema, encrypted with this installation's key under an honest caption.
    const fs::path newer = root / "newer.db";
    vacuum_into(media.file(), newer);
    // The version is raised in the copy alone, so the live database keeps its own schema.
    sm::test::exec(newer, "PRAGMA user_version = 18");
    const fs::path gz = root / "newer.db.gz";
    ASSERT_TRUE(gzip_sqlite_file(newer, gz).ok());
    const auto enc = encrypt_media_db(media, gz, root / "newer.enc");
    ASSERT_TRUE(enc.ok());
    SnapshotCaption caption;
    // A date far ahead makes this backup the newest by its caption as well as by its place in the
    // channel, so the restore picks it over the genuine one.
    caption.updated_at = "2099-01-01 00:00:00";
    // The caption carries two digests: this one is of the plain database before compression, while
    // `sha256` below is of the encrypted file as it is downloaded.
    caption.catalog_version = file_sha256(newer).value();
    caption.variant = "full_encrypted";
    caption.encrypted = true;
    caption.file_name = "../../escape.enc"; // the registered name must not leave the working folder
    caption.sha256 = file_sha256(enc.value().destination).value();
    caption.key_id = enc.value().key_id;
    mtproto::sim::PostFileSpec post;
    post.chat = backups[0];
    post.path = enc.value().destination;
    post.as = writeback::test::kOwner;
    post.caption = snapshot_caption(caption);
    post.document = true;
    const auto posted = sim->admin().post_file(post);
    ASSERT_TRUE(posted.ok());

    media_sql("UPDATE media_items SET title = 'Kept' WHERE id = " + std::to_string(film_item));
    RestoreRequest wanted;
    wanted.channels = {backups[0]};
    auto refused = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_FALSE(refused.ok());
    // The refusal names the message it examined, which proves that the forged backup was chosen
    // and not the genuine one passed over for another reason.
    EXPECT_NE(refused.error().message.find("messaggio " + std::to_string(posted.value().id)),
              std::string::npos);
    EXPECT_NE(refused.error().message.find("schema 18"), std::string::npos) << refused.error().message;
    EXPECT_EQ(title(), "Kept");
    EXPECT_FALSE(fs::exists(root / "escape.enc"));

    // The same file under a caption whose digest lies: refused at the first check.
    caption.sha256 = std::string(64, '0');
    caption.updated_at = "2099-02-01 00:00:00";
    post.caption = snapshot_caption(caption);
    ASSERT_TRUE(sim->admin().post_file(post).ok());
    refused = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_FALSE(refused.ok());
    // This file also has the schema of the previous refusal. An error about the digest shows that
    // the downloaded bytes are compared before the database inside is looked at.
    EXPECT_NE(refused.error().message.find("SHA256"), std::string::npos) << refused.error().message;
    EXPECT_EQ(title(), "Kept");

    // An older one is chosen by its message.
    wanted.message_id = std::get<0>(genuine);
    EXPECT_TRUE(restore_media_db_from_telegram(media, account, wanted).ok());
    EXPECT_NE(title(), "Kept");
}

TEST_F(ChannelPublish, RestoreRefusesFewerItemsAForeignKeyAndADamagedBackup)
{
    (void)publish(request({backups[0]}, {"full"}));
    RestoreRequest wanted;
    wanted.channels = {backups[0]};
    const auto items = [&] {
        return media_one("SELECT COUNT(*) FROM media_items");
    };

    // The live catalogue grew since: fewer items go in only when accepted.
    (void)item("movie", "-100" + channel, std::to_string(post("")), "Blade Runner");
    auto refused = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("meno contenuti del catalogo attuale"), std::string::npos)
        << refused.error().message;
    // A refusal leaves both items in place; the same request with `accept_fewer` set then brings
    // the count down to the backup's single item.
    EXPECT_EQ(items(), "2");
    auto accepted = wanted;
    accepted.accept_fewer = true;
    ASSERT_TRUE(restore_media_db_from_telegram(media, account, accepted).ok());
    EXPECT_EQ(items(), "1");

    // A root whose key is another one (a copy of the data root without its key file): the key text.
    const fs::path key = media_backup_key_file(media);
    // Kept so that the key can be put back below: the genuine backup and the one built next belong
    // to it.
    const std::string ours = read_file(key).value();
    ASSERT_TRUE(write_file_atomic(key, crypto::Fernet::generate_key().value()).ok());
    media_sql("UPDATE media_items SET title = 'Kept' WHERE id = " + std::to_string(film_item));
    refused = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("Backup media cifrato con una chiave diversa"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(title(), "Kept");
    // Must come before the next `encrypt_media_db`, so that the coming failure is due to the
    // damage and not to a foreign key.
    ASSERT_TRUE(write_file_atomic(key, ours).ok());

    // The newest backup damaged inside its encryption, its caption's digest true to the damaged bytes.
    const fs::path copy = root / "copy.db";
    vacuum_into(media.file(), copy);
    ASSERT_TRUE(gzip_sqlite_file(copy, root / "copy.db.gz").ok());
    const auto enc = encrypt_media_db(media, root / "copy.db.gz", root / "copy.enc");
    ASSERT_TRUE(enc.ok());
    {
        // The inner block closes the stream, so the changed byte is in the file before its digest
        // is taken below. Read and write mode together keep the content, where plain output would
        // truncate it.
        std::fstream damaged(enc.value().destination, std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(200);
        // The character '#' does not occur in the base64url text of Fernet tokens, so the byte
        // differs from whatever stood there.
        damaged.put('#');
    }
    SnapshotCaption caption;
    caption.updated_at = "2099-01-01 00:00:00";
    caption.catalog_version = file_sha256(copy).value();
    caption.variant = "full_encrypted";
    caption.encrypted = true;
    caption.file_name = "quiverly_media_index.db.gz.enc";
    // Taken from the damaged file, so the digest comparison passes and the damage has to be found
    // when the content is decrypted.
    caption.sha256 = file_sha256(enc.value().destination).value();
    caption.key_id = enc.value().key_id;
    mtproto::sim::PostFileSpec post;
    post.chat = backups[0];
    post.path = enc.value().destination;
    post.as = writeback::test::kOwner;
    post.caption = snapshot_caption(caption);
    post.document = true;
    const auto posted = sim->admin().post_file(post);
    ASSERT_TRUE(posted.ok());
    refused = restore_media_db_from_telegram(media, account, wanted);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("messaggio " + std::to_string(posted.value().id)),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(title(), "Kept");
    EXPECT_EQ(media_one("PRAGMA integrity_check"), "ok");
}

TEST_F(ChannelPublish, RestoreStartsAtTheRegisteredBackupElseReadsTheHistory)
{
    // Ids of the encrypted backups, oldest first, as `documents` sorts them: `front()` is the
    // earlier publication and `back()` the later.
    const auto encrypted_backups = [&] {
        std::vector<std::int64_t> out;
        for (const auto& [id, name, caption] : documents(backups[0]))
            if (name == "quiverly_media_index.db.gz.enc")
                out.push_back(id);
        return out;
    };
    // The history limit is the one thing that varies. Fewer items are accepted throughout, so a
    // failure here is about finding a backup and not about the size of the catalogue.
    const auto restore = [&](int history_limit) {
        RestoreRequest wanted;
        wanted.channels = {backups[0]};
        wanted.history_limit = history_limit;
        wanted.accept_fewer = true;
        return restore_media_db_from_telegram(media, account, wanted);
    };
    const auto chatter = [&] {
        const fs::path note = root / "note.txt";
        std::ofstream(note) << "note";
        mtproto::sim::PostFileSpec post;
        post.chat = backups[0];
        post.path = note;
        post.as = writeback::test::kOwner;
        post.caption = "note";
        post.document = true;
        // An ASSERT leaves only the function it stands in, so a failure here ends the lambda, and
        // it requires that the lambda return nothing.
        ASSERT_TRUE(sim->admin().post_file(post).ok());
    };
    (void)publish(request({backups[0]}, {"full"}));
    const std::string first = title();
    chatter(); // the newest message is no backup: a look-up reading one message misses it
    auto done = restore(1);
    // With a limit of one message the history shows only the note, so success means that the
    // backup was found through its registry row.
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(title(), first);

    // The restored file's registry predates its own backup: the channel's history, as far as it is read.
    EXPECT_EQ(media_one("SELECT COUNT(*) FROM media_remote_backups WHERE encrypted = 1"), "0");
    // Without a registry row the one message read is the note, so nothing is found; with 200 the
    // backup lies within reach.
    EXPECT_FALSE(restore(1).ok());
    EXPECT_TRUE(restore(200).ok());

    // A registered backup older than the channel's newest: the newer one after it is found.
    media_sql("UPDATE media_items SET title = 'Newer' WHERE id = " + std::to_string(film_item));
    (void)publish(request({backups[0]}, {"full"}));
    chatter();
    const auto both = encrypted_backups();
    ASSERT_EQ(both.size(), 2u);
    // The registry is cut down to a single row for the older backup, as if the later one had never
    // been recorded here.
    media_sql("DELETE FROM media_remote_backups");
    media_sql("INSERT INTO media_remote_backups (channel_id, message_id, file_name, db_version, encrypted,"
              " created_at) VALUES ('" +
              backups[0] + "', '" + std::to_string(both.front()) +
              "', 'quiverly_media_index.db.gz.enc', '17', 1, '2026-01-01 00:00:00')");
    media_sql("UPDATE media_items SET title = 'Live' WHERE id = " + std::to_string(film_item));
    // The channel's last two messages are the newer backup and the note after it, so a limit of 2
    // is just enough to find it.
    done = restore(2);
    ASSERT_TRUE(done.ok()) << done.error().message;
    // The registered row is where the search starts and not its answer: a newer backup in the
    // channel wins over it.
    EXPECT_EQ(done.value().backup.message_id, both.back());
    EXPECT_EQ(title(), "Newer");

    // A registered message that is gone: the history instead.
    media_sql("INSERT INTO media_remote_backups (channel_id, message_id, file_name, db_version, encrypted,"
              " created_at) VALUES ('" +
              backups[0] + "', '999999', 'quiverly_media_index.db.gz.enc', '17', 1, '2026-01-02 00:00:00')");
    // The title is set to a value that no backup holds, so that finding 'Newer' again proves a
    // restore took place.
    media_sql("UPDATE media_items SET title = 'Live' WHERE id = " + std::to_string(film_item));
    done = restore(200);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(title(), "Newer");
}

TEST(RestoreKillPoints, TheNextInitLeavesTheFileWhollyOldOrWhollyNew)
{
    // A moment of an interrupted swap, described by what it leaves on disk: whether the journal
    // was written, whether the candidate was already renamed over the live file, and which content
    // must win.
    struct Case
    {
        const char* moment;
        bool journal;
        bool renamed;
        const char* title;
    };

    const std::vector<Case> cases = {
        {"before the journal", false, false, "old"},
        {"after the journal, before the rename", true, false, "new"},
        {"after the rename, before the journal went", true, true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        qv::test::TempDataRoot root;
        const storage::media::MediaDb media(root.path() / "quiverly_media.db");
        ASSERT_TRUE(media.init_media_db().ok());
        const auto candidate = fs::path(media.file().string() + ".restore-candidate");
        // One library row marks the content: it is 'new' when the candidate is copied, then the
        // live file's row is renamed to 'old'. Reading the name afterwards tells which of the two
        // files is live.
        sm::test::exec(media.file(),
                       "INSERT INTO media_libraries (name, type, root_folder_id, created_at, updated_at)"
                       " VALUES ('new', 'movie', 'r', 'x', 'x')");
        vacuum_into(media.file(), candidate);
        sm::test::exec(media.file(), "UPDATE media_libraries SET name = 'old'");
        // The journal holds the candidate's bare file name, not its path. It is what decides the
        // outcome: without it a leftover candidate is ignored and the old file stays, with it the
        // swap is carried through.
        if (c.journal)
            std::ofstream(storage::media::media_swap_journal(media.file()))
                << json{{"candidate", candidate.filename().string()}}.dump();
        // In this case the candidate no longer exists under its own name when recovery runs, so
        // the journal points at a missing file and the live one is already the new content.
        if (c.renamed)
            fs::rename(candidate, media.file());
        const storage::media::MediaDb next(media.file()); // the next process
        // Recovery comes before `init_media_db`, so the database is opened only after the choice
        // between the old and the new file has been made.
        ASSERT_TRUE(storage::media::finish_media_db_swap(next.file()).ok());
        ASSERT_TRUE(next.init_media_db().ok());
        EXPECT_EQ(sm::test::scalar(next.file(), "PRAGMA integrity_check"), "ok");
        // All names are joined into one text, so a mixture of both contents would read as two
        // names and match neither expected value.
        EXPECT_EQ(sm::test::scalar(next.file(), "SELECT group_concat(name) FROM media_libraries"), c.title);
        // Cleared in each case; a journal left behind would make a later start act again on a swap
        // that is already finished.
        EXPECT_FALSE(fs::exists(storage::media::media_swap_journal(media.file())));
    }
}

} // namespace
} // namespace qv::media::publishing
