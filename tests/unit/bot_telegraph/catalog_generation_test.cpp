/*
 * Publishes the catalog of a monitored root folder as Telegraph pages against a scripted server,
 * and checks when a generation runs, waits, backs off or answers from what is stored. Tests create
 * folders in the bot index, script the createPage answers and call ensure_monitored_catalog,
 * inspect_monitored_catalog or recover_due_catalogs. The outcome is read in three places: the
 * returned JSON, the catalog record in the index, and the Telegraph store beside the config, which
 * keeps tokens, cooldowns and render versions. Waits are crossed by moving a scripted clock, while
 * the tests on leases and locks use real threads and a second process.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/digest.h"
#include "base/process_lock.h"
#include "base/python_forms.h"
#include "base/stop_token.h"
#include "bot/delivery/telegraph/catalog_generation.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/bot/catalog_records.h"
#include "storage/telegraph/telegraph_store.h"
#include "support/must.h"
#include "support/test_data.h"
#include "unit/bot_telegraph/telegraph_fixture.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot::telegraph {
namespace {

namespace fs = std::filesystem;
namespace botdb = storage::bot;
namespace store = storage::telegraph;
using nlohmann::ordered_json;
using qv::test::must;
using test_support::json_answer;
using test_support::post_route;
using test_support::ScriptedTelegraph;

// The parent folder under which the tests place their roots.
constexpr const char* kIndexRoot = "0000000000";
// Setting both variables turns a start of this program into the publisher below; they carry the
// config path and the pipe's write end.
constexpr const char* kChildConfig = "QV_CATALOG_DEAD_PUBLISHER_CONFIG";
constexpr const char* kChildFd = "QV_CATALOG_DEAD_PUBLISHER_FD";

/// A publisher in the middle of its work (lease, account-wide lock, record "generating"), run before main
/// when this program is started as one; it tells its pipe and waits to be killed.
const bool g_dead_publisher = [] {
    // In a normal test run the variables are unset, so this returns at once and main goes on as
    // usual.
    const char* config = std::getenv(kChildConfig);
    const char* fd = std::getenv(kChildFd);
    if (config == nullptr || fd == nullptr)
        return false;
    const bool leased =
        storage::telegraph::acquire_generation_lease(config, "R", "dead-owner").value_or(false);
    // The lock lives in this local, and the lambda never returns, so it is held until the process
    // dies.
    const auto lock =
        process_lock(fs::path(storage::telegraph::state_path(config).value().string() + ".generation.lock"));
    storage::bot::CatalogRecordFields fields;
    fields.status = "generating";
    const bool written = storage::bot::upsert_telegraph_catalog_record("R", fields).ok();
    // The parent reads '1' when both the lease and the record were written, so a failed setup
    // shows up there instead of as a confusing result later.
    const char byte = leased && written ? '1' : '0';
    (void)!::write(std::atoi(fd), &byte, 1);
    for (;;)
        ::pause();
}();
constexpr const char* kBot = "qv_main_bot";

class CatalogGeneration : public botdb::test_support::BotIndexTest
{
protected:
    // The index tables and the config's folder must exist before a test adds folders or the store
    // writes its files.
    CatalogGeneration()
    {
        EXPECT_TRUE(botdb::create_tables().ok());
        fs::create_directories(config.parent_path());
    }

    /// A monitored root with these subfolders.
    void root(const std::string& id, const std::string& name, const std::vector<std::string>& children)
    {
        // Child ids come from the position: root("R", "Film", {"Alien"}) makes R and, below it,
        // R-0. The closing add_folder is what makes the root monitored; a folder without it
        // belongs to no catalog.
        folder(id, kIndexRoot, name);
        for (std::size_t i = 0; i < children.size(); ++i)
            folder(id + "-" + std::to_string(i), id, children[i]);
        must(botdb::add_folder(id, name));
    }

    ordered_json record(const std::string& id) { return must(botdb::get_telegraph_catalog_record(id)); }

    // The store key that holds the render version of one root's published catalog.
    std::string render_key(const std::string& id) const
    {
        return "catalog_render:" + crypto::to_hex(crypto::sha256(id));
    }

    double now() const { return store::now_seconds(); }

    // An ISO time this many seconds ahead, floored to a whole second. At 1000.7 a request for 300
    // gives 1300, so just 299.3 s remain; tests that read such a wait back therefore allow a
    // tolerance.
    std::string iso_in(double seconds) const
    {
        return pyforms::iso_seconds(
            pyforms::TimePoint(std::chrono::duration_cast<pyforms::TimePoint::duration>(
                std::chrono::duration<double>(std::floor(now() + seconds)))));
    }

    // Moves the scripted clock without any real waiting.
    void advance(double seconds)
    {
        telegraph.clock.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
    }

    // Declared before telegraph, whose initialiser reads it.
    fs::path config = data_root() / "plugin" / "bot" / "config.json";
    ScriptedTelegraph telegraph{config};
};

TEST_F(CatalogGeneration, ABlankRootIdIsMissingAndWritesNothing)
{
    // An id of spaces counts as no id: the call ends before any record is written or any request
    // is sent.
    const auto state = ensure_monitored_catalog(config, "  ");
    EXPECT_EQ(state["status"], "missing");
    EXPECT_EQ(state["ready"], false);
    EXPECT_EQ(state["error"], "Root catalogo mancante.");
    EXPECT_TRUE(must(botdb::list_telegraph_catalog_records()).empty());
    EXPECT_EQ(telegraph.total_calls(), 0U);
}

TEST_F(CatalogGeneration, PublishesOnceThenAnswersFromTheRecord)
{
    root("R", "Film", {"Alien", "\xC3\x89lan (2001)", "Zodiac"});
    telegraph.answer_pages();
    const auto first = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(first["status"], "ready");
    EXPECT_EQ(first["ready"], true);
    EXPECT_EQ(first["item_count"], 3);
    EXPECT_EQ(first["mode"], "cartelle");
    EXPECT_EQ(first["url"], "https://telegra.ph/P-1");
    // A successful publication stores the render version it was made with, which later calls
    // compare with the current one.
    EXPECT_EQ(must(store::meta_value(config, render_key("R"))), "6");
    const std::string checked = record("R")["checked_at"];

    // Time has to move here, or the old and new checked_at could be the same second and the last
    // check of this block would prove nothing.
    advance(30);
    const std::size_t calls = telegraph.total_calls();
    const auto second = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(second["status"], "ready");
    // The second call is answered from the record without a request, yet it still refreshes
    // checked_at.
    EXPECT_EQ(second["cached"], true);
    EXPECT_EQ(telegraph.total_calls(), calls);
    EXPECT_NE(record("R")["checked_at"], checked) << "validation restarts the period";

    // Every entry's deep link resolves back to its folder.
    const auto body = telegraph.server.requests().back().body;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "R-" + std::to_string(i);
        const std::string token = must(store::token_for_folder(config, id));
        EXPECT_NE(body.find("qvc_" + token), std::string::npos);
        EXPECT_EQ(resolve_catalog_folder_token(config, token), id);
    }
}

TEST_F(CatalogGeneration, AMissingRenderVersionIsStaleAndPublishedAgain)
{
    root("R", "Film", {"Alien"});
    telegraph.answer_pages();
    (void)ensure_monitored_catalog(config, "R", kBot);
    // Replaces the stored version "6" by another value, as if the page had been rendered in an
    // earlier form.
    must(store::set_meta_value(config, render_key("R"), "5"));
    // The query names the child R-0: inspection climbs to the monitored root and reports on that.
    const auto inspected = inspect_monitored_catalog(config, "R-0");
    EXPECT_EQ(inspected["refresh_due"], true);
    EXPECT_EQ(inspected["status"], "stale");
    EXPECT_EQ(inspected["dirty"], true);
    // Publishing again brings the version back to "6", after which the root is ready once more.
    const auto state = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(state["status"], "ready");
    EXPECT_EQ(must(store::meta_value(config, render_key("R"))), "6");
    EXPECT_EQ(inspect_monitored_catalog(config, "R")["status"], "ready");
}

TEST_F(CatalogGeneration, AFutureRetryTimeWaitsWithoutPublishing)
{
    root("R", "Film", {"Alien"});
    // The record says "ready" and has a URL, but its retry time lies 300 s ahead. That time wins:
    // the status turns to "waiting", the old URL is kept, and no request goes out.
    botdb::CatalogRecordFields fields;
    fields.status = "ready";
    fields.url = "https://telegra.ph/Old";
    fields.next_retry_at = iso_in(300);
    must(botdb::upsert_telegraph_catalog_record("R", fields));
    const auto state = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(state["status"], "waiting");
    EXPECT_EQ(state["ready"], false);
    EXPECT_NEAR(state["retry_after"].get<double>(), 300, 2);
    EXPECT_EQ(record("R")["status"], "waiting");
    EXPECT_EQ(record("R")["url"], "https://telegra.ph/Old");
    EXPECT_EQ(telegraph.total_calls(), 0U);
}

TEST_F(CatalogGeneration, ALongFloodWaitLeavesTheRootWaiting)
{
    root("R", "Film", {"Alien"});
    telegraph.server.add(post_route("createPage", json_answer(R"({"ok":false,"error":"FLOOD_WAIT_120"})")));
    const auto state = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(state["status"], "waiting");
    // A server wait of 120 s plus jitter of up to 2.25 s lies between 120 and 122.25, inside the
    // range of 120 to 124 accepted here.
    EXPECT_EQ(state["ready"], false);
    // The store pads a server wait by up to 2.25 s of jitter.
    EXPECT_NEAR(state["retry_after"].get<double>(), 122, 2);
    // The same wait must also be in the record as an absolute time, so that it outlives this call.
    const auto next = pyforms::parse_iso(record("R")["next_retry_at"].get<std::string>());
    ASSERT_TRUE(next.has_value());
    EXPECT_NEAR(std::chrono::duration<double>(next->time_since_epoch()).count() - now(), 122, 2);

    const std::size_t calls = telegraph.total_calls();
    const auto inspected = inspect_monitored_catalog(config, "R");
    EXPECT_NEAR(inspected["retry_after"].get<double>(), 122, 2);
    EXPECT_TRUE(recover_due_catalogs(config, kBot, 5).empty()) << "the store's cooldown holds recovery";
    EXPECT_EQ(telegraph.total_calls(), calls);
}

TEST_F(CatalogGeneration, AnErrorBacksOffWhileTheFolderStaysTheSame)
{
    root("R", "Film", {"Alien"});
    // Two failures are scripted: one for the first attempt and one for the retry by recovery. The
    // third attempt gets a normal page.
    telegraph.server.add(
        post_route("createPage", json_answer(R"({"ok":false,"error":"CONTENT_TOO_BIG"})"), 2));
    telegraph.answer_pages();
    const auto state = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(state["status"], "error");
    // This is not a wait demanded by the server, so retry_after is 0; the back-off is kept in the
    // record's next_retry_at.
    EXPECT_EQ(state["retry_after"], 0);
    EXPECT_NE(state["error"].get<std::string>().find("CONTENT_TOO_BIG"), std::string::npos);

    // Measures the back-off between two times of the same record, so it does not depend on the
    // current clock and can be compared exactly.
    const auto wait_of = [&] {
        const auto rec = record("R");
        const auto next = pyforms::parse_iso(rec["next_retry_at"].get<std::string>());
        const auto checked = pyforms::parse_iso(rec["checked_at"].get<std::string>());
        return std::chrono::duration<double>(*next - *checked).count();
    };
    EXPECT_EQ(wait_of(), 600);
    advance(300);
    EXPECT_TRUE(recover_due_catalogs(config, kBot, 1).empty()) << "not due inside the back-off";
    const std::size_t calls = telegraph.total_calls();
    EXPECT_EQ(ensure_monitored_catalog(config, "R", kBot)["status"], "error");
    EXPECT_EQ(telegraph.total_calls(), calls) << "an unchanged folder is not retried inside its back-off";

    // 300 + 301 = 601 s since the failure, just past the 600 s back-off, so recovery picks the
    // root up again.
    advance(301);
    const auto retried = recover_due_catalogs(config, kBot, 1);
    ASSERT_EQ(retried.size(), 1U);
    EXPECT_EQ(retried[0]["status"], "error");
    EXPECT_EQ(wait_of(), 1200) << "the same failure doubles the wait";

    // The new subfolder changes the content, so the 1200 s back-off no longer applies and the
    // clock need not move.
    folder("R-new", "R", "Blade Runner");
    EXPECT_EQ(ensure_monitored_catalog(config, "R", kBot)["status"], "ready")
        << "a changed folder retries at once";
}

TEST_F(CatalogGeneration, RecoveryScansFromTheCursorAndMovesIt)
{
    telegraph.answer_pages();
    for (int i = 0; i < 5; ++i)
        root("R" + std::to_string(i), "Root " + std::to_string(i), {"A"});
    // R3 is published beforehand, so the scan finds it ready and has to pass over it.
    ASSERT_EQ(ensure_monitored_catalog(config, "R3", kBot)["status"], "ready");
    // The scan starts at index 3. R3 is not due, R4 is and uses up the limit of one, and the
    // cursor goes on to index 5, which wraps round to 0 with five roots.
    must(store::set_meta_value(config, "recovery_cursor_v1", "3"));
    const auto worked = recover_due_catalogs(config, kBot, 1);
    ASSERT_EQ(worked.size(), 1U);
    EXPECT_EQ(worked[0]["root_folder_id"], "R4");
    EXPECT_EQ(worked[0]["status"], "ready");
    EXPECT_EQ(must(store::meta_value(config, "recovery_cursor_v1")), "0");

    // A server cooldown of the store: nothing, and the cursor stays.
    (void)must(store::record_flood(config, 300, "FLOOD_WAIT_300"));
    EXPECT_TRUE(recover_due_catalogs(config, kBot, 3).empty());
    EXPECT_EQ(must(store::meta_value(config, "recovery_cursor_v1")), "0");
}

TEST_F(CatalogGeneration, InspectionOfAFolderOutsideEveryRoot)
{
    // The folder exists but was never added as monitored, so there is no root to report: the id is
    // empty, and the state is "missing" without being dirty.
    folder("X", kIndexRoot, "Altro");
    const auto state = inspect_monitored_catalog(config, "X");
    EXPECT_EQ(state["status"], "missing");
    EXPECT_EQ(state["ready"], false);
    EXPECT_EQ(state["dirty"], false);
    EXPECT_EQ(state["error"], "Cartella non collegata a una root monitorata.");
    EXPECT_EQ(state["root_folder_id"], "");
}

TEST_F(CatalogGeneration, TwoGenerationsOfOneRootPublishOnce)
{
    root("R", "Film", {"Alien"});
    // Tells the test that the first generation has reached createPage and so already holds its
    // lease.
    std::promise<void> arrived;
    std::atomic<bool> once{false};
    // The exchange lets just the first createPage request set the promise, since setting it twice
    // would throw.
    telegraph.server.set_on_request([&](const test::RecordedRequest& request) {
        if (request.path == "/createPage" && !once.exchange(true))
            arrived.set_value();
    });
    auto slow = post_route("createPage", test_support::page_answer("Slow"), 1);
    // A real delay, long enough for the second call to find the first still at work.
    slow.answer.delay = std::chrono::milliseconds(1500);
    telegraph.server.add(slow);
    telegraph.answer_pages();
    auto first = std::async(std::launch::async, [&] { return ensure_monitored_catalog(config, "R", kBot); });
    arrived.get_future().wait();
    // The second caller does not wait for the first: it returns at once with "generating" and
    // in_flight.
    const auto second = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(second["in_flight"], true);
    EXPECT_EQ(second["status"], "generating");
    EXPECT_EQ(second["ready"], false);
    EXPECT_EQ(first.get()["status"], "ready");
    EXPECT_EQ(telegraph.calls("createPage"), 1U);
    // The callback refers to locals of this test while the server belongs to the fixture, so it is
    // removed before they go out of scope.
    telegraph.server.set_on_request({});
}

TEST_F(CatalogGeneration, TwoRootsAreSerialisedAndBothPublished)
{
    root("A", "Film", {"Alien"});
    root("B", "Serie", {"Lost"});
    // The delay keeps the first page open long enough for the other root to overlap it if nothing
    // held it back.
    auto slow = post_route("createPage", test_support::page_answer("Slow"), 1);
    slow.answer.delay = std::chrono::milliseconds(300);
    telegraph.server.add(slow);
    telegraph.answer_pages();
    auto a = std::async(std::launch::async, [&] { return ensure_monitored_catalog(config, "A", kBot); });
    auto b = std::async(std::launch::async, [&] { return ensure_monitored_catalog(config, "B", kBot); });
    EXPECT_EQ(a.get()["status"], "ready");
    EXPECT_EQ(b.get()["status"], "ready");
    // Different roots have separate leases, so it is the lock shared by the whole account that
    // keeps their requests apart.
    EXPECT_EQ(telegraph.server.max_in_flight(), 1);
}

TEST_F(CatalogGeneration, ALeaseOfADeadPublisherIsTakenOverAtOnce)
{
    root("R", "Film", {"Alien"});
    telegraph.answer_pages();
    int ready_pipe[2];
    ASSERT_EQ(::pipe(ready_pipe), 0);
    // The publisher is this program started again (a fork of a threaded process may inherit a held
    // allocator lock): it holds the lease before main runs.
    ::setenv(kChildConfig, config.c_str(), 1);
    ::setenv(kChildFd, std::to_string(ready_pipe[1]).c_str(), 1);
    // The variables are set before the fork, so the child inherits them, and the pipe's write end
    // stays open across exec. If the program did not start as a publisher, it would merely list
    // its tests and exit.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv(kChildConfig);
    ::unsetenv(kChildFd);
    ASSERT_GE(child, 0);
    ::close(ready_pipe[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // failed check here instead of an endless wait.
    ASSERT_EQ(::read(ready_pipe[0], &byte, 1), 1);
    ::close(ready_pipe[0]);
    ASSERT_EQ(byte, '1');

    // The child is still paused and holds its lease, so the root counts as being generated.
    const auto alive = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(alive["in_flight"], true) << "a live holder keeps its root";
    EXPECT_EQ(alive["status"], "generating");

    ::kill(child, SIGKILL);
    int status = 0;
    // kill() returns before the process is gone; waitpid makes sure it has ended before the lease
    // is tried again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The clock was not moved in between, so the takeover follows from the holder's death and not
    // from an expired lease.
    const auto state = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(state["status"], "ready");
    EXPECT_FALSE(state.contains("in_flight"));
    EXPECT_EQ(record("R")["status"], "ready");
}

TEST_F(CatalogGeneration, AStopWhileWaitingForTheAccountsLockRecordsNothing)
{
    root("R", "Film", {"Alien"});
    telegraph.answer_pages();
    // Another publisher of the account holds the generation lock.
    auto held = process_lock(fs::path(must(store::state_path(config)).string() + ".generation.lock"));
    StopSource stop;
    auto waiting = std::async(std::launch::async, [&] {
        // The stop token belongs to a thread, so it is set inside the task and cleared again
        // before the task ends.
        set_thread_stop(stop.token());
        auto state = ensure_monitored_catalog(config, "R", kBot);
        set_thread_stop({});
        return state;
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the generation waits for the lock";
    stop.request_stop();
    const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Read before the lock is released, because afterwards a generation that had missed the stop
    // could publish and write its record.
    const bool recorded = !record("R").empty();
    // This must come before the ASSERT: the destructor of a future from std::async waits for its
    // task, so leaving the test with the lock held could block forever.
    held.reset(); // whatever happened, so that the generation ends
    ASSERT_TRUE(ended) << "the stop ends the wait";
    const auto state = waiting.get();
    EXPECT_EQ(state["ready"], false);
    EXPECT_FALSE(recorded) << "nothing recorded";
    EXPECT_EQ(telegraph.total_calls(), 0U);

    // With the lock free, a new call must publish at once, which it could not do if the stopped
    // generation had kept its lease.
    const auto next = ensure_monitored_catalog(config, "R", kBot);
    EXPECT_EQ(next["status"], "ready") << "the stopped generation left its lease behind";
    EXPECT_FALSE(next.contains("in_flight"));
}

TEST_F(CatalogGeneration, UnknownTokensAreStaleLinks)
{
    (void)must(_ensure_legacy_token_migration(config));
    // An unknown token must throw; reaching FAIL means that it resolved to something.
    try {
        (void)resolve_catalog_folder_token(config, "ffffffffffffffff");
        FAIL() << "an unknown folder token resolved";
    } catch (const TelegraphError& e) {
        EXPECT_STREQ(e.what(), "Link catalogo non piu' valido");
    }
    try {
        (void)resolve_catalog_file_token(config, "ffffffffffffffff");
        FAIL() << "an unknown file token resolved";
    } catch (const TelegraphError& e) {
        EXPECT_STREQ(e.what(), "Link file catalogo non piu' valido");
    }
    // The counterpart to the errors above: a token issued for the pair "7" and "-1001" resolves
    // back to the same pair.
    const auto tokens = must(store::tokens_for_files(config, {{"7", "-1001"}}));
    EXPECT_EQ(resolve_catalog_file_token(config, tokens.at(0).second),
              std::make_pair(std::string("7"), std::string("-1001")));
}

TEST_F(CatalogGeneration, AFailingLegacyMigrationStillResolvesLegacyTokens)
{
    // Stored first, so that the legacy map written below contradicts an existing token for F1.
    const std::string stored = must(store::token_for_folder(config, "F1"));
    // The legacy map gives F1 another token: the import refuses the conflict and records nothing.
    test::write_text_file(cache_path(config),
                          R"({"folder_tokens": {"legacytok01": "F1", "legacytok02": "F2"}})");
    // F2 is known just from the legacy map, so this token resolves although the import as a whole
    // was refused.
    EXPECT_EQ(resolve_catalog_folder_token(config, "legacytok02"), "F2");
    // The conflict must not replace the token the store already had for F1.
    EXPECT_EQ(resolve_catalog_folder_token(config, stored), "F1");
    // The migration is not marked as done, so a refused import is not mistaken for a finished one.
    EXPECT_FALSE(must(store::legacy_tokens_migrated(config)));
}

} // namespace
} // namespace qv::bot::telegraph
