// TMDB cards reaching a user's chat on the simulated Telegram, with TMDB and its image host on loopback:
// a film card as a photo with its HTML caption, a season card, and the text card when the poster host
// fails.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "bot/delivery/tmdb/card_send.h"
#include "bot/delivery/tmdb/tmdb_card_services.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/send_queue.h"
#include "support/fixture_http_server.h"
#include "support/log_capture.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace {

namespace asio = boost::asio;
namespace sim = mtproto::sim;
namespace tmdb = qv::bot::tmdb;
using namespace std::chrono_literals;
using qv::test::FixtureRoute;

// The tests look up a film or a season, send its card through the bot's real send queue, and read
// the message back from the simulated Telegram. Two loopback servers stand in for the TMDB API and
// its image host. The simulation's io_context runs on its own thread while a second thread moves
// the virtual clock, so the test thread may block on a result. Work that touches the send queue
// therefore goes through on_loop.
constexpr const char* kOwner = "+390000000001";
constexpr const char* kAnna = "+390000000002";

// The picture is encoded in memory at the exact size asked for, so a test knows what the poster
// measured before it was processed.
std::string png_bytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

FixtureRoute route(std::string path, qv::test::FixtureAnswer answer, qv::test::FixturePairs query = {})
{
    FixtureRoute r;
    r.path = std::move(path);
    r.query = std::move(query);
    r.answer = std::move(answer);
    return r;
}

qv::test::FixtureAnswer image(std::string body, int status = 200)
{
    qv::test::FixtureAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "image/png"}};
    a.body = std::move(body);
    return a;
}

/// A picture sent with the message: a photo, as Telegram shows a card's poster (never a file to download).
bool has_picture(const mtproto::Message& message)
{
    // A photo without any size counts as no picture, since the film test measures the sizes.
    return message.photo() != nullptr && !message.photo()->sizes.empty();
}

/// A message as the user sees it: picture or text, the text, then each entity.
std::string shown(const mtproto::Message& message)
{
    // The golden file holds exactly this form, so a change to the layout here needs a new golden
    // file.
    std::string out = has_picture(message) ? "picture\n" : "text\n";
    out += message.text.text + "\n--\n";
    for (const auto& entity : message.text.entities)
        out += std::string(mtproto::name_of(entity.type)) + " " + std::to_string(entity.offset) + " " +
               std::to_string(entity.length) + "\n";
    return out;
}

