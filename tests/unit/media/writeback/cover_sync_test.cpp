// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/blocking_runner.h"
#include "base/crypto/digest.h"
#include "media/writeback/cover_sync.h"
#include "mtproto/sim/faults.h"
#include "storage/media/caption_tasks.h"
#include "storage/media/images.h"
#include "support/fixture_http_server.h"
#include "transfers/upload/upload_tunables.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::media::writeback::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// The run on a thread of its own while this thread moves the simulator's virtual time, as the lane's
/// tests do; the covers go through real main-account lanes over the simulated account.
class CoverSync : public WritebackFixture
{
protected:
    // The job gets pointers to the fixture's clock, runner and tunables, so it must not outlive
    // the test. A short send_timeout lets a test reach the point where the job gives up on an
    // answer.
    std::unique_ptr<writeback::CoverSync> job(std::chrono::milliseconds send_timeout = 300s)
    {
        CoverSyncSetup setup(media, index());
        setup.factory = sim->factory();
        setup.session_string = session;
        setup.client_options = sim->options();
        setup.clock = &sim->clock;
        setup.runner = &runner;
        setup.tunables = &tunables;
        // An empty list leaves the clock check no address to ask.
        setup.clock_check_urls = std::vector<std::string>{};
        setup.cache_dir = cache;
        setup.send_timeout = send_timeout;
        auto made = std::make_unique<writeback::CoverSync>(library, std::move(setup));
        // Called from the worker thread that run() starts, hence the lock. The percentage is
        // dropped; tests look only at the text.
        made->on_progress = [this](int, const std::string& text) {
            const std::lock_guard lock(m_mutex);
            reports.push_back(text);
        };
        return made;
    }

    // The job blocks its thread until its sends are answered or time out, and those waits go by
    // the simulator's clock. Someone else has to move that clock, so the job gets the worker
    // thread and this one does the ticking.
    CoverSyncResult run(writeback::CoverSync& sync)
    {
        std::atomic<bool> done{false};
        CoverSyncResult result;
        std::thread worker([&] {
            result = sync.run();
            done.store(true);
        });
        // Each step is 2 ms of real and 50 ms of virtual time, so a 5 s timeout passes after 100
        // steps. The cap of 20000 steps allows 1000 virtual seconds, well beyond the default
        // timeout of 300 s; a run has to end within that, as the clock stands still afterwards.
        for (int i = 0; i < 20000 && !done.load(); ++i) {
            std::this_thread::sleep_for(2ms);
            sim->clock.advance(50ms);
        }
        // Joining also orders the worker's write of result before the read below; done only ends
        // the loop.
        worker.join();
        return result;
    }

    // Makes a new job each time. What one run hands to the next is therefore only what lies in the
    // databases, the cache folder and the simulated account, as after a restart.
    CoverSyncResult run_once(std::chrono::milliseconds send_timeout = 300s)
    {
        auto sync = job(send_timeout);
        return run(*sync);
    }

