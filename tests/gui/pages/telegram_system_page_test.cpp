// The Telegram System page offscreen over a real database.db and the simulated Telegram, the account on a
// loop of its own: the queue that renames leave, the rewrite of the stale captions with its stop and
// resume, the sync and the clean, and one run per channel.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "base/clock.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "file_manager/folder_ops.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/faults.h"
#include "pages/telegram_maintenance/telegram_system_tab.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "ui/theme/theme_tokens.h"

namespace {

namespace tm = qv::pages::telegram_maintenance;

constexpr const char* kOwner = "+390000000001";

// Gives each test a simulated Telegram with an owner, a bot and a channel, a database with one
// folder, and an account client connected on its own loop. Files and renames are made first, then
// make() builds the page over them.
class TelegramSystemFixture : public ::testing::Test
{
protected:
    TelegramSystemFixture()
    {
        // Set before any store is opened, so the stores that take their place from the environment
        // land in the temporary root.
        qputenv("QUIVERLY_DATA_DIR", QByteArray::fromStdString(root.path().string()));
        index.db_path = root / "database.db";
        EXPECT_TRUE(qv::storage::index::create_tables(index.db_path).ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").bot(kOwner, "reader_bot").channel(kOwner, "Films", "films");
        sim = builder.build();
        films = builder.channels()[0];
        bot_tokens = builder.tokens();
        const auto session = sim->login(kOwner)->session_string();
        // The loop has to run before anything is submitted to it, or the connect below would wait
        // for its full time.
        loop->start();
        account_client = sim->factory()->user_client(loop->executor(), session, sim->options());
        EXPECT_TRUE(loop->submit(account_client->connect(), std::chrono::seconds(10)).ok());
        // In MTProto a channel is addressed by its id and an access hash, and the dialog list
        // brings both; it is read before a run needs the channel.
        EXPECT_TRUE(loop->submit(dialogs(account_client), std::chrono::seconds(10)).ok());
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES"
                " ('mv00000001', 'Movies', '/Movies', '0000000000', 'folder', 'active')");
    }

    ~TelegramSystemFixture() override
    {
        // The order counts: the page goes first, then the pool's work ends, then the client
        // disconnects while its loop still runs, and the loop stops last.
        tab.reset();
        pool->stop();
        (void)loop->submit(account_client->disconnect(), std::chrono::seconds(10));
        loop->stop();
    }

    // Takes the pointer by value, so the coroutine's frame keeps the client alive until the call
    // is done.
    static qv::Awaitable<void> dialogs(std::shared_ptr<mtproto::Client> client)
    {
        (void)co_await client->get_dialogs(0);
    }

    /// The page; with `bots`, the rewrite may use the settings' bots, as the window gives them to it.
    tm::TelegramSystemTab& make(bool bots = false)
    {
        tm::TelegramSystemServices services;
        const auto ref = index;
        services.index = [ref] {
            return ref;
        };
        services.pool = pool;
        services.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            return qv::ui::CurrentAccount{account_client, loop};
        };
        services.prompter = &prompter;
        // A fixed list of two channels, which is the count that the page reports; nothing is asked
        // of the account.
        services.channels =
            [this](const qv::ui::CurrentAccount&) -> qv::Result<std::vector<qv::identities::ChannelEntry>> {
            return std::vector<qv::identities::ChannelEntry>{{"Messaggi salvati", 4242}, {"Films", films}};
        };
        services.open_library = [this] {
            ++library_opened;
        };
        services.open_bot_rights = [this] {
            ++rights_opened;
        };
        // Left unset otherwise, in which case the captions are edited through the account.
        if (bots)
            services.bots = [this](qv::BlockingRunner& runner) {
                const qv::storage::bot_access::BotAccessDb access;
                qv::identities::BotChannelServices out;
                out.factory = sim->factory();
                out.clock = &qv::system_clock();
                // A plain pointer to the runner passed in, which has to outlive what is returned
                // here.
                out.runner = &runner;
                out.registry = std::make_shared<qv::identities::AsyncBotAccess>(runner, access);
                out.scheduler = std::make_shared<qv::identities::scheduler::AsyncBotRuntime>(
                    qv::identities::scheduler::BotRuntimeManager(access), runner);
                return out;
            };
        tab = std::make_unique<tm::TelegramSystemTab>(std::move(services));
        settle();
        // The first option limits a rewrite to the queue and is switched on when renames left
        // something there. The queue is known only after the first load, hence the settle before
        // it.
        tab->set_options(tab->queued() > 0, false, true, false);
        return *tab;
    }

