// The folder tree stays a tree: moves, merges, restores and new folders over the shapes that used to break
// it (a trashed folder between a folder and its descendant, chains at and past the depth limit, a parent
// cycle left by an older build), with the counters equal to a whole recount afterwards.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "file_manager/folder_merge.h"
#include "file_manager/folder_ops.h"
#include "file_manager/moves.h"
#include "fm_fixture.h"
#include "storage/index/folder_tree.h"
#include "storage/index/index_names.h"
#include "storage/index/trash.h"

namespace qv::file_manager {
namespace {

constexpr int kLimit = storage::index::kMaxFolderDepth;
const std::string kRoot = "0000000000";

class TreeStaysATree : public test::FmDb
{
public:
    /// `levels` folders nested below `top`; the deepest's id.
    std::string chain(const std::string& prefix, const std::string& top, int levels)
    {
        std::string parent = top;
        for (int i = 1; i <= levels; ++i) {
            const auto id = test::make_id(prefix[0], i);
            folder(id, parent, prefix + std::to_string(i));
            parent = id;
        }
        return parent;
    }

protected:
    /// Folders, files and counters as they stand, to tell that a refusal changed nothing.
    std::string snapshot()
    {
        std::string out;
        SQLite::Statement folders(db(), "SELECT * FROM folders ORDER BY id");
        while (folders.executeStep())
            for (int c = 0; c < folders.getColumnCount(); ++c)
                out += folders.getColumn(c).getString() + "|";
        SQLite::Statement files(db(),
                                "SELECT message_id, parent_id, status, file_name FROM files ORDER BY 1");
        while (files.executeStep())
            for (int c = 0; c < 4; ++c)
                out += files.getColumn(c).getString() + "|";
        return out;
    }

