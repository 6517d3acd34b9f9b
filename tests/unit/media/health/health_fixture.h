/*
 * Builds small libraries row by row, so that a health report has exactly the gaps or duplicates a
 * test wants. Items are tied together by library id and series key: a test makes a library, then a
 * series, then season details and episodes that repeat the same key. These go into the media
 * database, while folder() and index_sql() change the index. Each helper opens its own connection,
 * so what it wrote is committed when it returns. expect_balanced() then checks that the finished
 * report adds up.
 */
#pragma once

// What the health tests share: a media database and an index in a temporary data root, series, seasons
// and episodes written as plain SQL, and folders made through the file manager.

#include <cstdint>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_manager/folder_ops.h"
#include "file_manager/index_access.h"
#include "media/health/series_folder_duplicates.h"
#include "storage/index/index_db.h"
#include "storage/media/media_db.h"
#include "support/temp_data_root.h"

namespace qv::media::health::test {

namespace sm = storage::media;
using Record = nlohmann::ordered_json;

// Makes an SQL text literal by doubling each single quote: L'isola becomes 'L''isola'. An empty
// text becomes '', which is not NULL.
inline std::string q(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class HealthFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
    }

    void sql(const std::string& statement)
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    // Reads the first column of the first row as text, from the media database unless another file
    // is named. No row and a NULL both give "<null>", so callers that turn the result into a
    // number must be sure of a value, as std::stoll throws on that text.
    std::string scalar(const std::string& query, const std::filesystem::path& file = {})
    {
        SQLite::Database db((file.empty() ? m_media.file() : file).string(), SQLite::OPEN_READONLY);
        SQLite::Statement st(db, query);
        if (!st.executeStep() || st.getColumn(0).isNull())
            return "<null>";
        return st.getColumn(0).getString();
    }

    // The id is read back as the highest in the table. last_insert_rowid() would not do, since it
    // belongs to a connection and sql() has already closed the one that inserted.
    std::int64_t library(const std::string& name, const std::string& type = "series", int enabled = 1)
    {
        sql("INSERT INTO media_libraries (name, type, root_folder_id, enabled, created_at, updated_at) "
            "VALUES (" +
            q(name) + ", " + q(type) + ", '0000000001', " + std::to_string(enabled) + ", 't', 't')");
        return std::stoll(scalar("SELECT MAX(id) FROM media_libraries"));
    }

    /// A series item; `seasons` is the TMDB metadata's `seasons` list (null: no metadata row).
    std::int64_t series(std::int64_t lib,
                        const std::string& title,
                        const std::string& key,
                        const std::string& tmdb = {},
                        const Record& seasons = nullptr,
                        const std::string& folder = {},
                        const std::string& year = "NULL")
    {
        // `year` goes in unquoted, so that the default is a real NULL and "2017" a number. Title,
        // key and folder pass through q(), which means that a series without a folder has an empty
        // folder_id and not NULL.
        sql("INSERT INTO media_items (library_id, type, title, sort_title, year, series_key, folder_id, "
            "path, "
            "created_at, updated_at) VALUES (" +
            std::to_string(lib) + ", 'series', " + q(title) + ", " + q(title) + ", " + year + ", " + q(key) +
            ", " + q(folder) + ", " + q("/" + title) + ", 't', 't')");
        const auto id = std::stoll(scalar("SELECT MAX(id) FROM media_items"));
        // The external id and the metadata row are independent: a series can have an id without
        // metadata, which stands for one identified but without a season list.
        if (!tmdb.empty())
            sql("INSERT INTO media_external_ids (item_id, provider, provider_id, created_at) VALUES (" +
                std::to_string(id) + ", 'tmdb', " + q(tmdb) + ", 't')");
        // Only a null skips the row. An empty array still writes one, with {"seasons":[]}, so "no
        // metadata" and "no seasons" can be told apart.
        if (!seasons.is_null())
            sql("INSERT INTO media_metadata (item_id, provider, provider_id, extra_json, created_at, "
                "updated_at) "
                "VALUES (" +
                std::to_string(id) + ", 'tmdb', " + q(tmdb) + ", " + q(Record{{"seasons", seasons}}.dump()) +
                ", 't', 't')");
        return id;
    }

    // Writes a season item and, under the provider 'tmdb-season', its episode list. Nothing points
    // to the series item itself: the library and `key` are the link, so both must equal those
    // given to series().
    void season_detail(std::int64_t lib, const std::string& key, int season, const Record& episodes)
    {
        sql("INSERT INTO media_items (library_id, type, title, series_key, season_number, created_at, "
            "updated_at) "
            "VALUES (" +
            std::to_string(lib) + ", 'season', 'S', " + q(key) + ", " + std::to_string(season) +
            ", 't', 't')");
        const auto id = scalar("SELECT MAX(id) FROM media_items");
        sql("INSERT INTO media_metadata (item_id, provider, extra_json, created_at, updated_at) VALUES (" +
            id + ", 'tmdb-season', " + q(Record{{"episodes", episodes}}.dump()) + ", 't', 't')");
    }

