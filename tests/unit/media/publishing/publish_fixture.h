/*
 * Gives a test its own live media file and the means to fill it, copy it and read results back.
 * Each helper opens a short SQLite connection on a path and closes it on return, so a write is
 * committed before the next helper or the code under test opens the file. The usual path is
 * library(), then item() with the returned id, then copy(), then strings() or scalar() on the
 * copy.
 */
#pragma once

// A media database in a temporary data root, filled by plain SQL, and plain reads of a copy as the TV
// app would make them.

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/media/media_db.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"

namespace qv::media::publishing::test {

class PublishFixture : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running without its tables.
    void SetUp() override { ASSERT_TRUE(m_media.init_media_db().ok()); }

    [[nodiscard]] const storage::media::MediaDb& media() const { return m_media; }

    [[nodiscard]] const std::filesystem::path& root() const { return m_root.path(); }

    /// Runs statements on a database file.
    static void exec(const std::filesystem::path& file, const std::string& sql)
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    void exec(const std::string& sql) const { exec(m_media.file(), sql); }

    // One string per row, its columns joined with '|': a row of 1 and NULL reads 1|<null>, so NULL
    // and an empty string stay distinct.
    static std::vector<std::string> strings(const std::filesystem::path& file, const std::string& sql)
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, sql);
        std::vector<std::string> out;
        while (query.executeStep()) {
            std::string row;
            for (int i = 0; i < query.getColumnCount(); ++i) {
                if (i)
                    row += '|';
                row += query.getColumn(i).isNull() ? "<null>" : query.getColumn(i).getString();
            }
            out.push_back(row);
        }
        return out;
    }

    static std::string scalar(const std::filesystem::path& file, const std::string& sql)
    {
        const auto rows = strings(file, sql);
        return rows.empty() ? "<none>" : rows.front();
    }

    /// A library and its id.
    std::int64_t library(const std::string& name, const std::string& type, int enabled = 1) const
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(
            db,
            "INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at,"
            " updated_at) VALUES (?, ?, '0000000001', ?, '2026-01-01 00:00:00',"
            " '2026-01-01 00:00:00')");
        insert.bind(1, name);
        insert.bind(2, type);
        insert.bind(3, enabled);
        insert.exec();
        return db.getLastInsertRowid();
    }

    /// An item with a Telegram reference (so it passes the copy's validation) and its id.
    std::int64_t item(std::int64_t library_id,
                      const std::string& type,
                      const std::string& title,
                      const std::string& updated_at = "2026-01-02 00:00:00") const
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(
            db,
            "INSERT INTO media_items (library_id, type, title, file_name, file_channel_id,"
            " file_message_id, created_at, updated_at) VALUES (?, ?, ?, ?, '-1001', ?,"
            " '2026-01-01 00:00:00', ?)");
        insert.bind(1, static_cast<std::int64_t>(library_id));
        insert.bind(2, type);
        insert.bind(3, title);
        insert.bind(4, title + ".mkv");
        // Counts up before use, so a test's first item gets message 101, a number that expected
        // stable keys spell out.
        insert.bind(5, std::to_string(++m_message));
        insert.bind(6, updated_at);
        insert.exec();
        return db.getLastInsertRowid();
    }

    /// A working copy of the live file, as the publication makes it.
    [[nodiscard]] std::filesystem::path copy(const std::string& name = "copy.db") const
    {
        const auto target = m_root.path() / name;
        // VACUUM INTO refuses a target that already holds data, so a second copy under one name
        // has to drop the first.
        std::filesystem::remove(target);
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        db.exec("VACUUM INTO '" + target.string() + "'");
        return target;
    }

private:
    qv::test::TempDataRoot m_root;
    // Must stay below m_root: its path comes from there, and members are destroyed in reverse, the
    // database object before the folder's owner.
    storage::media::MediaDb m_media{m_root.path() / "quiverly_media.db"};
    mutable int m_message = 100;
};

} // namespace qv::media::publishing::test
