// A channel the bot cannot see: the account makes it an admin once for every delivery waiting, a failed
// repair falls back to reading the source through the account, and a stuck read ends at its 8 s bound.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_primitives.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "bot/delivery/source_access.h"
#include "bot/ports/null_bot_services.h"
#include "identities/bot_promotion.h"
#include "storage/bot/download_stats.h"
#include "storage/settings/bot_plugin_config.h"
#include "support/log_capture.h"
#include "unit/bot/delivery/delivery_world.h"

namespace qv::test::delivery {
namespace {

namespace asio = boost::asio;

// Adds a channel the bot is no member of, and the owner's account on a loop of its own. Each test
// lends that account to the delivery together with a promotion that works or refuses, which
// decides the way taken: a working one leads to a forward by the bot, a refusing one to a read
// through the account.
class SourceAccess : public DeliveryWorld
{
protected:
    SourceAccess()
    {
        mtproto::sim::ChannelSpec channel;
        channel.owner = BotWorld::ref_of("owner");
        channel.title = "Nascosto";
        hidden = must(world.telegram->admin().add_channel(channel));
        hidden_chat = "-100" + std::to_string(hidden);
        // The promotion makes only a configured bot an admin: the bot's own configuration names its token.
        const auto plugin = storage::settings::get_config_path();
        // Copying a file does not create missing folders, so the target's folder is made first.
        std::filesystem::create_directories(plugin.parent_path());
        std::filesystem::copy_file(
            world.root.path() / "config.json", plugin, std::filesystem::copy_options::overwrite_existing);
        // The loop has to run before the connect below is submitted to it.
        stream_loop->start();
        // The account logs in as the channel's owner, who is entitled to make the bot an admin.
        const auto login = world.telegram->login(BotWorld::ref_of("owner"));
        account = world.telegram->factory()->user_client(
            stream_loop->executor(), login->session_string(), world.telegram->options());
        // The client is a parameter, not a capture, so it lives in the coroutine's frame and does
        // not depend on this lambda object.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
        };
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(stream_loop->submit(connect(account), std::chrono::seconds(30)).ok());
    }

    // Runs from user to used: the bot stops first, then the delivery lets go of the loop and the
    // account, then the account disconnects on the loop that still runs, and only then do the loop
    // and the pool stop. The base destructor stops the world again, too late for this class's own
    // members.
    ~SourceAccess() override
    {
        world.stop();
        delivery.set_stream_side({});
        auto end = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->disconnect();
        };
        (void)stream_loop->submit(end(account), std::chrono::seconds(10));
        stream_loop->stop();
        pool.stop();
    }

    /// A document of Nascosto, indexed in Film/Matrix (1999).
    mtproto::MessageId hidden_file(const std::string& name)
    {
        // The name is part of the path, so each name can be used once per test.
        const auto path = world.root.path() / ("hidden-" + name);
        std::ofstream(path) << "bytes of " << name;
        // Filled by position, so the values depend on the order of the fields in PostFileSpec.
        mtproto::sim::PostFileSpec wanted{
            hidden_chat, path, BotWorld::ref_of("owner"), "src", true, false, name, {}};
        const auto message = must(world.telegram->admin().post_file(wanted));
        auto db = storage::sqlite::open(m_index_path);
        EXPECT_TRUE(db.ok());
        // index_file is no use here, as it writes the id of Archivio. The name goes into the SQL
        // text as it is and must contain no apostrophe.
        db.value()->exec("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
                         "parent_id, type, ext, "
                         "status) VALUES ('" +
                         std::to_string(message.id) + "', '" + std::to_string(hidden) + "', 1, '" + name +
                         "', '2024-01-01', '', 'matrix', 'file', '', 'active')");
        return message.id;
    }

    // To be called before the first delivery that needs the account. The closure keeps the loop
    // and the account alive until the destructor replaces it.
    void lend(std::function<asio::awaitable<identities::AdminCheck>(
                  std::shared_ptr<mtproto::Client>, std::string, std::string)> promote)
    {
        bot::DeliveryStreamSide side{stream_loop, account, nullptr, std::move(promote)};
        delivery.set_stream_side([side] { return side; });
    }

