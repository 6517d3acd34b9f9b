#include <chrono>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/worker_pool.h"
#include "shell/telegram_auth_worker.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::shell::TelegramAuthWorker;

constexpr const char* kPhone = "+390000000001";
constexpr auto kBound = std::chrono::milliseconds(30000); // a bound, not a timing expectation

/// Another process holding database.db's write lock until told to let go (or until its own bound).
/// It writes one byte when it holds the lock and one more the moment it has let go.
class LockHolder final
{
public:
    explicit LockHolder(const fs::path& db)
    {
        int to_child[2];
        int from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            try {
                SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
                conn.exec("BEGIN EXCLUSIVE");
                (void)!::write(from_child[1], "L", 1);
                pollfd wait{to_child[0], POLLIN, 0};
                (void)::poll(&wait, 1, 60000);
                conn.exec("ROLLBACK");
            } catch (...) {
                ::_exit(2);
            }
            (void)!::write(from_child[1], "R", 1);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_release = to_child[1];
        m_news = from_child[0];
        char byte = 0;
        m_locked = ::read(m_news, &byte, 1) == 1 && byte == 'L';
    }

    ~LockHolder()
    {
        release();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::close(m_news);
    }

    [[nodiscard]] bool locked() const { return m_locked; }

    /// True once the other process has let go of the lock (never blocks).
    [[nodiscard]] bool released()
    {
        pollfd ready{m_news, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    void release()
    {
        if (m_release >= 0) {
            (void)!::write(m_release, "x", 1);
            ::close(m_release);
            m_release = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    int m_news = -1;
    bool m_locked = false;
};

// With force_new_session the wipe of the saved login waits for the database where blocking is allowed: the
// constructor (the GUI thread) returns while another process still holds the lock, and the worker's pool
// empties telegram_sessions once the lock is free.
TEST(OneWay, ForcedNewLoginAgainstALockedDatabaseReturnsFromTheConstructorAtOnce)
{
    TempDataRoot root;
    SimTelegramBuilder builder;
    builder.user(kPhone, "Demo");
    auto sim = builder.build();
    const fs::path db = root / "database.db";
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        conn.exec("CREATE TABLE telegram_sessions (phone TEXT PRIMARY KEY, api_id TEXT, api_hash TEXT)");
        conn.exec("INSERT INTO telegram_sessions VALUES ('+390000000001', '1', 'h')");
    }
    ASSERT_TRUE(write_file_atomic(root / (std::string(kPhone) + ".session"), "old session").ok());

    LockHolder holder(db);
    ASSERT_TRUE(holder.locked());

    TelegramAuthWorker::Services services;
    services.factory = sim->factory();
    services.files =
        storage::sessions::SessionFileStore({root.path()}, std::shared_ptr<const crypto::Fernet>());
    services.index_db = db;
    services.pool = std::make_shared<WorkerPool>(1);
    auto worker = std::make_unique<TelegramAuthWorker>(
        kSimApiId, QString::fromLatin1(kSimApiHash), QString::fromLatin1(kPhone), true, std::move(services));
    EXPECT_FALSE(holder.released()) << "the constructor returned only once the lock was gone";

    std::vector<std::string> signals;
    QObject::connect(worker.get(), &TelegramAuthWorker::code_required, worker.get(), [&] {
        signals.push_back("code_required");
    });
    QObject::connect(worker.get(), &TelegramAuthWorker::error, worker.get(), [&](const QString& text) {
        signals.push_back("error:" + text.toStdString());
    });
    worker->start();
    holder.release();
    ASSERT_TRUE(qv::test::wait_until([&] { return !signals.empty(); }, static_cast<int>(kBound.count())));
    EXPECT_EQ(signals, std::vector<std::string>{"code_required"});
    {
        SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM telegram_sessions").getInt(), 0);
    }
    EXPECT_FALSE(fs::exists(root / (std::string(kPhone) + ".session")));
    worker->stop();
    EXPECT_TRUE(worker->wait_finished(kBound));
}

} // namespace
} // namespace qv::test
