#include "storage/sqlite/reader_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

namespace qv::storage::sqlite {

namespace {

constexpr std::size_t kKeptPerThread = 8;
/// Statements a thread's kept connection keeps: enough for the distinct statements of the frequent operations
/// of a whole store (the scheduler's lease, a delivery's reads and counters), so that they do not push each
/// other out.
constexpr std::size_t kThreadKeptStatements = 128;

using Identity = FileIdentity;

std::optional<Identity> identity_of(const std::string& path)
{
    struct stat info
    {
    };

    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

bool same_options(const OpenOptions& a, const OpenOptions& b)
{
    return a.create == b.create && a.read_only == b.read_only && a.immutable == b.immutable &&
           a.wal == b.wal && a.foreign_keys == b.foreign_keys && a.synchronous == b.synchronous &&
           a.lock_wait_seconds == b.lock_wait_seconds && a.file_mode == b.file_mode;
}

/// Held shared by every close of a kept connection, exclusively while a file is being replaced, so no
/// close checkpoints in between. Never destroyed: threads may close connections as the process ends.
std::shared_mutex& replacing()
{
    static auto* mutex = new std::shared_mutex;
    return *mutex;
}

/// Closes `db`, opened on `identity`, normally while `path` still names that file and the file is not
/// being replaced, else without a checkpoint: the log then stays for the next connection to that file,
/// and nothing under the path is touched.
void close_by_rule(std::unique_ptr<Database>& db,
                   const std::string& path,
                   const std::optional<Identity>& identity,
                   bool retired,
                   bool replacing_held)
{
    if (!db)
        return;
    std::shared_lock lock(replacing(), std::defer_lock);
    if (!replacing_held)
        lock.lock();
    const auto now = identity_of(path);
    if (retired || !identity || !now || *now != *identity)
        (void)sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.reset();
}

/// A kept connection, what it keeps and the file it was opened on. The statements go before the
/// connection.
class Holder final
{
public:
    Holder(std::string path,
           std::optional<Identity> identity,
           std::unique_ptr<Database> db,
           std::shared_ptr<KeptStatements> kept = nullptr)
        : m_path(std::move(path))
        , m_identity(identity)
        , m_db(std::move(db))
        , m_kept(kept ? std::move(kept) : std::make_shared<KeptStatements>(*m_db, kThreadKeptStatements))
    {}

    ~Holder() { close(false); }

    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    [[nodiscard]] const std::string& path() const { return m_path; }

    [[nodiscard]] Database* db() const { return m_db.get(); }

    [[nodiscard]] KeptStatements* kept() const { return m_kept.get(); }

    /// Still the connection to the file `path` names, and not given up by a replacement.
    [[nodiscard]] bool current(const std::optional<Identity>& now) const
    {
        return !m_retired && m_identity && now && *now == *m_identity;
    }

    [[nodiscard]] const std::optional<Identity>& identity() const { return m_identity; }

    /// In use while its file is replaced: closes without a checkpoint once the last share goes.
    void retire() { m_retired = true; }

    [[nodiscard]] bool closed() const { return m_closed; }

    void close(bool replacing_held)
    {
        m_closed = true;
        m_kept.reset();
        close_by_rule(m_db, m_path, m_identity, m_retired, replacing_held);
    }

    /// The connection, its file and its statements for a new owner; the holder is empty afterwards.
    ParkedConnection hand_over() { return ParkedConnection{std::move(m_db), m_identity, std::move(m_kept)}; }

private:
    std::string m_path;
    std::optional<Identity> m_identity;
    std::unique_ptr<Database> m_db;
    std::shared_ptr<KeptStatements> m_kept;
    std::atomic<bool> m_retired{false};
    std::atomic<bool> m_closed{false};
};

enum class Kind
{
    reader, // thread_reader's, shared while in use
    parked, // idle, handed out whole by take_parked_connection
    held,   // KeepOpen's, never used
};

struct Entry
{
    Kind kind;
    std::thread::id owner; // none for held ones
    OpenOptions options;   // readers
    std::shared_ptr<Holder> holder;
};

/// Every kept connection of the process, most recently used last. The lock is never held while a
/// connection closes: the holders to close are taken out first.
struct Registry
{
    std::mutex mutex;
    std::vector<Entry> entries;
};

Registry& registry()
{
    static auto* kept = new Registry; // outlives every thread's exit
    return *kept;
}

using Dropped = std::vector<std::shared_ptr<Holder>>;

/// Takes the entries `drop` selects out of the registry (the caller holds its lock).
template <class Predicate> void take_out(Registry& reg, Dropped& into, Predicate drop)
{
    for (auto it = reg.entries.begin(); it != reg.entries.end();) {
        if (drop(*it)) {
            into.push_back(std::move(it->holder));
            it = reg.entries.erase(it);
        } else {
            ++it;
        }
    }
}

/// Closes a thread's kept connections when the thread ends.
struct ThreadEnd
{
    ~ThreadEnd()
    {
        const auto self = std::this_thread::get_id();
        Dropped dropped;
        {
            auto& reg = registry();
            std::lock_guard lock(reg.mutex);
            take_out(reg, dropped, [&](const Entry& e) { return e.owner == self; });
        }
    }
};

void note_thread()
{
    thread_local ThreadEnd end;
    (void)end;
}

KeptConnection share(const std::shared_ptr<Holder>& holder, bool opened_now)
{
    return KeptConnection{std::shared_ptr<Database>(holder, holder->db()), opened_now, holder->kept()};
}

} // namespace

StatementUse KeptStatements::statement(const std::string& sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        if (m_statements.size() >= m_capacity)
            m_statements.clear(); // statements still in use stay alive through their StatementUse
        it = m_statements.emplace(sql, std::make_shared<SQLite::Statement>(m_db, sql)).first;
    } else if (it->second.use_count() > 1) {
        return StatementUse(std::make_shared<SQLite::Statement>(m_db, sql)); // the kept one is being stepped
    } else {
        it->second->reset();
        it->second->clearBindings();
    }
    return StatementUse(it->second);
}

const std::set<std::string, std::less<>>& KeptStatements::columns(std::string_view table)
{
    std::int64_t version = 0;
    if (m_in_read) {
        version = stamp().schema_version;
    } else {
        auto query = statement("PRAGMA schema_version");
        if (query->executeStep())
            version = query->getColumn(0).getInt64();
    }
    if (version != m_schema_version) {
        m_columns.clear();
        m_schema_version = version;
    }
    auto it = m_columns.find(table);
    if (it == m_columns.end()) {
        std::set<std::string, std::less<>> names;
        {
            // pragma_table_info takes the table name as a bound value.
            auto query = statement("SELECT name FROM pragma_table_info(?)");
            query->bind(1, std::string(table));
            while (query->executeStep())
                names.insert(query->getColumn(0).getString());
        }
        it = m_columns.emplace(std::string(table), std::move(names)).first;
    }
    return it->second;
}

KeptStatements::FileStamp KeptStatements::stamp()
{
    if (m_in_read && m_read_stamp)
        return *m_read_stamp;
    // data_version moves with every commit of another connection, total_changes with every row this one
    // changed (rolled back or not), schema_version with every schema change.
    // Two plain pragmas: their table-valued forms prepare a statement of their own on every run.
    FileStamp now;
    {
        auto query = statement("PRAGMA data_version");
        if (query->executeStep())
            now.data_version = query->getColumn(0).getInt64();
    }
    {
        auto query = statement("PRAGMA schema_version");
        if (query->executeStep())
            now.schema_version = query->getColumn(0).getInt64();
    }
    now.own_changes = sqlite3_total_changes64(m_db.getHandle());
    if (m_in_read && now.data_version >= 0)
        m_read_stamp = now;
    return now;
}

std::shared_ptr<void>& KeptStatements::state_slot(std::string_view key)
{
    const FileStamp now = stamp();
    if (now.data_version < 0 || !(now == m_state_stamp)) {
        m_state.clear();
        m_state_stamp = now;
    }
    auto it = m_state.find(key);
    if (it == m_state.end())
        it = m_state.emplace(std::string(key), nullptr).first;
    return it->second;
}

Result<KeptConnection> thread_reader(const std::filesystem::path& file, const OpenOptions& options)
{
    note_thread();
    const std::string path = file.string();
    const auto self = std::this_thread::get_id();
    auto& reg = registry();
    Dropped dropped; // closed outside the lock, by their rule
    {
        const auto now = identity_of(path);
        std::lock_guard lock(reg.mutex);
        const auto it = std::find_if(reg.entries.begin(), reg.entries.end(), [&](const Entry& e) {
            return e.kind == Kind::reader && e.owner == self && e.holder->path() == path &&
                   same_options(e.options, options);
        });
        if (it != reg.entries.end()) {
            if (it->holder->current(now)) {
                std::rotate(it, it + 1, reg.entries.end());
                return share(reg.entries.back().holder, false);
            }
            dropped.push_back(std::move(it->holder)); // another file under the same name, or none
            reg.entries.erase(it);
        }
    }
    dropped.clear();
    const auto before = identity_of(path);
    QV_TRY(auto opened, open(file, options));
    // Kept only when the path named the same file before and after the open (the open may have created
    // it): then SQLite opened that file, and later calls compare with it.
    const auto after = identity_of(path);
    const bool known = after && (!before || *before == *after);
    auto holder = std::make_shared<Holder>(path, known ? after : std::nullopt, std::move(opened));
    if (!known)
        return share(holder, true);
    {
        std::lock_guard lock(reg.mutex);
        const auto mine = [&](const Entry& e) { return e.kind == Kind::reader && e.owner == self; };
        if (static_cast<std::size_t>(std::count_if(reg.entries.begin(), reg.entries.end(), mine)) >=
            kKeptPerThread) {
            const auto oldest = std::find_if(reg.entries.begin(), reg.entries.end(), mine);
            dropped.push_back(std::move(oldest->holder));
            reg.entries.erase(oldest);
        }
        reg.entries.push_back(Entry{Kind::reader, self, options, holder});
        return share(holder, true);
    }
}

namespace {

thread_local StatementScope* t_scope = nullptr;

} // namespace

StatementScope::StatementScope(Database& db, KeptStatements& kept)
    : m_db(&db)
    , m_kept(&kept)
    , m_outer(t_scope)
{
    t_scope = this;
}

StatementScope::~StatementScope()
{
    t_scope = m_outer;
}

const std::set<std::string, std::less<>>* scoped_columns(Database& db, std::string_view table)
{
    for (auto* scope = t_scope; scope != nullptr; scope = scope->m_outer)
        if (scope->m_db == &db)
            return &scope->m_kept->columns(table);
    // One of this thread's kept connections keeps its columns too, as it keeps its statements.
    std::shared_ptr<Holder> holder;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        const auto self = std::this_thread::get_id();
        const auto it = std::find_if(reg.entries.begin(), reg.entries.end(), [&](const Entry& e) {
            return e.kind == Kind::reader && e.owner == self && e.holder->db() == &db;
        });
        if (it != reg.entries.end())
            holder = it->holder;
    }
    return holder ? &holder->kept()->columns(table) : nullptr;
}

