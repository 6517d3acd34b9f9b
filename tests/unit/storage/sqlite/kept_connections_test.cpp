#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sqlite/reader_cache.h"
#include "support/temp_data_root.h"

namespace qv::storage::sqlite {
namespace {

namespace fs = std::filesystem;

/// One thread running what it is given, in turn: the connections it keeps stay its own between tasks.
class TaskThread final
{
public:
    TaskThread()
        : m_thread([this] { loop(); })
    {}

    ~TaskThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    template <class F> auto run(F job) -> decltype(job())
    {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back([&task] { task(); });
        }
        m_wake.notify_all();
        return result.get();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_done || !m_tasks.empty(); });
                if (m_tasks.empty())
                    return;
                next = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            next();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_done = false;
    std::thread m_thread;
};

OpenOptions kept_options()
{
    OpenOptions options;
    options.create = false;
    options.wal = true;
    return options;
}

void make_database(const fs::path& file, const std::vector<std::string>& words)
{
    auto db = open_or_throw(file);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("CREATE TABLE t(word TEXT)");
    for (const auto& word : words)
        db->exec("INSERT INTO t VALUES('" + word + "')");
}

std::vector<std::string> words_in(Database& db)
{
    std::vector<std::string> out;
    SQLite::Statement query(db, "SELECT word FROM t ORDER BY rowid");
    while (query.executeStep())
        out.push_back(query.getColumn(0).getString());
    return out;
}

std::vector<std::string> words_in(const fs::path& file)
{
    return words_in(*open_or_throw(file, kept_options()));
}

/// A writer on the file now at `file` whose commits stay in its -wal (as another process's do until its
/// checkpoint); kept open for the test's length.
std::unique_ptr<Database> writer_with_log(const fs::path& file, const std::vector<std::string>& words)
{
    auto db = open_or_throw(file, kept_options());
    db->exec("PRAGMA wal_autocheckpoint=0");
    for (const auto& word : words)
        db->exec("INSERT INTO t VALUES('" + word + "')");
    return db;
}

/// Moves the set aside and a new database in, as a restore does without asking anyone.
void replace_set(const fs::path& file, const fs::path& replacement, const fs::path& aside)
{
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path from = file.string() + suffix;
        if (fs::exists(from))
            fs::rename(from, aside.string() + suffix);
    }
    fs::rename(replacement, file);
}

/// The process's descriptors open on `file` or one of its companions.
int descriptors_on(const std::string& file)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(file))
            ++count;
    }
    return count;
}

const std::vector<std::string> kNewRows = {"new-1", "new-2", "new-3"};

TEST(KeptConnections, AFileReplacedUnderAnotherThreadsKeptConnectionKeepsItsLogAndRows)
{
    struct Case
    {
        const char* what;
        std::function<std::vector<std::string>(const fs::path&)> read_kept; // on the thread, then kept
    };

    const Case cases[] = {
        {"thread reader",
         [](const fs::path& file) {
             auto kept = thread_reader(file, kept_options());
             return kept.ok() ? words_in(*kept->db) : std::vector<std::string>{};
         }},
        {"parked connection",
         [](const fs::path& file) {
             auto parked = take_parked_connection(file);
             auto identity = parked ? parked->identity : file_identity(file);
             auto db = parked ? std::move(parked->db) : open_or_throw(file, kept_options());
             auto words = words_in(*db);
             park_connection(file, identity, std::move(db));
             return words;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qv::test::TempDataRoot root;
        const auto file = root / "database.db";
        make_database(file, {"old"});
        TaskThread reader;
        ASSERT_EQ(reader.run([&] { return c.read_kept(file); }), std::vector<std::string>{"old"});

        make_database(root / "next.db", {});
        replace_set(file, root / "next.db", root / "aside.db");
        const auto writer = writer_with_log(file, kNewRows);
        ASSERT_TRUE(fs::exists(file.string() + "-wal"));

        // The kept connection notices the other file, and goes without touching the new file's log.
        EXPECT_EQ(reader.run([&] { return c.read_kept(file); }), kNewRows);
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        EXPECT_TRUE(fs::exists(file.string() + "-shm"));
        EXPECT_EQ(words_in(file), kNewRows);
        EXPECT_EQ(words_in(root / "aside.db"), std::vector<std::string>{"old"});
    }
}

TEST(KeptConnections, AQuarantineReleasesTheKeptConnectionsOfEveryThreadFirst)
{
    const qv::test::TempDataRoot root;
    const auto file = root / "database.db";
    make_database(file, {"old"});

    TaskThread threads[3];
    for (auto& thread : threads) {
        ASSERT_TRUE(thread.run([&] {
            auto kept = thread_reader(file, kept_options());
            return kept.ok() && words_in(*kept->db) == std::vector<std::string>{"old"};
        }));
    }
    auto keep_open = KeepOpen::open(file, kept_options());
    ASSERT_TRUE(keep_open.ok() && keep_open->held());
    // The third thread is reading while the file goes: its connection closes once that read ends.
    auto in_use = threads[2].run([&] { return thread_reader(file, kept_options()); });
    ASSERT_TRUE(in_use.ok());

    const auto moved = quarantine(file, root / "backups" / "malformed-db");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_FALSE(keep_open->held());
    EXPECT_EQ(words_in(*in_use->db), std::vector<std::string>{"old"}); // its share still reads what it had

    make_database(file, {});
    const auto writer = writer_with_log(file, kNewRows);
    threads[2].run([&] { *in_use = KeptConnection{}; }); // the read ends on its own thread
    // Closed on behalf of the threads that kept them, before they call again.
    EXPECT_EQ(descriptors_on(moved->string()), 0);
    for (auto& thread : threads) {
        const auto fresh = thread.run([&] {
            auto kept = thread_reader(file, kept_options());
            return kept.ok() && kept->opened_now && words_in(*kept->db) == kNewRows;
        });
        EXPECT_TRUE(fresh);
    }
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(words_in(file), kNewRows);
    EXPECT_EQ(words_in(*moved), std::vector<std::string>{"old"});
}

} // namespace
} // namespace qv::storage::sqlite