    // The default content is 18 bytes long, and a later test checks that size in the index row.
    fs::path picture(const std::string& name, const std::string& bytes = "JPEG picture bytes")
    {
        const fs::path path = root / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The id is read back as the highest in the table, which holds only when the call adds a row.
    // Tests here register one image per item, so it does.
    std::int64_t image(std::int64_t item_id, const std::string& local_path, const std::string& url = {},
                       const std::string& desired = {}, const std::string& type = "poster")
    {
        sm::ImageRegistration wanted;
        wanted.image_type = type;
        wanted.local_path = local_path;
        wanted.url_original = url;
        wanted.desired_file_name = desired;
        wanted.provider = "tmdb";
        wanted.source_type = "local";
        EXPECT_TRUE(sm::upsert_image(media, item_id, wanted).ok());
        return std::stoll(media_one("SELECT MAX(id) FROM media_images"));
    }

    // NULL reads as an empty string, so a test can check that no message id was stored. The column
    // name goes straight into the SQL and must be a plain column of the table.
    std::string image_field(std::int64_t id, const std::string& column)
    {
        return media_one("SELECT COALESCE(" + column + ", '') FROM media_images WHERE id = " + std::to_string(id));
    }

    // Counts the requests made, answered or not. A send that stalls is included, which is how the
    // tests tell a second send from a message found again.
    int sends() { return sim->calls().count("messages.sendMedia"); }

    /// The files row of the cover message, as text columns.
    std::map<std::string, std::string> cover_row(std::int64_t message_id)
    {
        SQLite::Database db(index_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT channel_id, message_id, file_name, caption, parent_id, ext, additional_info, status, "
                                "peso FROM files");
        while (q.executeStep()) {
            // The id is compared after decoding each row, so the same lookup works for plain and
            // encrypted indexes. A WHERE on the plain id would miss a stored token. The other
            // columns are returned just as stored.
            if (storage::read_identifier(q.getColumn(1).getString(), keys.cipher.get()) != std::to_string(message_id))
                continue;
            return {{"channel_id", q.getColumn(0).getString()}, {"file_name", q.getColumn(2).getString()},
                    {"caption", q.getColumn(3).getString()},    {"parent_id", q.getColumn(4).getString()},
                    {"ext", q.getColumn(5).getString()},        {"additional_info", q.getColumn(6).getString()},
                    {"status", q.getColumn(7).getString()},     {"peso", q.getColumn(8).getString()}};
        }
        // An empty map means the message has no row; at() on it throws and so fails the test.
        return {};
    }

    // Wants the whole text of a report, not a part of it.
    bool reported(const std::string& text)
    {
        const std::lock_guard lock(m_mutex);
        return std::find(reports.begin(), reports.end(), text) != reports.end();
    }

    qv::InlineRunner runner;
    transfers::upload::UploadTunables tunables = transfers::upload::UploadTunables::from_env({});
    // Built from root, which belongs to the base class and so exists before this member is set.
    fs::path cache = root / "cache";
    // Guards reports, which the worker thread fills.
    std::mutex m_mutex;
    std::vector<std::string> reports;
};

TEST_F(CoverSync, APendingPosterBecomesADocumentBesideItsMediaWithItsRowAndCaption)
{
    const auto movie = post("");
    // The extra arguments fill the item's folder_id. The cover's index row must take it over as
    // parent_id, which puts the cover in the same folder as its film.
    const auto item_id = item("movie", channel, std::to_string(movie), "Alien: Romulus", ", folder_id", ", 'abcdef0123'");
    const auto id = image(item_id, picture("poster-source.jpg").string());

    const auto result = run_once();
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "Sincronizzazione copertine completata.");
    EXPECT_EQ(result.counts, (json{{"uploaded", 1}, {"failed", 0}, {"pending", 0}}));
    EXPECT_EQ(sends(), 1);
    const auto cover = std::stoll(image_field(id, "filemanager_message_id"));
    EXPECT_EQ(image_field(id, "filemanager_channel_id"), channel);
    EXPECT_EQ(image_field(id, "upload_status"), "uploaded");
    EXPECT_EQ(image_field(id, "source_type"), "telegram");
    // The colon is replaced in the file name only; the caption below keeps the title as it is.
    const std::string name = "Alien_ Romulus-poster.jpg";
    // local_path now names the job's own copy in the cache, no longer the picture the image was
    // registered with.
    EXPECT_EQ(image_field(id, "local_path"), (cache / "uploaded-sidecars" / std::to_string(item_id) / name).string());

    // Six lines, so five line breaks. The test on outside values counts those breaks to show that
    // no line was slipped in.
    const std::string caption = "FileName: " + name + "\nPath: Film/Alien: Romulus\nQuiverly-Media: image\n"
                                "Media-Type: poster\nMedia-Item: Alien: Romulus\nSource-Message: " + std::to_string(movie);
    EXPECT_EQ(caption_of(cover), caption);
    const auto row = cover_row(cover);
    EXPECT_EQ(row.at("channel_id"), channel);
    EXPECT_EQ(row.at("file_name"), name);
    EXPECT_EQ(row.at("caption"), caption);
    EXPECT_EQ(row.at("parent_id"), "abcdef0123");
    EXPECT_EQ(row.at("ext"), ".jpg");
    EXPECT_EQ(row.at("status"), "active");
    EXPECT_EQ(row.at("additional_info"),
              "media_cover=1;media_image_id=" + std::to_string(id) + ";mime=image/jpeg;source_message=" + std::to_string(movie));

    // Nothing is pending any more.
    const auto again = run_once();
    EXPECT_EQ(again.message, "Nessuna copertina da sincronizzare.");
    EXPECT_EQ(again.counts, (json{{"uploaded", 0}, {"failed", 0}, {"pending", 0}}));
    EXPECT_EQ(sends(), 1);
}

