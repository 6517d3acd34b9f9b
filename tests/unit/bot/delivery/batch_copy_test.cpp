// The batch copy and the per-user locks over the simulated Telegram: runs of forwards, the fallback of
// the messages an answer left out, the captions, the live check of every reference, and two presses.

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_primitives.h"
#include "bot/delivery/batch_copy.h"
#include "bot/delivery/delivery_scope.h"
#include "bot/delivery/delivery_state.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "storage/bot/download_stats.h"
#include "support/log_capture.h"
#include "unit/bot/delivery/delivery_world.h"

namespace qv::test::delivery {
namespace {

namespace asio = boost::asio;

using Refs = std::vector<bot::DeliveryRef>;

// Both ids become decimal strings, and the channel keeps the form it is passed in, with no "-100"
// added. The default name serves tests that do not look at captions.
bot::DeliveryRef ref(mtproto::MessageId id, std::int64_t channel, std::string name = "file.mkv")
{
    return bot::DeliveryRef{std::to_string(id), std::move(name), std::to_string(channel)};
}

// Keeps the order of the calls, so front() and back() of the result still tell what came first and
// last.
std::vector<Call> of_kind(const std::vector<Call>& calls, const std::string& kind)
{
    std::vector<Call> out;
    for (const auto& c : calls)
        if (c.kind == kind)
            out.push_back(c);
    return out;
}

// Runs delivery.copy_source_messages_batch directly, without the quota or the per-user lock, so
// these tests see only the copy itself.
class BatchCopy : public DeliveryWorld
{
protected:
    /// The batch into `as`'s chat; its slots.
    std::vector<std::int32_t>
    copy(const std::string& as, Refs refs, std::optional<std::vector<std::string>> captions = std::nullopt)
    {
        // The coroutine fills this local by reference, so the result is usable only because probe
        // comes back after the coroutine has ended.
        std::vector<std::int32_t> slots;
        const auto chat = world.id_of(as);
        probe(as,
              [&](bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context) -> asio::awaitable<void> {
                  // Taken from the running bot on every copy, so the expected captions follow the
                  // bot's own signature instead of a literal.
                  signature = env.state->signature().text();
                  bot::DeliveryCall call{&env, context, nullptr};
                  // One slot per reference, at the same position: the id of the copy in the chat,
                  // or 0 where nothing was delivered.
                  slots = co_await delivery.copy_source_messages_batch(std::move(call), chat, refs, captions);
              });
        return slots;
    }

    // Empty until the first copy() of a test, so expectations that use it have to come after that
    // call.
    std::string signature;
};

// Pins how a batch is cut: a run ends at 100 messages or where the channel changes, whichever
// comes first.
TEST_F(BatchCopy, RunsOfAHundredPerChannelInOrder)
{
    Refs many;
    // 250 files of one channel must give runs of 100, 100 and 50, which covers two full runs and a
    // partial last one.
    for (int i = 0; i < 250; ++i)
        many.push_back(ref(stored("matrix", "part" + std::to_string(i) + ".bin"), archive));
    mtproto::sim::ChannelSpec other;
    other.owner = BotWorld::ref_of("owner");
    other.title = "Secondo";
    const auto second = must(world.telegram->admin().add_channel(other));
    mtproto::AdminRights rights;
    rights.post_messages = true;
    // The admin call takes the channel as "-100" plus the id, while the references and index rows
    // of this test use the bare id.
    must(world.telegram->admin().set_admin("-100" + std::to_string(second), "@qv_main_bot", rights));
    start(true);

    const auto slots = copy("anna", many);
    ASSERT_EQ(slots.size(), 250U);
    // A 0 would mark an entry without a copy, so none may appear.
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0), 0);
    auto forwards = of_kind(calls(), "forward");
    ASSERT_EQ(forwards.size(), 3U);
    EXPECT_EQ(forwards[0].ids.size(), 100U);
    EXPECT_EQ(forwards[1].ids.size(), 100U);
    EXPECT_EQ(forwards[2].ids.size(), 50U);
    // The first id of the first run and the last id of the last run show that the input order
    // survives the cutting.
    EXPECT_EQ(forwards[0].ids.front(), std::stoi(many[0].message_id));
    EXPECT_EQ(forwards[2].ids.back(), std::stoi(many[249].message_id));

