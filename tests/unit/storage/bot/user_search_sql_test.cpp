#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/bot/bot_db.h"
#include "storage/bot/user_search_sql.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::bot {
namespace {

class UserSearchSql : public ::testing::Test
{
protected:
    UserSearchSql()
        : m_db(std::move(sqlite::open(":memory:")).value())
    {
        register_casefold(*m_db);
        m_db->exec("CREATE TABLE users (telegram_id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, "
                   "username TEXT)");
        m_db->exec("INSERT INTO users VALUES "
                   "(123, 'Anna', NULL, NULL), "
                   "(91234, 'Bruno', 'Neri', NULL), "
                   "(555, 'Agente', '123', NULL), "
                   "(600, 'Mario', 'Rossi', 'Mario_Rossi'), "
                   "(601, 'Mario', NULL, NULL), "
                   "(702, 'Élodie', 'Durand', NULL), "
                   "(703, 'élodie', NULL, NULL), "
                   "(800, '50% off', NULL, NULL), "
                   "(801, '50 off', NULL, 'a_b'), "
                   "(802, 'axb', NULL, 'axb')");
    }

    /// The ids the condition selects, in order, joined by ",".
    std::string ids(std::string_view text, UserSearchAlias alias = UserSearchAlias::none)
    {
        const auto built = build_user_search_sql(text, alias, UserSearchPrefix::and_);
        const std::string from = alias == UserSearchAlias::u ? "users u" : "users";
        SQLite::Statement query(
            *m_db, "SELECT telegram_id FROM " + from + " WHERE 1" + built.sql + " ORDER BY telegram_id");
        for (std::size_t i = 0; i < built.params.size(); ++i)
            query.bind(static_cast<int>(i + 1), built.params[i]);
        std::string out;
        while (query.executeStep())
            out += (out.empty() ? "" : ",") + query.getColumn(0).getString();
        return out;
    }

    std::unique_ptr<sqlite::Database> m_db;
};

TEST_F(UserSearchSql, CasesOverASmallUsersTable)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };

    for (const auto& c : std::vector<Case>{
             {"123", "123,555,91234"},         // the id, ids holding it, names holding it
             {"@mario", "600"},                // the username; a Mario without one is not found
             {"Rossi Mario", "600"},           // the reversed name
             {"Mario 2", "123,702,802,91234"}, // the digit brings every id holding it
             {"50%", "800"},                   // % is a character, not a wildcard
             {"_", "600,801"},                 // so is _
             {"a_b", "801"},                   // not axb
             {"élodie", "702,703"},            // both sides folded: the capital accented letter too
             {"ÉLODIE", "702,703"},
             {"  mario_ROSSI ", "600"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ids(c.text), c.expected);
        EXPECT_EQ(ids(c.text, UserSearchAlias::u), c.expected);
    }
}

TEST_F(UserSearchSql, ShapeOfTheCondition)
{
    EXPECT_TRUE(build_user_search_sql("   ").sql.empty());
    EXPECT_TRUE(build_user_search_sql("").params.empty());
    const auto plain = build_user_search_sql("Mario", UserSearchAlias::none, UserSearchPrefix::none);
    EXPECT_EQ(plain.sql.rfind("(", 0), 0u);
    EXPECT_EQ(plain.sql.find("u."), std::string::npos);
    EXPECT_EQ(plain.params, (std::vector<std::string>{"%mario%", "%mario%", "%mario%", "%@mario%"}));
    const auto aliased = build_user_search_sql("x'); DROP TABLE users; --", UserSearchAlias::u);
    EXPECT_EQ(aliased.sql.rfind(" AND (", 0), 0u);
    EXPECT_NE(aliased.sql.find("u.first_name"), std::string::npos);
    EXPECT_EQ(aliased.sql.find("DROP"), std::string::npos); // the text is only ever bound
    EXPECT_EQ(build_user_search_sql("a!b").params[0], "%a!!b%");
}

} // namespace
} // namespace qv::storage::bot