TEST_F(CoverSync, EpisodesSharingOnePosterAddressGetOneUploadAndOneFetch)
{
    qv::test::FixtureHttpServer server({qv::test::FixtureRoute{"GET", "/series/poster.jpg", {}, {}, {200, {}, "JPEG series poster"}}});
    const std::string url = server.base_url() + "/series/poster.jpg";
    std::vector<std::int64_t> ids;
    // Three items with three messages, which have nothing in common but the address of the poster.
    for (const char* title : {"E1", "E2", "E3"})
        ids.push_back(image(item("episode", channel, std::to_string(post("")), title), "", url, "poster.jpg"));

    const auto result = run_once();
    // The count is of images, not of sends: three rows are settled by one message.
    EXPECT_EQ(result.counts["uploaded"], 3);
    EXPECT_EQ(sends(), 1);
    EXPECT_EQ(server.requests().size(), 1U);
    for (const auto id : ids)
        EXPECT_EQ(image_field(id, "filemanager_message_id"), image_field(ids[0], "filemanager_message_id"));
}

TEST_F(CoverSync, ACoverWhoseRowIsGoneIsUploadedAgain)
{
    const auto id = image(item("movie", channel, std::to_string(post("")), "Uno"), picture("uno.jpg").string());
    ASSERT_EQ(run_once().counts["uploaded"], 1);
    const auto first = image_field(id, "filemanager_message_id");
    // The cover left the drive, and the image was put back in the queue.
    index_sql("UPDATE files SET status = 'deleted'");
    // Pending alone is not enough to cause a new send, as the job would take over a cover whose
    // row is still active. The deleted row is what forces the second upload.
    media_sql("UPDATE media_images SET upload_status = 'pending'");

    const auto result = run_once();
    EXPECT_EQ(result.counts["uploaded"], 1);
    EXPECT_EQ(sends(), 2);
    EXPECT_NE(image_field(id, "filemanager_message_id"), first);
}

TEST_F(CoverSync, ImagesMarkedUploadedWithoutAMessageAreRepairedAndSentInTheSameRun)
{
    const auto id = image(item("movie", channel, std::to_string(post("")), "Uno"), picture("uno.jpg").string());
    // Leaves a state that contradicts itself: marked as uploaded, with no message id. A run that
    // looked only at pending rows would pass it by, so the repair has to come before the queue is
    // read.
    media_sql("UPDATE media_images SET upload_status = 'uploaded'");

    const auto result = run_once();
    EXPECT_TRUE(reported("Copertine: 1 stati legacy rimessi in coda."));
    EXPECT_EQ(result.counts["uploaded"], 1);
    EXPECT_FALSE(image_field(id, "filemanager_message_id").empty());
}

TEST_F(CoverSync, ImagesThatCannotBeSentFailWithTheirReason)
{
    // One byte over the download limit, the smallest body that must be refused.
    qv::test::FixtureHttpServer server(
        {qv::test::FixtureRoute{"GET", "/huge.jpg", {}, {}, {200, {}, std::string(kMaxCoverDownloadBytes + 1, 'j')}}});
    // This image and the next have a readable picture, so only the channel can be what stops them.
    const auto split = image(item("movie", std::string(sm::kMultipartChannel), "qvmulti:abc", "Diviso"), picture("a.jpg").string());
    const auto no_channel = image(item("movie", "", "", "Senza"), picture("b.jpg").string());
    const auto nothing = image(item("movie", channel, "5", "Vuoto"), "", "https://gone.example/p.jpg", "poster.jpg");
    // The image is registered with an address, which is then cleared along with the path. That
    // leaves a pending row with no source at all.
    media_sql("UPDATE media_images SET local_path = NULL, url_original = NULL WHERE id = " + std::to_string(nothing));
    // A file address must end in an error and not be read from the local disk. The test asks only
    // that some reason is stored.
    const auto local_scheme = image(item("movie", channel, "6", "Locale"), "", "file:///etc/hostname", "x.jpg");
    const auto huge = image(item("movie", channel, "7", "Enorme"), "", server.base_url() + "/huge.jpg", "huge.jpg");

    const auto result = run_once();
    // Five failed covers do not make the run itself fail; ok speaks of the run and counts of the
    // covers.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.counts["failed"], 5);
    EXPECT_EQ(sends(), 0);
    EXPECT_EQ(image_field(split, "upload_error"), "Canale Telegram non valido per la copertina: qvmulti");
    EXPECT_EQ(image_field(no_channel, "upload_error"), "Canale Telegram mancante per la copertina.");
    EXPECT_EQ(image_field(nothing, "upload_error"), "Copertina senza file locale e senza URL remoto.");
    EXPECT_NE(image_field(local_scheme, "upload_error"), "");
    EXPECT_NE(image_field(huge, "upload_error").find("answer larger than 52428800 bytes"), std::string::npos)
        << image_field(huge, "upload_error");
    for (const auto id : {split, no_channel, nothing, local_scheme, huge})
        EXPECT_EQ(image_field(id, "upload_status"), "failed");
    // A refused download must leave nothing in the cache, because a file found there is used
    // without a fetch and would be sent by a later run.
    EXPECT_FALSE(fs::exists(cache / "uploaded-sidecars" / image_field(huge, "item_id") / "huge.jpg"));
}