    // A, B, A: the channel coming back starts a run of its own.
    const auto path = world.root.path() / "b.bin";
    std::ofstream(path) << "b";
    mtproto::sim::PostFileSpec wanted{
        "-100" + std::to_string(second), path, BotWorld::ref_of("owner"), "", true, false, "b.bin", {}};
    const auto b = must(world.telegram->admin().post_file(wanted));
    // The row is written by hand for the file just posted. Without an active row in a monitored
    // folder the live check would refuse the reference, its slot would be 0 and the middle forward
    // would be missing.
    index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, type, "
              "ext, status) "
              "VALUES ('" +
              std::to_string(b.id) + "', '" + std::to_string(second) +
              "', 1, 'b.bin', '2024-01-01', '', 'matrix', 'file', '', 'active')");
    // Drops the three forwards of the first copy; otherwise the count below would be six.
    log->calls.clear();
    // Grouping by channel would send this in two forwards, archive with two ids and second with
    // one. Three are expected because only neighbours share a run, which keeps the files in the
    // order asked for.
    const auto mixed = copy("anna", {many[0], ref(b.id, second), many[1]});
    EXPECT_EQ(std::count(mixed.begin(), mixed.end(), 0), 0);
    forwards = of_kind(calls(), "forward");
    ASSERT_EQ(forwards.size(), 3U);
    EXPECT_EQ(forwards[0].from, archive);
    EXPECT_EQ(forwards[1].from, second);
    EXPECT_EQ(forwards[2].from, archive);
}

TEST_F(BatchCopy, AMissingEntryIsSentAgainAloneThenEveryCaptionIsRewritten)
{
    const auto a = stored("matrix", "a.mkv");
    const auto b = stored("matrix", "b.mkv");
    const auto c = stored("matrix", "c.mkv");
    start(true);
    // Has to exist before the copy, since it is the copy that writes the lines checked below.
    const LogCapture perf("bot.performance");
    // The value is the zero-based position left out of the forward's answer: 1 means b, the middle
    // of the three.
    log->drop_next = 1;
    const auto slots =
        copy("anna", {ref(a, archive, "a.mkv"), ref(b, archive, "b.mkv"), ref(c, archive, "c.mkv")});
    ASSERT_EQ(slots.size(), 3U);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0), 0);
    // The fallback is logged per reference as channel:message. It must name b and not a, which
    // shows that the answer is matched entry by entry and that a gap does not shift the others.
    EXPECT_TRUE(perf.contains("delivery_compatible_fallback ref=" + std::to_string(archive) + ":" +
                              std::to_string(b)));
    EXPECT_FALSE(perf.contains("delivery_compatible_fallback ref=" + std::to_string(archive) + ":" +
                               std::to_string(a)));
    // a and c came from the forward and b from the fallback, hence 2 and 1. Only the two direct
    // copies need their caption edited, hence captions=2.
    EXPECT_TRUE(perf.contains("direct=2 fallback=1 captions=2")) << ::testing::PrintToString(perf.messages());

    // One forward, then only the edits of the two direct copies: the re-sent one carries its caption.
    const auto all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().kind, "forward");
    const auto edits = of_kind(all, "edit");
    ASSERT_EQ(edits.size(), 2U);
    // Starts at 1 because entry 0 is the forward. Any other kind after it would mean that captions
    // and copies were interleaved.
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_EQ(all[i].kind, "edit") << "an edit before a copy ended";
    EXPECT_EQ(of_kind(all, "forward").size(), 1U);
    // A set, because the order of the two edits is not part of the rule. The edits must hit the
    // copies in the chat, slots 0 and 2, and not the source messages.
    std::set<mtproto::MessageId> edited{edits[0].ids[0], edits[1].ids[0]};
    EXPECT_EQ(edited, (std::set<mtproto::MessageId>{slots[0], slots[2]}));

    const auto chat = world.messages("anna");
    int copies_of_b = 0;
    for (const auto& m : chat) {
        // This copy was never edited, so the caption found here is the one the fallback sent along
        // with it.
        if (m.id == slots[1]) {
            EXPECT_EQ(m.text.text, "b.mkv\n\n" + signature);
        }
        if (m.id == slots[0]) {
            EXPECT_EQ(m.text.text, "a.mkv\n\n" + signature);
        }
        // Counts documents by file name and skips anna's own messages, so the copy that has no
        // slot is found as well.
        const auto* doc = std::get_if<mtproto::Document>(&m.media);
        if (doc != nullptr && m.sender != world.anna && doc->attributes.file_name == "b.mkv")
            ++copies_of_b;
    }
    // The forward did bring b (only its answer lost it): the fallback sent that one message once more.
    EXPECT_EQ(copies_of_b, 2);
}

