// The raw-reference preflight over a simulated account: what it measures, what it asks Telegram, and when
// it marks the catalogue as checked.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "media/publishing/preflight.h"
#include "mtproto/sim/faults.h"
#include "storage/media/media_settings.h"
#include "unit/media/writeback/writeback_fixture.h"

namespace qv::media::publishing {
namespace {

using namespace std::chrono_literals;

// Kept as text because it is spliced into SQL. The value is above 4294967296, so it also needs
// more than 32 bits.
constexpr const char* kBig = "5000000000";

class MediaPreflight : public writeback::test::WritebackFixture
{
protected:
    // The base SetUp has to come first: client, loop and index_path are copied from it into the
    // account.
    void SetUp() override
    {
        WritebackFixture::SetUp();
        account.client = client;
        account.loop = loop.get();
        account.runner = &runner;
        account.index_db = index_path;
        account.bound = 20s;
    }

    void TearDown() override
    {
        // The pool is stopped after the base has torn down, so it can still run work during that
        // step.
        WritebackFixture::TearDown();
        pool.stop();
    }

    /// A large film whose document is in the channel.
    std::int64_t big_film(const std::string& title)
    {
        // The message is posted first because its id goes into the row. The last two arguments
        // extend the column list and the value list of the insert, and have to match each other.
        const auto message = post("", title + ".mkv");
        return item(
            "movie", "-100" + channel, std::to_string(message), title, ", size", std::string(", ") + kBig);
    }

    // The callback records each requested wait instead of sleeping, so a test can check the waits
    // without spending the time. A failed call is reported and gives an empty outcome.
    PreflightOutcome run(bool force = false)
    {
        auto done = ensure_android_raw_preflight(
            media, &account, 60, force, [this](std::chrono::milliseconds wait) { waits.push_back(wait); });
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
        return done.ok() ? done.value() : PreflightOutcome{};
    }

    // Sums up a row as document id, data centre and whether a file reference is present. A row
    // never enriched reads "/0/0"; an enriched one ends in "/1".
    std::string location(std::int64_t id)
    {
        return media_one(
            "SELECT COALESCE(mtproto_document_id, '') || '/' || COALESCE(mtproto_dc_id, 0) || '/' ||"
            " (COALESCE(mtproto_file_reference, '') <> '') FROM media_items WHERE id = " +
            std::to_string(id));
    }

    // Declared before the runner, which is built from it: members are initialised in this order
    // and destroyed in reverse.
    qv::WorkerPool pool{2};
    qv::WorkerPoolRunner runner{pool};
    AccountCalls account;
    std::vector<std::chrono::milliseconds> waits;
};

TEST(MediaPreflightLimit, StaysWithinItsBounds)
{
    // The values fit the missing count plus 50, held between 1500 and 10000: 10 is raised to 1500,
    // 9000 gives 9050 and 20000 is cut to 10000.
    for (const auto& [missing, limit] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 1500}, {9000, 9050}, {20000, 10000}})
        EXPECT_EQ(preflight_limit(missing), limit) << missing;
}

TEST_F(MediaPreflight, SmallCatalogueIsMarkedWithoutAskingTelegram)
{
    // At 1000 bytes the file is too small to be a candidate, so nothing is missing and the
    // catalogue is marked at once. The second run then stops at that mark.
    item("movie", "-100" + channel, std::to_string(post("")), "Small", ", size", ", 1000");
    const auto first = run();
    EXPECT_TRUE(first.skipped);
    EXPECT_EQ(first.reason, "nothing_missing");
    EXPECT_EQ(first.before.candidates, 0);
    const auto second = run();
    EXPECT_EQ(second.reason, "already_checked");
    EXPECT_EQ(sim->calls().count("channels.getMessages"), 0);
}