TEST_F(CoverSync, ASendAnsweredAfterTheTimeOutIsStillRecorded)
{
    const auto id = image(item("movie", channel, std::to_string(post("")), "Tardi"), picture("tardi.jpg").string());
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    (void)sim->faults().add(match, mtproto::sim::Action::delay(8s));

    // The answer comes after 8 s and the timeout is 5 s, so it arrives when the job has stopped
    // waiting in the normal way. The message exists by then; counting it as failed would leave a
    // cover in the channel without a row.
    const auto result = run_once(5s);
    EXPECT_EQ(result.counts["uploaded"], 1);
    EXPECT_EQ(result.counts["failed"], 0);
    EXPECT_EQ(sends(), 1);
    const auto cover = image_field(id, "filemanager_message_id");
    ASSERT_FALSE(cover.empty());
    EXPECT_EQ(cover_row(std::stoll(cover)).at("status"), "active");
}

TEST_F(CoverSync, ASendThatNeverAnswersFailsAndLeavesNothingSending)
{
    const auto id = image(item("movie", channel, std::to_string(post("")), "Mai"), picture("mai.jpg").string());
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    match.times = -1;
    (void)sim->faults().add(match, mtproto::sim::Action::stall());

    const auto result = run_once(5s);
    // Here no answer comes at all, so the job has to settle the image as failed. Left in a sending
    // state, it would be neither done nor clearly open to another try.
    EXPECT_EQ(result.counts["failed"], 1);
    EXPECT_EQ(image_field(id, "upload_status"), "failed");
    EXPECT_NE(image_field(id, "upload_error").find("Upload copertina senza risposta dopo 5s"), std::string::npos);
    // No cover landed in the channel without a record.
    EXPECT_EQ(sm::test::scalar(index_path, "SELECT COUNT(*) FROM files"), "0");
}

TEST_F(CoverSync, CoverLandedAfterCancelIsFoundByTheNextRunAndNotSentAgain)
{
    const auto id =
        image(item("movie", channel, std::to_string(post("")), "Perso"), picture("perso.jpg").string());
    // Unlike a plain stall, this fault lets the message reach the channel and holds back only the
    // answer. The run cannot tell the two apart and reports a failure in both.
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    (void)sim->faults().add(match, mtproto::sim::Action::landed_then(mtproto::sim::Action::stall()));

    // The message lands, its answer never comes: the run gives up on the cover.
    const auto first = run_once(5s);
    EXPECT_EQ(first.counts["failed"], 1);
    EXPECT_EQ(sends(), 1);
    EXPECT_EQ(image_field(id, "upload_status"), "failed");

    // One uploaded and still one send in total: the second run tied the image to the message that
    // had already landed. Sending blindly would have put the same poster in the channel twice.
    const auto second = run_once();
    EXPECT_EQ(second.counts["uploaded"], 1);
    EXPECT_EQ(second.counts["failed"], 0);
    EXPECT_EQ(sends(), 1);
    const auto cover = image_field(id, "filemanager_message_id");
    ASSERT_FALSE(cover.empty());
    const auto row = cover_row(std::stoll(cover));
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.at("status"), "active");
    // The failed run wrote no row and the second wrote one, so the cover is in the index exactly
    // once.
    EXPECT_EQ(sm::test::scalar(index_path, "SELECT COUNT(*) FROM files"), "1");
    // Recorded once: a third run sends nothing and finds nothing pending.
    const auto third = run_once();
    EXPECT_EQ(third.counts["uploaded"], 0);
    EXPECT_EQ(sends(), 1);
}

