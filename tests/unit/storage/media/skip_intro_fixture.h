/*
 * Gives the skip-intro tests a database with one series library and writes episode, job and result
 * rows straight into it as SQL text. A test fills an EpisodeFile or SeededResult, or passes job
 * values, and the seeding methods quote the text, splice in the numbers and insert the row. The
 * store functions then run on the same database, and the test reads back through SQL or job
 * records. SetUp must have run first, because the seeded rows carry the library id it stores. The
 * seeding methods don't link rows to each other: a test does that by giving them the same episode
 * id and logical key.
 */
#pragma once

// What the skip-intro store tests share: a series library with episode files written as another program
// would write them, jobs and results seeded by SQL, and the records the store hands around.

#include <string>

#include <gtest/gtest.h>

#include "storage/media/libraries.h"
#include "storage/media/skip_intro_rules.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media::test {

// The id is inserted as given instead of being assigned by the database, so a test must choose a
// different one for each episode. An empty title becomes "Ep" and the id.
struct EpisodeFile
{
    std::int64_t id = 0;
    std::string series_key = "show";
    std::int64_t season = 1;
    std::int64_t episode = 1;
    std::string title{};
    std::string channel = "-1001";
    std::string message{}; // the id when empty
    std::int64_t size = 1000;
    double duration = 1500;
};

// The defaults describe a confident, primary audio detection from 0 to 90 seconds, so a test names
// just what differs. Designated initialisers must follow the order of the fields here.
struct SeededResult
{
    // Has to equal a job's logical_episode_key for the two to belong together; left empty it
    // matches none of the keys that job builds.
    std::string key{};
    double start = 0;
    double end = 90;
    double confidence = 0.9;
    std::string status = "detected";
    std::string method = "audio";
    // Also written as the creation time. In this fixed-width form, comparing the text gives the
    // order in time.
    std::string updated_at = "2026-01-01 00:00:00";
    // Written as the media id too; a test that needs the two to differ has to insert its row by
    // hand.
    std::int64_t episode_id = 0;
    std::string series_key = "show";
    std::int64_t season = 1;
    int is_primary = 1;
};

// Builds an SQL string literal by doubling single quotes, so it's becomes 'it''s'.
inline std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class SkipIntroFixture : public ::testing::Test
{
public:
    // Public, like run_sql, so that helpers outside the test class can use the fixture; the other
    // seeding methods are open to derived tests alone.
    [[nodiscard]] std::int64_t library() const { return m_library; }

    void run_sql(const std::string& statements) { exec(m_media.file(), statements); }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_media.init_media_db().ok());
        LibraryFields fields;
        fields.name = "Serie";
        fields.type = "series";
        fields.root_folder_id = "r";
        auto id = add_library(m_media, fields);
        ASSERT_TRUE(id.ok()) << id.error().message;
        m_library = *id;
    }

    // One string may hold several statements separated by semicolons.
    void sql(const std::string& statements) { exec(m_media.file(), statements); }

    std::string one(const std::string& query) { return scalar(m_media.file(), query); }

    // An empty message is replaced by the id only when there is a channel. With an empty channel
    // it stays empty, which describes an episode without a stored file reference.
    void episode(const EpisodeFile& e)
    {
        sql("INSERT INTO media_items (id, library_id, type, title, file_name, series_key, season_number, "
            "episode_number, file_channel_id, file_message_id, size, duration, created_at, updated_at) "
            "VALUES (" +
            std::to_string(e.id) + ", " + std::to_string(m_library) + ", 'episode', " +
            quoted(e.title.empty() ? "Ep " + std::to_string(e.id) : e.title) + ", " +
            quoted("ep" + std::to_string(e.id) + ".mkv") + ", " + quoted(e.series_key) + ", " +
            std::to_string(e.season) + ", " + std::to_string(e.episode) + ", " + quoted(e.channel) + ", " +
            quoted(e.message.empty() && !e.channel.empty() ? std::to_string(e.id) : e.message) + ", " +
            std::to_string(e.size) + ", " + std::to_string(e.duration) + ", 'x', 'x')");
    }

    /// A job row as the enqueue writes it, without the store; its record.
    SkipRecord job(std::int64_t episode_id,
                   std::int64_t episode_number,
                   const std::string& status = "pending",
                   const std::string& series_key = "show",
                   std::int64_t season = 1)
    {
        // For library 1, series "show", season 1 and episode 2 this gives num:1:show:s1:e2. Tests
        // that seed a matching result must build exactly this text.
        const auto key = "num:" + std::to_string(m_library) + ":" + series_key + ":s" +
                         std::to_string(season) + ":e" + std::to_string(episode_number);
        sql("INSERT INTO skip_intro_jobs (library_id, series_key, season_number, episode_id, media_id, "
            "logical_episode_key, episode_number, status, created_at, updated_at) VALUES (" +
            std::to_string(m_library) + ", " + quoted(series_key) + ", " + std::to_string(season) + ", " +
            std::to_string(episode_id) + ", " + std::to_string(episode_id) + ", " + quoted(key) + ", " +
            std::to_string(episode_number) + ", " + quoted(status) + ", 'x', 'x')");
        // The row just inserted has the highest id, which holds as long as nothing else adds jobs
        // between the two statements.
        return job_record(std::stoll(one("SELECT MAX(id) FROM skip_intro_jobs")));
    }

    // Reads through its own read-only connection and keeps the SQLite type of each value, so
    // numbers can be compared as numbers. An unknown id gives an empty object, not null.
    SkipRecord job_record(std::int64_t job_id)
    {
        SQLite::Database db(m_media.file().string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT * FROM skip_intro_jobs WHERE id = ?");
        q.bind(1, job_id);
        SkipRecord out = SkipRecord::object();
        if (q.executeStep())
            for (int i = 0; i < q.getColumnCount(); ++i) {
                const auto c = q.getColumn(i);
                // A null column stays in the record as JSON null, so its key can still be looked
                // up.
                if (c.isNull())
                    out[q.getColumnName(i)] = nullptr;
                else if (c.isInteger())
                    out[q.getColumnName(i)] = c.getInt64();
                else if (c.isFloat())
                    out[q.getColumnName(i)] = c.getDouble();
                else
                    out[q.getColumnName(i)] = c.getString();
            }
        return out;
    }

    // Start and end go into both the intro range and the skip range. Returns the new row's id,
    // found as the highest one, as in job.
    std::int64_t result(const SeededResult& r)
    {
        sql("INSERT INTO skip_intro_results (library_id, series_key, season_number, episode_id, media_id, "
            "logical_episode_key, intro_start_s, intro_end_s, skip_start_s, skip_end_s, confidence, method, "
            "version, evidence_json, status, is_primary, created_at, updated_at) VALUES (" +
            std::to_string(m_library) + ", " + quoted(r.series_key) + ", " + std::to_string(r.season) + ", " +
            std::to_string(r.episode_id) + ", " + std::to_string(r.episode_id) + ", " + quoted(r.key) + ", " +
            std::to_string(r.start) + ", " + std::to_string(r.end) + ", " + std::to_string(r.start) + ", " +
            std::to_string(r.end) + ", " + std::to_string(r.confidence) + ", " + quoted(r.method) +
            ", 'v1', '{}', " + quoted(r.status) + ", " + std::to_string(r.is_primary) + ", " +
            quoted(r.updated_at) + ", " + quoted(r.updated_at) + ")");
        return std::stoll(one("SELECT MAX(id) FROM skip_intro_results"));
    }

    // Declared before m_media because the database path is built from it.
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
    std::int64_t m_library = 0;
};

} // namespace qv::storage::media::test
