#include "storage/address_book/address_book_db.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <nlohmann/json.hpp>

#include "base/text/ascii.h"
#include "storage/runtime_paths.h"
#include "storage/settings/settings_constants.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::address_book {

namespace {

namespace fs = std::filesystem;

// Well below SQLite's bound-parameter limit: a selection of any size goes in chunks of this many ids.
constexpr std::size_t kIdChunk = 500;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS telegram_address_book(
    account_user_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('user','group')),
    peer_id TEXT NOT NULL,
    entity_type TEXT,
    access_hash TEXT,
    username TEXT,
    phone TEXT,
    first_name TEXT,
    last_name TEXT,
    title TEXT,
    display_name TEXT,
    avatar_path TEXT,
    selected INTEGER NOT NULL DEFAULT 0,
    is_bot INTEGER NOT NULL DEFAULT 0,
    source TEXT,
    last_seen_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY(account_user_id, kind, peer_id));
CREATE INDEX IF NOT EXISTS idx_tg_address_book_kind_selected
    ON telegram_address_book(account_user_id, kind, selected, display_name COLLATE NOCASE);
)sql";

constexpr const char* kColumns = "account_user_id, kind, peer_id, entity_type, access_hash, username, phone, "
                                 "first_name, last_name, title, display_name, avatar_path, selected, is_bot, "
                                 "source, last_seen_at, created_at, updated_at";

std::string trimmed(const std::string& text)
{
    return std::string(text::trim_ascii(text));
}

std::string joined_name(const std::string& first, const std::string& last)
{
    const auto a = trimmed(first), b = trimmed(last);
    if (a.empty())
        return b;
    return b.empty() ? a : a + " " + b;
}

std::string name_rule(const std::string& display,
                      const std::string& title,
                      const std::string& first,
                      const std::string& last,
                      const std::string& username,
                      const std::string& peer_id)
{
    for (const auto& candidate : {trimmed(display), trimmed(title), joined_name(first, last)})
        if (!candidate.empty())
            return candidate;
    if (const auto user = trimmed(username); !user.empty())
        return "@" + user;
    return trimmed(peer_id);
}

/// Local time to the second, ISO 8601 without offset: one value stamps a whole save.
std::string now_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

std::unique_ptr<sqlite::Database> connect()
{
    sqlite::OpenOptions options;
    options.wal = true; // and the busy time-out of the factory's policy; the file is owner-only
    auto db = sqlite::open_or_throw(resolve_data_path(address_book_db_path(), PathIntent::write), options);
    db->exec("PRAGMA temp_store=MEMORY");
    return db;
}

bool has_column(sqlite::Database& db, const char* column)
{
    SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info('telegram_address_book') WHERE name = ?");
    q.bind(1, column);
    return q.executeStep();
}

void ensure_schema(sqlite::Database& db)
{
    {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        db.exec(kSchema);
        tx.commit();
    }
    if (has_column(db, "avatar_path"))
        return;
    try {
        db.exec("ALTER TABLE telegram_address_book ADD COLUMN avatar_path TEXT");
    } catch (const SQLite::Exception& e) {
        // Another process may have added it meanwhile; that answer alone is harmless.
        if (std::string(e.what()).find("duplicate column") == std::string::npos)
            throw;
    }
}

template <class T, class F> Result<T> guarded(F&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

AddressBookRow row_of(SQLite::Statement& q)
{
    AddressBookRow r;
    int i = 0;
    for (std::string* field : {&r.account_user_id,
                               &r.kind,
                               &r.peer_id,
                               &r.entity_type,
                               &r.access_hash,
                               &r.username,
                               &r.phone,
                               &r.first_name,
                               &r.last_name,
                               &r.title,
                               &r.display_name})
        *field = sqlite::column_text(q.getColumn(i++));
    r.avatar_path = sqlite::column_optional_text(q.getColumn(i++));
    r.selected = q.getColumn(i++).getInt() != 0 ? 1 : 0;
    r.is_bot = q.getColumn(i++).getInt() != 0 ? 1 : 0;
    for (std::string* field : {&r.source, &r.last_seen_at, &r.created_at, &r.updated_at})
        *field = sqlite::column_text(q.getColumn(i++));
    return r;
}

} // namespace

std::string normal_kind(const std::string& kind)
{
    return kind == "group" ? "group" : "user";
}

std::string display_name(const AddressBookEntry& e)
{
    return name_rule(e.display_name, e.title, e.first_name, e.last_name, e.username, e.peer_id);
}

std::string display_name(const AddressBookRow& r)
{
    return name_rule(r.display_name, r.title, r.first_name, r.last_name, r.username, r.peer_id);
}

fs::path address_book_db_path()
{
    fs::path root = settings::root_dir_folder(kFileName);
    std::error_code ec;
    if (auto resolved = fs::weakly_canonical(root, ec); !ec)
        root = std::move(resolved);
    return root / kFileName;
}

Result<void> init_address_book_db()
{
    return guarded<void>([]() -> Result<void> {
        auto db = connect();
        ensure_schema(*db);
        return ok_result();
    });
}

