#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/settings/root_relocation.h"
#include "storage/settings/settings_coalesce.h"
#include "unit/storage/settings/settings_fixture.h"

namespace qv::storage::settings::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

/// A data root whose document names itself everywhere, as every save writes it, with an index file.
class DataRootRelocation : public SettingsFixture
{
protected:
    void SetUp() override
    {
        m_old = m_root / "first";
        fs::create_directories(m_old);
        write_text(m_old / "database.db", "index");
        write_text(m_old / "config.json", document_for(m_old).dump());
    }

    [[nodiscard]] static json document_for(const fs::path& root)
    {
        return {{"ROOT_DIR", root.string()},
                {"DB_NAME", (root / "database.db").string()},
                {"BACKUP_DIR", (root / "backups").string()},
                {"IMAGE_CACHE_PATH", (root / "cache").string()},
                {"UI_SCALE", 2}};
    }

    [[nodiscard]] static json config_in(const fs::path& root)
    {
        SettingsPaths p;
        p.project_root = root;
        p.config_file = root / "config.json";
        p.legacy_file = root / "backend" / "config.conf";
        p.platform = Platform::linux_like;
        return SettingsStore(p).get_config();
    }

    static void expect_own_paths(const json& config, const fs::path& root)
    {
        EXPECT_EQ(config["ROOT_DIR"], root.string());
        EXPECT_EQ(config["DB_NAME"], (root / "database.db").string());
        EXPECT_EQ(config["BACKUP_DIR"], (root / "backups").string());
        EXPECT_EQ(config["IMAGE_CACHE_PATH"], (root / "cache").string());
        EXPECT_EQ(config["UI_SCALE"], 2);
    }

    fs::path m_old;
};

TEST_F(DataRootRelocation, CopyOpensItsOwnIndex)
{
    const fs::path copy = m_root / "second";
    fs::copy(m_old, copy, fs::copy_options::recursive);

    expect_own_paths(config_in(copy), copy);
    // The original root still reads as itself.
    expect_own_paths(config_in(m_old), m_old);
}

TEST_F(DataRootRelocation, MoveFindsTheIndexAndLeavesTheOldFolderGone)
{
    const fs::path moved = m_root / "renamed";
    fs::rename(m_old, moved);

    expect_own_paths(config_in(moved), moved);
    EXPECT_FALSE(fs::exists(m_old)) << "the old root was made again";
}

TEST_F(DataRootRelocation, SaveWritesTheRebasedPaths)
{
    const fs::path moved = m_root / "renamed";
    fs::rename(m_old, moved);
    SettingsPaths p;
    p.project_root = moved;
    p.config_file = moved / "config.json";
    p.legacy_file = moved / "backend" / "config.conf";
    SettingsStore store(p);
    ASSERT_TRUE(store.save_config(json{{"UI_SCALE", 3}}).ok());

    const json stored = json::parse(read_text(moved / "config.json"));
    EXPECT_EQ(stored["ROOT_DIR"], moved.string());
    EXPECT_EQ(stored["DB_NAME"], (moved / "database.db").string());
    EXPECT_FALSE(fs::exists(m_old));
}

TEST_F(DataRootRelocation, RootChosenElsewhereIsKept)
{
    // A ROOT_DIR set on purpose to a folder that is not a data root stays, whether it exists or not,
    // and so do paths outside the old root.
    const fs::path here = m_root / "here";
    const fs::path chosen = m_root / "chosen";
    const fs::path absent = m_root / "absent";
    fs::create_directories(chosen);
    const fs::path outside_db = m_root / "elsewhere" / "own.db";

    struct Case
    {
        fs::path root_dir;
        fs::path expected_root;
    };

    for (const Case& c : {Case{chosen, chosen}, Case{absent, absent}}) {
        SCOPED_TRACE(c.root_dir.string());
        json document = document_for(c.root_dir);
        document["DB_NAME"] = outside_db.string();
        write_text(here / "config.json", document.dump());
        const json config = config_in(here);
        EXPECT_EQ(config["ROOT_DIR"], c.expected_root.string());
        EXPECT_EQ(config["DB_NAME"], outside_db.string());
    }
}

TEST_F(DataRootRelocation, RebaseTable)
{
    const fs::path used = m_root / "used";
    fs::create_directories(used);
    const fs::path document = used / "config.json";
    write_text(document, "{}");

    // The copy case: the old root holds its own document.
    json copied = document_for(m_old);
    copied["BACKUP_DIR"] = "/srv/backups";   // outside the old root: kept
    copied["IMAGE_CACHE_PATH"] = "C:/cache"; // another platform's path: left to the normaliser
    ASSERT_TRUE(rebase_relocated_root(copied, used, document));
    EXPECT_EQ(copied["ROOT_DIR"], used.string());
    EXPECT_EQ(copied["DB_NAME"], (used / "database.db").string());
    EXPECT_EQ(copied["BACKUP_DIR"], "/srv/backups");
    EXPECT_EQ(copied["IMAGE_CACHE_PATH"], "C:/cache");

    // The same root, one inside the other, a relative or empty ROOT_DIR: nothing to re-base.
    for (const json& root_dir : {json(used.string()),
                                 json((used / "sub").string()),
                                 json(m_root.path().string()),
                                 json("relative/dir"),
                                 json(""),
                                 json(nullptr)}) {
        SCOPED_TRACE(root_dir.dump());
        json same = document_for(m_old);
        same["ROOT_DIR"] = root_dir;
        const json before = same;
        EXPECT_FALSE(rebase_relocated_root(same, used, document));
        EXPECT_EQ(same, before);
    }

    // The document read is the old root's own: a root reading itself is not a copy.
    json own = document_for(m_old);
    EXPECT_FALSE(rebase_relocated_root(own, m_old, m_old / "config.json"));
}

} // namespace
} // namespace qv::storage::settings::test
