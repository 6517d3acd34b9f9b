// Black box: `qv-tgsim serve` on a fresh store, and the application's login worker on the backend the
// composition root picks with QUIVERLY_TELEGRAM_BACKEND=network and the two settings serve prints.

#include <chrono>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include "mtproto/sim/telegram_backend.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/loop.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/server.h"
#include "mtproto/sim/store.h"
#include "mtproto/string_session.h"
#include "shell/telegram_auth_worker.h"
#include "support/interop.h"
#include "support/temp_data_root.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qv::shell::TelegramAuthWorker;

constexpr int kApiId = 4242;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhone = "+390000000001";
constexpr auto kWait = std::chrono::seconds(30); // a bound, not a timing expectation

// Runs the Qt event loop between checks, because a signal emitted on another thread is queued to
// this one and would never arrive if the wait only slept. The condition is tested before the
// deadline, so one that already holds returns true whatever the bound.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns as soon as nothing is pending, so the short sleep keeps the loop
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Gives each test its own store, serve process and database. The workers run in the test process
// and reach the simulator only through the environment variables set here.
class NetLogin : public ::testing::Test
{
protected:
    NetLogin()
        : store(root / "telegram-sim-served")
    {
        {
            // The store is seeded by a server inside this process, and the block destroys that
            // server before the serve process opens the same folder.
            auto opened = mtproto::sim::Store::open(store, true);
            mtproto::sim::Server server(std::move(opened).value(), mtproto::sim::ServerOptions{});
            EXPECT_TRUE(server.admin().add_app(kApiId, kApiHash, "tests").ok());
            mtproto::sim::UserSpec user;
            user.phone = kPhone;
            user.first_name = "Demo";
            // The account password makes the login a two-step one: the right code leads to
            // password_required, not to connected.
            user.password = "secret";
            EXPECT_TRUE(server.admin().add_user(user).ok());
        }
        // Port 0 lets the system choose a free port, so the address to use is known only from the
        // line the program prints.
        serve = std::make_unique<qv::test::BackgroundProgram>(
            std::vector<std::string>{
                QV_TGSIM_EXE, "--store", store.string(), "--json", "serve", "--port", "0"},
            root / "serve");
        const std::string line = serve->first_line(std::chrono::seconds(30));
        if (line.empty())
            throw std::runtime_error("qv-tgsim serve printed no table: " + serve->errors());
        // These variables belong to the whole process and must be in place before make_worker()
        // builds the factory. setenv copies its strings, so the temporaries may go.
        const json table = json::parse(line);
        ::setenv("QUIVERLY_TELEGRAM_BACKEND", "network", 1);
        ::setenv("QUIVERLY_MTPROTO_DC_ADDRESSES",
                 table["settings"]["QUIVERLY_MTPROTO_DC_ADDRESSES"].get<std::string>().c_str(),
                 1);
        ::setenv("QUIVERLY_MTPROTO_SERVER_KEYS",
                 table["settings"]["QUIVERLY_MTPROTO_SERVER_KEYS"].get<std::string>().c_str(),
                 1);
        SQLite::Database db((root / "database.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
    }

    // A clean exit of the serve process is part of the result. The variables are removed so that a
    // later test does not pick up the address of a stopped server.
    ~NetLogin() override
    {
        EXPECT_EQ(serve->stop(), 0);
        for (const char* name :
             {"QUIVERLY_TELEGRAM_BACKEND", "QUIVERLY_MTPROTO_DC_ADDRESSES", "QUIVERLY_MTPROTO_SERVER_KEYS"})
            ::unsetenv(name);
    }

    // Builds a new factory on each call, so two workers of one test share only what is on disk.
    // The handlers append to signals in order of arrival and capture the fixture, which must
    // outlive the worker.
    std::unique_ptr<TelegramAuthWorker> make_worker()
    {
        auto factory = mtproto::make_telegram_factory(qv::system_clock());
        EXPECT_TRUE(factory.ok()) << (factory.ok() ? "" : factory.error().message);
        TelegramAuthWorker::Services services;
        services.factory = std::move(factory).value();
        // No Fernet key is given, and the test expects the session file to equal session_string()
        // exactly.
        services.files = qv::storage::sessions::SessionFileStore({root.path()},
                                                                 std::shared_ptr<const qv::crypto::Fernet>());
        services.index_db = root / "database.db";
        // The false means that no new login is forced, which lets a second worker find the session
        // saved by the first.
        auto worker = std::make_unique<TelegramAuthWorker>(
            kApiId, QString::fromLatin1(kApiHash), QString::fromLatin1(kPhone), false, std::move(services));
        QObject::connect(worker.get(), &TelegramAuthWorker::connected, worker.get(), [this] {
            signals.push_back("connected");
        });
        QObject::connect(worker.get(), &TelegramAuthWorker::code_required, worker.get(), [this] {
            signals.push_back("code_required");
        });
        QObject::connect(worker.get(), &TelegramAuthWorker::password_required, worker.get(), [this] {
            signals.push_back("password_required");
        });
        QObject::connect(worker.get(), &TelegramAuthWorker::error, worker.get(), [this](const QString& text) {
            signals.push_back("error:" + text.toStdString());
        });
        return worker;
    }

    // The last processEvents delivers what the worker queued before it finished, while the object
    // still exists. On a timeout the assertion leaves only this helper, not the calling test.
    void stop_and_join(TelegramAuthWorker& worker)
    {
        worker.stop();
        ASSERT_TRUE(worker.wait_finished(std::chrono::milliseconds(kWait)));
        QCoreApplication::processEvents();
    }

    // Opens the store of the running serve process a second time and reads the last code issued
    // for the phone. Opening it anew on each call picks up codes written since the previous one.
    std::string code()
    {
        auto opened = mtproto::sim::Store::open(store, false);
        mtproto::sim::Server server(std::move(opened).value(), mtproto::sim::ServerOptions{});
        return server.admin().last_code(kPhone).value().code;
    }

    // Declared first because store is built from it; members are destroyed in reverse order, so
    // the folder object also outlives the serve program.
    qv::test::TempDataRoot root;
    fs::path store;
    std::unique_ptr<qv::test::BackgroundProgram> serve;
    std::vector<std::string> signals;
};

TEST_F(NetLogin, TheLoginWorkerSignsInOverTheWireAndASecondStartReusesTheSession)
{
    const fs::path session_file = root / (std::string(kPhone) + ".session");
    {
        auto worker = make_worker();
        worker->start();
        // Any first signal ends the wait, so an error shows up at once in the comparison below
        // instead of as a timeout.
        ASSERT_TRUE(wait_until([&] { return !signals.empty(); }));
        ASSERT_EQ(signals, (std::vector<std::string>{"code_required"}));
        auto loop = worker->loop();
        ASSERT_NE(loop, nullptr);
        // A good result here only says that the call completed. The outcome comes as a signal, so
        // each step waits for the list to grow, from one entry to two and then three.
        ASSERT_TRUE(loop->submit(worker->sign_in_with_code(QString::fromStdString(code())), kWait).ok());
        ASSERT_TRUE(wait_until([&] { return signals.size() == 2; }));
        EXPECT_EQ(signals.back(), "password_required");
        ASSERT_TRUE(loop->submit(worker->sign_in_with_password("secret"), kWait).ok());
        ASSERT_TRUE(wait_until([&] { return signals.size() == 3; }));
        EXPECT_EQ(signals.back(), "connected");
        EXPECT_TRUE(worker->is_connected());
        const auto saved = qv::read_file(session_file);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved.value(), worker->client()->session_string());
        const auto decoded = mtproto::decode_string_session(saved.value());
        // Decoding can fail, or succeed and still yield no session, so both levels are checked
        // before the value is used.
        ASSERT_TRUE(decoded.ok() && decoded->has_value()) << "the session file holds no string session";
        EXPECT_EQ((*decoded)->ip, "127.0.0.1");
        stop_and_join(*worker);
    }
    const auto code_before = code();
    // Without this the wait for the second worker would end at once on the signals of the first.
    signals.clear();
    {
        auto worker = make_worker();
        worker->start();
        ASSERT_TRUE(wait_until([&] { return !signals.empty(); }));
        EXPECT_EQ(signals, (std::vector<std::string>{"connected"})); // no code this time
        // An unchanged last code shows on the server's side too that the second start requested
        // none.
        EXPECT_EQ(code(), code_before);
        stop_and_join(*worker);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the tests run, since they process events, and it takes its own arguments
    // out of argv before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
