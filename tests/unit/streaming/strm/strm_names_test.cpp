/*
 * Checks how an indexed file becomes a link, a legal file name and finally a small text file on
 * disk. The link is built from the stored ids and one of two bases; the name comes from the media
 * name, cleaned, protected against reserved device names and shortened with a hash when too long.
 * Writing a single file joins both and compares the link with what the file already holds to
 * choose between created, skipped and updated. Expected hashes are recomputed here from their
 * seeds, so a change of seed or length breaks these tests, as it would rename files in existing
 * mirrors.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "base/text/utf8.h"
#include "streaming/http/server_config.h"
#include "streaming/strm/strm_file.h"
#include "streaming/strm/strm_names.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::streaming::strm {
namespace {

namespace fs = std::filesystem;

// The public base has a path of its own, which must survive in front of the id.
const LinkBases kBases{"https://media.example.org/s", "http://127.0.0.1:8083"};

TEST(StrmNames, LinksKeepTheStoredIdsAndPickTheirBase)
{
    struct Case
    {
        FileItem item;
        bool local;
        std::string link;
    };

    // Ids go into the link as stored, with no percent-encoding: the slash and equals signs of the
    // second case stay. A qvmulti: id turns into the /multi/ path and its channel id is dropped.
    // The flag picks the local base.
    const Case cases[] = {
        {{"42", "-1001234567890", "a.mkv"}, false, "https://media.example.org/s/42?chid=-1001234567890"},
        {{"gAAAA=/x", "tok/en=", "a.mkv"}, false, "https://media.example.org/s/gAAAA=/x?chid=tok/en="},
        {{"qvmulti:eyJiIjoiRiJ9", "anything", "F.mkv"},
         false,
         "https://media.example.org/s/multi/eyJiIjoiRiJ9"},
        {{"42", "777", "a.mkv"}, true, "http://127.0.0.1:8083/42?chid=777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(generate_link(c.item, kBases, c.local), c.link);
    }
    // The local base follows the listening port even when a public prefix is configured.
    http::ConfigValues values;
    values.BIND_PORT = 9001;
    values.PUBLIC_STREAM_BASE_URL = "https://x.example";
    const http::Config config(values);
    EXPECT_EQ(generate_link({"1", "2", "a.mkv"}, config, true), "http://127.0.0.1:9001/1?chid=2");
    // Without the flag the public base is used.
    EXPECT_EQ(generate_link({"1", "2", "a.mkv"}, config), "https://x.example/1?chid=2");
}

TEST(StrmNames, FileNamesGiveSafeStrmNames)
{
    struct Case
    {
        std::optional<std::string> file_name;
        std::string strm_name;
    };

    // The media extension goes first, then forbidden characters become dashes, runs of white space
    // shrink to one blank and trailing dots and blanks are cut. Reserved device names are matched
    // against the whole stem whatever the case, so lpt1 is wrapped in underscores but CON.2020 is
    // not. Names made of leading dots plus one word, such as .hidden, have no extension to remove.
    const Case cases[] = {
        {"Film: Parte 1/2?.mkv", "Film- Parte 1-2-.strm"},
        {"  Ciao   mondo. . .mkv", "Ciao mondo.strm"},
        {"\tA\u00a0\u3000B\u2028C.mkv", "A B C.strm"},
        {"x\u200by.mkv", "x\u200by.strm"}, // a zero-width space is no white space
        {"CON.mkv", "_CON_.strm"},
        {"lpt1.mp4", "_lpt1_.strm"},
        {"COM0.mkv", "COM0.strm"},
        {"CON.2020.mkv", "CON.2020.strm"},
        {"   .mkv", "unknown.strm"},
        {"", "unknown.strm"},
        {std::nullopt, "unknown.strm"},
        {"..mkv", "..mkv.strm"},
        {".hidden", ".hidden.strm"},
        {"x.", "x.strm"},
        {"a<b>c\"d|e*f.mkv", "a-b-c-d-e-f.strm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strm_name);
        // An item can't hold a missing name, so it gets an empty one here, while the direct call
        // below receives the missing value itself. Both must end as unknown.
        FileItem item{"42", "777", c.file_name.value_or("")};
        const auto path = build_strm_filepath(item, "/media");
        EXPECT_EQ(path.filename().string(), c.strm_name);
        EXPECT_EQ(make_safe_filename_without_ext(c.file_name, "seed") + ".strm", c.strm_name);
    }
}

TEST(StrmNames, LongNamesAreCutByCodePointsWithAStableHash)
{
    // Two-byte letters: a cut by bytes would halve the length and split a letter.
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\u00e8";
    FileItem item{"42", "777", accented + ".mkv"};
    const auto name = build_strm_filepath(item, "/m").filename().string();
    // Channel id, message id, an empty field and the full file name, extension included.
    const std::string seed = "777|42||" + accented + ".mkv";
    const std::string suffix = "__" + crypto::to_hex(crypto::sha1(seed)).substr(0, 12);
    std::string first166;
    // The stem may have 180 code points. Two underscores and 12 hex digits take 14, which leaves
    // 166 letters.
    for (int i = 0; i < 166; ++i)
        first166 += "\u00e8";
    EXPECT_EQ(name, first166 + suffix + ".strm");
    // The limit covers the stem alone; .strm adds its 5 on top.
    EXPECT_EQ(text::code_point_count(name), 180u + 5u);

    // The same long name in another folder, or from another message, must hash differently.
    const auto other_rel = build_strm_filepath(item, "/m", {"Film", "2020"}).filename();
    const auto other_message = build_strm_filepath({"43", "777", item.file_name}, "/m").filename();
    EXPECT_NE(other_rel, name);
    EXPECT_NE(other_message, name);
    EXPECT_NE(other_rel, other_message);

    // Exactly at the limit, so neither cut nor hashed.
    const std::string exact(180, 'x');
    EXPECT_EQ(build_strm_filepath({"1", "2", exact + ".mkv"}, "/m").filename().string(), exact + ".strm");
}

TEST(StrmNames, FolderComponentsAndShortening)
{
    EXPECT_EQ(make_safe_dirname("aux", "aux"), "_aux_");
    EXPECT_EQ(make_safe_dirname("Film. ", "s"), "Film");
    // One over the limit is enough to bring in the hash, and 181 letters become 166 plus 14. The
    // seed is hashed just as passed.
    const std::string long_name(181, 'f');
    EXPECT_EQ(make_safe_dirname(long_name, "my|seed"),
              std::string(166, 'f') + "__" + crypto::to_hex(crypto::sha1("my|seed")).substr(0, 12));
    const std::string suffix = "__" + crypto::to_hex(crypto::sha1("s")).substr(0, 12);
    EXPECT_EQ(shorten_component("abcdefghijklmnopqrstuvwxyz", 0, "s"), "");
    EXPECT_EQ(shorten_component("abc", 5, "s"), "abc");
    // The suffix is 14 long. A limit of 15 yields the bare suffix, not one letter plus suffix; 10
    // keeps the suffix's last ten characters; 16 has room for two letters in front.
    EXPECT_EQ(shorten_component("abcdefghijklmnopqrstuvwxyz", 15, "s"), suffix);
    EXPECT_EQ(shorten_component("abcdefghijklmnopqrstuvwxyz", 10, "s"), suffix.substr(4));
    EXPECT_EQ(shorten_component("abcdefghijklmnopqrstuvwxyz", 16, "s"), "ab" + suffix);
    // Nothing to lift on this platform.
    EXPECT_EQ(fs_path("rel/a.strm"), fs::path("rel/a.strm"));
    // These expectations hold only for a build on a platform other than Windows, where long paths
    // count as enabled already.
    EXPECT_FALSE(is_windows());
    EXPECT_TRUE(long_paths_enabled());
    EXPECT_TRUE(try_enable_long_paths_admin());
}

// Follows one file through its states; the order matters, since each step starts from what the
// last one left on disk.
TEST(StrmNames, SingleFileIsCreatedSkippedAndUpdatedByItsContent)
{
    qv::test::TempDataRoot root;
    const auto dest = root / "out" / "deep";
    const FileItem item{"42", "-100777", "Film.mkv"};
    auto first = generate_strm_file_single(item, dest, kBases);
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The directories out and deep did not exist, so creating the file has to create them too.
    EXPECT_EQ(first->status, StrmStatus::created);
    EXPECT_TRUE(first->written);
    EXPECT_EQ(first->path, dest / "Film.strm");
    EXPECT_EQ(qv::test::read_text_file(first->path), "https://media.example.org/s/42?chid=-100777\n");

    // A file with the link and other blanks around it is already right.
    qv::test::write_text_file(first->path, "  https://media.example.org/s/42?chid=-100777\r\n\n");
    auto again = generate_strm_file_single(item, dest, kBases);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, StrmStatus::skipped);
    EXPECT_FALSE(again->written);
    // Skipping leaves the odd blanks and line ends in place; the file is not tidied up.
    EXPECT_EQ(qv::test::read_text_file(first->path), "  https://media.example.org/s/42?chid=-100777\r\n\n");

    // Only the public base changes, which alone makes the stored link out of date.
    const LinkBases moved{"https://new.example", kBases.local_base};
    auto changed = generate_strm_file_single(item, dest, moved);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(changed->status, StrmStatus::updated);
    EXPECT_EQ(qv::test::read_text_file(first->path), "https://new.example/42?chid=-100777\n");

    StrmFileOptions always;
    always.skip_existing = false;
    // The override replaces the path derived from the item's name. Nothing is there yet, so the
    // first forced write still counts as created.
    always.filepath_override = dest / "elsewhere.strm";
    auto forced = generate_strm_file_single(item, dest, moved, always);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->status, StrmStatus::created);
    forced = generate_strm_file_single(item, dest, moved, always);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(forced->status, StrmStatus::updated); // rewritten though its content was right
    EXPECT_EQ(qv::test::read_text_file(dest / "elsewhere.strm"), "https://new.example/42?chid=-100777\n");
}

} // namespace
} // namespace qv::streaming::strm