    /// Every active folder's parent chain reaches the root, no folder is its own ancestor, and the counters
    /// are those of a whole recount.
    void expect_a_tree()
    {
        std::map<std::string, std::pair<std::string, bool>> rows; // id -> parent, active
        SQLite::Statement read(db(),
                               "SELECT id, COALESCE(parent_folders, ''), status = 'active' FROM folders");
        while (read.executeStep())
            rows[read.getColumn(0).getString()] = {read.getColumn(1).getString(),
                                                   read.getColumn(2).getInt() != 0};
        for (const auto& [id, row] : rows) {
            if (id == kRoot)
                continue;
            std::set<std::string> seen;
            std::string at = id;
            while (!at.empty() && at != kRoot && rows.contains(at)) {
                if (!seen.insert(at).second) {
                    ADD_FAILURE() << id << " lies on a parent cycle";
                    break;
                }
                at = rows.at(at).first;
            }
            if (row.second && !at.empty() && at != kRoot)
                ADD_FAILURE() << "active folder " << id << " does not reach the root";
        }
        expect_counters_exact();
    }
};

struct Shape
{
    const char* what;
    // Builds the shape beside the source S (S > S1, a file in each); returns the destination and the trashed
    // folder a restore brings back.
    std::function<std::pair<std::string, std::string>(TreeStaysATree&)> build;
    const char* move_refusal;  // nullptr: the move goes through
    const char* merge_refusal; // likewise for the merge of S into the destination
    const char* create_refusal;
};

} // namespace

TEST_F(TreeStaysATree, MovesMergesRestoresAndNewFoldersOverEveryShape)
{
    const std::string inside_move = "Non puoi spostare una cartella dentro una sua sottocartella.";
    const std::string inside_merge = "Non puoi fondere una cartella dentro una sua sottocartella.";
    const std::string too_deep = storage::index::too_deep_message();
    const std::string damaged = storage::index::damaged_chain_message();
    const std::string in_trash = storage::index::trashed_destination_message();
    const std::vector<Shape> shapes{
        {"plain chain",
         [](TreeStaysATree& t) {
             const auto c = t.chain("c", kRoot, 3);
             t.folder("t000000001", c, "Trashed", "deleted");
             return std::pair{c, std::string("t000000001")};
         },
         nullptr,
         nullptr,
         nullptr},
        {"its own descendant through a trashed middle",
         [](TreeStaysATree& t) {
             t.folder("m000000001", "s000000001", "Middle", "deleted");
             t.folder("d000000001", "m000000001", "Deep");
             return std::pair{std::string("d000000001"), std::string("m000000001")};
         },
         // Deep is active but hidden below the trashed Middle: nothing new goes into it.
         inside_move.c_str(),
         inside_merge.c_str(),
         in_trash.c_str()},
        {"depth at the limit",
         [](TreeStaysATree& t) {
             // S (one level of children) ends at the limit below it, as does a new folder's sibling chain.
             const auto target = t.chain("c", kRoot, kLimit - 2);
             t.folder("t000000001", target, "Trashed", "deleted");
             return std::pair{target, std::string("t000000001")};
         },
         nullptr,
         nullptr,
         nullptr},
        {"depth past the limit (an older build)",
         [](TreeStaysATree& t) {
             const auto deepest = t.chain("c", kRoot, kLimit + 1);
             t.folder("t000000001", deepest, "Trashed", "deleted");
             return std::pair{test::make_id('c', kLimit), std::string("t000000001")};
         },
         too_deep.c_str(),
         too_deep.c_str(),
         too_deep.c_str()},
        {"a parent cycle (an older build)",
         [](TreeStaysATree& t) {
             t.folder("x000000001", "y000000001", "X");
             t.folder("y000000001", "x000000001", "Y");
             t.file("9", "y000000001", "in-the-loop.mkv", 9);
             t.folder("t000000001", "x000000001", "Trashed", "deleted");
             return std::pair{std::string("x000000001"), std::string("t000000001")};
         },
         damaged.c_str(),
         damaged.c_str(),
         damaged.c_str()},
    };
    enum class Op
    {
        move,
        merge,
        restore,
        create,
    };
    for (const auto& shape : shapes) {
        for (const Op op : {Op::move, Op::merge, Op::restore, Op::create}) {
            SCOPED_TRACE(std::string(shape.what) + " / op " + std::to_string(static_cast<int>(op)));
            db().exec("PRAGMA foreign_keys = OFF");
            db().exec("DELETE FROM files; DELETE FROM folders WHERE id <> '0000000000'");
            folder("s000000001", kRoot, "S");
            folder("s000000002", "s000000001", "S1");
            file("1", "s000000001", "a.mkv", 10);
            file("2", "s000000002", "b.mkv", 20);
            const auto [destination, trashed] = shape.build(*this);
            settle();
            const auto before = snapshot();

            const char* refusal = nullptr;
            Result<void> done = ok_result();
            switch (op) {
            case Op::move:
                refusal = shape.move_refusal;
                if (auto moved = move_folder(index(), FolderId{"s000000001"}, FolderId{destination}); !moved)
                    done = moved.error();
                break;
            case Op::merge:
                refusal = shape.merge_refusal;
                if (auto merged = merge_folder_into(index(), FolderId{"s000000001"}, FolderId{destination});
                    !merged)
                    done = merged.error();
                break;
            case Op::restore: {
                storage::index::TrashStore trash(index().db_path, index().keys);
                done = trash.restore_items({}, {FolderId{trashed}});
                break;
            }
            case Op::create:
                refusal = shape.create_refusal;
                if (auto made = create_folder(index(), "New", FolderId{destination}); !made)
                    done = made.error();
                break;
            }
            if (refusal != nullptr) {
                ASSERT_FALSE(done.ok());
                EXPECT_EQ(done.error().message, refusal);
                EXPECT_EQ(snapshot(), before) << "a refusal changes nothing";
            } else {
                ASSERT_TRUE(done.ok()) << done.error().message;
            }
            // What start-up maintenance does with what an older build left.
            const auto repaired = storage::index::repair_parent_cycles(index().db_path);
            ASSERT_TRUE(repaired.ok()) << repaired.error().message;
            if (std::string(shape.what).find("cycle") != std::string::npos)
                EXPECT_EQ(repaired->reattached, std::vector<std::string>{"x000000001"});
            else
                EXPECT_TRUE(repaired->reattached.empty());
            expect_a_tree();
        }
    }
}

TEST_F(TreeStaysATree, MovesKeepTheStoredPathsAndRenamesRewriteThem)
{
    folder("a000000001", kRoot, "A");
    folder("b000000001", kRoot, "B");
    settle();
    const auto child = create_folder(index(), "Child", FolderId{"a000000001"});
    ASSERT_TRUE(child.ok());
    const auto grandchild = create_folder(index(), "Grand", child->id);
    ASSERT_TRUE(grandchild.ok());
    expect_counters_exact(); // a new folder counts in its ancestors at once

    // A taken name takes the tree's free-name rule; the paths below follow.
    ASSERT_EQ(*rename_folder(index(), FolderId{"a000000001"}, "B"), "B (2)");
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = '" + grandchild->id.value + "'"),
              "B (2)/Child/Grand");
    ASSERT_TRUE(move_folder(index(), child->id, FolderId{"b000000001"}).ok());
    EXPECT_EQ(text("SELECT path FROM folders WHERE id = '" + grandchild->id.value + "'"), "B/Child/Grand");

    db().exec("UPDATE folders SET status = 'deleted' WHERE id = 'a000000001'");
    const auto trashed = rename_folder(index(), FolderId{"a000000001"}, "Other");
    ASSERT_FALSE(trashed.ok());
    EXPECT_EQ(trashed.error().code, ErrorCode::not_found);
    EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'a000000001'"), "B (2)");
    // Nothing new goes below a trashed folder, where no listing would show it.
    EXPECT_FALSE(create_folder(index(), "Hidden", FolderId{"a000000001"}).ok());
}

} // namespace qv::file_manager