TEST_F(CoverSync, ACoverFetchedAgainWithOtherBytesIsFoundByTheCopyThatLanded)
{
    const fs::path source = picture("perso.jpg");
    const auto id = image(item("movie", channel, std::to_string(post("")), "Perso"), source.string());
    mtproto::sim::Match match;
    match.method = "messages.sendMedia";
    match.times = 1;
    (void)sim->faults().add(match, mtproto::sim::Action::landed_then(mtproto::sim::Action::stall()));
    // The first run fails with its message already in the channel, and the 18 bytes of the picture
    // are what landed.
    EXPECT_EQ(run_once(5s).counts["failed"], 1);
    EXPECT_EQ(sends(), 1);

    // The cached copy is gone and the picture comes back with other bytes, of another size.
    fs::remove_all(cache / "uploaded-sidecars");
    // Both steps are needed: with the cached copy still there the job would use it and the bytes
    // would be the same. The new content is 44 bytes long, so a search by the new size or hash
    // would miss the message.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << "JPEG picture bytes, fetched again and longer";
    const auto second = run_once();
    EXPECT_EQ(second.counts["uploaded"], 1);
    EXPECT_EQ(sends(), 1) << "the cover that landed was sent again";
    const auto cover = image_field(id, "filemanager_message_id");
    ASSERT_FALSE(cover.empty());
    // The row holds the 18 bytes of the copy in the channel, not the 44 of the new picture, so the
    // index describes the file that can really be downloaded.
    EXPECT_EQ(cover_row(std::stoll(cover)).at("peso"), "18.0");
    EXPECT_EQ(sm::test::scalar(index_path, "SELECT COUNT(*) FROM files"), "1");
}

TEST_F(CoverSync, ACoverRefusedBeforeItsMessageWasAskedForLeavesNoSendMark)
{
    const auto id =
        image(item("movie", channel, std::to_string(post("")), "Rifiutato"), picture("no.jpg").string());
    // The refusal comes while the bytes are going up, so messages.sendMedia is not reached and no
    // message can have landed. That is the difference from the stalled sends above, and the reason
    // no mark may be left behind.
    mtproto::sim::Match part;
    part.method = "upload.saveFilePart";
    part.times = -1;
    (void)sim->faults().add(part, mtproto::sim::Action::rpc(400, "CHANNEL_PRIVATE"));
    EXPECT_EQ(run_once().counts["failed"], 1);
    EXPECT_EQ(sends(), 0);
    // Nothing an older message of this cover could later be taken for.
    EXPECT_FALSE(fs::exists(cache / ".cover-sends" / (std::to_string(id) + ".json")));
}

TEST_F(CoverSync, WithEncryptionTheCoverRowIsFoundAgainAndNothingIsSentTwice)
{
    encrypt_identifiers();
    const auto movie = post("");
    index_file(movie, "FileName: film.mkv");
    // The item takes the ids as the index stores them, so the job has to decode them before it can
    // name the channel or the source message.
    const auto [stored_channel, stored_message] = stored_ids(movie);
    const auto id = image(item("movie", stored_channel, stored_message, "Cifrato"), picture("c.jpg").string());

    ASSERT_EQ(run_once().counts["uploaded"], 1);
    // Decoded before use, since the image row may hold the message id as a token.
    const auto cover = std::stoll(storage::read_identifier(image_field(id, "filemanager_message_id"), keys.cipher.get()));
    // Encrypted once: the stored token reads as the plain channel.
    EXPECT_EQ(storage::read_identifier(cover_row(cover).at("channel_id"), keys.cipher.get()), channel);
    // The last line of the caption must show the plain id; a token there would be of no use to
    // someone reading the message.
    EXPECT_EQ(caption_of(cover).substr(caption_of(cover).rfind('\n') + 1), "Source-Message: " + std::to_string(movie));

    // Pending again, but this time the cover's row is still active. The job must recognise it
    // through the encrypted ids and settle the image without a send.
    media_sql("UPDATE media_images SET upload_status = 'pending'");
    const auto again = run_once();
    EXPECT_EQ(again.counts["uploaded"], 1);
    EXPECT_EQ(sends(), 1);
}

