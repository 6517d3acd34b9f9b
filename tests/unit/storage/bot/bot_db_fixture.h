#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/sqlite/connection.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::storage::bot::test_support {

namespace fs = std::filesystem;

/// A data root (QUIVERLY_DATA_DIR and QUIVERLY_ROOT) and a resource folder (QUIVERLY_RES_DIR) of their own,
/// with the module's process state forgotten before and after, as in a new process.
class BotDbTest : public ::testing::Test
{
protected:
    BotDbTest()
        : m_res("QUIVERLY_RES_DIR", (m_root.path() / "res").c_str())
    {
        reset();
    }

    ~BotDbTest() override { reset(); }

    static void reset()
    {
        testing::reset_path_state();
        testing::reset_schema_ready();
    }

    [[nodiscard]] fs::path data_root() const { return m_root.path(); }

    [[nodiscard]] fs::path runtime() const { return runtime_bot_db_path(m_root.path()); }

    [[nodiscard]] fs::path legacy() const
    {
        return m_root.path() / "res" / "plugin" / "bot" / kBotDbFileName;
    }

    [[nodiscard]] fs::path marker() const { return fs::path(runtime().string() + kMarkerSuffix); }

    [[nodiscard]] fs::path recovery() const { return fs::path(runtime().string() + kRecoverySuffix); }

    static std::unique_ptr<sqlite::Database> open_db(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        auto db = sqlite::open(file);
        EXPECT_TRUE(db.ok()) << file;
        return std::move(db).value();
    }

    /// A database whose table t holds one row: `tag`.
    static void make_tagged(const fs::path& file, const std::string& tag)
    {
        auto db = open_db(file);
        db->exec("CREATE TABLE IF NOT EXISTS t (v TEXT)");
        SQLite::Statement insert(*db, "INSERT INTO t VALUES (?)");
        insert.bind(1, tag);
        insert.exec();
    }

    /// The rows of t, joined by ",": "" when the file has no such table.
    static std::string tags(const fs::path& file)
    {
        auto db = open_db(file);
        if (!sqlite::has_table(*db, "t"))
            return {};
        std::string out;
        SQLite::Statement query(*db, "SELECT v FROM t ORDER BY rowid");
        while (query.executeStep())
            out += (out.empty() ? "" : ",") + query.getColumn(0).getString();
        return out;
    }

    /// A database made from an SQL script of tests/data/bot.
    static void make_from_script(const fs::path& file, const std::string& script)
    {
        const std::string sql = qv::test::read_text_file(qv::test::test_data_path("bot/" + script));
        ASSERT_FALSE(sql.empty()) << script;
        auto db = open_db(file);
        db->exec(sql);
    }

    static long long count(sqlite::Database& db, const std::string& sql)
    {
        return db.execAndGet(sql).getInt64();
    }

private:
    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_res;
};

} // namespace qv::storage::bot::test_support
