/*
 * Gives the tests real SQLite files and fills them through short-lived connections, so the
 * repository reads rows it did not write itself. SetUp creates the tables; then the row helpers
 * build INSERT statements with q() and run them through sql(), and library() and item() read the
 * new id back with scalar(). One counter, shared by items and tasks, keeps their stored values
 * apart.
 */
#pragma once

// What the inspector tests share: a media database and an index in a temporary data root, items, metadata,
// images, parts and tasks written as plain SQL, and the repository over them.

#include <cstdint>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "media/inspector/inspector_repository.h"
#include "storage/index/index_db.h"
#include "support/temp_data_root.h"

namespace qv::media::inspector::test {

namespace sm = storage::media;

/// A column value of an item: text, integer, real or null, as SQL.
inline std::string q(const std::string& text)
{
    std::string out = "'";
    // SQL escapes a quote inside a literal by doubling it: L'amica becomes 'L''amica'. An empty
    // string becomes '', which is empty text and not NULL.
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class InspectorFixture : public ::testing::Test
{
protected:
    // The helpers open the files without the create flag, so both databases have to exist before a
    // test body runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
    }

    void sql(const std::string& statement)
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        // SQLite keeps this setting per connection, so it has to be set again on each open.
        db.exec("PRAGMA foreign_keys=ON");
        db.exec(statement);
    }

    void index_sql(const std::string& statement)
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    std::string scalar(const std::string& query)
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement st(db, query);
        // A missing row and a NULL column both read as <null>, so a test can compare either as
        // plain text.
        if (!st.executeStep() || st.getColumn(0).isNull())
            return "<null>";
        return st.getColumn(0).getString();
    }

    std::int64_t library(const std::string& name, const std::string& type = "movie")
    {
        sql("INSERT INTO media_libraries (name, type, root_folder_id, created_at, updated_at) VALUES (" +
            q(name) + ", " + q(type) + ", '0000000001', 't', 't')");
        // The insert's connection is already closed, so last_insert_rowid() would not help here;
        // the highest id is the new row as long as ids grow.
        return std::stoll(scalar("SELECT MAX(id) FROM media_libraries"));
    }

    /// An item; `columns` and `values` are further SQL pieces (", year" and ", 1995").
    std::int64_t item(std::int64_t library_id,
                      const std::string& type,
                      const std::string& title,
                      const std::string& columns = {},
                      const std::string& values = {})
    {
        // Counter 7 gives message id '7' and the time 00:00:07, so up to 59 a later item is also
        // the more recently updated one. The caller's columns and values go in as raw SQL and must
        // pair up.
        ++m_counter;
        sql("INSERT INTO media_items (library_id, type, title, file_channel_id, file_message_id, created_at, "
            "updated_at" +
            columns + ") VALUES (" + std::to_string(library_id) + ", " + q(type) + ", " + q(title) +
            ", '-1001', '" + std::to_string(m_counter) + "', 't', '2024-01-01 00:00:" +
            (m_counter < 10 ? "0" : "") + std::to_string(m_counter % 60) + "'" + values + ")");
        return std::stoll(scalar("SELECT MAX(id) FROM media_items"));
    }

    void metadata(std::int64_t item_id, const std::string& provider, const std::string& provider_id = {})
    {
        sql("INSERT INTO media_metadata (item_id, provider, provider_id, created_at, updated_at) VALUES (" +
            std::to_string(item_id) + ", " + q(provider) + ", " + q(provider_id) + ", 't', 't')");
    }

    // The image is stored as selected, and a URL left out becomes empty text, not NULL.
    void image(std::int64_t item_id,
               const std::string& type,
               const std::string& local_path,
               const std::string& url_original = {},
               const std::string& remote_url = {})
    {
        sql("INSERT INTO media_images (item_id, type, local_path, url_original, remote_url, selected, "
            "created_at) "
            "VALUES (" +
            std::to_string(item_id) + ", " + q(type) + ", " + q(local_path) + ", " + q(url_original) + ", " +
            q(remote_url) + ", 1, 't')");
    }

    void part(std::int64_t item_id, int index, const std::string& channel, const std::string& message)
    {
        sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, created_at, "
            "updated_at) "
            "VALUES (" +
            std::to_string(item_id) + ", " + std::to_string(index) + ", " + q(channel) + ", " + q(message) +
            ", 't', 't')");
    }

    void task(std::int64_t library_id, std::int64_t item_id, const std::string& status)
    {
        // The counter makes the payload differ between tasks; it also moves on the message id of
        // the next item.
        ++m_counter;
        sql("INSERT INTO media_pending_tasks (library_id, item_id, task_type, status, payload_json, "
            "created_at, "
            "updated_at) VALUES (" +
            std::to_string(library_id) + ", " + std::to_string(item_id) + ", 'tmdb_lookup', " + q(status) +
            ", '" + std::to_string(m_counter) + "', 't', 't')");
    }

    // Declaration order matters: the paths and the repository are built from the members above
    // them, and destruction runs backwards, so the folder goes after its users.
    qv::test::TempDataRoot m_root;
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
    std::filesystem::path m_index = m_root / "database.db";
    InspectorRepository m_repo{m_media, m_index, storage::index::IdentifierKeys::off()};
    int m_counter = 0;
};

/// The ids of the rows, in order.
inline std::vector<std::int64_t> ids_of(const Records& rows)
{
    std::vector<std::int64_t> out;
    // A synthetic row has a null id, which shows up as 0 here.
    for (const auto& row : rows)
        out.push_back(row["id"].is_null() ? 0 : row["id"].get<std::int64_t>());
    return out;
}

} // namespace qv::media::inspector::test