class TmdbCardsInChat : public ::testing::Test
{
protected:
    // The order matters: the loopback servers come first because the card service needs their
    // addresses, then the simulated Telegram with its bot and user, then the send queue on its
    // client. The threads start last, when everything they touch exists.
    TmdbCardsInChat()
    {
        using qv::test::json_answer;
        tmdb_server.add(route(
            "/3/search/movie", json_answer("tmdb", "search_movie_matrix.json"), {{"query", "The Matrix"}}));
        tmdb_server.add(route("/3/movie/603", json_answer("tmdb", "movie_603.json")));
        tmdb_server.add(
            route("/3/search/tv", json_answer("tmdb", "search_tv_dark.json"), {{"query", "Dark"}}));
        tmdb_server.add(route("/3/tv/70523", json_answer("tmdb", "tv_70523.json")));
        tmdb_server.add(route("/3/tv/70523/season/1", json_answer("tmdb", "tv_70523_season_1.json")));
        // Only the w342 size is served for each poster, which is enough for a card whose first
        // download succeeds.
        images.add(route("/t/p/w342/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg", image(png_bytes(1000, 500))));
        images.add(route("/t/p/w342/5LoHuHWA4H8jElFlZDvsmU2n63b.jpg", image(png_bytes(200, 300))));
        cards = std::make_unique<tmdb::TmdbCards>(tmdb::TmdbCards::Config{
            root.path(),
            root / "cache/bot/tmdb_posters",
            qv::media::scrapers::TmdbEndpoints{tmdb_server.base_url() + "/3", images.base_url() + "/t/p"}});

        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner");
        sim::UserSpec user;
        user.phone = kAnna;
        user.first_name = "anna";
        user.username = "anna";
        builder.user(user);
        builder.bot(kOwner, "qv_main_bot");
        telegram = builder.build();
        token = builder.tokens().at(0);
        // A Telegram bot cannot open a private chat by itself, so Anna has to write first.
        EXPECT_TRUE(telegram->admin().post_text("@qv_main_bot", "/start", kAnna).ok());
        anna = telegram->admin().account_id(kAnna).value();
        client = telegram->start_bot(token, "bot_session");
        (void)telegram->run(client->get_entity("@anna"));

        const nlohmann::json config{
            {"bot_token", token}, {"api_id", 1}, {"api_hash", "abc"}, {"bot_name", "Quiverly Bot"}};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the bot state is built.
        std::ofstream(root / "config.json") << config.dump();
        auto options = qv::bot::bot_config_options(nullptr);
        options.path = [file = root / "config.json"] {
            return file;
        };
        options.media_tmdb_key = nullptr;
        state = std::make_unique<qv::bot::BotState>(std::move(options), runner);
        state->signature().set("qv_main_bot", "Quiverly Bot");

        run = std::make_shared<qv::bot::RunContext>();
        run->client = client;
        qv::bot::SendQueue::Deps deps;
        deps.client = client;
        deps.clock = &telegram->clock;
        deps.bot_token = token;
        deps.seed = 3;
        // The queue is bound to the simulation's executor, which is why it is started and stopped
        // on the loop thread.
        run->sendq = std::make_unique<qv::bot::SendQueue>(
            telegram->ioc.get_executor(), std::move(deps), qv::bot::SendQueueSettings{});
        env.state = state.get();
        env.clock = &telegram->clock;
        env.files = &runner;
        env.run = run;
        env.bot_token = token;
        env.media_roots.data_root = root.path();

        // Keeps run() from returning while no work is pending, as between two calls of on_loop.
        loop_work.emplace(telegram->ioc.get_executor());
        // The context was already driven on this thread during the setup; once it has stopped,
        // run() would return at once without a restart.
        telegram->ioc.restart();
        loop_thread = std::thread([this] { telegram->ioc.run(); });
        // Time moves only while something sleeps on the clock: 100 virtual milliseconds for every
        // pause of 2 real ones, so a wait of one virtual second takes ten rounds.
        pump = std::thread([this] {
            while (!quit) {
                if (telegram->clock.sleepers() > 0)
                    telegram->clock.advance(100ms);
                std::this_thread::sleep_for(2ms);
            }
        });
        on_loop([this]() -> asio::awaitable<void> {
            run->sendq->start();
            co_return;
        });
    }

    ~TmdbCardsInChat() override
    {
        // The queue is stopped while the loop and the clock still run, since the stop is itself a
        // coroutine on that loop. Only then does the clock thread end, followed by the guard, the
        // loop and the pool. Both threads must be joined, because destroying a joinable
        // std::thread ends the program.
        on_loop([this]() -> asio::awaitable<void> { co_await run->sendq->stop(); });
        quit = true;
        pump.join();
        loop_work.reset();
        telegram->ioc.stop();
        loop_thread.join();
        pool.stop();
    }

    // Runs a coroutine on the loop thread and blocks the caller until it ends. The task is held by
    // value, so the captures its coroutine reads stay alive during the wait.
    template <class F> void on_loop(F task)
    {
        auto done = asio::co_spawn(telegram->ioc, task(), asio::use_future);
        // The limit is real time, not virtual. A fatal assertion needs a function returning void,
        // so results come out through captured references.
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        // Throws here, on the test thread, whatever the coroutine threw.
        done.get();
    }

    tmdb::SentCard send(const nlohmann::json& enrichment)
    {
        tmdb::SentCard sent;
        on_loop([&]() -> asio::awaitable<void> {
            // The result is written on the loop thread and read only after on_loop has waited for
            // it.
            sent = co_await tmdb::send_tmdb_card(env, *cards, http, anna, enrichment, {}, {}, nullptr);
        });
        return sent;
    }

    mtproto::Message last_from_bot()
    {
        sim::MessagesQuery query;
        query.oldest_first = true;
        auto page = telegram->admin().messages("@qv_main_bot", kAnna, query);
        EXPECT_TRUE(page.ok());
        mtproto::Message out;
        // The messages come oldest first and each match overwrites the last, so the newest one not
        // sent by Anna remains. Her /start is skipped, and with no answer from the bot the result
        // is an empty message.
        for (const auto& m : page.value().messages)
            if (m.sender != anna)
                out = m;
        return out;
    }

    qv::bot::TmdbLookup lookup() const { return {"chat-test-key", 75, "it", "IT"}; }

