#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "storage/runtime_paths.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;

class PathRule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_root);
        fs::create_directories(m_res);
        m_rule = {fs::canonical(m_root), fs::canonical(m_res)};
        test::write_text_file(m_res / "plugin/bot/config.json", "{\"shipped\": true}");
        test::write_text_file(m_res / "img/logo.png", "png");
        test::write_text_file(m_res / "img/both.png", "resource");
        test::write_text_file(m_root / "img/both.png", "data");
    }

    qv::test::TempDataRoot m_temp;
    fs::path m_root = m_temp / "data";
    fs::path m_res = m_temp / "res";
    RuntimePathRule m_rule;
};

TEST_F(PathRule, RedirectsByIntent)
{
    const fs::path root = m_rule.root_dir;
    const fs::path res = m_rule.res_dir;

    struct Case
    {
        const char* name;
        fs::path input;
        PathIntent intent;
        fs::path expected;
    };

    const Case cases[] = {
        {"relative read prefers the data root", "img/both.png", PathIntent::read, root / "img/both.png"},
        {"relative read falls back to resources", "img/logo.png", PathIntent::read, res / "img/logo.png"},
        {"relative read of nothing names the data root",
         "img/none.png",
         PathIntent::read,
         root / "img/none.png"},
        {"relative write lands in the data root", "backups/a.zip", PathIntent::write, root / "backups/a.zip"},
        {"relative folder lands in the data root", "cache/x", PathIntent::directory, root / "cache/x"},
        {"absolute write inside resources moves", res / "logs/x.log", PathIntent::write, root / "logs/x.log"},
        {"absolute read inside resources stays",
         res / "img/logo.png",
         PathIntent::read,
         res / "img/logo.png"},
        {"absolute path elsewhere stays", "/etc/hostname", PathIntent::write, "/etc/hostname"},
        {"resources folder itself stays", res, PathIntent::write, res},
        {"windows network path stays",
         R"(\\server\share\db.db)",
         PathIntent::write,
         R"(\\server\share\db.db)"},
        {"empty path stays", "", PathIntent::write, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redirect_path(m_rule, c.input, c.intent), c.expected);
    }
    EXPECT_TRUE(fs::is_directory(root / "logs")) << "a write inside the resources creates its folder";
    EXPECT_TRUE(fs::is_directory(root / "backups"));
}

TEST_F(PathRule, MutableFilesAreServedFromTheirDataRootCopy)
{
    const fs::path expected = m_rule.root_dir / "plugin/bot/config.json";
    for (const fs::path& input :
         {fs::path("plugin/bot/config.json"), m_rule.res_dir / "plugin/bot/config.json"}) {
        SCOPED_TRACE(input.string());
        EXPECT_EQ(redirect_path(m_rule, input, PathIntent::read), expected);
    }
    EXPECT_EQ(test::read_text_file(expected), "{\"shipped\": true}");
    test::write_text_file(expected, "{\"edited\": true}");
    EXPECT_EQ(redirect_path(m_rule, "plugin/bot/config.json", PathIntent::read), expected);
    EXPECT_EQ(test::read_text_file(expected), "{\"edited\": true}")
        << "an existing copy is never overwritten";

    const auto missing = mirror_mutable_file(m_rule, "plugin/bot/commands.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(fs::is_regular_file(missing.value()));
    EXPECT_EQ(fs::file_size(missing.value()), 0u) << "a mutable file the resources lack is created empty";
}

TEST_F(PathRule, ProcessRuleOnlyActsOnceInstalled)
{
    testing::uninstall_runtime_paths();
    EXPECT_EQ(resolve_data_path("backups/a.zip", PathIntent::write), fs::path("backups/a.zip"));
    EXPECT_EQ(resolve_sqlite_path("database.db"), "database.db");

    install_runtime_paths(m_rule);
    EXPECT_EQ(resolve_data_path("backups/a.zip", PathIntent::write), m_rule.root_dir / "backups/a.zip");
    EXPECT_EQ(resolve_sqlite_path("database.db"), (m_rule.root_dir / "database.db").string());
    EXPECT_EQ(resolve_sqlite_path("file:database.db?mode=ro"), "file:database.db?mode=ro");
    testing::uninstall_runtime_paths();
}

} // namespace
} // namespace qv::storage
