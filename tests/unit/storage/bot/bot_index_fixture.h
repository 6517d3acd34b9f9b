/*
 * Adds a search index to the bot database fixture, so a test can hold both stores under one
 * temporary data root. The constructor points the settings store at that root, asks for the index
 * path, creates the schema there and keeps one connection open. The row helpers and index_sql all
 * write through that connection.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "unit/storage/bot/bot_db_fixture.h"

namespace qv::storage::bot::test_support {

/// A bot database and an index (database.db of the data root, its schema and counter triggers), rows of
/// the index written with plain SQL.
class BotIndexTest : public BotDbTest
{
protected:
    BotIndexTest()
    {
        // Must come before get_db_name, so that the path is asked for with the settings of this
        // test's data root in place, not those of an earlier test.
        settings::testing::reset_settings_store(settings::settings_paths_from_environment(data_root()));
        m_index_path = index::get_db_name();
        const auto created = index::create_tables(m_index_path);
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(created.ok()) << created.error().message;
        auto opened = sqlite::open(m_index_path);
        EXPECT_TRUE(opened.ok());
        m_index = std::move(opened).value();
    }

    [[nodiscard]] sqlite::Database& index_db() { return *m_index; }

    [[nodiscard]] const fs::path& index_path() const { return m_index_path; }

    void folder(const std::string& id,
                const std::string& parent,
                const std::string& name,
                const std::string& status = "active")
    {
        SQLite::Statement insert(
            *m_index,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, '', "
            "?, 'folder', ?)");
        // Bound in the order of the SQL columns, which is not that of the arguments: name goes
        // before parent.
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    void file(const std::string& message_id,
              const std::string& parent,
              const std::string& name,
              double size = 1,
              const std::string& status = "active",
              const std::string& channel = "-1001")
    {
        // The date is fixed and the caption and ext are empty; a test that needs other values sets
        // them through index_sql.
        SQLite::Statement insert(
            *m_index,
            "INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, "
            "parent_id, type, ext, status) VALUES (?, ?, ?, ?, '2024-01-01', '', ?, 'file', '', ?)");
        insert.bind(1, message_id);
        insert.bind(2, channel);
        insert.bind(3, size);
        insert.bind(4, name);
        insert.bind(5, parent);
        insert.bind(6, status);
        insert.exec();
    }

    void index_sql(const std::string& sql) { m_index->exec(sql); }

private:
    fs::path m_index_path;
    // Destroyed before the base class, so the connection closes before the temporary data root
    // goes.
    std::unique_ptr<sqlite::Database> m_index;
};

} // namespace qv::storage::bot::test_support
