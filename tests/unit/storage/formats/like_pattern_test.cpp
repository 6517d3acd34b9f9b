#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "storage/sqlite/like_pattern.h"

namespace qv::storage::sqlite {
namespace {

// Runs the escaped pattern through SQLite itself, as the index queries do.
bool sql_like(const std::string& value, const std::string& pattern)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "SELECT ? LIKE ? ESCAPE '\\'");
    q.bind(1, value);
    q.bind(2, pattern);
    q.executeStep();
    return q.getColumn(0).getInt() == 1;
}

TEST(Multipart, LikePatternsMatchBaseNamesLiterally)
{
    EXPECT_EQ(escape_like("50%_off\\x"), "50\\%\\_off\\\\x");
    EXPECT_EQ(escape_like("a!b%", '!'), "a!!b!%");

    struct Case
    {
        const char* base;
        const char* stored;
        bool matches;
    };

    const Case cases[] = {
        {"100%_real.mkv", "100%_real.mkv.part001", true},
        {"100%_real.mkv", "100 and more_real.mkv.part001", false}, // % and _ are not wildcards
        {"a_b", "axb.part1", false},
        {"back\\slash", "back\\slash.part2", true},
        {"back\\slash", "backslash.part2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(sql_like(c.stored, escape_like(c.base) + ".part%"), c.matches);
    }
}

} // namespace
} // namespace qv::storage::sqlite
