#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QThread>

#include "base/atomic_file.h"
#include "base/loop.h"
#include "base/worker_pool.h"
#include "identities/shared_loop.h"
#include "mtproto/sim/faults.h"
#include "shell/telegram_auth_worker.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

using qv::shell::TelegramAuthWorker;

constexpr const char* kPhone = "+390000000001";
constexpr auto kWait = std::chrono::seconds(20); // a bound, not a timing expectation

class LoginWorker : public ::testing::Test
{
protected:
    explicit LoginWorker(const std::string& password = "secret")
    {
        SimTelegramBuilder builder;
        builder.user(kPhone, "Demo", password);
        sim = builder.build();
        SQLite::Database db((root / "database.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
    }

    std::unique_ptr<TelegramAuthWorker> make_worker(const QString& phone = QString::fromLatin1(kPhone))
    {
        TelegramAuthWorker::Services services;
        services.factory = sim->factory();
        services.files =
            storage::sessions::SessionFileStore({root.path()}, std::shared_ptr<const crypto::Fernet>());
        services.index_db = root / "database.db";
        auto worker = std::make_unique<TelegramAuthWorker>(
            kSimApiId, QString::fromLatin1(kSimApiHash), phone, false, std::move(services));
        const auto record = [this](const char* name) {
            return [this, name] {
                signals.push_back(name);
                on_gui_thread =
                    on_gui_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
            };
        };
        QObject::connect(worker.get(), &TelegramAuthWorker::connected, worker.get(), record("connected"));
        QObject::connect(
            worker.get(), &TelegramAuthWorker::code_required, worker.get(), record("code_required"));
        QObject::connect(
            worker.get(), &TelegramAuthWorker::password_required, worker.get(), record("password_required"));
        QObject::connect(worker.get(), &TelegramAuthWorker::error, worker.get(), [this](const QString& text) {
            signals.push_back("error:" + text.toStdString());
        });
        return worker;
    }

    [[nodiscard]] std::filesystem::path session_file() const
    {
        return root / (std::string(kPhone) + ".session");
    }

    [[nodiscard]] std::string code() { return sim->admin().last_code(kPhone).value().code; }

    void stop_and_join(TelegramAuthWorker& worker)
    {
        worker.stop();
        ASSERT_TRUE(worker.wait_finished(kWait));
        QCoreApplication::processEvents();
    }

    TempDataRoot root;
    std::unique_ptr<SimTelegram> sim;
    std::vector<std::string> signals;
    bool on_gui_thread = true;
};

TEST_F(LoginWorker, CodeThenPasswordThenConnectedOnTheGuiThread)
{
    auto worker = make_worker();
    EXPECT_EQ(worker->objectName(), "TelegramAuthWorker");
    EXPECT_EQ(worker->loop(), nullptr);
    worker->start();
    ASSERT_TRUE(wait_until([&] { return !signals.empty(); }));
    ASSERT_EQ(signals, (std::vector<std::string>{"code_required"}));
    EXPECT_FALSE(worker->code_delivery_hint().isEmpty());
    EXPECT_EQ(worker->code_delivery_type(), "SentCodeTypeApp");
    auto loop = worker->loop();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(identities::shared_loop(), loop);

    const auto digits = code();
    ASSERT_TRUE(loop->submit(worker->sign_in_with_code(
                                 QString::fromStdString(digits.substr(0, 2) + "-" + digits.substr(2))),
                             kWait)
                    .ok());
    ASSERT_TRUE(wait_until([&] { return signals.size() == 2; }));
    EXPECT_EQ(signals.back(), "password_required");

    const auto wrong = loop->submit(worker->sign_in_with_password("nope"), kWait);
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().message.find("PASSWORD_HASH_INVALID"), std::string::npos);

    ASSERT_TRUE(loop->submit(worker->sign_in_with_password("secret"), kWait).ok());
    ASSERT_TRUE(wait_until([&] { return signals.size() == 3; }));
    EXPECT_EQ(signals, (std::vector<std::string>{"code_required", "password_required", "connected"}));
    EXPECT_TRUE(on_gui_thread);
    EXPECT_TRUE(worker->is_connected());

    struct stat st
    {
    };

    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qv::read_file(session_file()).value(), worker->client()->session_string());