TEST_F(CoverSync, OutsideValuesNeverAddCaptionLines)
{
    // The title and, below, the desired file name each carry a line break followed by "Path:".
    // Copied as they are, they would add lines that a reader of captions takes for real fields.
    const auto item_id = item("movie", channel, std::to_string(post("")), "Trap\nPath: ../../etc\r");
    const auto id = image(item_id, picture("t.jpg").string(), "", "evil\nPath: x.jpg");
    ASSERT_EQ(run_once().counts["uploaded"], 1);
    const auto caption = caption_of(std::stoll(image_field(id, "filemanager_message_id")));
    // Five breaks are the six lines of a normal caption; any line added from outside would raise
    // the count.
    EXPECT_EQ(std::count(caption.begin(), caption.end(), '\n'), 5) << caption;
    EXPECT_EQ(caption.find("\nPath: ../"), std::string::npos) << caption;
}

// An empty peer means the id must be refused, and only then is error compared.
struct EntityCase
{
    const char* id;
    std::optional<std::int64_t> peer;
    const char* error;
};

TEST(CoverSyncNames, ChannelIdsAlwaysNameAChannel)
{
    // The peer is minus the sum of 1000000000000 and the id: 1234567 gives -1000001234567. Putting
    // "-100" in front of the digits would give the shorter -1001234567 instead. An id already in
    // that form is kept, and blanks around it are ignored.
    const EntityCase cases[] = {
        // Seven digits are a channel too (never the positive id of a person).
        {"1234567", -1000001234567, ""},
        {"12345678", -1000012345678, ""},
        {"-1001234567890", -1001234567890, ""},
        {" 1234567890 ", -1001234567890, ""},
        {"", std::nullopt, "Canale Telegram mancante per la copertina."},
        {"qvmulti", std::nullopt, "Canale Telegram non valido per la copertina: qvmulti"},
        {"-12345", std::nullopt, "Canale Telegram non valido per la copertina: -12345"},
    };
    for (const auto& c : cases) {
        const auto got = normalize_telegram_entity(c.id);
        if (c.peer) {
            ASSERT_TRUE(got.ok()) << c.id;
            EXPECT_EQ(*got, *c.peer) << c.id;
        } else {
            ASSERT_FALSE(got.ok()) << c.id;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(CoverSyncNames, SafeNamesAndCaptionPaths)
{
    // Characters that cannot stand in a file name become underscores and runs of blanks shrink to
    // one. When nothing usable is left, as with "...", the fallback is used: "cover", or the one
    // passed in.
    EXPECT_EQ(safe_name("Alien: Romulus"), "Alien_ Romulus");
    EXPECT_EQ(safe_name("a/b\\c"), "a_b_c");
    EXPECT_EQ(safe_name("  Il   film (2020) "), "Il film (2020)");
    EXPECT_EQ(safe_name("..."), "cover");
    EXPECT_EQ(safe_name("", "media"), "media");
    EXPECT_EQ(safe_name("Città ñ"), "Città ñ");
    // Cut to 120, which leaves room for the type and suffix added later.
    EXPECT_EQ(safe_name(std::string(200, 'a')).size(), 120U);
    // The root folder's name is dropped in either case of letters, blanks around the slashes go,
    // and empty parts vanish. The root alone therefore gives an empty path.
    EXPECT_EQ(caption_path("Cartella Radice / Film / Matrix"), "Film/Matrix");
    EXPECT_EQ(caption_path("cartella radice"), "");
    EXPECT_EQ(caption_path(" / Serie / Lost / "), "Serie/Lost");
}

TEST_F(CoverSync, ADesiredNameWithoutAnImageSuffixTakesTheAddressHashAndSuffix)
{
    // Filled in by hand and passed straight to download_image, so no database row is needed.
    sm::PendingImage row;
    row.id = 9;
    row.item_id = 4;
    row.type = "poster";
    row.url_original = "https://images.example/p/abc.webp?w=500";
    row.desired_file_name = "poster";
    // The hash covers the whole address, query included, so two pictures that share the bare name
    // "poster" get different files. The suffix comes from the path alone: ".webp", without
    // "?w=500".
    const auto digest = crypto::to_hex(crypto::sha256(row.url_original)).substr(0, 8);
    const fs::path expected = cache / "uploaded-sidecars" / "4" / ("poster-" + digest + ".webp");
    fs::create_directories(expected.parent_path());
    std::ofstream(expected) << "cached";
    // Already in the cache: used without a fetch.
    const auto got = job()->download_image(row, cache);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, expected);
}

} // namespace
} // namespace qv::media::writeback::test
