#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/counter_recount.h"
#include "storage/index/detail/row_upsert.h"
#include "storage/index/index_db.h"
#include "storage/index/index_rows.h"
#include "support/temp_data_root.h"

namespace qv::storage::index::index_test {

/// A data root with a freshly created database.db and a connection to it.
class IndexDbFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        m_path = m_root / "database.db";
        const auto created = create_tables(m_path);
        ASSERT_TRUE(created.ok()) << created.error().message;
        auto opened = open_index_connection(m_path);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        m_db = std::move(opened).value();
    }

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] SQLite::Database& db() { return *m_db; }

    void folder(const std::string& id, const std::string& parent, const std::string& status = "active")
    {
        // The bare upsert: these fixtures build rows exactly as the triggers see them.
        const auto r = detail::upsert_folder_row(db(), FolderRow{id, "n" + id, "/" + id, parent, status});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    void file(const std::string& message_id,
              const std::string& parent,
              double size,
              const std::string& status = "active")
    {
        FileRow row;
        row.message_id = message_id;
        row.channel_id = "-1001";
        row.peso = size;
        row.file_name = "f" + message_id + ".mkv";
        row.parent_id = parent;
        row.status = status;
        const auto r = detail::upsert_file_row(db(), row);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    [[nodiscard]] FolderCounters stored(const std::string& id)
    {
        SQLite::Statement q(
            db(),
            "SELECT files_active_count, files_active_bytes, child_folders_active_count,"
            " subtree_files_active_count, subtree_files_active_bytes, subtree_folders_active_count"
            " FROM folders WHERE id = ?");
        q.bind(1, id);
        FolderCounters c;
        if (q.executeStep()) {
            c = FolderCounters{q.getColumn(0).getInt64(),
                               q.getColumn(1).getInt64(),
                               q.getColumn(2).getInt64(),
                               q.getColumn(3).getInt64(),
                               q.getColumn(4).getInt64(),
                               q.getColumn(5).getInt64()};
        }
        return c;
    }

    [[nodiscard]] std::int64_t scalar(const std::string& sql) { return db().execAndGet(sql).getInt64(); }

    qv::test::TempDataRoot m_root;
    std::filesystem::path m_path;
    std::unique_ptr<SQLite::Database> m_db;
};

/// The counters of every folder computed from the rows by a plain ancestor walk, independent of the store:
/// a change in a folder counts for it and for each folder above it reached through active folders.
inline std::map<std::string, FolderCounters> model_counters(SQLite::Database& db)
{
    std::map<std::string, std::pair<std::string, bool>> folders; // id -> (parent, active)
    SQLite::Statement fq(
        db, "SELECT id, COALESCE(parent_folders, ''), lower(trim(COALESCE(status, ''))) FROM folders");
    while (fq.executeStep()) {
        const auto status = fq.getColumn(2).getString();
        folders[fq.getColumn(0).getString()] = {fq.getColumn(1).getString(),
                                                status.empty() || status == "active"};
    }
    std::map<std::string, FolderCounters> out;
    for (const auto& [id, _] : folders) {
        out[id];
    }
    // `start`, then upwards while the folder just passed is active.
    const auto chain = [&](const std::string& start) {
        std::vector<std::string> ids;
        for (std::string at = start; folders.contains(at);) {
            if (std::find(ids.begin(), ids.end(), at) != ids.end()) {
                break;
            }
            ids.push_back(at);
            if (!folders.at(at).second) {
                break;
            }
            at = folders.at(at).first;
        }
        return ids;
    };
    for (const auto& [id, info] : folders) {
        if (info.second && folders.contains(info.first)) {
            ++out[info.first].child_folders_active_count;
            for (const auto& up : chain(info.first)) {
                if (up != id) {
                    ++out[up].subtree_folders_active_count;
                }
            }
        }
    }
    SQLite::Statement files(
        db,
        "SELECT parent_id, CAST(COALESCE(peso, 0) AS INTEGER) FROM files"
        " WHERE lower(trim(COALESCE(status, ''))) IN ('active', '') AND COALESCE(parent_id, '') <> ''");
    while (files.executeStep()) {
        const auto parent = files.getColumn(0).getString();
        const auto size = files.getColumn(1).getInt64();
        if (!folders.contains(parent)) {
            continue;
        }
        ++out[parent].files_active_count;
        out[parent].files_active_bytes += size;
        for (const auto& id : chain(parent)) {
            ++out[id].subtree_files_active_count;
            out[id].subtree_files_active_bytes += size;
        }
    }
    return out;
}

inline std::string describe(const FolderCounters& c)
{
    return "direct=" + std::to_string(c.files_active_count) + "/" + std::to_string(c.files_active_bytes) +
           " children=" + std::to_string(c.child_folders_active_count) +
           " subtree=" + std::to_string(c.subtree_files_active_count) + "/" +
           std::to_string(c.subtree_files_active_bytes) +
           " subfolders=" + std::to_string(c.subtree_folders_active_count);
}

} // namespace qv::storage::index::index_test
