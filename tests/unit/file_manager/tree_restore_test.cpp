/*
 * Runs restore_tree_from_paths on a folder F whose files carry a target path in a "Path:" caption
 * or in a sidecar file, and checks below which folders each file ends up. The fixture writes the
 * rows and F, restore() runs the code under test, and place_of() reads the result back from the
 * index as a bracketed path. Tests that compare counters call settle() after inserting rows and
 * before the restore. The last test feeds the two text helpers directly, without the database.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_manager/tree_restore.h"
#include "fm_fixture.h"

namespace qv::file_manager::test {
namespace {

/// Sidecars whose first line the test chose, by message id; an unknown message fails as a download may.
class FakeSidecars final : public SidecarReader
{
public:
    explicit FakeSidecars(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {}

    void set(const std::string& message_id, const std::string& content) { m_content[message_id] = content; }

    std::optional<std::filesystem::path> download_file_to_temp(const SidecarItem& item) override
    {
        // Noted before the lookup, so a download that then fails still shows up in the list of
        // requests.
        asked.push_back(item.type + ":" + item.message_id + ":" + item.channel_id + ":" + item.file_name);
        const auto it = m_content.find(item.message_id);
        if (it == m_content.end())
            throw std::runtime_error("download failed");
        // The message id in the name keeps two sidecars from overwriting each other.
        const auto file = m_dir / ("sidecar-" + item.message_id);
        // Binary mode keeps line ends and invalid UTF-8 bytes exactly as the test wrote them.
        std::ofstream(file, std::ios::binary) << it->second;
        return file;
    }

    std::vector<std::string> asked;

private:
    std::filesystem::path m_dir;
    std::map<std::string, std::string> m_content;
};

class TreeRestore : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        // F hangs directly below the root id, the other id at which place_of stops climbing.
        folder("f000000001", "0000000000", "F");
    }

    void captioned(const std::string& message_id, const std::string& name, const std::string& caption)
    {
        file(FileSpec{message_id, "f000000001", name, 1, "2024", {}, "active", caption});
    }

    TreeRestoreResult restore(const TreeRestoreOptions& options = {})
    {
        auto done = restore_tree_from_paths(index(), FolderId{"f000000001"}, options);
        EXPECT_TRUE(done.ok()) << done.error().message;
        // A failed call is already recorded by EXPECT_TRUE; the default result lets the test go on
        // without dereferencing an error.
        return done.ok() ? *done : TreeRestoreResult{};
    }

    /// The folder path of the file's parent below F ("" for F itself), names '/'-joined in brackets.
    std::string place_of(const std::string& message_id)
    {
        std::string id = text("SELECT parent_id FROM files WHERE message_id = '" + message_id + "'");
        std::string path;
        // Climbs from the file's parent and puts each name in front, so a file in B below A gives
        // "[B]", then "[A][B]". The brackets make leading and trailing blanks in names visible.
        while (!id.empty() && id != "f000000001" && id != "0000000000") {
            path = "[" + text("SELECT name FROM folders WHERE id = '" + id + "'") + "]" + path;
            id = text("SELECT parent_folders FROM folders WHERE id = '" + id + "'");
        }
        return path;
    }
};

TEST_F(TreeRestore, NothingPlannedSaysWhy)
{
    EXPECT_EQ(restore().reason, "empty");
    // Separators and blanks alone leave no segment, and neither do the dot names below, so both
    // files count as having no path.
    captioned("1", "a.mkv", "Path: / \\ //  ");
    captioned("2", "b.mkv", "Path: ./..");
    file("3", "f000000001", "c.mkv");
    EXPECT_EQ(restore().reason, "no_paths");
    // Sidecars without a reader give no path.
    file("4", "f000000001", "c.mkv.qvpath");
    file("5", "f000000001", "orphan.path.txt");
    const auto done = restore();
    EXPECT_EQ(done.reason, "no_valid_jobs");
    // Having nothing to do is a success; only the reason tells the cases apart.
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.total, 0);
    // Compared as text, so the order of the keys matters as well as their values.
    EXPECT_EQ(to_json(done).dump(),
              R"({"ok":true,"moved":0,"skipped":0,"total":0,"canceled":false,"reason":"no_valid_jobs"})");
}

TEST_F(TreeRestore, CaptionPathsBuildTheTreeBelowTheFolder)
{
    folder("f000000002", "f000000001", "Shared");
    folder("f000000003", "f000000001", "Old", "deleted"); // never reused
    // This path and the next differ only in their separators, so both files must land in one B
    // below the existing Shared.
    captioned("1", "a.mkv", "Path: Shared/A/B");
    captioned("2", "b.mkv", "Path: Shared\\A\\B");
    captioned("3", "c.mkv", "Path: A/ Film /B");
    captioned("4", "d.mkv", "Path: A//B");
    captioned("5", "e.mkv", "Path: Old");
    // Dot segments are dropped rather than followed, so the path cannot climb out of F and gives
    // etc/x.
    captioned("6", "f.mkv", "Path: ../../etc/./x");
    // The tab becomes a space inside the name, while the segment holding only a control character
    // turns blank and is dropped.
    captioned("7", "g.mkv", "Path: Tab\there/\x7f/ok");
    file("8", "f000000001", "plain.txt");
    settle();

    std::vector<std::string> progress;
    TreeRestoreOptions options;
    options.progress = [&](std::int64_t done, std::int64_t total, const std::string& text) {
        // Recorded before the throw, so seven entries prove that the callback is still called
        // after it has failed.
        progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + text);
        throw std::runtime_error("display gone"); // never stops the restore
    };
    // A cancel callback that throws counts as "not cancelled".
    options.cancel = []() -> bool {
        throw std::runtime_error("no answer");
    };
    const auto done = restore(options);
    EXPECT_TRUE(done.ok);
    EXPECT_FALSE(done.canceled);
    EXPECT_EQ(done.moved, 7);
    EXPECT_EQ(done.skipped, 0);
    // plain.txt has no path, so it is not part of the total.
    EXPECT_EQ(done.total, 7);
    EXPECT_FALSE(done.reason);
    ASSERT_EQ(progress.size(), 7U);
    EXPECT_EQ(progress.front(), "1/7 Ripristino: a.mkv");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"1", "[Shared][A][B]"},
        {"2", "[Shared][A][B]"},
        {"3", "[A][ Film ][B]"},
        {"4", "[A][B]"},
        {"5", "[Old]"},
        {"6", "[etc][x]"},
        {"7", "[Tab here][ok]"},
        {"8", ""},
    };
    for (const auto& [message, place] : expected)
        EXPECT_EQ(place_of(message), place) << message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Shared'"), 1);
    // One A lies below Shared and one directly below F: a name is matched only within its own
    // parent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'A' AND status = 'active'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Old' AND status = 'active'"), 1);
    // place_of shows names only, so the id is needed to prove that the trashed Old was not used.
    EXPECT_NE(text("SELECT parent_id FROM files WHERE message_id = '5'"), "f000000003");
    expect_counters_exact();

    // Everything with a path has left F: a second run plans nothing.
    const auto again = restore();
    EXPECT_EQ(again.total, 0);
    // plain.txt is still in F, hence "no_paths" and not "empty".
    EXPECT_EQ(again.reason, "no_paths");
}

TEST_F(TreeRestore, SidecarsServeEveryFileOfTheirStem)
{
    FakeSidecars sidecars(m_root.path());
    captioned("1", "movie.mkv", "Path: Caption");
    file("2", "f000000001", "movie.srt");
    file("3", "f000000001", "movie.mkv.qvpath");
    file("4", "f000000001", "other.avi");
    file("5", "f000000001", "other.avi.quiverlypath"); // its download fails: passed over
    file("6", "f000000001", "lonely.path.txt");        // no candidate: never fetched
    // Only the first line counts. Without its invalid byte, outer blanks and outer separators it
    // names Series, then S01.
    sidecars.set("3", "  \\\\Series\\\\S01//  \xff\nignored");
    settle();

    TreeRestoreOptions options;
    options.sidecars = &sidecars;
    const auto done = restore(options);
    EXPECT_EQ(done.total, 3); // the caption job, then the sidecar's two candidates
    // Counts moves, not files: movie.mkv is moved by its caption and again by the sidecar.
    EXPECT_EQ(done.moved, 3);
    EXPECT_EQ(place_of("1"), "[Series][S01]"); // moved twice: the sidecar's job runs last
    EXPECT_EQ(place_of("2"), "[Series][S01]");
    EXPECT_EQ(place_of("3"), "");
    EXPECT_EQ(place_of("4"), "");
    EXPECT_EQ(
        sidecars.asked,
        (std::vector<std::string>{"file:3:-1001:movie.mkv.qvpath", "file:5:-1001:other.avi.quiverlypath"}));
    // The folder made for the caption job stays, although its file has moved on.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Caption'"), 1);
    expect_counters_exact();
}

TEST_F(TreeRestore, ACancelOrAFailingJobKeepsTheMovesMade)
{
    for (int i = 1; i <= 4; ++i)
        captioned(std::to_string(i), "f" + std::to_string(i) + ".bin", "Path: D" + std::to_string(i));
    settle();
    int asked = 0;
    TreeRestoreOptions options;
    options.cancel = [&] {
        // True on the third question. Two moves by then show that the callback is asked once
        // before each job.
        return ++asked == 3;
    };
    const auto cancelled = restore(options);
    // The call itself succeeds, as restore() checks; the cancel is reported inside the result.
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.canceled);
    EXPECT_EQ(cancelled.moved, 2);
    EXPECT_EQ(cancelled.total, 4);
    EXPECT_FALSE(cancelled.reason);
    EXPECT_EQ(place_of("1"), "[D1]");
    EXPECT_EQ(place_of("2"), "[D2]");
    EXPECT_EQ(place_of("3"), "");
    expect_counters_exact();

    // A folder that cannot be made skips its file only, and leaves no folder of it behind.
    db().exec("CREATE TRIGGER refuse_d3 BEFORE INSERT ON folders WHEN NEW.name = 'D3'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto rest = restore();
    EXPECT_TRUE(rest.ok);
    // Only files 3 and 4 are still in F, so the second run plans just these.
    EXPECT_EQ(rest.total, 2);
    EXPECT_EQ(rest.moved, 1);
    EXPECT_EQ(rest.skipped, 1);
    EXPECT_EQ(place_of("3"), "");
    EXPECT_EQ(place_of("4"), "[D4]");
    expect_counters_exact();
}

TEST_F(TreeRestore, PathTextsBecomeSafeFolderNames)
{
    // Only "." and ".." are dropped, so "..." stays a name. Control characters become spaces, and
    // a segment left blank disappears, yet blanks around a real name are kept. The bytes C2 85 are
    // one UTF-8 control character and give one space, not two.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"A/B", {"A", "B"}},
        {"A\\B/C", {"A", "B", "C"}},
        {"/A//B/", {"A", "B"}},
        {"A/ Film /B", {"A", " Film ", "B"}},
        {"./A/../B/...", {"A", "B", "..."}},
        {"A\nB/\t/C\x1f", {"A B", "C "}},
        {"x\xc2\x85y", {"x y"}},
        {" / \\ ", {}},
        {"", {}},
    };
    for (const auto& [path, segments] : cases)
        EXPECT_EQ(restore_path_segments(path), segments) << path;

    const auto file = m_root.path() / "side.qvpath";
    // Only outer blanks and separators are trimmed; the inner backslash stays for
    // restore_path_segments to split. C3 opens a two-byte sequence that "(" cannot finish, so C3
    // alone is dropped. A genuine U+FFFD in the text is valid and is kept.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {" \\\\A\\\\B// \nrest", "A\\B"},
        {"Film/\xc3\x28S01\r\n", "Film/(S01"},
        {"\xef\xbf\xbdx", "\xef\xbf\xbdx"},
        {" / ", ""},
    };
    for (const auto& [content, path] : lines) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before it is read.
        std::ofstream(file, std::ios::binary) << content;
        EXPECT_EQ(read_sidecar_path(file), path) << content;
    }
    // A file that cannot be opened gives an empty path, not an exception.
    EXPECT_EQ(read_sidecar_path(m_root.path() / "missing"), "");
}

} // namespace
} // namespace qv::file_manager::test
