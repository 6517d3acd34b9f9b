/*
 * Checks how a folder id becomes a path string, a breadcrumb trail and a single display name. The
 * fixture seeds a small tree with a trashed folder, a folder without a name, one whose parent has
 * no row and two that are each other's parent. Path and trail are compared for the same ids,
 * because both have to agree on where the walk up the parents ends. The remaining tests cover
 * walks that are cut short and the texts used when a translation is absent.
 */
#include "file_manager/navigation.h"
#include "storage/index/index_names.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

using Crumbs = std::vector<std::pair<FolderId, std::string>>;

class Breadcrumbs : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        db().exec("PRAGMA foreign_keys = OFF"); // parents without rows and parent cycles
        folder("f1f1f1f1f1", "0000000000", "Film");
        folder("f2f2f2f2f2", "f1f1f1f1f1", "2024", "deleted"); // a trashed folder keeps its path
        folder("f3f3f3f3f3", "f2f2f2f2f2", std::nullopt);
        folder("b0b0b0b0b0", "9999999999", "B"); // its parent has no row
        folder("c1c1c1c1c1", "c2c2c2c2c2", "C1");
        folder("c2c2c2c2c2", "c1c1c1c1c1", "C2");
    }

    std::string path(const std::string& id, const Translations& t = {})
    {
        // A failed call is recorded and replaced by an empty value, so the remaining cases of a
        // table still run.
        auto out = get_folder_navigation_path(index(), FolderId{id}, t);
        EXPECT_TRUE(out.ok());
        return out.value_or("");
    }

    Crumbs crumbs(const std::string& id, const Translations& t = {})
    {
        auto out = get_breadcrumbs(index(), FolderId{id}, t);
        EXPECT_TRUE(out.ok());
        return out.value_or(Crumbs{});
    }
};

const FolderId kRoot{"0000000000"};

} // namespace

TEST_F(Breadcrumbs, PathsAndTrails)
{
    struct Case
    {
        std::string id;
        std::string path;
        Crumbs crumbs;
    };

    const Crumbs root{{kRoot, "Cartella Radice"}};
    // The trail starts with the root pair, while the path leaves the root out. The nameless folder
    // adds an empty part, hence the trailing slash in "Film/2024/", and the walk for "B" ends
    // quietly at the parent without a row.
    const std::vector<Case> cases{
        {"0000000000", "Cartella Radice", root},
        {"", "Cartella Radice", root},
        {"ffffffffff", "Cartella Radice", root}, // no such row
        {"f1f1f1f1f1", "Film", {{kRoot, "Cartella Radice"}, {FolderId{"f1f1f1f1f1"}, "Film"}}},
        {"f2f2f2f2f2",
         "Film/2024",
         {{kRoot, "Cartella Radice"}, {FolderId{"f1f1f1f1f1"}, "Film"}, {FolderId{"f2f2f2f2f2"}, "2024"}}},
        {"f3f3f3f3f3",
         "Film/2024/",
         {{kRoot, "Cartella Radice"},
          {FolderId{"f1f1f1f1f1"}, "Film"},
          {FolderId{"f2f2f2f2f2"}, "2024"},
          {FolderId{"f3f3f3f3f3"}, ""}}},
        {"b0b0b0b0b0", "B", {{kRoot, "Cartella Radice"}, {FolderId{"b0b0b0b0b0"}, "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(path(c.id), c.path);
        EXPECT_EQ(crumbs(c.id), c.crumbs);
    }
}

TEST_F(Breadcrumbs, AWalkCutShortSaysSo)
{
    // A chain one folder deeper than the limit: the trail shows the lowest 500 behind the marker, which
    // names the first folder left out.
    std::string parent = "0000000000";
    // The bound is inclusive, which creates one folder more than the limit: L0 to L500, with L0
    // directly under the root.
    for (int i = 0; i <= storage::index::kMaxFolderDepth; ++i) {
        // Adding 1000000000 and cutting off the leading 1 pads the number to nine digits, so 7
        // becomes "d000000007" and each id has ten characters.
        const std::string id = "d" + std::to_string(1000000000 + i).substr(1);
        folder(id, parent, "L" + std::to_string(i));
        parent = id;
    }
    const auto deep = path(parent);
    EXPECT_TRUE(deep.starts_with("…/L1/")) << deep.substr(0, 20);
    EXPECT_TRUE(deep.ends_with("/L500"));
    const auto trail = crumbs(parent);
    ASSERT_EQ(trail.size(), 502u); // the root pair, the marker, then 500 folders
    // The marker carries the id of L0, the folder that no longer fits, so the first name shown
    // after it is L1.
    EXPECT_EQ(trail[1], (std::pair{FolderId{"d000000000"}, std::string(kDeepPathCrumb)}));
    EXPECT_EQ(trail[2].second, "L1");

    // A parent cycle ends at the first folder met twice.
    EXPECT_EQ(path("c1c1c1c1c1"), "…/C2/C1");
    // Walking up from C2 gives C2, C1 and then C2 again. The repeated folder becomes the marker,
    // so its id appears twice in the trail.
    EXPECT_EQ(crumbs("c2c2c2c2c2"),
              (Crumbs{{kRoot, "Cartella Radice"},
                      {FolderId{"c2c2c2c2c2"}, std::string(kDeepPathCrumb)},
                      {FolderId{"c1c1c1c1c1"}, "C1"},
                      {FolderId{"c2c2c2c2c2"}, "C2"}}));
}

TEST_F(Breadcrumbs, TranslationsAndNames)
{
    // A key missing from the translations falls back to the Italian default, as it does when no
    // translations are passed.
    const Translations italian_root{{"root_folder", "Radice"}, {"unknown_folder", "Ignota"}};
    const Translations other{{"something", "else"}};
    EXPECT_EQ(path("0000000000", italian_root), "Radice");
    EXPECT_EQ(crumbs("f1f1f1f1f1", italian_root).front().second, "Radice");
    EXPECT_EQ(path("0000000000", other), "Cartella Radice");

    struct Case
    {
        std::string id;
        Translations translations;
        std::string name;
    };

    // Unlike the path, which shows the root for an id without a row, the name lookup answers with
    // the "unknown folder" text. A folder that exists without a name gives an empty string and not
    // that text.
    for (const auto& c : {Case{"f2f2f2f2f2", {}, "2024"},
                          Case{"f3f3f3f3f3", {}, ""},
                          Case{"ffffffffff", {}, "Cartella sconosciuta"},
                          Case{"ffffffffff", other, "Cartella sconosciuta"},
                          Case{"ffffffffff", italian_root, "Ignota"}}) {
        SCOPED_TRACE(c.id);
        const auto name = get_folder_path(index(), FolderId{c.id}, c.translations);
        ASSERT_TRUE(name.ok());
        EXPECT_EQ(*name, c.name);
    }
}

} // namespace qv::file_manager::test
