/*
 * Checks which image files a scraper picks from a folder, using real temporary folders filled with
 * small files. The result is a JSON array with at most one entry per type, in a fixed order of
 * types. The last test covers the base scraper, which finds nothing, and the default values of the
 * context.
 */
#include "media/scrapers/local_image_scraper.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::media::scrapers {
namespace {

using nlohmann::json;

// Results are compared as whole objects, so a scraper that added or dropped a field would fail.
json entry(const std::string& type, const std::filesystem::path& file)
{
    return {{"type", type}, {"local_path", file.string()}, {"provider", "local"}};
}

TEST(LocalImages, TheFirstNameOfEachTypeWinsInTypeOrder)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> folders;
        std::vector<std::pair<const char*, const char*>> expected; // type, file
    };
    // The files are listed in an order that does not match the result: cover.png is written before
    // folder.jpg and still loses, and banner.png comes first but is returned last. A folder called
    // poster.jpg does not use up the poster type; the search goes on to poster.png.
    const std::vector<Case> cases{
        {"folder before cover", {"cover.png", "folder.jpg"}, {}, {{"poster", "folder.jpg"}}},
        {"a folder named like a poster is skipped", {"poster.png"}, {"poster.jpg"}, {{"poster", "poster.png"}}},
        {"types in table order", {"banner.png", "clearlogo.png", "fanart.jpg"}, {}, {{"backdrop", "fanart.jpg"}, {"logo", "clearlogo.png"}, {"banner", "banner.png"}}},
        {"every type", {"landscape.jpg", "logo.png", "poster.jpg", "backdrop.png", "banner.jpg", "thumb.png"}, {},
         {{"poster", "poster.jpg"}, {"backdrop", "backdrop.png"}, {"thumb", "thumb.png"}, {"logo", "logo.png"}, {"banner", "banner.jpg"}}},
        {"unknown names only", {"Poster.JPEG", "cover.gif", "movie.nfo"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files of one case cannot satisfy the next.
        const test::TempDataRoot root;
        for (const char* file : c.files)
            test::write_text_file(root / file, "x");
        for (const char* folder : c.folders)
            std::filesystem::create_directories(root / folder);
        // Must start as an array: a default json is null and would not equal the empty list of the
        // last case.
        json expected = json::array();
        for (const auto& [type, file] : c.expected)
            expected.push_back(entry(type, root / file));
        EXPECT_EQ(LocalImageScraper().images_for_path(root.path().string()), expected);
    }
}

TEST(LocalImages, NoFolderGivesNoImages)
{
    const test::TempDataRoot root;
    test::write_text_file(root / "poster.jpg", "x");
    LocalImageScraper scraper;
    // The second path is an existing image, not a folder, and gives nothing even though its name
    // would match inside its folder.
    for (const std::string& path : {std::string(), (root / "poster.jpg").string(), (root / "missing").string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(scraper.images_for_path(path), json::array());
    }
    EXPECT_EQ(scraper.provider_name(), "local");
}

TEST(LocalImages, TheBaseProviderFindsNothingAndTheContextDefaults)
{
    BaseScraper base;
    EXPECT_EQ(base.provider_name(), "base");
    const auto identified = base.identify("Dune", 2021);
    EXPECT_EQ(identified.record, json::object());
    EXPECT_EQ(identified.outcome, ScrapeOutcome::none);
    const test::TempDataRoot root;
    // The folder holds a poster that the local scraper would return, so the empty array shows that
    // the base class does not look.
    test::write_text_file(root / "poster.jpg", "x");
    EXPECT_EQ(base.images_for_path(root.path().string()), json::array());

    const ScraperContext context;
    EXPECT_EQ(context.language, "it");
    EXPECT_EQ(context.country, "IT");
    EXPECT_EQ(context.tmdb_api_key, "");
    EXPECT_EQ(context.image_cache_dir, "");
    // A scraper built without a context carries the same default language.
    EXPECT_EQ(base.context().language, "it");
}

} // namespace
} // namespace qv::media::scrapers
