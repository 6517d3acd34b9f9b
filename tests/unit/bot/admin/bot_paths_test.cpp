#include <fstream>

#include <gtest/gtest.h>

#include "bot/admin/bot_paths.h"
#include "support/temp_data_root.h"

namespace qv::bot::admin {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

struct BotMediaPath : ::testing::Test
{
    test::TempDataRoot root;
    fs::path data = root / "data";
    fs::path work = root / "work";
    std::vector<fs::path> bases{data, work};

    void SetUp() override
    {
        fs::create_directories(data);
        fs::create_directories(work);
    }
};

TEST_F(BotMediaPath, ResolvesByTheRulesOfTheTable)
{
    touch(data / "media/promo.jpg");
    touch(work / "media/promo.jpg");
    touch(work / "solo_qui.png");
    touch(data / "abs.jpg");
    test::ScopedEnv var("QV_TEST_MEDIA_DIR", "media");

    struct Case
    {
        std::string text;
        std::optional<fs::path> expected;
    };

    const std::vector<Case> cases{
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" media/promo.jpg ", data / "media/promo.jpg"}, // the data root's before the working folder's
        {"solo_qui.png", work / "solo_qui.png"},
        {"$QV_TEST_MEDIA_DIR/promo.jpg", data / "media/promo.jpg"},
        {"${QV_TEST_MEDIA_DIR}/promo.jpg", data / "media/promo.jpg"},
        {"$QV_TEST_UNSET_NAME/promo.jpg", std::nullopt}, // stays as written, and nothing has that name
        {(data / "abs.jpg").string(), data / "abs.jpg"},
        {"/abs.jpg", std::nullopt}, // absolute and missing: no base is tried
        {"manca.jpg", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_media_path(c.text, bases), c.expected) << c.text;
}

TEST_F(BotMediaPath, AnUnknownVariableStaysAsWrittenAndMayNameARealFolder)
{
    touch(work / "$QV_TEST_UNSET_NAME/x.jpg");
    EXPECT_EQ(resolve_media_path("$QV_TEST_UNSET_NAME/x.jpg", bases), work / "$QV_TEST_UNSET_NAME/x.jpg");
}

TEST_F(BotMediaPath, TheDefaultBasesStartWithTheRootAndHoldNoRepeat)
{
    const auto defaults = default_media_path_bases();
    ASSERT_FALSE(defaults.empty());
    EXPECT_EQ(defaults.front(), fs::absolute(root.path()).lexically_normal());
    for (std::size_t i = 0; i < defaults.size(); ++i)
        for (std::size_t j = i + 1; j < defaults.size(); ++j)
            EXPECT_NE(defaults[i], defaults[j]);
}

TEST_F(BotMediaPath, ThePortConfinesWhatItResolvesToTheSendableFolders)
{
    touch(root / "media/poster.jpg");
    PluginBotPaths paths;
    // A file under the data root is sendable; the configuration file never is.
    const auto found = paths.resolve_media_path("media/poster.jpg");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path(), fs::canonical(root / "media/poster.jpg"));
    touch(paths.get_config_path());
    EXPECT_FALSE(paths.resolve_media_path("plugin/bot/config.json").has_value());
}

} // namespace
} // namespace qv::bot::admin
