// The index's folder tree as the media catalogue reads it: readable paths, series and season anchors,
// a library's subtree and its files in batches.

#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "storage/index/index_db.h"
#include "storage/index/library_tree.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

class LibraryTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(create_tables(m_file).ok());
        // This connection stays open for the whole test. The functions that take it return plain
        // values, while their counterparts that take a path open the index themselves and return a
        // result that can fail.
        m_db = std::make_unique<SQLite::Database>(m_file.string(), SQLite::OPEN_READWRITE);
        // Serie / Lost / Stagione 1 / Extra, a top-level Stagione 2, a folder that is its own parent, a
        // two-folder loop, and a trashed folder with an active child.
        folder("serie", "Serie", "0000000000");
        folder("lost", "Lost", "serie");
        folder("s1", "Stagione 1", "lost");
        folder("s10", "Stagione 10", "lost");
        folder("extra", "Extra", "s1");
        folder("top2", "Stagione 2", "");
        folder("self", "Self", "self");
        folder("loop_a", "A", "loop_b");
        folder("loop_b", "B", "loop_a");
        folder("noname", "", "serie");
        folder("gone", "Gone", "serie", "trashed");
        folder("under_gone", "Under", "gone");
    }

    // The stored path is left empty, so a readable path can only come from walking the parents. An
    // empty `parent` is written as NULL, which is another way to be top-level besides the id
    // 0000000000.
    void folder(const std::string& id,
                const std::string& name,
                const std::string& parent,
                const std::string& status = "active")
    {
        SQLite::Statement insert(
            *m_db, "INSERT INTO folders (id, name, path, parent_folders, status) VALUES (?, ?, '', ?, ?)");
        insert.bind(1, id);
        insert.bind(2, name);
        if (parent.empty())
            insert.bind(3);
        else
            insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    // Channel and size are the same for each file; tests tell the rows apart by message, folder,
    // name and status.
    void file(const std::string& message,
              const std::string& parent,
              const std::string& name,
              const std::string& status = "active")
    {
        SQLite::Statement insert(
            *m_db,
            "INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, status) "
            "VALUES (?, '-1001', 10, ?, ?, 'file', ?)");
        insert.bind(1, message);
        insert.bind(2, name);
        insert.bind(3, parent);
        insert.bind(4, status);
        insert.exec();
    }

    qv::test::TempDataRoot m_root;
    std::filesystem::path m_file = m_root / "database.db";
    // Declared last, so it is destroyed first and the connection closes before the temporary root
    // goes away.
    std::unique_ptr<SQLite::Database> m_db;
};