KeptStatements* kept_of(Database& db)
{
    for (auto* scope = t_scope; scope != nullptr; scope = scope->m_outer)
        if (scope->m_db == &db)
            return scope->m_kept;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto self = std::this_thread::get_id();
    const auto it = std::find_if(reg.entries.begin(), reg.entries.end(), [&](const Entry& e) {
        return e.kind == Kind::reader && e.owner == self && e.holder->db() == &db;
    });
    return it != reg.entries.end() ? it->holder->kept() : nullptr;
}

StatementUse kept_statement(Database& db, const std::string& sql)
{
    for (auto* scope = t_scope; scope != nullptr; scope = scope->m_outer)
        if (scope->m_db == &db)
            return scope->m_kept->statement(sql);
    std::shared_ptr<Holder> holder;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        const auto self = std::this_thread::get_id();
        const auto it = std::find_if(reg.entries.begin(), reg.entries.end(), [&](const Entry& e) {
            return e.kind == Kind::reader && e.owner == self && e.holder->db() == &db;
        });
        if (it != reg.entries.end())
            holder = it->holder;
    }
    if (!holder)
        return StatementUse(std::make_shared<SQLite::Statement>(db, sql));
    return holder->kept()->statement(sql);
}

void drop_thread_reader(const std::filesystem::path& file)
{
    const std::string path = file.string();
    const auto self = std::this_thread::get_id();
    Dropped dropped;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    take_out(reg, dropped, [&](const Entry& e) {
        return e.kind == Kind::reader && e.owner == self && e.holder->path() == path;
    });
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& file)
{
    return identity_of(file.string());
}