    void settle()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return tab->idle(); }, 60000));
        QApplication::processEvents();
    }

    /// A document posted with its caption "Path: Movies" and its row in Movies; its message id.
    std::string file(const std::string& name, const std::string& status = "active")
    {
        // The post comes first because the row needs the message id that it returns.
        const auto m = sim->post_document(std::to_string(films), kOwner, "bytes of " + name, name);
        SQLite::Database db(index.db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(
            db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, original_filename, date,"
            " caption, parent_id, type, ext, status) VALUES (?, ?, 8, ?, ?, '2024-01-01', '',"
            " 'mv00000001', 'file', '.mkv', ?)");
        q.bind(1, std::to_string(m.id));
        // The table holds the bare channel id, while the simulator is addressed with the full peer
        // id; the rename below uses the bare form as well.
        q.bind(2, std::to_string(mtproto::bare_id(films)));
        q.bind(3, name);
        q.bind(4, name);
        q.bind(5, status);
        q.exec();
        return std::to_string(m.id);
    }

    void rename(const std::string& message, const std::string& name)
    {
        // Goes through the file manager and not through plain SQL, for it is the rename that puts
        // the caption in the queue.
        const auto done =
            qv::file_manager::rename_file(index, message, std::to_string(mtproto::bare_id(films)), name);
        ASSERT_TRUE(done.ok()) << done.error().message;
        ASSERT_TRUE(done.value());
    }

    /// The caption Telegram holds for a message.
    std::string caption_of(const std::string& message)
    {
        mtproto::HistoryQuery query;
        query.limit = 100;
        // A login of its own reads what the server holds, independent of the page's client and the
        // database.
        auto owner = sim->login(kOwner);
        for (const auto& m : sim->run(owner->get_history(films, query)).messages)
            if (std::to_string(m.id) == message)
                return m.text.text;
        // Tells a message that no longer exists from one whose caption is empty.
        return "<gone>";
    }

    std::size_t posts()
    {
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto owner = sim->login(kOwner);
        auto page = sim->run(owner->get_history(films, query)).messages;
        // Service messages stand in the history too but are not posts, so they are left out of the
        // count.
        std::erase_if(page, [](const mtproto::Message& m) { return m.is_service; });
        return page.size();
    }

    QString finished_after(QSignalSpy& spy)
    {
        // A spy used for a second run still holds the signals of the first, so this may pass at
        // once. The settle below then waits for the current run, and last() picks its text.
        EXPECT_TRUE(spy.count() > 0 || spy.wait(60000));
        settle();
        return spy.isEmpty() ? QString() : spy.last().at(0).toString();
    }

    std::int64_t count(const std::string& sql)
    {
        // SQLiteCpp opens read-only by default, so a count cannot change the database.
        return SQLite::Database(index.db_path.string()).execAndGet(sql).getInt64();
    }

    qv::test::TempDataRoot root;
    std::vector<std::string> bot_tokens;
    qv::file_manager::IndexRef index;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId films = 0;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> account_client;
    std::shared_ptr<qv::WorkerPool> pool = std::make_shared<qv::WorkerPool>(2);
    qv::test::FakePrompter prompter;
    std::unique_ptr<tm::TelegramSystemTab> tab;
    int library_opened = 0;
    int rights_opened = 0;
};

using TelegramSystemGui = TelegramSystemFixture;

// Three files are posted and two renamed; the third shows that a rewrite of the queue leaves the
// other captions alone.
TEST_F(TelegramSystemGui, TwoRenamesQueueTwoCaptionsAndAStaleOnlyRewriteChangesThem)
{
    const auto one = file("one.mkv");
    const auto two = file("two.mkv");
    (void)file("three.mkv");
    rename(one, "uno.mkv");
    rename(two, "due.mkv");
    auto& page = make();
    EXPECT_EQ(page.channel_count(), 2);
    EXPECT_EQ(page.queued(), 2);
    QSignalSpy done(&page, &tm::TelegramSystemTab::run_finished);
    page.start_rewrite();
    const QString text = finished_after(done);
    // "su 2" counts the queued captions, without the third file.
    EXPECT_TRUE(text.startsWith(
        "Riscrittura completata: modificate 2, già corrette 0, fallite 0, bloccate 0 (su 2)."))
        << text.toStdString();
    // rfind at position 0 is a test for the beginning, so the other lines of the caption are left
    // open.
    EXPECT_EQ(caption_of(one).rfind("fileName: uno.mkv", 0), 0u) << caption_of(one);
    EXPECT_EQ(caption_of(two).rfind("fileName: due.mkv", 0), 0u) << caption_of(two);
    EXPECT_EQ(page.queued(), 0);
    EXPECT_TRUE(page.log_text().contains("[caption]"));
    EXPECT_EQ(page.progress_text(), "Caption 2/2");

    page.open_library();
    EXPECT_EQ(library_opened, 1);
}