TEST_F(MediaPreflight, EnrichesLargeFilesAndSkipsTheUnchangedCatalogue)
{
    const auto movie = big_film("Big");
    // A virtual channel takes room but is never asked; a multi-part item is not a candidate itself.
    const auto hidden = item("movie", "virtual-x", "77", "Hidden", ", size", std::string(", ") + kBig);
    item("movie", "qvmulti", "qvmulti:tok", "Multi", ", size", std::string(", ") + kBig);
    const auto outcome = run();
    ASSERT_FALSE(outcome.skipped);
    // The film and the virtual row count; the qvmulti row does not. Just the film can be updated,
    // which leaves one row missing afterwards.
    EXPECT_EQ(outcome.before.item_candidates, 2);
    EXPECT_EQ(outcome.before.missing, 2);
    EXPECT_EQ(outcome.result->updated, 1);
    EXPECT_EQ(outcome.result->failed, 0);
    const auto stored = location(movie);
    EXPECT_TRUE(stored.ends_with("/1")) << stored;
    // A value starting with "/0" would mean an empty document id and no data centre.
    EXPECT_NE(stored.substr(0, 2), "/0");
    EXPECT_EQ(location(hidden), "/0/0");
    EXPECT_EQ(media_one("SELECT mtproto_origin_message_id <> '' AND mtproto_channel_access_hash <> '' FROM"
                        " media_items WHERE id = " +
                        std::to_string(movie)),
              "1");
    EXPECT_NE(media_one("SELECT updated_at FROM media_items WHERE id = " + std::to_string(movie)), "now");
    EXPECT_EQ(media_one("SELECT updated_at FROM media_items WHERE id = " + std::to_string(hidden)), "now");
    // The virtual row is still missing, yet no failure may pass: the state is marked.
    EXPECT_EQ(outcome.after.missing, 1);
    EXPECT_EQ(run().reason, "already_checked");
    // Force ignores the mark that the run just before has stopped at.
    EXPECT_FALSE(run(true).skipped);
}

TEST_F(MediaPreflight, MarksOnlyWhenNoFailureMayPass)
{
    struct Case
    {
        const char* name;
        std::optional<mtproto::sim::Action> fault;
        bool delete_message;
        // Whether the first run leaves the mark that makes a second one stop with already_checked.
        bool marked;
    };

    // A server error may pass, so the catalogue stays unmarked and a later run tries again. A
    // deleted message will not come back, so its failure does not prevent the mark.
    const std::vector<Case> cases = {
        {"server error", mtproto::sim::Action::rpc(500, "RPC_CALL_FAIL"), false, false},
        {"message gone", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows and the stored mark, or the second case would start from the state of
        // the first.
        media_sql("DELETE FROM media_items; DELETE FROM media_settings WHERE key LIKE 'android_raw%'");
        if (c.delete_message)
            item("movie", "-100" + channel, "999999", "Gone", ", size", std::string(", ") + kBig);
        else
            big_film(std::string("F-") + c.name);
        mtproto::sim::Match match;
        match.method = "channels.getMessages";
        match.times = -1;
        const auto rule = c.fault ? sim->faults().add(match, *c.fault) : mtproto::sim::Faults::Id{};
        const auto outcome = run();
        // Removed before the second run, so its answer depends on the mark alone and not on the
        // fault.
        if (c.fault)
            sim->faults().remove(rule);
        ASSERT_FALSE(outcome.skipped);
        EXPECT_EQ(outcome.result->updated, 0);
        EXPECT_EQ(outcome.result->failed, 1);
        EXPECT_EQ(run().reason == "already_checked", c.marked);
    }
}

TEST_F(MediaPreflight, FloodWaitIsWaitedOutAndFailsNoRow)
{
    const auto movie = big_film("Flooded");
    mtproto::sim::Match match;
    match.method = "channels.getMessages";
    // A flood error names a wait in seconds: 3 here, seen as 3000 ms in the callback. The row is
    // then updated after the wait and does not count as failed.
    sim->faults().add(match, mtproto::sim::Action::flood(3));
    const auto outcome = run();
    ASSERT_FALSE(outcome.skipped);
    EXPECT_EQ(outcome.result->failed, 0);
    EXPECT_EQ(outcome.result->updated, 1);
    EXPECT_TRUE(location(movie).ends_with("/1"));
    EXPECT_EQ(outcome.after.missing, 0);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), 3000ms);
}

TEST_F(MediaPreflight, LocationWithoutDcCountsAsMissingButIsNeverSelected)
{
    const auto movie = big_film("NoDc");
    // Fills in everything except the data centre. Such a row counts as missing, yet pending_rows
    // does not select it.
    media_sql("UPDATE media_items SET mtproto_document_id = '1', mtproto_access_hash = '2',"
              " mtproto_file_reference = 'AAA=', mtproto_dc_id = NULL WHERE id = " +
              std::to_string(movie));
    const auto rows = pending_rows(media, 100);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows.value().empty());
    const auto outcome = run();
    EXPECT_EQ(outcome.before.missing, 1);
    EXPECT_EQ(outcome.result->checked, 0);
    // Nothing was checked, so nothing failed, and the catalogue is marked although one row is
    // still missing. Otherwise that row would start the work again on every run.
    EXPECT_EQ(run().reason, "already_checked");
}

} // namespace
} // namespace qv::media::publishing
