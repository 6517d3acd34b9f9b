/*
 * Runs catalog code against two real SQLite files under a temporary root. SetUp() creates the
 * tables in both; after that the helpers write folders and files into the index as plain SQL, and
 * libraries and settings into the media database through the storage functions. scan() works on
 * both files and reports to m_progress unless the caller brings a sink, and one() and all() read
 * the media database back for the checks. Folders, files and the library have to be written before
 * the scan that should see them.
 */
#pragma once

// What the scan tests share: an index and a media database in a temporary data root, folders and files
// written as the file manager writes them, libraries, settings, and the scan run with a recording sink.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "media/catalog/library_scan.h"
#include "storage/index/index_db.h"
#include "storage/media/libraries.h"
#include "storage/media/media_settings.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::media::catalog::test {

namespace sm = storage::media;

/// Every report, in order; safe from the scan's thread.
class RecordingProgress final : public Progress
{
public:
    // The text arrives as a view, so it is copied into a string that can outlive the call.
    void report(int percent, std::string_view text) override
    {
        const std::lock_guard lock(m_mutex);
        m_reports.emplace_back(percent, std::string(text));
    }
    // Returns a copy made under the lock, so the caller can walk it while further reports come in.
    std::vector<std::pair<int, std::string>> reports() const
    {
        const std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Counts the reports that contain `text`, each once however often it occurs in them. It takes
    // no lock itself because reports() does, and locking a std::mutex twice in one thread would
    // hang.
    int count(std::string_view text) const
    {
        int n = 0;
        for (const auto& [percent, message] : reports())
            n += message.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_reports;
};

class ScanFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(storage::index::create_tables(m_index).ok());
        ASSERT_TRUE(m_media.init_media_db().ok());
    }

    // `root` is the id of a folder in the index, not a path.
    std::int64_t library(const std::string& name, const std::string& type, const std::string& root, bool live = true)
    {
        sm::LibraryFields fields;
        fields.name = name;
        fields.type = type;
        fields.root_folder_id = root;
        fields.live_scraper_images = live;
        return *sm::add_library(m_media, fields);
    }

    // Opened without the create flag, so a missing index throws instead of starting an empty one.
    // The connection closes on return.
    void index_sql(const std::string& sql)
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    // The values are pasted into the SQL, so they must not contain a single quote; file() binds
    // its values and has no such limit.
    void folder(const std::string& id, const std::string& name, const std::string& parent = "0000000000")
    {
        index_sql("INSERT INTO folders (id, name, path, parent_folders, status) VALUES ('" + id + "', '" + name +
                  "', '', '" + parent + "', 'active')");
    }

    void file(const std::string& message,
              const std::string& parent,
              const std::string& name,
              int size = 10,
              const std::string& real_path = {})
    {
        SQLite::Database db(m_index.string(), SQLite::OPEN_READWRITE);
        SQLite::Statement insert(db,
                                 "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, "
                                 "status, additional_info) VALUES (?, '-1001', ?, ?, ?, 'file', 'active', ?)");
        insert.bind(1, message);
        insert.bind(2, size);
        insert.bind(3, name);
        insert.bind(4, parent);
        insert.bind(5, real_path);
        insert.exec();
    }

    // A failing ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    void setting(const std::string& key, const std::string& value) { ASSERT_TRUE(sm::set_setting(m_media, key, value).ok()); }

    ScanResult scan(std::int64_t library_id, ScanOptions options = {}, ScanControl control = {})
    {
        options.library_id = library_id;
        // Fills in the recorder only if the caller gave no sink; the library id in `options`, by
        // contrast, is overwritten in every case.
        if (!control.progress)
            control.progress = &m_progress;
        return run_library_scan(m_media, m_index, options, control);
    }

    std::string one(const std::string& sql) { return sm::test::scalar(m_media.file(), sql); }
    std::vector<std::string> all(const std::string& sql) { return sm::test::strings(m_media.file(), sql); }

    // Must stay the first member: the two paths below are built from it, and being destroyed last
    // it outlives the database object that uses them.
    qv::test::TempDataRoot m_root;
    std::filesystem::path m_index = m_root / "database.db";
    sm::MediaDb m_media{m_root / sm::kMediaDbFileName};
    RecordingProgress m_progress;
};

} // namespace qv::media::catalog::test