// The break comes after Telegram has made the copies but before the bot has the answer, the case
// in which a plain retry would deliver everything twice.
TEST_F(BatchCopy, AForwardWhoseConnectionBrokeAfterItWasMadeLandsOnce)
{
    const auto a = stored("matrix", "a.mkv");
    const auto b = stored("matrix", "b.mkv");
    start(true);
    log->break_next = true;
    const auto slots = copy("anna", {ref(a, archive, "a.mkv"), ref(b, archive, "b.mkv")});
    ASSERT_EQ(slots.size(), 2U);
    EXPECT_EQ(std::count(slots.begin(), slots.end(), 0), 0);
    // The queue called again after the break: the same random ids brought the first call's copies.
    EXPECT_EQ(of_kind(calls(), "forward").size(), 2U);
    // Counting per name and comparing the whole map catches a duplicate, a missing file and an
    // unexpected one in a single check.
    std::map<std::string, int> copies;
    for (const auto& m : world.messages("anna")) {
        const auto* doc = std::get_if<mtproto::Document>(&m.media);
        if (doc != nullptr && m.sender != world.anna)
            ++copies[doc->attributes.file_name];
    }
    EXPECT_EQ(copies, (std::map<std::string, int>{{"a.mkv", 1}, {"b.mkv", 1}}));
}

// Covers both ways a caption is set: the first file is forwarded and then edited, the second is
// left out of the answer and sent again with its caption. Both must end with the same text.
TEST_F(BatchCopy, NoNameAndNoCaptionGiveFile)
{
    const auto plain = stored("matrix", "", "");
    const auto resent = stored("matrix", "", "");
    start(true);
    log->drop_next = 1;
    const auto slots = copy("anna", {ref(plain, archive, ""), ref(resent, archive, "")});
    ASSERT_EQ(slots.size(), 2U);
    // With an empty signature the comparison below would say nothing about the signature being
    // appended.
    ASSERT_NE(signature, "");
    for (const auto& m : world.messages("anna"))
        if (m.id == slots[0] || m.id == slots[1]) {
            EXPECT_EQ(m.text.text, "File\n\n" + signature) << m.id;
        }
}

// One good reference among four that must be refused, each for a different state of the index. A
// refusal leaves a 0 in its own slot and does not stop the rest of the batch.
TEST_F(BatchCopy, TrashedOrUnmonitoredFilesAreNeverForwarded)
{
    const auto live = stored("matrix", "live.mkv");
    const auto trashed = stored("", "trashed.mkv");
    // The message itself still exists in the channel; only the index calls it trashed. The refusal
    // therefore has to come from the index and not from Telegram.
    index_file(std::to_string(trashed), "matrix", "trashed.mkv", "trash");
    const auto hidden = stored("private", "secret.mkv");
    const auto gone_folder = stored("s1", "ep.mkv");
    // The file's own row is left alone. Files under s1 are delivered in the lock tests further
    // down, so it is the trashed folder that must turn this one away.
    index_sql("UPDATE folders SET status = 'trash' WHERE id = 'dark'");
    const auto unknown = stored("", "unindexed.mkv");
    start(true);
    const LogCapture bot_log("bot");
    const auto slots = copy("anna",
                            {ref(live, archive),
                             ref(trashed, archive),
                             ref(hidden, archive),
                             ref(gone_folder, archive),
                             ref(unknown, archive)});
    // Five references give five slots, refused ones included, so a caller can pair slots and
    // references by position.
    ASSERT_EQ(slots.size(), 5U);
    EXPECT_NE(slots[0], 0);
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(slots[i], 0) << i;
    // The refused ids must not even reach the forward call: one run holding only the live id.
    const auto forwards = of_kind(calls(), "forward");
    ASSERT_EQ(forwards.size(), 1U);
    EXPECT_EQ(forwards[0].ids, std::vector<mtproto::MessageId>{live});
    // The two reasons are distinct: a file outside the monitored libraries is told apart from one
    // that is not active.
    EXPECT_TRUE(bot_log.contains("delivery_scope rifiuta ref=" + std::to_string(archive) + ":" +
                                 std::to_string(hidden) + ": fuori dalle librerie monitorate"));
    EXPECT_TRUE(bot_log.contains("delivery_scope rifiuta ref=" + std::to_string(archive) + ":" +
                                 std::to_string(trashed) + ": file non attivo"));
}

