#include "storage/sqlite/reader_cache.h"

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qv::storage::sqlite {

namespace {

constexpr std::size_t kKeptPerThread = 8;
constexpr std::size_t kStatementsPerConnection = 32;

struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& file)
{
    struct stat info
    {
    };

    if (::stat(file.c_str(), &info) != 0)
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

bool same_options(const OpenOptions& a, const OpenOptions& b)
{
    return a.create == b.create && a.read_only == b.read_only && a.immutable == b.immutable &&
           a.wal == b.wal && a.foreign_keys == b.foreign_keys && a.synchronous == b.synchronous &&
           a.lock_wait_seconds == b.lock_wait_seconds && a.file_mode == b.file_mode;
}

/// A kept connection and what it keeps; the statements go before the connection.
struct Holder
{
    explicit Holder(std::unique_ptr<Database> opened)
        : db(std::move(opened))
        , kept(*db)
    {}

    std::unique_ptr<Database> db;
    KeptStatements kept;
};

struct Kept
{
    std::string path;
    OpenOptions options;
    Identity identity;
    std::shared_ptr<Holder> holder;
};

KeptConnection share(const std::shared_ptr<Holder>& holder, bool opened_now)
{
    return KeptConnection{std::shared_ptr<Database>(holder, holder->db.get()), opened_now, &holder->kept};
}

/// Most recent last.
thread_local std::vector<Kept> t_kept;

} // namespace

StatementUse KeptStatements::statement(const std::string& sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        if (m_statements.size() >= kStatementsPerConnection)
            m_statements.clear(); // statements still in use stay alive through their StatementUse
        it = m_statements.emplace(sql, std::make_shared<SQLite::Statement>(m_db, sql)).first;
    } else {
        it->second->reset();
        it->second->clearBindings();
    }
    return StatementUse(it->second);
}

const std::set<std::string, std::less<>>& KeptStatements::columns(std::string_view table)
{
    std::int64_t version = 0;
    {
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

Result<KeptConnection> thread_reader(const std::filesystem::path& file, const OpenOptions& options)
{
    const std::string path = file.string();
    const auto now = identity_of(file);
    const auto it = std::find_if(t_kept.begin(), t_kept.end(), [&](const Kept& kept) {
        return kept.path == path && same_options(kept.options, options);
    });
    if (it != t_kept.end()) {
        if (now && it->identity == *now) {
            std::rotate(it, it + 1, t_kept.end());
            return share(t_kept.back().holder, false);
        }
        t_kept.erase(it); // another file under the same name, or none
    }
    QV_TRY(auto opened, open(file, options));
    auto holder = std::make_shared<Holder>(std::move(opened));
    // The file as it is after the open (the open may have created it).
    const auto identity = identity_of(file);
    if (!identity)
        return share(holder, true); // not kept: nothing to compare later calls with
    if (t_kept.size() >= kKeptPerThread)
        t_kept.erase(t_kept.begin());
    t_kept.push_back(Kept{path, options, *identity, holder});
    return share(holder, true);
}

StatementUse kept_statement(Database& db, const std::string& sql)
{
    const auto it = std::find_if(
        t_kept.begin(), t_kept.end(), [&](const Kept& kept) { return kept.holder->db.get() == &db; });
    if (it == t_kept.end())
        return StatementUse(std::make_shared<SQLite::Statement>(db, sql));
    return it->holder->kept.statement(sql);
}

void drop_thread_reader(const std::filesystem::path& file)
{
    const std::string path = file.string();
    std::erase_if(t_kept, [&](const Kept& kept) { return kept.path == path; });
}

} // namespace qv::storage::sqlite