    /// Three deliveries at once into anna's chat, one file each; their slots.
    std::vector<std::int32_t> three_at_once(const std::vector<mtproto::MessageId>& ids)
    {
        // Three outcomes can be told apart: -1 when a delivery gave no result, 0 when it ended
        // with nothing sent, and a positive message id.
        std::vector<std::int32_t> slots(ids.size(), -1);
        const auto chat = world.anna;
        const auto channel = hidden;
        probe("anna",
              [&](bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context) -> asio::awaitable<void> {
                  auto executor = co_await asio::this_coro::executor;
                  // Counts the deliveries still running, 3, 2, 1, 0, and the last one sets the
                  // event. An empty list would never set it, so at least one id is needed. The
                  // plain int relies on all of them running on the probe's own executor.
                  auto left = std::make_shared<int>(static_cast<int>(ids.size()));
                  qv::AsyncEvent all;
                  for (std::size_t i = 0; i < ids.size(); ++i)
                      asio::co_spawn(
                          executor,
                          [&, i]() -> asio::awaitable<void> {
                              bot::DeliveryCall call{&env, context, nullptr};
                              // The name given here is f0.mkv, f1.mkv and so on, not the one the
                              // file was posted with.
                              std::vector<bot::DeliveryRef> refs{{std::to_string(ids[i]),
                                                                  "f" + std::to_string(i) + ".mkv",
                                                                  std::to_string(channel)}};
                              std::optional<std::vector<std::string>> captions;
                              const auto got = co_await delivery.copy_source_messages_batch(
                                  std::move(call), chat, std::move(refs), std::move(captions));
                              // The index is captured by value, since the loop has moved on by the
                              // time the answer arrives.
                              slots[i] = got.empty() ? -1 : got[0];
                              if (--*left == 0)
                                  all.set();
                          },
                          asio::detached);
                  // Keeps this frame, and with it everything the deliveries captured by reference,
                  // alive until the last one has ended.
                  co_await all.wait();
              });
        return slots;
    }

    // Counts forward requests, not messages, and includes those that failed.
    std::size_t of_forwards()
    {
        std::size_t n = 0;
        for (const auto& c : calls())
            n += c.kind == "forward" ? 1 : 0;
        return n;
    }

    std::int64_t hidden = 0;
    std::string hidden_chat;
    std::shared_ptr<qv::Loop> stream_loop = std::make_shared<qv::Loop>("test-stream");
    std::shared_ptr<mtproto::Client> account;
    qv::WorkerPool pool{2};
    // Refers to the pool and is therefore declared after it.
    qv::WorkerPoolRunner runner{pool};
    std::unique_ptr<bot::DeliveryBridge> bridge;
};

// The three deliveries meet the same closed channel at the same time. If each made its own repair,
// the counts below would be 3 and not 1.
TEST_F(SourceAccess, OnePromotionServesEveryWaitingDelivery)
{
    const std::vector<mtproto::MessageId> ids{
        hidden_file("a.mkv"), hidden_file("b.mkv"), hidden_file("c.mkv")};
    lend(bot::channel_admin_promoter(runner, world.telegram->clock));
    start(true);
    // Taken after the start and subtracted below, so calls made during the set-up do not count.
    const auto invites = world.telegram->calls().count("channels.inviteToChannel");
    const auto promotions = world.telegram->calls().count("channels.editAdmin");
    const auto slots = three_at_once(ids);
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_GT(slots[i], 0) << i << "\n" << world.transcript("anna");
    EXPECT_EQ(world.telegram->calls().count("channels.inviteToChannel") - invites, 1);
    EXPECT_EQ(world.telegram->calls().count("channels.editAdmin") - promotions, 1);
    // All three went through the forward, none through a re-send.
    EXPECT_EQ(of_forwards(), 3U);
}