// Calls the check directly on the index without starting the bot. A row and a request may each
// write the channel bare or with "-100", and all pairings have to match.
TEST_F(BatchCopy, TheLiveCheckMatchesEitherFormOfTheChannel)
{
    const auto bare = stored("matrix", "bare.mkv");
    const auto full = stored("", "full.mkv");
    // This row holds the channel as archive_chat, so the requests below can ask for it in that
    // form and in the bare one.
    index_sql(
        "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status) VALUES ('" +
        std::to_string(full) + "', '" + archive_chat + "', 1, 'full.mkv', 'matrix', 'file', 'active')");
    const auto other = std::to_string(archive + 1);
    // Reasons come back in request order, and an empty one means accepted. The first four cross
    // both files with both channel forms, with and without a folder. The last two use the same
    // message ids under archive + 1 and must fail, since a message id is unique only within its
    // channel.
    const auto reasons = bot::check_delivery_scope_now({{std::to_string(bare), archive_chat, "matrix"},
                                                        {std::to_string(bare), std::to_string(archive), ""},
                                                        {std::to_string(full), std::to_string(archive), ""},
                                                        {std::to_string(full), archive_chat, "matrix"},
                                                        {std::to_string(bare), other, ""},
                                                        {std::to_string(full), "-100" + other, ""}});
    EXPECT_EQ(reasons, (std::vector<std::string>{"", "", "", "", "file non attivo", "file non attivo"}));
}

TEST_F(BatchCopy, OverridesCaptionEveryCopyAndKeepTheMarkerWhole)
{
    const auto a = stored("matrix", "a.mkv");
    const auto b = stored("matrix", "b.mkv");
    start(true);
    // Position 0 this time, so the entry with the long override is the one that goes through the
    // fallback.
    log->drop_next = 0;
    // Each emoji takes two UTF-16 units, so 600 of them are 1200 units, over the caption limit of
    // 1024 before the marker and the signature are added.
    std::string wide;
    for (int i = 0; i < 600; ++i)
        wide += "😀";
    // Overrides pair with the references by position. The empty second one falls back to the
    // caption built from the file name.
    const auto slots = copy("anna",
                            {ref(a, archive, "a.mkv"), ref(b, archive, "b.mkv")},
                            std::vector<std::string>{"Parte 1/2 - " + wide + "\n\nQVREQ:Ab3_xY9-kk:1:2", ""});
    ASSERT_EQ(std::count(slots.begin(), slots.end(), 0), 0);
    // With overrides the fallback copy is edited too.
    EXPECT_EQ(of_kind(calls(), "edit").size(), 2U);
    for (const auto& m : world.messages("anna")) {
        if (m.id == slots[0]) {
            const auto& text = m.text.text;
            EXPECT_LE(bot::utf16_length(text), 1024U);
            // The cut has to come out of the long text: the QVREQ line and the signature stay
            // whole at the end, and the start of the override stays too. Cutting plainly at 1024
            // units would lose the marker.
            EXPECT_TRUE(text.ends_with("\n\nQVREQ:Ab3_xY9-kk:1:2\n\n" + signature))
                << text.substr(text.size() - 200);
            EXPECT_TRUE(text.starts_with("Parte 1/2 - 😀"));
        }
        if (m.id == slots[1]) {
            EXPECT_EQ(m.text.text, "b.mkv\n\n" + signature);
        }
    }
}

class DeliveryLocksFlow : public DeliveryWorld
{
};

