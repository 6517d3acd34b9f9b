// A file press's follow-up work (the message with its delete button, the download's accounting) runs in the
// run that made it: the end of a run ends it, and the next run's presses get their own.

#include <thread>

#include "bot/ports/null_bot_services.h"
#include "storage/bot/download_stats.h"
#include "unit/bot/delivery/delivery_world.h"

namespace qv::test::delivery {
namespace {

class DeliveryRuns : public DeliveryWorld
{
protected:
    // The run ends before the bridge it calls is gone.
    ~DeliveryRuns() override { world.stop(); }

    /// The data of the button labelled `label` on `m`, or "".
    static std::string data_of(const mtproto::Message& m, const std::string& label)
    {
        if (const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons))
            for (const auto& row : keyboard->rows)
                for (const auto& b : row)
                    if (b.text == label)
                        return std::string(b.data.begin(), b.data.end());
        return {};
    }

    std::size_t options_shown()
    {
        std::size_t n = 0;
        for (const auto& m : world.messages("anna"))
            n += m.text.text.starts_with("Opzioni") && data_of(m, "Elimina") == "cleanup" ? 1 : 0;
        return n;
    }

    std::int64_t downloads_today()
    {
        const auto used =
            storage::bot::get_download_count(world.anna, storage::bot::download_day(world.telegram->clock));
        return used.ok() ? used.value() : -1;
    }

    std::unique_ptr<bot::DeliveryBridge> bridge;
};

TEST_F(DeliveryRuns, EveryRunsFilePressesGetTheirFollowUpWork)
{
    stored("matrix", "matrix.mkv");
    // The product's composition in small: presses reach the delivery through the bridge, which brings no
    // task registry of its own.
    world.delivery = &delivery;
    bridge = std::make_unique<bot::DeliveryBridge>(&delivery);
    world.conversation_delivery = bridge.get();
    {
        auto db = storage::sqlite::open(storage::bot::get_db_path());
        ASSERT_TRUE(db.ok());
        db.value()->exec("INSERT INTO users (telegram_id, status, banned, request_date) VALUES (" +
                         std::to_string(world.anna) + ", 1, 0, '2024-05-06 10:00:00')");
    }
    for (std::size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        start(false);
        world.send("anna", "/file");
        const auto root = world.wait_bot_until(
            "anna",
            [](const auto& ms) {
                return !ms.empty() && ms.back().text.text.find("Cartelle monitorate") != std::string::npos;
            },
            kBound);
        ASSERT_FALSE(root.empty()) << world.transcript("anna");
        const auto list_id = root.back().id;
        ASSERT_TRUE(world.answer(world.press_data("anna", list_id, "browse:matrix:0"), kBound));
        std::string send;
        world.wait_bot_until(
            "anna",
            [&](const auto& ms) {
                for (const auto& m : ms)
                    if (m.id == list_id && !(send = data_of(m, "💬 matrix.mkv")).empty())
                        return true;
                return false;
            },
            kBound);
        ASSERT_FALSE(send.empty()) << world.transcript("anna");
        ASSERT_TRUE(world.answer(world.press_data("anna", list_id, send), kBound));
        world.wait_bot_until(
            "anna", [&](const auto&) { return options_shown() >= run; }, kBound);
        EXPECT_EQ(options_shown(), run) << world.transcript("anna");
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (downloads_today() < static_cast<std::int64_t>(run) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(downloads_today(), static_cast<std::int64_t>(run));
        world.stop();
    }
}

// The same for the calls a test makes on the fixture's own delivery: each run's end ends their follow-up
// work, and the next run's calls get their own.
TEST_F(DeliveryRuns, TheFixturesOwnCallsGetTheirFollowUpWorkInEveryRun)
{
    const auto id = stored("matrix", "matrix.mkv");
    for (std::size_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        start(true);
        const auto sent = anna_asks(archive, id, "matrix.mkv");
        EXPECT_EQ(sent.size(), 1U) << world.transcript("anna");
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (downloads_today() < static_cast<std::int64_t>(run) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(downloads_today(), static_cast<std::int64_t>(run)) << world.transcript("anna");
        world.stop();
    }
}

} // namespace
} // namespace qv::test::delivery
