// The texts and tests the folder lists and the search share: positions, headers, season pages and the two
// app-package exportability tests over a small drive.

#include <regex>

#include <gtest/gtest.h>

#include "bot/conversation/search_scope.h"
#include "bot/ports/bot_services.h"
#include "bot/runtime/bot_config_view.h"
#include "unit/storage/bot/bot_index_fixture.h"

namespace qv::bot {
namespace {

using storage::bot::test_support::BotIndexTest;

/// The bundled season patterns (the parser answers unavailable) and a bracketed year.
class YearCards final : public TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t) override {}

    Result<std::optional<std::int64_t>> parse_season_number(std::string_view) override
    {
        return Error(ErrorCode::unavailable, "no parser");
    }

    std::shared_ptr<const nlohmann::json>
    enrich_folder(std::string_view name, std::string_view media_type, const TmdbLookup& lookup) override
    {
        asked.push_back("folder|" + std::string(name) + "|" + std::string(media_type) + "|" +
                        std::to_string(lookup.threshold));
        return std::make_shared<const nlohmann::json>(nlohmann::json{{"title", std::string(name)}});
    }

    std::shared_ptr<const nlohmann::json>
    enrich_season(std::string_view series, std::string_view season, const TmdbLookup& lookup) override
    {
        asked.push_back("season|" + std::string(series) + "|" + std::string(season) + "|" + lookup.language +
                        "-" + lookup.country);
        return std::make_shared<const nlohmann::json>(nlohmann::json{{"title", std::string(season)}});
    }

    std::vector<std::string> asked;

    std::pair<std::string, std::optional<int>> parse_folder_title_year(std::string_view name) override
    {
        static const std::regex year(R"(^(.*?)\s*\((\d{4})\)\s*$)");
        std::cmatch m;
        const std::string text(name);
        if (std::regex_match(text.c_str(), m, year))
            return {m[1].str(), std::stoi(m[2].str())};
        return {text, std::nullopt};
    }
};

TEST(SearchScopeTexts, PositionsAndHeaders)
{
    EXPECT_EQ(format_position(0, 8, 20), "1-8 di 20");
    EXPECT_EQ(format_position(30, 45, 45), "31-45 di 45");
    EXPECT_EQ(format_position(0, 0, 0), "0 elementi");
    EXPECT_EQ(format_position(5, 9, -1), "0 elementi");

    const auto roots = format_browse_message("Cartelle monitorate", 0, 3, 3, "monitored");
    EXPECT_NE(roots.find("🗂️"), std::string::npos);
    EXPECT_NE(roots.find("1-3 di 3"), std::string::npos);
    EXPECT_NE(roots.find("Scegli un elemento dai pulsanti qui sotto."), std::string::npos);
    const auto folder = format_browse_message("", 15, 30, 45, "folder");
    EXPECT_NE(folder.find("📂"), std::string::npos);
    EXPECT_NE(folder.find("Cartella"), std::string::npos);
    EXPECT_NE(folder.find("16-30 di 45"), std::string::npos);

    const auto episodes = format_compact_browse_summary("Stagione 1", 0, 3, 3, "Episodi");
    EXPECT_NE(episodes.find("Episodi: scegli dai pulsanti qui sotto."), std::string::npos);
    EXPECT_NE(episodes.find("1-3 di 3"), std::string::npos);
}

TEST(SearchScopeTexts, SeasonPages)
{
    YearCards cards;
    EXPECT_TRUE(is_season_folder_title("Stagione 2", &cards));
    EXPECT_TRUE(is_season_folder_title("Season 1"));
    EXPECT_FALSE(is_season_folder_title("Dark (2017)", &cards));
    EXPECT_TRUE(is_season_items_page({{"a", "Stagione 1"}, {"b", "S02"}}, &cards));
    EXPECT_FALSE(is_season_items_page({}, &cards));
    // A page mixing one file and season folders is not a season page.
    EXPECT_FALSE(is_season_items_page({{"a", "Stagione 1"}, {"file:1", "Stagione 2"}}, &cards));
    EXPECT_FALSE(is_season_items_page({{"a", "Stagione 1"}, {"b", "Extra"}}, &cards));
}