    /// An episode item; a season of -1 is NULL; `with_file` false leaves it without a file reference.
    void episode(std::int64_t lib,
                 const std::string& key,
                 int season,
                 int number,
                 bool with_file = true,
                 const std::string& folder = {})
    {
        // Advances on every call, with or without a file, and gives the message id and the file
        // name: the third episode gets message '3' and ep3.mkv. Two calls with the same season and
        // number are thus two different files, which is how a duplicate is made.
        ++m_counter;
        const std::string season_sql = season < 0 ? "NULL" : std::to_string(season);
        sql("INSERT INTO media_items (library_id, type, title, series_key, season_number, episode_number, "
            "folder_id, file_channel_id, file_message_id, file_name, path, created_at, updated_at) VALUES (" +
            std::to_string(lib) + ", 'episode', " + q("Ep " + std::to_string(number)) + ", " + q(key) + ", " +
            season_sql + ", " + std::to_string(number) + ", " + q(folder) + ", " +
            (with_file ? "'-1001', '" + std::to_string(m_counter) + "'" : std::string("NULL, NULL")) + ", " +
            q("ep" + std::to_string(m_counter) + ".mkv") + ", " +
            q("/x/ep" + std::to_string(m_counter) + ".mkv") + ", 't', 't')");
    }

    /// A folder of the index made through the file manager; its id.
    std::string folder(const std::string& name, const std::string& parent = "0000000000")
    {
        // Goes through create_folder() and not plain SQL, so the index holds what the file manager
        // itself writes, and the id is the one it chose.
        auto made = file_manager::create_folder(m_ref, name, FolderId{parent});
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
        // A failed creation has been recorded by the check above and gives an empty id.
        return made.ok() ? made->id.value : std::string();
    }

    void index_sql(const std::string& statement)
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    // The order of the members matters, as they are initialised in it: both paths need the root,
    // m_ref needs m_index, and m_ctx needs m_media and m_ref.
    qv::test::TempDataRoot m_root;
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
    std::filesystem::path m_index = m_root / "database.db";
    file_manager::IndexRef m_ref{m_index, storage::index::IdentifierKeys::off()};
    // The waits asked for are noted in m_waits instead of being slept through, so a test stays
    // fast and can check them. m_waits is declared later, which is fine because the lambda touches
    // it only when called.
    FolderDuplicateContext m_ctx{m_media, m_ref, [this](std::chrono::milliseconds d) {
                                     m_waits.push_back(d);
                                 }};
    std::vector<std::chrono::milliseconds> m_waits;
    int m_counter = 0;
};

/// expected = present + missing + future, and missing + future = rows, for the report and each library.
inline void expect_balanced(const Record& report)
{
    // The report is const, and operator[] on const JSON does not allow for a missing key, so every
    // field named here has to be present.
    const auto& s = report["summary"];
    // For example, 10 expected episodes may be 7 present, 2 missing and 1 future; the report must
    // then have 2 + 1 = 3 rows.
    EXPECT_EQ(s["expected_episodes"].get<std::int64_t>(),
              s["present_episodes"].get<std::int64_t>() + s["missing_episodes"].get<std::int64_t>() +
                  s["future_episodes"].get<std::int64_t>());
    EXPECT_EQ(static_cast<std::size_t>(s["missing_episodes"].get<std::int64_t>() +
                                       s["future_episodes"].get<std::int64_t>()),
              report["rows"].size());
    // The same sums for each library, because errors in two libraries can cancel out in the
    // totals.
    for (const auto& lib : s["library_summaries"]) {
        EXPECT_EQ(lib["expected_episodes"].get<std::int64_t>(),
                  lib["present_episodes"].get<std::int64_t>() + lib["missing_episodes"].get<std::int64_t>() +
                      lib["future_episodes"].get<std::int64_t>());
        // Counts the rows by their own library id, so a row filed under the wrong library shows up
        // even when the total is right.
        std::int64_t rows = 0;
        for (const auto& row : report["rows"])
            rows += row["library_id"] == lib["library_id"] ? 1 : 0;
        EXPECT_EQ(rows,
                  lib["missing_episodes"].get<std::int64_t>() + lib["future_episodes"].get<std::int64_t>());
    }
}

} // namespace qv::media::health::test