TEST_F(TelegramSystemGui, AStoppedRewriteGoesOnWithTheJobsItHadLeft)
{
    std::vector<std::string> ids;
    for (const char* name : {"a.mkv", "b.mkv", "c.mkv"})
        ids.push_back(file(name));
    for (std::size_t i = 0; i < ids.size(); ++i)
        rename(ids[i], "renamed" + std::to_string(i) + ".mkv");
    // The second edit meets a long flood wait: the stop comes while the run waits.
    mtproto::sim::Match second;
    second.method = "messages.editMessage";
    // Lets the first edit through, so the fault strikes the second one.
    second.skip = 1;
    const auto fault = sim->faults().add(second, mtproto::sim::Action::flood(600));
    auto& page = make();
    ASSERT_EQ(page.queued(), 3);
    // The whole channel, not only the queue: what goes on next is the session's, not the queue's.
    page.set_options(false, false, true, false);
    QSignalSpy done(&page, &tm::TelegramSystemTab::run_finished);
    page.start_rewrite();
    // Stopping before the fault is hit could end the run with no caption changed; waiting for it
    // fixes the count at one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->faults().hits(fault) > 0; }, 60000));
    qv::test::save_page_shot(page, "telegram_system_page.png", QSize(1100, 700)); // one of three done
    page.stop();
    const QString stopped = finished_after(done);
    EXPECT_TRUE(stopped.startsWith("Riscrittura interrotta: modificate 1")) << stopped.toStdString();
    // Three were queued and one was edited before the stop.
    EXPECT_EQ(page.queued(), 2);

    // Without this the second run would meet the same flood wait again.
    sim->faults().remove(fault);
    page.set_options(false, false, true, false);
    page.start_rewrite();
    const QString resumed = finished_after(done);
    // The session remembers its three jobs and takes up the two left, instead of starting over on
    // the channel.
    EXPECT_TRUE(page.log_text().contains("Ripresa della sessione: 2 lavori rimasti di 3."))
        << page.log_text().toStdString();
    // Counts the second run alone: 2, not 3.
    EXPECT_TRUE(resumed.startsWith("Riscrittura completata: modificate 2")) << resumed.toStdString();
    EXPECT_EQ(page.queued(), 0);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(caption_of(ids[i]).rfind("fileName: renamed" + std::to_string(i) + ".mkv", 0), 0u)
            << caption_of(ids[i]);
}

