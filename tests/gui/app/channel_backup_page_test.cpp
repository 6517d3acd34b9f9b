// The Telegram Backup page as the window builds it (its services from the composition root, over the data
// root's settings, bot registry and cursor file) on the simulated Telegram, the account on a loop of its own
// and two backup bots: a whole channel copied with its bar and counts, the live rate, pause, resume and stop,
// the resume from the cursor, and the note when no backup bot is configured.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "app/page_factories.h"
#include "base/loop.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "pages/channel_backup/channels_backup_tab.h"
#include "shell/lazy_pages.h"
#include "storage/channel_monitor/channel_monitor_store.h"
#include "storage/settings/settings_store.h"
#include "support/page_shot.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace {

namespace cb = qv::pages::channel_backup;

constexpr const char* kOwner = "+390000000001";

class ChannelBackupFixture : public ::testing::Test
{
protected:
    ChannelBackupFixture()
    {
        std::filesystem::create_directories(root / "backend");
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(root.path()));
        // The cursor file's place is fixed once per process: a later test of the same process finds it under
        // the first one's data root, and starts it empty.
        const std::filesystem::path& cursors = qv::storage::channel_monitor::DB_PATH();
        const std::filesystem::path earlier_root = cursors.parent_path().parent_path();
        if (earlier_root != root.path()) {
            m_made_root = !std::filesystem::exists(earlier_root) ? earlier_root : std::filesystem::path();
            std::filesystem::create_directories(cursors.parent_path());
            std::filesystem::remove(cursors);
        }
        qv::test::SimTelegramBuilder builder;
        builder.user(kOwner, "Owner")
            .bot(kOwner, "one_bot")
            .bot(kOwner, "two_bot")
            .channel(kOwner, "Src", "srcvault")
            .channel(kOwner, "Dst", "dstvault");
        sim = builder.build();
        tokens = builder.tokens();
        src = builder.channels()[0];
        dst = builder.channels()[1];
        for (const char* bot : {"@one_bot", "@two_bot"})
            for (const auto chat : {src, dst})
                EXPECT_TRUE(
                    sim->admin().set_admin(std::to_string(chat), bot, mtproto::AdminRights::all(), "").ok());
        for (int i = 0; i < 12; ++i)
            (void)sim->post_document(
                std::to_string(src), kOwner, "bytes " + std::to_string(i), "m" + std::to_string(i) + ".mkv");
        const auto session = sim->login(kOwner)->session_string();
        loop->start();
        account_client = sim->factory()->user_client(loop->executor(), session, sim->options());
        EXPECT_TRUE(loop->submit(account_client->connect(), std::chrono::seconds(10)).ok());
        EXPECT_TRUE(loop->submit(dialogs(account_client), std::chrono::seconds(10)).ok());
    }

    ~ChannelBackupFixture() override
    {
        tab.reset();
        (void)loop->submit(account_client->disconnect(), std::chrono::seconds(10));
        loop->stop();
        if (!m_made_root.empty())
            std::filesystem::remove_all(m_made_root);
    }

    static qv::Awaitable<void> dialogs(std::shared_ptr<mtproto::Client> client)
    {
        (void)co_await client->get_dialogs(0);
    }

    /// The page the window's "Telegram Backup" builds, with `config` as the data root's settings.
    cb::ChannelsBackupTab& make(const nlohmann::json& config)
    {
        EXPECT_TRUE(qv::storage::settings::save_config(config));
        qv::shell::PageContext context;
        context.current_account = [this]() -> std::optional<qv::ui::CurrentAccount> {
            return qv::ui::CurrentAccount{account_client, loop};
        };
        const auto factories = qv::app::page_factories(nullptr, sim->factory());
        QWidget* page = factories.at("telegram_backup_tab")(context);
        tab.reset(dynamic_cast<cb::ChannelsBackupTab*>(page));
        EXPECT_NE(tab, nullptr);
        if (tab == nullptr) {
            delete page;
            throw std::runtime_error("not the Telegram Backup page");
        }
        settle();
        tab->select("Src", "Dst");
        settle();
        return *tab;
    }

    nlohmann::json two_bots() const { return nlohmann::json{{"BOT_TOKENS", tokens}}; }

    void settle()
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return tab->idle(); }, 120000));
        QApplication::processEvents();
    }

    std::size_t media_in(mtproto::PeerId chat)
    {
        mtproto::HistoryQuery query;
        query.limit = 100;
        auto owner = sim->login(kOwner);
        auto page = sim->run(owner->get_history(chat, query)).messages;
        std::erase_if(page, [](const mtproto::Message& m) { return !m.document() && !m.photo(); });
        return page.size();
    }

    QString finished_after(QSignalSpy& spy)
    {
        EXPECT_TRUE(spy.count() > 0 || spy.wait(120000));
        settle();
        return spy.isEmpty() ? QString() : spy.last().at(0).toString();
    }

    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::vector<std::string> tokens;
    mtproto::PeerId src = 0, dst = 0;
    std::shared_ptr<qv::Loop> loop = std::make_shared<qv::Loop>("account");
    std::shared_ptr<mtproto::Client> account_client;
    std::unique_ptr<cb::ChannelsBackupTab> tab;
    std::filesystem::path m_made_root; // an earlier test's data root, made again for the cursor file
};

