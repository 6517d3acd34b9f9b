#pragma once

// What the media database tests share: fixture files made from the SQL scripts of tests/data/media, and
// plain SQLite reads of the file as another program would make them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "support/test_data.h"

namespace qv::storage::media::test {

/// Runs tests/data/media/<name>.sql into a new file.
inline void load_sql_fixture(const std::string& name, const std::filesystem::path& file)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(qv::test::read_text_file(qv::test::test_data_path("media/" + name + ".sql")));
}

/// The file as the next start finds it after another program changed it: its modification time moves on,
/// so this process's memo no longer holds.
inline void touch(const std::filesystem::path& file)
{
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
}

inline std::vector<std::string> strings(const std::filesystem::path& file, const std::string& sql)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    // The store's last connection may be folding the log back as this one opens: wait as the store does.
    db.setBusyTimeout(5000);
    SQLite::Statement query(db, sql);
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString());
    return out;
}

inline std::string scalar(const std::filesystem::path& file, const std::string& sql)
{
    const auto rows = strings(file, sql);
    return rows.empty() ? "<none>" : rows.front();
}

inline std::vector<std::string> columns_of(const std::filesystem::path& file, const std::string& table)
{
    return strings(file, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

/// Runs statements on the file outside the store (another program's writes).
inline void exec(const std::filesystem::path& file, const std::string& sql)
{
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.setBusyTimeout(5000);
    db.exec("PRAGMA foreign_keys=ON");
    db.exec(sql);
}

/// The quarantined copies in `folder` ("quiverly_media.db.malformed-..."), companions included, by name.
inline std::vector<std::filesystem::path> malformed_copies(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("quiverly_media.db.malformed-"))
            out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace qv::storage::media::test
