/*
 * Checks the naming and path helpers behind an upload, mostly against small file trees that a test
 * builds in its own temporary folder. The walk hands out one entry per next() call, a directory or
 * a file, and walk_lines() drains it into strings so that a test can compare the whole order at
 * once. Because its callback runs between two entries, a test can also change the tree in
 * mid-walk. The remaining tests pass names, paths and part rows straight to the functions, and the
 * alias test uses the walk to show that a live alias stays hidden.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_data_root.h"
#include "transfers/upload/upload_paths.h"

namespace qv::transfers::upload {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, const std::string& bytes = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// seen runs before the next entry is asked for, so a change it makes on disk is there when the
// walk goes on. Directories print by their last name alone, so equal names under different parents
// look alike.
std::vector<std::string> walk_lines(UploadTreeWalk& walk, const std::function<void(const UploadWalkEntry&)>& seen = {})
{
    std::vector<std::string> out;
    while (auto entry = walk.next()) {
        if (seen)
            seen(*entry);
        out.push_back(entry->file ? "file " + *entry->file : "dir " + entry->directory.filename().string());
    }
    return out;
}

TEST(UploadNames, TheWalkSkipsJunkLinksAndAliasFolders)
{
    test::TempDataRoot root;
    const fs::path folder = root / "watch";
    touch(folder / "a.mkv");
    touch(folder / "Thumbs.db");
    touch(folder / ".DS_Store");
    touch(root / "outside.mkv");
    // Both links in this tree lead to real .mkv files outside the folder, so following either
    // would add a line to the result.
    fs::create_symlink(root / "outside.mkv", folder / "link.mkv");
    touch(folder / ".quiverly_upload_x" / "b.mkv");
    fs::create_directories(root / "elsewhere");
    touch(root / "elsewhere" / "c.mkv");
    fs::create_directory_symlink(root / "elsewhere", folder / "linked_dir");
    UploadTreeWalk walk(folder, {});
    EXPECT_EQ(walk_lines(walk), (std::vector<std::string>{"dir watch", "file a.mkv"}));
}

TEST(UploadNames, TheWalkIsDepthFirstAndMarksOnlyDirectoriesWithNewFiles)
{
    test::TempDataRoot root;
    const fs::path folder = root / "watch";
    touch(folder / "top.mkv");
    touch(folder / "s1" / "e1.mkv");
    touch(folder / "s1" / "deep" / "d.mkv");
    fs::create_directories(folder / "empty");
    UploadTreeWalk walk(folder, {});
    const auto lines = walk_lines(walk);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "dir watch");
    EXPECT_EQ(lines[1], "file top.mkv");
    // s1 is read before its own subfolder, and the empty folder gives no marker.
    EXPECT_EQ(lines[2], "dir s1");
    EXPECT_EQ(lines[3], "file e1.mkv");
    EXPECT_EQ(lines[4], "dir deep");
    EXPECT_EQ(lines[5], "file d.mkv");
}

TEST(UploadNames, ReconcileSweepsAgainForFilesThatAppearedAndStopsWhenNothingIsNew)
{
    test::TempDataRoot root;
    const fs::path folder = root / "watch";
    touch(folder / "a.mkv");
    UploadTreeWalk once(folder, {});
    bool added = false;
    const auto single = walk_lines(once, [&](const UploadWalkEntry& e) {
        if (e.file && !added) {
            // The folder has already been listed when its first file is handed out, so a single
            // sweep misses the late file.
            touch(folder / "late.mkv");
            added = true;
        }
    });
    EXPECT_EQ(single, (std::vector<std::string>{"dir watch", "file a.mkv"}));

    fs::remove(folder / "late.mkv");
    added = false;
    // The third argument turns on further sweeps. late.mkv earns the folder a second marker, and
    // the walk ends once a sweep brings nothing new.
    UploadTreeWalk reconciling(folder, {}, true);
    const auto swept = walk_lines(reconciling, [&](const UploadWalkEntry& e) {
        if (e.file && *e.file == "a.mkv" && !added) {
            fs::remove(folder / "a.mkv"); // deleted after upload: never handed out again
            touch(folder / "late.mkv");
            added = true;
        }
    });
    EXPECT_EQ(swept, (std::vector<std::string>{"dir watch", "file a.mkv", "dir watch", "file late.mkv"}));
}

TEST(UploadNames, TheStopTokenEndsTheWalkAtOnce)
{
    test::TempDataRoot root;
    touch(root / "watch" / "a.mkv");
    touch(root / "watch" / "b.mkv");
    StopSource stop;
    UploadTreeWalk walk(root / "watch", stop.token());
    // The first entry is the marker for watch itself; both files are still waiting when the stop
    // is requested.
    ASSERT_TRUE(walk.next());
    stop.request_stop();
    EXPECT_FALSE(walk.next());
}

TEST(UploadNames, TmdbIdsAndCleanedNames)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> id;
        const char* cleaned;
    };
    // Leading zeros go from the id: 00042 gives 42 and 000 gives 0. A name that is nothing but the
    // tag keeps it, since removing it would leave an empty stem. In mytmdb-550 the tag follows a
    // letter: no id is read, yet cleaning still cuts it.
    for (const Case& c : {Case{"Film [tmdb-550].mkv", "550", "Film.mkv"},
                          Case{"Serie tmdbid=00042 (2020).mkv", "42", "Serie (2020).mkv"},
                          Case{"tmdb-550.mkv", "550", "tmdb-550.mkv"},
                          Case{"mytmdb-550.mkv", std::nullopt, "my.mkv"},
                          Case{"Doc TMDB_ID: 000.mkv", "0", "Doc.mkv"},
                          Case{"/some/dir/Plain name.mkv", std::nullopt, "Plain name.mkv"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_tmdb_id_from_name(c.name), c.id);
        EXPECT_EQ(sanitize_tmdb_from_filename(c.name), c.cleaned);
    }
    EXPECT_EQ(extract_tmdb_id_from_name("x tmdb-12345678901.mkv"), std::nullopt); // eleven digits
}

TEST(UploadNames, CaptionPathLines)
{
    EXPECT_EQ(caption_path_line("/w", "/w/a.mkv"), "Path:");
    EXPECT_EQ(caption_path_line("/w/", "/w/Season 1/Extras/a.mkv"), "Path: Season 1/Extras");
    EXPECT_EQ(caption_path_line("/w", "/other/a.mkv"), "Path: ../other");
}

TEST(UploadNames, SplitUploadsAreCompleteOnlyWithEveryPart)
{
    std::vector<IndexedPartRow> rows;
    for (int i = 1; i <= 17; ++i) {
        // Pads to three digits: 9 becomes 009 and 17 becomes 017.
        const std::string suffix = (i < 10 ? "00" : "0") + std::to_string(i);
        rows.push_back({"movie.mkv." + suffix, suffix, "part: " + std::to_string(i) + "/17"});
    }
    const auto whole = multipart_db_completion(rows);
    EXPECT_TRUE(whole.complete);
    EXPECT_TRUE(whole.is_multipart);

    auto without_nine = rows;
    // Index 8 is part 9, the one the note must name.
    without_nine.erase(without_nine.begin() + 8);
    const auto partial = multipart_db_completion(without_nine);
    EXPECT_FALSE(partial.complete);
    EXPECT_TRUE(partial.is_multipart);
    EXPECT_NE(partial.note.find("16/17, mancanti [9]"), std::string::npos) << partial.note;

    auto with_plain = without_nine;
    // A row for the unsplit file counts as the whole upload, even with part 9 still missing.
    with_plain.push_back({"movie.mkv", ".mkv", ""});
    EXPECT_TRUE(multipart_db_completion(with_plain).complete);
    EXPECT_FALSE(multipart_db_completion({}).complete);
    // One part announcing more is not the whole file.
    EXPECT_FALSE(multipart_db_completion({rows.front()}).complete);
}

TEST(UploadNames, AnAliasIsAHiddenPrivateFolderBesideTheSourceAndGoesWithoutTouchingIt)
{
    test::TempDataRoot root;
    touch(root / "src" / "a.mkv", "payload");
    const auto alias = make_upload_alias(root / "src" / "a.mkv", "Shown name.mkv");
    ASSERT_TRUE(alias.ok()) << alias.error().message;
    EXPECT_EQ(alias->directory.parent_path(), root / "src");
    EXPECT_TRUE(alias->directory.filename().string().starts_with(".quiverly_upload_"));
    EXPECT_EQ(fs::status(alias->directory).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream in(alias->path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
    // The alias still exists during this walk, so its absence from the lines shows that it is
    // skipped.
    UploadTreeWalk walk(root / "src", {});
    EXPECT_EQ(walk_lines(walk), (std::vector<std::string>{"dir src", "file a.mkv"}));
    cleanup_upload_alias(alias->directory);
    EXPECT_FALSE(fs::exists(alias->directory));
    EXPECT_TRUE(fs::exists(root / "src" / "a.mkv"));
    cleanup_upload_alias({});

    // The shown name must be a plain file name: an empty one, a parent reference or a separator is
    // refused.
    for (const char* bad : {"", "..", "../escape.mkv", "sub/x.mkv"})
        EXPECT_FALSE(make_upload_alias(root / "src" / "a.mkv", bad).ok()) << bad;
    // Both path helpers hand their input back unchanged here, even at 300 characters or with the
    // long-path prefix.
    EXPECT_EQ(get_long_path(std::string(300, 'a')), std::string(300, 'a'));
    EXPECT_EQ(strip_windows_long_prefix(R"(\\?\C:\x)"), R"(\\?\C:\x)");
}

} // namespace
} // namespace qv::transfers::upload