Result<int> save_entries(const std::string& account_user_id,
                         const std::string& kind_text,
                         const std::vector<AddressBookEntry>& entries)
{
    const std::string account = trimmed(account_user_id);
    const std::string kind = normal_kind(kind_text);
    return guarded<int>([&]() -> Result<int> {
        auto db = connect();
        ensure_schema(*db);
        const std::string now = now_text();
        std::vector<AddressBookEntry> rows;
        for (const auto& raw : entries) {
            AddressBookEntry e = raw;
            for (std::string* field : {&e.peer_id,
                                       &e.entity_type,
                                       &e.access_hash,
                                       &e.username,
                                       &e.phone,
                                       &e.first_name,
                                       &e.last_name,
                                       &e.title,
                                       &e.avatar_path,
                                       &e.source})
                *field = trimmed(*field);
            e.display_name = display_name(e);
            if (e.source.empty())
                e.source = "telegram";
            if (account.empty() || e.peer_id.empty())
                continue;
            rows.push_back(std::move(e));
        }
        if (rows.empty())
            return 0;
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement q(
            *db,
            "INSERT INTO telegram_address_book(account_user_id, kind, peer_id, entity_type, access_hash, "
            "username, phone, first_name, last_name, title, display_name, avatar_path, selected, is_bot, "
            "source, last_seen_at, created_at, updated_at) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, ?13, ?14, ?15, ?15, ?15) "
            "ON CONFLICT(account_user_id, kind, peer_id) DO UPDATE SET "
            "entity_type = excluded.entity_type, "
            "access_hash = CASE WHEN excluded.access_hash <> '' THEN excluded.access_hash ELSE access_hash "
            "END, "
            "username = excluded.username, phone = excluded.phone, first_name = excluded.first_name, "
            "last_name = excluded.last_name, title = excluded.title, display_name = excluded.display_name, "
            "avatar_path = CASE WHEN excluded.avatar_path <> '' THEN excluded.avatar_path ELSE avatar_path "
            "END, "
            "is_bot = excluded.is_bot, source = excluded.source, "
            "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at");
        for (const auto& e : rows) {
            q.bind(1, account);
            q.bind(2, kind);
            q.bind(3, e.peer_id);
            q.bind(4, e.entity_type);
            q.bind(5, e.access_hash);
            q.bind(6, e.username);
            q.bind(7, e.phone);
            q.bind(8, e.first_name);
            q.bind(9, e.last_name);
            q.bind(10, e.title);
            q.bind(11, e.display_name);
            q.bind(12, e.avatar_path);
            q.bind(13, e.is_bot ? 1 : 0);
            q.bind(14, e.source);
            q.bind(15, now);
            q.exec();
            q.reset();
        }
        tx.commit();
        return static_cast<int>(rows.size());
    });
}

Result<std::vector<AddressBookRow>>
list_entries(const std::string& account_user_id, const std::string& kind_text, bool selected_only)
{
    const std::string account = trimmed(account_user_id);
    const std::string kind = normal_kind(kind_text);
    return guarded<std::vector<AddressBookRow>>([&]() -> Result<std::vector<AddressBookRow>> {
        auto db = connect();
        ensure_schema(*db);
        std::string sql = std::string("SELECT ") + kColumns +
                          " FROM telegram_address_book WHERE account_user_id = ? AND kind = ?";
        if (selected_only)
            sql += " AND selected = 1";
        sql += " ORDER BY selected DESC, display_name COLLATE NOCASE, username COLLATE NOCASE";
        SQLite::Statement q(*db, sql);
        q.bind(1, account);
        q.bind(2, kind);
        std::vector<AddressBookRow> out;
        while (q.executeStep())
            out.push_back(row_of(q));
        return out;
    });
}

Result<int> set_selected(const std::string& account_user_id,
                         const std::string& kind_text,
                         const std::vector<std::string>& peer_ids)
{
    const std::string account = trimmed(account_user_id);
    const std::string kind = normal_kind(kind_text);
    std::set<std::string> ids;
    for (const auto& id : peer_ids)
        if (auto t = trimmed(id); !t.empty())
            ids.insert(std::move(t));
    return guarded<int>([&]() -> Result<int> {
        auto db = connect();
        ensure_schema(*db);
        const std::string now = now_text();
        SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement clear(*db,
                                "UPDATE telegram_address_book SET selected = 0, updated_at = ? "
                                "WHERE account_user_id = ? AND kind = ?");
        clear.bind(1, now);
        clear.bind(2, account);
        clear.bind(3, kind);
        clear.exec();
        const std::vector<std::string> sorted(ids.begin(), ids.end());
        for (std::size_t start = 0; start < sorted.size(); start += kIdChunk) {
            const std::size_t count = std::min(kIdChunk, sorted.size() - start);
            std::string marks;
            for (std::size_t i = 0; i < count; ++i)
                marks += i ? ",?" : "?";
            SQLite::Statement mark(*db,
                                   "UPDATE telegram_address_book SET selected = 1, updated_at = ? "
                                   "WHERE account_user_id = ? AND kind = ? AND peer_id IN (" +
                                       marks + ")");
            mark.bind(1, now);
            mark.bind(2, account);
            mark.bind(3, kind);
            for (std::size_t i = 0; i < count; ++i)
                mark.bind(static_cast<int>(4 + i), sorted[start + i]);
            mark.exec();
        }
        tx.commit();
        return static_cast<int>(sorted.size());
    });
}

nlohmann::json row_json(const AddressBookRow& r)
{
    nlohmann::json out{{"account_user_id", r.account_user_id},
                       {"kind", r.kind},
                       {"peer_id", r.peer_id},
                       {"entity_type", r.entity_type},
                       {"access_hash", r.access_hash},
                       {"username", r.username},
                       {"phone", r.phone},
                       {"first_name", r.first_name},
                       {"last_name", r.last_name},
                       {"title", r.title},
                       {"display_name", r.display_name},
                       {"selected", r.selected},
                       {"is_bot", r.is_bot},
                       {"source", r.source},
                       {"last_seen_at", r.last_seen_at},
                       {"created_at", r.created_at},
                       {"updated_at", r.updated_at}};
    out["avatar_path"] = r.avatar_path ? nlohmann::json(*r.avatar_path) : nlohmann::json(nullptr);
    return out;
}

} // namespace qv::storage::address_book
