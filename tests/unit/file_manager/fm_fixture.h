#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/crypto/fernet.h"
#include "file_manager/index_access.h"
#include "storage/index/folder_counters.h"
#include "storage/index/index_db.h"
#include "support/temp_data_root.h"

namespace qv::file_manager::test {

using Text = std::optional<std::string>; // std::nullopt is a NULL column

/// A file row as the fixtures write it; every optional column may be NULL.
struct FileSpec
{
    std::string message_id;
    std::string parent;
    Text file_name{};
    std::optional<double> peso = 0;
    Text date = std::string("2024-01-01");
    Text ext{};
    std::string status = "active";
    Text caption{};
    std::string channel_id = "-1001";
};

/// A freshly created database.db in a temporary data root, rows written with plain SQL (the triggers
/// keep the direct counters; nothing else runs).
class FmDb : public ::testing::Test
{
public:
    void SetUp() override
    {
        m_index.db_path = m_root / "database.db";
        const auto created = storage::index::create_tables(m_index.db_path);
        ASSERT_TRUE(created.ok()) << created.error().message;
        m_db = std::make_unique<SQLite::Database>(m_index.db_path.string(), SQLite::OPEN_READWRITE);
        m_db->exec("PRAGMA recursive_triggers = ON");
    }

    [[nodiscard]] SQLite::Database& db() { return *m_db; }

    [[nodiscard]] const IndexRef& index() const { return m_index; }

    void
    folder(const std::string& id, const std::string& parent, Text name, const std::string& status = "active")
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO folders (id, name, path, parent_folders, type, status)"
                                 " VALUES (?, ?, '', ?, 'folder', ?)");
        insert.bind(1, id);
        bind(insert, 2, name);
        insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    void folder(const std::string& id, const std::string& parent) { folder(id, parent, "n" + id); }

    void file(const FileSpec& spec)
    {
        SQLite::Statement insert(db(),
                                 "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption,"
                                 " parent_id, type, ext, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'file', ?, ?)");
        insert.bind(1, spec.message_id);
        insert.bind(2, spec.channel_id);
        if (spec.peso)
            insert.bind(3, *spec.peso);
        else
            insert.bind(3);
        bind(insert, 4, spec.file_name);
        bind(insert, 5, spec.date);
        bind(insert, 6, spec.caption);
        insert.bind(7, spec.parent);
        bind(insert, 8, spec.ext);
        insert.bind(9, spec.status);
        insert.exec();
    }

    /// A plain file "<name>" of `size` bytes.
    void
    file(const std::string& message_id, const std::string& parent, const std::string& name, double size = 1)
    {
        file(FileSpec{message_id, parent, name, size});
    }

    /// The whole number the query gives.
    std::int64_t count(const std::string& sql) { return db().execAndGet(sql).getInt64(); }

    /// The first column of the first row, "" for none or NULL.
    std::string text(const std::string& sql)
    {
        SQLite::Statement query(db(), sql);
        return query.executeStep() && !query.getColumn(0).isNull() ? query.getColumn(0).getString() : "";
    }

    /// The fixture's rows reach only the direct counters; this brings every counter to a whole recount.
    void settle() { ASSERT_TRUE(storage::index::repair_folder_counters(m_index.db_path)); }

    /// Every stored counter equals a whole recount.
    void expect_counters_exact()
    {
        for (const auto& m : storage::index::counter_mismatches(db()))
            ADD_FAILURE() << m.folder_id << " " << m.column << " stored " << m.stored << " recount "
                          << m.recount;
    }

    static void bind(SQLite::Statement& statement, int index, const Text& value)
    {
        if (value)
            statement.bind(index, *value);
        else
            statement.bind(index);
    }

protected:
    qv::test::TempDataRoot m_root;
    IndexRef m_index;
    std::unique_ptr<SQLite::Database> m_db;
};

/// "<prefix><n as 9 digits>": ten characters, as folder ids are.
inline std::string make_id(char prefix, int n)
{
    std::string digits = std::to_string(n);
    return prefix + std::string(9 - std::min<std::size_t>(9, digits.size()), '0') + digits;
}

/// Identifier keys made from a new Fernet key.
inline storage::index::IdentifierKeys fresh_keys()
{
    auto key = crypto::Fernet::generate_key();
    EXPECT_TRUE(key.ok());
    auto keys = storage::index::IdentifierKeys::from_key(key.value());
    EXPECT_TRUE(keys.ok());
    return std::move(keys).value();
}

} // namespace qv::file_manager::test