// Two presses of one user start together, each asking for two parts under a limit of 3. The first
// uses 2, leaving 1, so the second is refused. Without the queue both could read 0 used, pass the
// check and end at 4.
TEST_F(DeliveryLocksFlow, OneUsersPressesQueueAndSeeTheCountedUnits)
{
    const auto p1 = stored("s1", "ep.part1");
    const auto p2 = stored("s1", "ep.part2");
    world.write_config({{"daily_download_limit_enabled", true}, {"daily_download_limit", 3}});
    start(true);
    std::vector<std::int32_t> first, second;
    const auto anna = world.anna;
    probe("anna",
          [&](bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context) -> asio::awaitable<void> {
              // Takes the slots to fill by reference, so each press reports into its own vector
              // and the two results can be told apart.
              auto press = [&](std::vector<std::int32_t>& out) -> asio::awaitable<void> {
                  bot::FileDeliveryRequest request;
                  request.chat_id = anna;
                  request.user_id = anna;
                  request.user = {{"role", 1}, {"username", "anna"}};
                  request.message_id = std::to_string(p1);
                  request.channel_id = std::to_string(archive);
                  request.source_refs = Refs{ref(p1, archive, "ep.part1"), ref(p2, archive, "ep.part2")};
                  bot::DeliveryCall call{&env, context, nullptr};
                  out = co_await delivery.send_file_ref_with_quota(std::move(call), std::move(request));
              };
              // The spawned coroutines hold references to press and to these events, which live in
              // this coroutine's frame. Waiting for both below keeps the frame alive until they
              // are done.
              qv::AsyncEvent one, two;
              auto executor = co_await asio::this_coro::executor;
              asio::co_spawn(
                  executor,
                  [&]() -> asio::awaitable<void> {
                      co_await press(first);
                      one.set();
                  },
                  asio::detached);
              asio::co_spawn(
                  executor,
                  [&]() -> asio::awaitable<void> {
                      co_await press(second);
                      two.set();
                  },
                  asio::detached);
              co_await one.wait();
              co_await two.wait();
          });
    EXPECT_EQ(first.size(), 2U);
    // A refusal by the quota gives no slots at all, unlike a refused reference in a batch, which
    // gives a 0.
    EXPECT_TRUE(second.empty());
    const auto used =
        storage::bot::get_download_count(world.anna, storage::bot::download_day(world.telegram->clock));
    ASSERT_TRUE(used.ok());
    // Two parts from the first press; the refused one adds nothing.
    EXPECT_EQ(used.value(), 2);
    const auto refusal = world.wait_bot_until("anna", [](const auto& messages) {
        return std::any_of(messages.begin(), messages.end(), [](const auto& m) {
            return m.text.text.starts_with("⭐ Premium consigliato");
        });
    });
    bool shown = false;
    for (const auto& m : refusal)
        if (m.text.text.starts_with("⭐ Premium consigliato")) {
            shown = true;
            // 2 used and 1 available can only be shown if the second check ran after the first
            // delivery had been counted.
            EXPECT_NE(m.text.text.find("Gia' usati oggi: 2\nDisponibili ora: 1"), std::string::npos)
                << m.text.text;
        }
    EXPECT_TRUE(shown) << world.transcript("anna");
}

// Holds anna's lock by hand and delivers to carla meanwhile. With one lock shared by all users,
// carla's call would wait for a lock that is released only after it returns.
TEST_F(DeliveryLocksFlow, DifferentUsersDoNotWaitForEachOther)
{
    const auto f = stored("matrix", "matrix.mkv");
    start(true);
    // The bot writes only to users who wrote to it.
    world.send("carla", "ciao");
    world.settle();
    bool carla_done_while_anna_waits = false, anna_done = false;
    const auto anna = world.anna, carla = world.carla;
    probe(
        "anna", [&](bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context) -> asio::awaitable<void> {
            // Role 2 is outside the daily limit, so only the locks can hold these requests back.
            // No source_refs are set, so each request is for a single file.
            auto request_for = [&](std::int64_t user) {
                bot::FileDeliveryRequest request;
                request.chat_id = user;
                request.user_id = user;
                request.user = {{"role", 2}};
                request.message_id = std::to_string(f);
                request.channel_id = std::to_string(archive);
                return request;
            };
            // Anna's lock is held as by a delivery still running.
            auto lock = env.state->delivery().locks.lock_for(anna, 0.0);
            auto held = co_await lock->lock();
            qv::AsyncEvent anna_end;
            auto executor = co_await asio::this_coro::executor;
            // Spawned rather than awaited, because it cannot finish until the lock is released
            // further down in this same coroutine.
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    bot::DeliveryCall call{&env, context, nullptr};
                    auto request = request_for(anna);
                    (void)co_await delivery.send_file_ref_with_quota(std::move(call), std::move(request));
                    anna_done = true;
                    anna_end.set();
                },
                asio::detached);
            bot::DeliveryCall call{&env, context, nullptr};
            auto request = request_for(carla);
            const auto sent = co_await delivery.send_file_ref_with_quota(std::move(call), std::move(request));
            // Read before the unlock. anna_done must still be false here, which also shows that
            // anna's delivery really waits for the held lock.
            carla_done_while_anna_waits = sent.size() == 1 && !anna_done;
            // Must come before the wait: anna's delivery needs this lock to reach anna_end.set().
            // The wait then keeps the captured locals alive until it is done.
            held.unlock();
            co_await anna_end.wait();
        });
    EXPECT_TRUE(carla_done_while_anna_waits);
    EXPECT_TRUE(anna_done);
}

} // namespace
} // namespace qv::test::delivery