class SearchScope : public BotIndexTest
{
protected:
    SearchScope()
    {
        EXPECT_TRUE(storage::bot::create_tables().ok());
        folder("misc", "", "Varie");
        folder("matrix", "misc", "Matrix (1999)");
        file("1", "matrix", "Matrix.mkv");
        folder("doc", "misc", "Documentario");
        file("2", "doc", "parte1.mkv");
        folder("nofiles", "misc", "Vuota");
        folder("showx", "misc", "Show");
        folder("showx1", "showx", "Stagione 1");
        folder("many", "misc", "Tante");
        for (int n = 0; n < 121; ++n)
            folder("many" + std::to_string(n), "many", "Parte " + std::to_string(n));
        folder("serie", "", "Serie");
        folder("dark", "serie", "Dark");
        folder("dark2", "dark", "Stagione 2");
        file("3", "dark2", "Dark.S02E01.mkv");
        folder("film", "", "Film");
        folder("heat", "film", "Heat (1995)");
        folder("heatextra", "heat", "Extra");
        file("4", "heat", "Heat.mkv");
        auto db = open_db(storage::bot::get_db_path());
        db->exec("INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type) VALUES "
                 "('misc', 'Varie', '', '', '', 'monitored'), "
                 "('serie', 'Serie', '', 'tv', '', 'monitored'), "
                 "('film', 'Film', '', 'movie', '', 'monitored')");
    }

    YearCards cards;
};

TEST_F(SearchScope, FolderExportability)
{
    struct Case
    {
        const char* folder;
        bool exportable;
    };

    const std::vector<Case> cases = {
        {"matrix", true},   // title and year with files, no library type: a film
        {"doc", true},      // no year: a series with files
        {"nofiles", false}, // nothing to export
        {"showx", true},    // season children make a series
        {"many", false},    // 121 subfolders and no files
        {"dark", true},     // series with a season child
        {"dark2", false},   // a season's own folder is no series package
        {"heat", false},    // a film folder with a subfolder
        {"misc", false},    // a library root
        {"monitored", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_package_exportable_folder(c.folder, {}, {}, {}, &cards), c.exportable) << c.folder;
    // The caller's contents decide over the index's.
    EXPECT_FALSE(app_package_exportable_folder("matrix",
                                               "Matrix (1999)",
                                               std::vector<library::FolderPair>{},
                                               std::vector<library::FileRow>{},
                                               &cards));
}

TEST_F(SearchScope, FileExportability)
{
    EXPECT_TRUE(app_package_exportable_file("dark2", &cards));  // a season of a series library
    EXPECT_TRUE(app_package_exportable_file("heat", &cards));   // a film library
    EXPECT_FALSE(app_package_exportable_file("doc", &cards));   // no type, no season name
    EXPECT_TRUE(app_package_exportable_file("showx1", &cards)); // no type, but a season name
    EXPECT_FALSE(app_package_exportable_file("serie", &cards)); // a library root
    EXPECT_FALSE(app_package_exportable_file("monitored", &cards));
}

TEST_F(SearchScope, FolderEnrichmentAsksForTheRightCard)
{
    BotConfigView cfg;
    cfg.tmdb_api_key = "k";
    cfg.tmdb_match_threshold = 80;

    struct Case
    {
        std::string folder, name, asked; // "" asked: no card
    };

    const std::vector<Case> cases = {
        {"dark2", "Stagione 2", "season|Dark|Stagione 2|it-IT"},
        {"dark", "Dark", "folder|Dark|series|80"},
        {"heat", "Heat (1995)", "folder|Heat (1995)|movie|80"},
        {"matrix", "Matrix (1999)", "folder|Matrix (1999)|movie|80"}, // a year and files, no media type
        {"showx", "Show", "folder|Show|series|80"},                   // a season child makes a series
        {"doc", "Documentario", ""},                                  // no year, no seasons
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        cards.asked.clear();
        const auto card = folder_tmdb_enrichment_now(c.folder, c.name, cfg, &cards);
        EXPECT_EQ(card != nullptr, !c.asked.empty());
        EXPECT_EQ(cards.asked,
                  c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    }
    // Without a key nothing is asked; a season whose parent cannot be named is asked as a folder.
    BotConfigView keyless;
    cards.asked.clear();
    EXPECT_EQ(folder_tmdb_enrichment_now("dark2", "Stagione 2", keyless, &cards), nullptr);
    EXPECT_TRUE(cards.asked.empty());
    index_sql("UPDATE folders SET parent_folders = 'gone' WHERE id = 'dark2'");
    open_db(storage::bot::get_db_path())
        ->exec("INSERT INTO folders (id, name, alias, media_type, bot_parent_id, bot_node_type) VALUES "
               "('dark2', 'Stagione 2', '', 'series', '', 'monitored')");
    EXPECT_NE(folder_tmdb_enrichment_now("dark2", "Stagione 2", cfg, &cards), nullptr);
    EXPECT_EQ(cards.asked, std::vector<std::string>{"folder|Stagione 2|series|80"});
}

} // namespace
} // namespace qv::bot