TEST_F(SourceAccess, AFailedRepairReadsTheSourceThroughTheAccount)
{
    const auto id = hidden_file("solo.mkv");
    // Refuses without a call to Telegram; its text is expected again in the log line below.
    lend([](std::shared_ptr<mtproto::Client>,
            std::string,
            std::string) -> asio::awaitable<identities::AdminCheck> {
        co_return identities::AdminCheck{false, "nomina rifiutata"};
    });
    start(true);
    const LogCapture bot_log("bot");
    // Limits the search below to calls made from here on.
    const auto reads = world.telegram->calls().mark();
    const auto slots = three_at_once({id});
    ASSERT_EQ(slots.size(), 1U);
    EXPECT_TRUE(bot_log.contains("Accesso sorgente non riparato channel=-100" + std::to_string(hidden) +
                                 ": nomina rifiutata"));
    EXPECT_EQ(of_forwards(), 0U);
    // The account read the source message for the re-send.
    bool read_by_account = false;
    const auto owner = must(world.telegram->admin().account_id(BotWorld::ref_of("owner")));
    // The bot may call the same method, so the account that made the call and its outcome are
    // compared as well.
    for (const auto& call : world.telegram->calls().since(reads))
        read_by_account = read_by_account || (call.method == "channels.getMessages" &&
                                              call.account_id == owner && call.outcome == "ok");
    EXPECT_TRUE(read_by_account);
    // Telegram's access hashes are per account: the bot cannot send the media object the account read, so
    // the slot stays empty (and the caller answers that the original is not found) instead of a false copy.
    EXPECT_EQ(slots[0], 0);
    // The refusal may show up under either text, and one of them is enough.
    EXPECT_TRUE(bot_log.contains("Invio non ritentabile") || bot_log.contains("MEDIA_INVALID"));
}

// The same through a press: the user reads that the original is not available, gets no document, and is
// not charged for it.
TEST_F(SourceAccess, AMediaObjectOnlyTheAccountCanReadEndsInTheNotAvailableNotice)
{
    const auto id = hidden_file("solo.mkv");
    lend([](std::shared_ptr<mtproto::Client>,
            std::string,
            std::string) -> asio::awaitable<identities::AdminCheck> {
        co_return identities::AdminCheck{false, "nomina rifiutata"};
    });
    start(true);
    const auto sent = anna_asks(hidden, id, "solo.mkv");
    // Empty and not {-1}: the call returned, with nothing sent.
    EXPECT_TRUE(sent.empty());
    const auto chat = world.wait_bot_until(
        "anna",
        [](const auto& messages) {
            return std::any_of(messages.begin(), messages.end(), [](const auto& m) {
                return m.text.text.starts_with("⚠️ Contenuto originale non più disponibile.");
            });
        },
        kBound);
    // No message in the chat may carry media, so a document sent beside the notice would fail
    // here.
    for (const auto& m : chat)
        EXPECT_TRUE(std::holds_alternative<std::monostate>(m.media)) << world.transcript("anna");
    // The day comes from the simulator's clock, not from the machine's date.
    const auto used =
        storage::bot::get_download_count(world.anna, storage::bot::download_day(world.telegram->clock));
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(used.value(), 0);
}