void park_connection(const std::filesystem::path& file,
                     std::optional<FileIdentity> identity,
                     std::unique_ptr<Database> db,
                     std::shared_ptr<KeptStatements> kept)
{
    if (!db || !identity) {
        kept.reset(); // the statements go before their connection
        close_connection(file, identity, std::move(db));
        return;
    }
    note_thread();
    const auto self = std::this_thread::get_id();
    auto holder = std::make_shared<Holder>(file.string(), identity, std::move(db), std::move(kept));
    Dropped dropped;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    take_out(reg, dropped, [&](const Entry& e) { return e.kind == Kind::parked && e.owner == self; });
    reg.entries.push_back(Entry{Kind::parked, self, {}, std::move(holder)});
}

std::optional<ParkedConnection> take_parked_connection(const std::filesystem::path& file)
{
    const auto self = std::this_thread::get_id();
    Dropped parked;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        take_out(reg, parked, [&](const Entry& e) { return e.kind == Kind::parked && e.owner == self; });
    }
    if (parked.empty())
        return std::nullopt;
    const std::string path = file.string();
    if (parked.front()->path() != path || !parked.front()->current(identity_of(path)))
        return std::nullopt; // closed by its rule as it goes
    return parked.front()->hand_over();
}

void drop_parked_connection()
{
    const auto self = std::this_thread::get_id();
    Dropped dropped;
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    take_out(reg, dropped, [&](const Entry& e) { return e.kind == Kind::parked && e.owner == self; });
}