    stop_and_join(*worker);
    EXPECT_FALSE(loop->running());
    EXPECT_EQ(worker->loop(), nullptr);
    EXPECT_EQ(identities::shared_loop(), nullptr) << "the shared loop goes with its loop";
    EXPECT_EQ(signals.size(), 3u);
}

TEST_F(LoginWorker, ASignInStillPendingWhenTheWaitGivesUpWritesNothingAfterStop)
{
    auto worker = make_worker();
    worker->start();
    ASSERT_TRUE(wait_until([&] { return !signals.empty(); }));
    mtproto::sim::Match sign_in;
    sign_in.method = "auth.signIn";
    sim->faults().add(sign_in, mtproto::sim::Action::delay(std::chrono::seconds(60)));

    auto loop = worker->loop();
    const auto result = loop->submit(worker->sign_in_with_code(QString::fromStdString(code())),
                                     std::chrono::milliseconds(50));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::timeout);

    worker->stop();
    sim->clock.advance(std::chrono::seconds(61)); // the server answers the sign-in now
    ASSERT_TRUE(worker->wait_finished(kWait));
    QCoreApplication::processEvents();
    EXPECT_EQ(signals, (std::vector<std::string>{"code_required"}));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(LoginWorker, AnUnknownPhoneGivesExactlyOneErrorSignal)
{
    auto worker = make_worker(QStringLiteral("+39 111"));
    worker->start();
    ASSERT_TRUE(wait_until([&] { return !signals.empty(); }));
    stop_and_join(*worker);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_NE(signals[0].find("PHONE_NUMBER_INVALID"), std::string::npos) << signals[0];
    EXPECT_EQ(worker->phone(), "+39111");
}

TEST_F(LoginWorker, StopBeforeStartAndDestructionWithoutStartAreQuiet)
{
    {
        auto idle = make_worker(); // never started: destroyed without a thread
    }
    auto worker = make_worker();
    int finished = 0;
    QObject::connect(worker.get(), &TelegramAuthWorker::finished, worker.get(), [&finished] { ++finished; });
    worker->stop();
    worker->start();
    ASSERT_TRUE(worker->wait_finished(kWait));
    EXPECT_FALSE(worker->is_running());
    ASSERT_TRUE(wait_until([&] { return finished == 1; })) << "the end of the thread is told even after stop";
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(sim->calls().count("auth.sendCode"), 0u);
}

TEST_F(LoginWorker, AReadThatHangsHoldsNeitherTheStartNorTheDestruction)
{
    // The session read hangs, as on a disk that does not answer: its cipher is asked once the file's
    // bytes are read, and it answers only when the test lets it.
    ASSERT_TRUE(qv::write_file_atomic(session_file(), "stored-session").ok());
    std::atomic<bool> reading{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto pool = std::make_shared<WorkerPool>(1);
    TelegramAuthWorker::Services services;
    services.factory = sim->factory();
    services.files = storage::sessions::SessionFileStore(
        {root.path()}, [&reading, released]() -> std::shared_ptr<const crypto::Fernet> {
            reading = true;
            released.wait();
            return nullptr;
        });
    services.index_db = root / "database.db";
    services.pool = pool;
    auto worker = std::make_unique<TelegramAuthWorker>(
        kSimApiId, QString::fromLatin1(kSimApiHash), QString::fromLatin1(kPhone), false, std::move(services));
    worker->start(); // returns at once: the read runs on the pool
    ASSERT_TRUE(wait_until([&] { return reading.load(); }));

    worker.reset(); // the login still waits for its read: the wait gives up after its bound
    EXPECT_GT(pool.use_count(), 1) << "the thread was left running, not joined";
    EXPECT_EQ(sim->calls().count("auth.sendCode"), 0) << "nothing went to Telegram before the read";

    release.set_value(); // the read ends, the stopped login ends, and its thread with it
    EXPECT_TRUE(wait_until([&] { return pool.use_count() == 1; }, 20000)) << "the abandoned thread ended";
}

} // namespace
} // namespace qv::test