TEST_F(SourceAccess, AStuckReadEndsAtItsBound)
{
    const auto id = hidden_file("stuck.mkv");
    lend([](std::shared_ptr<mtproto::Client>,
            std::string,
            std::string) -> asio::awaitable<identities::AdminCheck> {
        co_return identities::AdminCheck{false, "nomina rifiutata"};
    });
    // Matches only the owner's reads, so the bot's own calls are answered as usual.
    mtproto::sim::Match match;
    match.account = BotWorld::ref_of("owner");
    match.method = "channels.getMessages";
    match.times = -1;
    world.telegram->faults().add(match, mtproto::sim::Action::stall());
    start(true);
    const LogCapture bot_log("bot");
    // Measured on the simulator's clock, so the limits below are simulated time and not the time
    // the test takes.
    const auto before = world.telegram->clock.steady_now();
    const auto slots = three_at_once({id});
    const auto waited = world.telegram->clock.steady_now() - before;
    ASSERT_EQ(slots.size(), 1U);
    EXPECT_EQ(slots[0], 0);
    // This line names the source by its bare channel id, where the failed repair is logged with
    // "-100".
    EXPECT_TRUE(bot_log.contains("Sorgente Telegram non risolta ref=" + std::to_string(hidden) + ":" +
                                 std::to_string(id)));
    EXPECT_TRUE(bot_log.contains("fallback_error=timeout"));
    // The lower limit shows that the read was really waited for, the upper one that the stall did
    // not hold the delivery: 8.2 s passes, 7.9 s does not.
    EXPECT_GE(waited, std::chrono::seconds(8));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_F(SourceAccess, AFolderListMakesItsChannelReadableBeforeAnyPress)
{
    hidden_file("warm.mkv");
    lend(bot::channel_admin_promoter(runner, world.telegram->clock));
    // The press goes through the same delivery, whose own registry ends with this test.
    world.delivery = &delivery;
    // Set before the start. The fixture owns the bridge, and its destructor stops the bot before
    // the bridge goes.
    bridge = std::make_unique<bot::DeliveryBridge>(&delivery);
    world.conversation_delivery = bridge.get();
    {
        auto db = storage::sqlite::open(storage::bot::get_db_path());
        ASSERT_TRUE(db.ok());
        db.value()->exec("INSERT INTO users (telegram_id, status, banned, request_date) VALUES (" +
                         std::to_string(world.anna) + ", 1, 0, '2024-05-06 10:00:00')");
    }
    // No probe here: the commands and presses go through the real conversation.
    start(false);
    const auto promotions = world.telegram->calls().count("channels.editAdmin");
    // Gives the data of the first button with this label, or an empty string when there is none or
    // the message has no inline keyboard.
    const auto shows = [](const mtproto::Message& m, const std::string& label) {
        const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
        if (keyboard != nullptr)
            for (const auto& row : keyboard->rows)
                for (const auto& b : row)
                    if (b.text == label)
                        return std::string(b.data.begin(), b.data.end());
        return std::string();
    };
    world.send("anna", "/file");
    const auto root = world.wait_bot_until(
        "anna",
        [](const auto& ms) {
            return !ms.empty() && ms.back().text.text.find("Cartelle monitorate") != std::string::npos;
        },
        kBound);
    ASSERT_FALSE(root.empty()) << world.transcript("anna");
    const auto list_id = root.back().id;
    // The data is written by hand and leads straight to the folder, without a press on Film first.
    // The list is edited in place, so its message id stays the same.
    ASSERT_TRUE(world.answer(world.press_data("anna", list_id, "browse:matrix:0"), kBound));
    std::string send;
    world.wait_bot_until(
        "anna",
        [&](const auto& ms) {
            // The condition also stores the button's data in send, so the wait ends with the value
            // the later press needs.
            for (const auto& m : ms)
                if (m.id == list_id && !(send = shows(m, "💬 warm.mkv")).empty())
                    return true;
            return false;
        },
        kBound);
    ASSERT_FALSE(send.empty()) << world.transcript("anna");
    // Nobody pressed the file yet: the list alone has the account make the bot an admin of Nascosto.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // The promotion leaves no message in anna's chat to wait for, so its count is polled in real
    // time.
    while (world.telegram->calls().count("channels.editAdmin") == promotions &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(world.telegram->calls().count("channels.editAdmin") - promotions, 1);
    // With no forward so far, the promotion cannot have come from a delivery.
    EXPECT_EQ(of_forwards(), 0U);
    // The press then copies the file straight away, with no second promotion.
    ASSERT_TRUE(world.answer(world.press_data("anna", list_id, send), kBound));
    // The forward is logged when it is requested, so this does not wait for the document to
    // arrive.
    world.wait_bot_until(
        "anna", [&](const auto&) { return of_forwards() > 0; }, kBound);
    EXPECT_EQ(of_forwards(), 1U) << world.transcript("anna");
    // Compared with the same starting count as before the press, so a second promotion would make
    // it 2.
    EXPECT_EQ(world.telegram->calls().count("channels.editAdmin") - promotions, 1);
}

} // namespace
} // namespace qv::test::delivery