    // Declared first because the card service and the configuration file use its path, and so
    // removed last.
    qv::test::TempDataRoot root;
    qv::test::FixtureHttpServer tmdb_server;
    qv::test::FixtureHttpServer images;
    std::unique_ptr<tmdb::TmdbCards> cards;
    std::unique_ptr<qv::test::SimTelegram> telegram;
    std::string token;
    std::int64_t anna = 0;
    std::shared_ptr<mtproto::Client> client;
    // The pool, its runner and the bounded runner each build on the one before, so this order must
    // stay.
    qv::WorkerPool pool{4};
    qv::WorkerPoolRunner runner{pool};
    qv::BoundedRunner http{runner, 2};
    std::unique_ptr<qv::bot::BotState> state;
    std::shared_ptr<qv::bot::RunContext> run;
    qv::bot::BotEnv env;
    // Optional, because the guard needs the simulation's executor, which exists only once the
    // constructor has built it, and because the destructor has to release it early.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop_work;
    std::thread loop_thread, pump;
    // Atomic, since the destructor sets it while the clock thread reads it.
    std::atomic<bool> quit{false};
};

TEST_F(TmdbCardsInChat, FilmCardGoesAsAPhotoWithItsHtmlCaption)
{
    const auto card = cards->enrich_folder("The Matrix (1999)", "movie", lookup());
    ASSERT_TRUE(card);
    const auto sent = send(*card);
    EXPECT_EQ(sent.mode, tmdb::SentCard::Mode::poster);
    const auto message = last_from_bot();
    // The comparison covers the picture, the caption and the position of each entity, so a shift
    // in the formatting fails as well as a changed word.
    const auto golden = qv::test::read_text_file(qv::test::test_data_path("bot/tmdb_card_matrix.txt"));
    EXPECT_EQ(shown(message), golden) << shown(message);
    // The photo sent is the normalised copy in the private poster folder (320 x 480, never enlarged).
    ASSERT_EQ(images.requests().size(), 1u);
    ASSERT_NE(message.photo(), nullptr);
    // Telegram keeps a photo in several sizes, so the largest width and height are taken over all
    // of them.
    int widest = 0, tallest = 0;
    for (const auto& size : message.photo()->sizes) {
        widest = std::max(widest, size.w);
        tallest = std::max(tallest, size.h);
    }
    EXPECT_EQ(std::pair(widest, tallest), std::pair(320, 480));
}

TEST_F(TmdbCardsInChat, SeasonCard)
{
    // The folder names carry the data: "Dark (2017)" gives the title and year, and "Stagione 01"
    // becomes season 1 in the card.
    const auto card = cards->enrich_season("Dark (2017)", "Stagione 01", lookup());
    ASSERT_TRUE(card);
    EXPECT_EQ(send(*card).mode, tmdb::SentCard::Mode::poster);
    const auto message = last_from_bot();
    EXPECT_TRUE(has_picture(message));
    EXPECT_TRUE(message.text.text.starts_with("📺 Dark · Stagione 1 (2017)\n")) << message.text.text;
    EXPECT_NE(message.text.text.find("📌 STAGIONE  2 episodi · Dal 2017-12-01 · Ended"), std::string::npos);
    ASSERT_FALSE(message.text.entities.empty());
    EXPECT_EQ(message.text.entities.front().type, mtproto::EntityType::bold);
    // The bold part starts at the first character, so the title line opens the formatting.
    EXPECT_EQ(message.text.entities.front().offset, 0);
}

TEST_F(TmdbCardsInChat, CardGoesAsTextWhenThePosterHostFails)
{
    // Set up before the card is sent, so that the warning about the failed download is caught.
    qv::test::LogCapture log("bot.tmdb");
    // Copied out of the result so that the poster path can be changed; the rest of the card stays
    // as TMDB gave it.
    auto card = *cards->enrich_folder("The Matrix (1999)", "movie", lookup());
    card["poster_path"] = "/absent.jpg"; // the image host answers 404 for every size
    EXPECT_EQ(send(card).mode, tmdb::SentCard::Mode::text);
    const auto message = last_from_bot();
    // Stricter than finding no photo: the message must carry no media of any kind.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(message.media));
    EXPECT_TRUE(message.text.text.starts_with("🎬 The Matrix (1999)\n")) << message.text.text;
    // A failed size leads to the next one, and only after the fourth is the card sent as text.
    EXPECT_EQ(images.requests().size(), 4u); // w342, w500, w780, original
    EXPECT_TRUE(log.contains("TMDB: download poster fallito, uso testo"));
}

} // namespace
