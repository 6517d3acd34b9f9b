/*
 * Runs tables of folder names through the two parsers behind a card lookup, one giving title and
 * year, the other a season number.
 */
#include <gtest/gtest.h>

#include "bot/delivery/tmdb/folder_names.h"

namespace qv::bot::tmdb {
namespace {

TEST(TmdbFolderNames, TitleAndYear)
{
    struct Case
    {
        const char* name;
        const char* title;
        std::optional<int> year;
    };

    // The first bracketed year from the accepted range wins, and the title is what precedes it, or
    // what follows when nothing does. 1899 and 2100 fall outside, so those names stay whole, as
    // does "(1999)", which would leave no title.
    const Case cases[] = {
        {"The Matrix (1999)", "The Matrix", 1999},
        {"[2001] Odissea", "Odissea", 2001},
        {"Film {tmdb-603} (1999)", "Film", 1999},
        {"Film {TMDB-603} [1999]", "Film", 1999},
        {"(1999)", "(1999)", 1999},
        {"Senza anno", "Senza anno", std::nullopt},
        {"Vecchio (1899)", "Vecchio (1899)", std::nullopt},
        {"Futuro [2100]", "Futuro [2100]", std::nullopt},
        {"  Doppi   spazi  (2010) ", "Doppi spazi", 2010},
        {"Titolo.-_ (1987) - extra", "Titolo", 1987},
        {"Mixed (1995]", "Mixed", 1995},
        {"Heat\u00a0\u00a0Rimasterizzato\u00a0(1995)", "Heat Rimasterizzato", 1995},
        {"Ο Θίασος (1975)", "Ο Θίασος", 1975},
        {"Primo (1999) secondo (2005)", "Primo", 1999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_folder_title_year(c.name);
        EXPECT_EQ(parsed.title, c.title);
        EXPECT_EQ(parsed.year, c.year);
    }
}

TEST(TmdbFolderNames, SeasonNumber)
{
    struct Case
    {
        const char* name;
        std::optional<std::int64_t> season;
    };

    const Case cases[] = {
        {"Stagione 2", 2},
        {"Stagione 02", 2},
        {"Season 01", 1},
        {"Season 1 (2008)", 1},
        {"S3", 3},
        {"St. 4", 4},
        {"stag_5", 5},
        {"07", 7},
        {"S00", 0},
        {"Stagione\u00a03", 3},
        {"Dark - S02", 2},
        {"Specials", std::nullopt},
        {"1234", std::nullopt},
        {"S01E05", std::nullopt},
        {"Ο Θίασος", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_season_number(c.name), c.season);
    }
}

} // namespace
} // namespace qv::bot::tmdb