void close_connection(const std::filesystem::path& file,
                      const std::optional<FileIdentity>& identity,
                      std::unique_ptr<Database> db)
{
    close_by_rule(db, file.string(), identity, false, false);
}

Result<KeepOpen> KeepOpen::open(const std::filesystem::path& file, const OpenOptions& options)
{
    const std::string path = file.string();
    const auto before = identity_of(path);
    QV_TRY(auto opened, sqlite::open(file, options));
    const auto after = identity_of(path);
    const bool known = after && (!before || *before == *after);
    auto holder = std::make_shared<Holder>(path, known ? after : std::nullopt, std::move(opened));
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.entries.push_back(Entry{Kind::held, {}, options, holder});
    }
    KeepOpen kept;
    kept.m_held = std::move(holder);
    return kept;
}

bool KeepOpen::held() const
{
    return m_held && !static_cast<const Holder*>(m_held.get())->closed();
}

KeepOpen::~KeepOpen()
{
    if (!m_held)
        return;
    Dropped dropped;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        take_out(reg, dropped, [&](const Entry& e) { return e.holder.get() == m_held.get(); });
    }
    m_held.reset();
}

KeepOpen::KeepOpen(KeepOpen&& other) noexcept
    : m_held(std::move(other.m_held))
{}

KeepOpen& KeepOpen::operator=(KeepOpen&& other) noexcept
{
    if (this != &other) {
        KeepOpen old(std::move(*this));
        m_held = std::move(other.m_held);
    }
    return *this;
}

Result<void> with_kept_connections_released(const std::filesystem::path& file,
                                            const std::function<Result<void>()>& replace)
{
    const std::string path = file.string();
    Dropped idle, in_use; // before the lock: a holder closing after it takes the lock shared
    std::unique_lock exclusive(replacing());
    // By name or by file: a connection may have been opened through another spelling of the path.
    const auto target = identity_of(path);
    const auto on_file = [&](const Holder& holder) {
        return holder.path() == path || (target && holder.identity() == target);
    };
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        for (auto it = reg.entries.begin(); it != reg.entries.end();) {
            if (!on_file(*it->holder)) {
                ++it;
                continue;
            }
            // Shares are made only under this lock, so a holder the registry alone holds is unused.
            if (it->kind == Kind::held || it->holder.use_count() == 1) {
                idle.push_back(it->holder);
            } else {
                it->holder->retire();
                in_use.push_back(it->holder); // its last share may go meanwhile: closed after the move
            }
            it = reg.entries.erase(it);
        }
    }
    // The file is still where it was: these close normally, their log folded into it.
    for (const auto& holder : idle)
        holder->close(true);
    idle.clear();
    auto replaced = replace();
    exclusive.unlock();
    in_use.clear();
    return replaced;
}

} // namespace qv::storage::sqlite