TEST_F(LibraryTree, PathsFollowTheParentsAndStopAtLoops)
{
    // A path is built from the folder up to the root and stops at the first folder seen twice. For
    // loop_a the walk takes A, then B, then meets A again, which gives "B / A". An unknown id
    // yields the bare root, not an error.
    const struct
    {
        const char* id;
        const char* path;
        std::vector<std::string> parts;
    } cases[] = {
        {"s1", "Cartella Radice / Serie / Lost / Stagione 1", {"Serie", "Lost", "Stagione 1"}},
        {"", "Cartella Radice", {}},
        {"0000000000", "Cartella Radice", {}},
        {"top2", "Cartella Radice / Stagione 2", {"Stagione 2"}},            // no parent link: under the root
        {"self", "Cartella Radice / Self", {"Self"}},                        // its own parent
        {"loop_a", "Cartella Radice / B / A", {"B", "A"}},                   // B's parent is A again
        {"noname", "Cartella Radice / Serie / noname", {"Serie", "noname"}}, // no name: its id
        {"missing", "Cartella Radice", {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(folder_path(*m_db, c.id), c.path);
        EXPECT_EQ(folder_parts(*m_db, c.id), c.parts);
    }
    // The overload that takes a path must agree with the one above and reaches one level deeper,
    // to a folder below a season.
    EXPECT_EQ(*folder_path(m_file, "extra"), "Cartella Radice / Serie / Lost / Stagione 1 / Extra");
    // A missing index is an error, and the read makes no empty one.
    const auto missing = m_root / "none.db";
    EXPECT_FALSE(folder_path(missing, "extra").ok());
    EXPECT_FALSE(iter_files_for_library(missing, "extra").ok());
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(LibraryTree, SeriesAndSeasonAnchors)
{
    // The season is the nearest "Stagione" folder at or above the given one and the series is that
    // folder's parent: extra leads to s1, then lost. With no series above it, top2 serves as both.
    // A folder with no season around it is returned as both anchors, and an unknown id is handed
    // back with the root path.
    const struct
    {
        const char* id;
        const char* series;
        const char* series_path;
        const char* season;
        const char* season_path;
    } cases[] = {
        {"extra",
         "lost",
         "Cartella Radice / Serie / Lost",
         "s1",
         "Cartella Radice / Serie / Lost / Stagione 1"},
        {"s1", "lost", "Cartella Radice / Serie / Lost", "s1", "Cartella Radice / Serie / Lost / Stagione 1"},
        {"top2", "top2", "Cartella Radice / Stagione 2", "top2", "Cartella Radice / Stagione 2"},
        {"lost", "lost", "Cartella Radice / Serie / Lost", "lost", "Cartella Radice / Serie / Lost"},
        {"", "", "Cartella Radice", "", "Cartella Radice"},
        {"missing", "missing", "Cartella Radice", "missing", "Cartella Radice"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto anchors = series_hierarchy_folders(*m_db, c.id);
        EXPECT_EQ(anchors.series_folder_id, c.series);
        EXPECT_EQ(anchors.series_path, c.series_path);
        EXPECT_EQ(anchors.season_folder_id, c.season);
        EXPECT_EQ(anchors.season_path, c.season_path);
    }

    // The season number is compared as a whole: 1 finds "Stagione 1" and not "Stagione 10", which
    // stands beside it.
    const auto s1 = series_season_folder(*m_db, "lost", 1);
    EXPECT_EQ(s1.season_folder_id, "s1");
    EXPECT_EQ(s1.season_path, "Cartella Radice / Serie / Lost / Stagione 1");
    EXPECT_EQ(series_season_folder(*m_db, "lost", 10).season_folder_id, "s10");
    // Lost has no fourth season, so the given folder and path come back unchanged.
    const auto none = series_season_folder(*m_db, "lost", 4, "extra", "Given / Path");
    EXPECT_EQ(none.season_folder_id, "extra");
    EXPECT_EQ(none.season_path, "Given / Path");
    // No season 0 exists and no fallback is given, so the series folder itself is returned with
    // its own path.
    const auto zero = series_season_folder(*m_db, "lost", 0);
    EXPECT_EQ(zero.season_folder_id, "lost");
    EXPECT_EQ(zero.season_path, "Cartella Radice / Serie / Lost");
    EXPECT_EQ(series_season_folder(*m_db, "", 1, "", "P").season_folder_id, "");
}

TEST_F(LibraryTree, ChildFoldersAndSubtrees)
{
    std::vector<std::string> children;
    // The nameless folder was added after Lost but comes first, so the rows are ordered by name
    // and not by insertion.
    for (const auto& row : list_folders(*m_db, "serie"))
        children.push_back(row.name);
    EXPECT_EQ(children, (std::vector<std::string>{"", "Lost"})); // the trashed folder is left out
    std::vector<std::string> top;
    // Without a parent the top level is listed, which joins the folder under 0000000000 with the
    // one whose parent is NULL. The folders in loops hang from neither.
    for (const auto& row : list_folders(*m_db))
        top.push_back(row.id);
    EXPECT_EQ(top, (std::vector<std::string>{"serie", "top2"}));

    // Sizes are compared before the ids collapse into a set, because the set alone would hide a
    // folder returned twice.
    const auto as_set = [](const std::vector<std::string>& ids) {
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "each folder once";
        return std::set<std::string>(ids.begin(), ids.end());
    };

    // A trashed folder cuts off what lies below it, so "serie" lacks both gone and its active
    // child under_gone. The loops end after naming each folder once. The empty root adds
    // 0000000000 itself and leaves out the loops, which cannot be reached from it.
    const struct
    {
        const char* root;
        std::set<std::string> ids;
    } cases[] = {
        {"serie", {"serie", "lost", "s1", "s10", "extra", "noname"}},
        {"loop_a", {"loop_a", "loop_b"}},
        {"self", {"self"}},
        {"gone", {"gone", "under_gone"}}, // the root counts whatever its status
        {"", {"0000000000", "serie", "lost", "s1", "s10", "extra", "noname", "top2"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // The two ways of collecting a subtree must give the same ids, so any change to one has to
        // be made in the other.
        EXPECT_EQ(as_set(subtree_folder_ids(*m_db, c.root)), c.ids);
        EXPECT_EQ(as_set(subtree_folder_ids_in_memory(*m_db, c.root)), c.ids);
    }
}

TEST_F(LibraryTree, FilesOfAThousandFoldersComeInBatchesOf450)
{
    folder("lib", "Lib", "0000000000");
    // With lib itself this makes 1000 folders, hence batches of 450, 450 and 100.
    for (int i = 0; i < 999; ++i)
        folder("f" + std::to_string(i), "F" + std::to_string(i), "lib");
    // The values 0, 3, ... 996 give 333 files. With a1 and a2 in lib the total is 335; t1 is
    // trashed and o1 lies outside the library, so neither counts.
    for (int i = 0; i < 999; i += 3)
        file("m" + std::to_string(i), "f" + std::to_string(i), "z.mkv");
    file("a1", "lib", "b.mkv");
    file("a2", "lib", "a.mkv");
    file("t1", "lib", "c.mkv", "trashed");
    file("o1", "serie", "other.mkv");

    auto cursor = iter_files_for_library(m_file, "lib");
    ASSERT_TRUE(cursor.ok()) << cursor.error().message;
    std::vector<LibraryFile> rows;
    while (true) {
        auto row = cursor->next();
        ASSERT_TRUE(row.ok()) << row.error().message;
        // A good result without a row marks the end, which keeps the end distinct from a read
        // error.
        if (!*row)
            break;
        // The cursor still holds its connection when it hands out the final row; only the call
        // that finds nothing more closes it.
        EXPECT_TRUE(cursor->open());
        rows.push_back(std::move(**row));
    }
    EXPECT_FALSE(cursor->open()); // closed after the last row
    EXPECT_EQ(cursor->batch_sizes(), (std::vector<std::size_t>{450, 450, 100}));
    ASSERT_EQ(rows.size(), 335u);
    EXPECT_EQ(*count_files_for_library(m_file, "lib"), 335);
    // Within a batch by folder, then by name.
    std::vector<std::string> in_lib;
    for (const auto& row : rows) {
        EXPECT_NE(row.message_id, "t1");
        if (row.parent_id == "lib")
            in_lib.push_back(row.message_id + "=" + row.file_name);
    }
    // a.mkv was added after b.mkv yet comes first. The very first row belongs to f0 because that
    // id sorts before the others as text.
    EXPECT_EQ(in_lib, (std::vector<std::string>{"a2=a.mkv", "a1=b.mkv"}));
    EXPECT_EQ(rows.front().parent_id, "f0");
    EXPECT_EQ(rows.front().channel_id, "-1001");
    EXPECT_EQ(rows.front().peso, 10.0);
    EXPECT_EQ(rows.front().status, "active");

    // A cursor dropped before its last row gives its connection back.
    auto early = iter_files_for_library(m_file, "lib");
    ASSERT_TRUE(early.ok());
    ASSERT_TRUE(early->next().ok());
    EXPECT_TRUE(early->open());
}

} // namespace
} // namespace qv::storage::index