TEST_F(TelegramSystemGui, ABotThatMayOnlyReadTheChannelLeavesTheCaptionsInAttesaWithTheLinkToItsRights)
{
    const auto one = file("one.mkv");
    const auto two = file("two.mkv");
    rename(one, "uno.mkv");
    rename(two, "due.mkv");
    // The channel's one bot is a member that reads: the rewrite waits for it rather than editing as the
    // account.
    qv::storage::settings::testing::reset_settings_store(
        qv::storage::settings::settings_paths_from_environment(root.path()));
    // The bot takes three steps: its token in the settings, its membership in the channel, and a
    // saved row of its rights. The row grants reading and says nothing of editing.
    ASSERT_TRUE(qv::storage::settings::save_config({{"BOT_TOKENS", bot_tokens}}));
    ASSERT_TRUE(sim->admin().member_add(std::to_string(films), "@reader_bot").ok());
    const auto saved = qv::identities::save_channel_access_rows(
        qv::storage::bot_access::BotAccessDb(),
        nlohmann::json::array({{{"channel_id", std::to_string(films)},
                                {"token", bot_tokens.at(0)},
                                {"active", 1},
                                {"is_member", true},
                                {"can_read", true},
                                {"status", "lettura ok"},
                                {"role", "membro"}}}));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    auto& page = make(true);
    ASSERT_EQ(page.queued(), 2);
    // The last option is switched on in this test alone, the one whose page is given bots.
    page.set_options(true, false, true, true);
    auto* link = page.findChild<QLabel*>(QStringLiteral("telegramSystemRightsLinkLabel"));
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isHidden());
    // Marks the call log, so that the calls of the setup are not searched below.
    const auto mark = sim->calls().mark();
    QSignalSpy done(&page, &tm::TelegramSystemTab::run_finished);
    page.start_rewrite();
    const QString text = finished_after(done);
    EXPECT_TRUE(text.startsWith(
        "Riscrittura completata: modificate 0, già corrette 0, fallite 0, bloccate 2 (su 2)."))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains("IN ATTESA: 2 caption aspettano un bot con il permesso di modifica su questo canale."))
        << text.toStdString();
    EXPECT_EQ(page.result_text(), text);
    // Looks through the calls whoever made them, so an edit by the account in the bot's place
    // would be found too.
    for (const auto& call : sim->calls().since(mark))
        EXPECT_NE(call.method, "messages.editMessage") << "nothing is edited, by the bot or the account";
    EXPECT_EQ(caption_of(one), "");
    EXPECT_EQ(page.queued(), 2) << "the blocked captions stay queued";
    EXPECT_FALSE(link->isHidden());
    // Sends the label's signal directly, in place of a click on the link.
    Q_EMIT link->linkActivated(QStringLiteral("rights"));
    EXPECT_EQ(rights_opened, 1);
}

TEST_F(TelegramSystemGui, SyncAndCleanReportTheirResultsAndASecondRunOnTheChannelIsRefused)
{
    const auto one = file("one.mkv");
    (void)file("gone.mkv", "deleted");
    auto& page = make();
    QSignalSpy done(&page, &tm::TelegramSystemTab::run_finished);
    page.start_sync();
    EXPECT_TRUE(page.has_running_work());
    // While the sync runs, anything else on the channel is refused with a note.
    page.start_rewrite();
    // The refusal is reported through the same signal and before start_rewrite() returns, so it is
    // the first entry, ahead of the sync's own result.
    ASSERT_GE(done.count(), 1);
    EXPECT_TRUE(
        done.first().at(0).toString().startsWith("Su questo canale è già in corso: Sincronizzazione."));
    const QString synced = finished_after(done);
    // One caption changed: the row marked deleted is not given a new one.
    EXPECT_TRUE(synced.startsWith("Sincronizzazione completata: modificate 1")) << synced.toStdString();
    EXPECT_EQ(caption_of(one).rfind("fileName: one.mkv", 0), 0u) << caption_of(one);

    // Answers the question that the clean asks before it deletes.
    prompter.yes_no.push_back(true);
    page.start_clean();
    const QString cleaned = finished_after(done);
    EXPECT_TRUE(cleaned.startsWith("Pulizia completata: cancellati 1")) << cleaned.toStdString();
    // Two documents were posted; the deleted one has left the channel, and the next check shows
    // its row gone as well.
    EXPECT_EQ(posts(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE status = 'deleted'"), 0);
}

TEST_F(TelegramSystemGui, TheDarkThemeDrawsThePageFromItsDarkTokens)
{
    const auto one = file("one.mkv");
    rename(one, "uno.mkv");
    // Set before the page is made, so that it is built with the dark colours.
    qApp->setProperty(qv::ui::kDarkModeProperty, true);
    auto& page = make();
    EXPECT_EQ(page.queued(), 1);
    // Drawn dark: the page's pixels are dark on average.
    page.resize(1100, 700);
    const QImage image = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
    double light = 0;
    // Every seventh pixel in both directions is enough for an average.
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            light += qGray(image.pixel(x, y));
    // Adding 6 before dividing by 7 rounds up, which is the number of steps the loops take: a
    // height of 700 gives 100 rows, a width of 1100 gives 158 columns.
    light /= ((image.height() + 6) / 7) * ((image.width() + 6) / 7);
    // qGray runs from 0 for black to 255 for white, so the average has to lie below the middle.
    EXPECT_LT(light, 110.0);
    qv::test::save_page_shot(page, "telegram_system_page_dark.png", QSize(1100, 700));
    // An invalid QVariant removes the property from the application, which outlives this test, so
    // later pages are not drawn dark.
    qApp->setProperty(qv::ui::kDarkModeProperty, QVariant());
}

} // namespace