using ChannelBackupGui = ChannelBackupFixture;

TEST_F(ChannelBackupGui, AChannelOfTwelveMediaIsCopiedWithTheLiveRateAndTheNextRunResumes)
{
    auto& page = make(two_bots());
    EXPECT_TRUE(page.tokens_text().startsWith("Bot di backup disponibili: 2"))
        << page.tokens_text().toStdString();
    EXPECT_TRUE(page.resume_text().startsWith("Nessun cursore salvato")) << page.resume_text().toStdString();
    page.set_rate(60);
    QSignalSpy done(&page, &cb::ChannelsBackupTab::run_finished);
    page.start();
    ASSERT_TRUE(page.running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.copied() >= 1; }, 60000));
    page.set_rate(90);
    EXPECT_TRUE(page.log_text().contains("Limite live aggiornato: 90 msg/min."));
    const QString text = finished_after(done);
    EXPECT_TRUE(text.startsWith("Backup concluso: copiati 12, spariti 0, registrati 0, errori 0."))
        << text.toStdString();
    EXPECT_EQ(page.progress_value(), page.progress_maximum()); // every listed message scanned
    EXPECT_GE(page.progress_maximum(), 12);
    EXPECT_EQ(media_in(dst), 12u);
    EXPECT_TRUE(page.resume_text().startsWith("Ripresa dal messaggio")) << page.resume_text().toStdString();

    page.start();
    const QString again = finished_after(done);
    EXPECT_TRUE(again.startsWith("Backup concluso: copiati 0")) << again.toStdString();
    EXPECT_EQ(media_in(dst), 12u);
}

TEST_F(ChannelBackupGui, PauseHoldsTheCountResumeGoesOnAndStopEndsTheRun)
{
    auto& page = make(two_bots());
    page.set_rate(60);
    QSignalSpy done(&page, &cb::ChannelsBackupTab::run_finished);
    page.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.copied() >= 1; }, 60000));
    page.toggle_pause();
    // A send already given its slot still goes out, within one spacing (1 s at 60 msg/min).
    QTest::qWait(3000);
    const qint64 held = page.copied();
    QTest::qWait(3000);
    EXPECT_EQ(page.copied(), held);
    qv::test::save_page_shot(page, "channel_backup_page.png", QSize(1000, 700)); // a run under way
    page.toggle_pause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.copied() > held; }, 60000));
    page.stop();
    const QString text = finished_after(done);
    EXPECT_TRUE(text.startsWith("Backup concluso: copiati")) << text.toStdString();
    EXPECT_LT(page.copied(), 12);
    EXPECT_FALSE(page.running());
    EXPECT_TRUE(page.resume_text().startsWith("Ripresa dal messaggio")) << page.resume_text().toStdString();
}

TEST_F(ChannelBackupGui, WithOnlyThePrimaryTokenTheAccountCopiesAlone)
{
    auto& page = make(nlohmann::json{{"BOT_TOKEN", tokens.at(0)}});
    EXPECT_TRUE(page.tokens_text().contains("l'account principale copia da solo"))
        << page.tokens_text().toStdString();
    EXPECT_TRUE(page.tokens_text().contains("Impostazioni ▸ Bot Tokens"));
    // The same channel twice is refused, in the window's own message box.
    page.select("Src", "Src");
    QSignalSpy done(&page, &cb::ChannelsBackupTab::run_finished);
    QString shown;
    QTimer answer;
    answer.setInterval(50);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    answer.start();
    page.start();
    answer.stop();
    EXPECT_EQ(shown, "Sorgente e destinazione devono essere canali diversi.");
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toString(), "Sorgente e destinazione devono essere canali diversi.");
    EXPECT_FALSE(page.running());
}

} // namespace
