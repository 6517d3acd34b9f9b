/*
 * Checks how raw names turn into the names that an export shows, under one profile that also
 * replaces characters and device names reserved on Windows and one that changes less. The tests
 * build up from cleaning a single name, through cutting it to a byte limit and numbering names
 * that collide, to a folder listing where these steps meet. They share two constant profiles and
 * no mutable state, so their order does not matter.
 */
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "exports/vfs/dir_listing.h"
#include "exports/vfs/node_names.h"
#include "storage/formats/multipart_group.h"

namespace qv::exports::vfs {
namespace {

const NameProfile kSafe = name_profile(true, 220);
const NameProfile kPlain = name_profile(false, 220);

TEST(ExportNames, CleanNamesPerProfile)
{
    struct Case
    {
        std::string raw;
        std::string safe;
        std::string plain;
    };
    // The NUL row passes its length because a string built from the bare literal would end at the
    // first zero byte. Device names are matched up to the first dot and without regard to case, so
    // "Lpt9.tar.gz" gets the underscore while "CONSOLE.log" and "COM0" do not.
    const std::vector<Case> cases = {
        {"a/b", "a_b", "a_b"},
        {std::string("a\0b", 3), "a_b", "a_b"},
        {"tab\there\x7f", "tab_here_", "tab_here_"},
        {"c1\xC2\x85x", "c1_x", "c1_x"},                       // U+0085, a C1 control
        {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i", "a\\b:c*d?e\"f<g>h|i"},
        {"  spaced . . ", "spaced", "  spaced . . "},
        {"trailing...", "trailing", "trailing..."},
        {"", "_", "_"},
        {".", "_", "_"},
        {"..", "_", "__"},
        {"CON", "_CON", "CON"},
        {"con.txt", "_con.txt", "con.txt"},
        {"Lpt9.tar.gz", "_Lpt9.tar.gz", "Lpt9.tar.gz"},
        {"COM1", "_COM1", "COM1"},
        {"COM0", "COM0", "COM0"},
        {"CONSOLE.log", "CONSOLE.log", "CONSOLE.log"},
        {"nul ", "_nul", "nul "},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8", "bad\xEF\xBF\xBDutf8"},
        {"Perché è così.mkv", "Perché è così.mkv", "Perché è così.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(clean_name(c.raw, kSafe), c.safe);
        EXPECT_EQ(clean_name(c.raw, kPlain), c.plain);
    }
}

TEST(ExportNames, CutsAtCodePointsKeepingShortExtensions)
{
    std::string accented;
    for (int i = 0; i < 150; ++i)
        accented += "\xC3\xA9"; // é, two bytes
    const NameProfile eighty = name_profile(true, 80);

    const auto kept = clean_name(accented + ".mkv", eighty);
    EXPECT_LE(kept.size(), 80u);
    EXPECT_TRUE(kept.ends_with(".mkv")) << kept;
    // A cut between the two bytes of an é would leave a lone lead byte and fail here.
    EXPECT_TRUE(text::is_valid_utf8(kept));
    EXPECT_EQ(kept.size(), 76u + 4u); // 38 whole é and the extension

    // An "extension" longer than 16 bytes is just part of the name: cut like the rest.
    const auto long_ext = clean_name(std::string(100, 'a') + ".averyveryverylongext", eighty);
    // The ending is 21 bytes with its dot, so it is not kept and the 80 bytes are all taken from
    // the front.
    EXPECT_EQ(long_ext, std::string(80, 'a'));

    // Plain names are cut at 255 bytes whatever the safe limit says.
    EXPECT_EQ(clean_name(std::string(300, 'x') + ".iso", kPlain).size(), 255u);
    // 251 bytes of the stem and the four of ".iso" make up the 255.
    EXPECT_TRUE(clean_name(std::string(300, 'x') + ".iso", kPlain).ends_with(".iso"));
}

TEST(ExportNames, LaterHoldersOfANameGetNumbers)
{
    UniqueNames safe(kSafe);
    EXPECT_EQ(safe.claim("Film.mkv"), "Film.mkv");
    EXPECT_EQ(safe.claim("film.MKV"), "film (2).MKV");
    // "FILM (2).mkv" folds to the same text as the "film (2).MKV" handed out just before, so the
    // count moves on to 3. The order of these claims is part of the test.
    EXPECT_EQ(safe.claim("FILM.mkv"), "FILM (3).mkv");
    EXPECT_EQ(safe.claim("Film (2).mkv"), "Film (2) (2).mkv"); // its own name was handed out already
    EXPECT_EQ(safe.claim("Straße"), "Straße");
    EXPECT_EQ(safe.claim("STRASSE"), "STRASSE (2)"); // full case folding
    EXPECT_EQ(safe.claim("a/b"), "a_b");
    EXPECT_EQ(safe.claim("a\\b"), "a_b (2)"); // equal once cleaned

    UniqueNames plain(kPlain);
    EXPECT_EQ(plain.claim("Film.mkv"), "Film.mkv");
    EXPECT_EQ(plain.claim("film.mkv"), "film.mkv"); // exact comparison
    EXPECT_EQ(plain.claim("Film.mkv"), "Film (2).mkv");

    // The number fits within the limit: the stem gives way, the extension stays.
    UniqueNames tight(name_profile(true, 80));
    const std::string full = std::string(76, 'n') + ".mkv";
    EXPECT_EQ(tight.claim(full), full);
    const auto second = tight.claim(full);
    // The limit of 80 less 4 bytes for " (2)" and 4 for ".mkv" leaves 72 for the stem.
    EXPECT_EQ(second, std::string(72, 'n') + " (2).mkv");
}

TEST(ExportNames, FirstRowKeepsTheNameFoldersBeforeFiles)
{
    storage::index::FsFolderContent content;
    // The folder has rowid 7 and the file that folds to the same name has rowid 3, so the folder
    // keeping its name cannot come from row numbers.
    content.folders.push_back({7, "D000000001", "Extras"});
    for (const auto& [rowid, id, name] : std::vector<std::tuple<std::int64_t, std::string, std::string>>{
             {3, "10", "extras"}, {4, "11", "b.mkv"}, {9, "12", "B.MKV"}}) {
        storage::index::FsFileRow row;
        row.rowid = rowid;
        row.message_id = id;
        row.channel_id = "-1001";
        row.file_name = name;
        row.size_bytes = 5;
        content.files.push_back(std::move(row));
    }
    const storage::index::FsRevision revision{4, "2024-01-01 00:00:00", true};
    const auto patterns = storage::PartPatterns::make({});

    const auto names = [&](const NameProfile& profile) {
        const auto listing = build_folder_listing("F1", content, profile, revision, *patterns, {});
        std::vector<std::string> out;
        for (const auto& entry : listing->entries())
            out.push_back(entry.node.name);
        return out;
    };
    const auto safe_names = names(kSafe);
    const auto plain_names = names(kPlain);
    EXPECT_EQ(safe_names, (std::vector<std::string>{"Extras", "extras (2)", "b.mkv", "B (2).MKV"}));
    EXPECT_EQ(plain_names, (std::vector<std::string>{"Extras", "extras", "b.mkv", "B.MKV"}));
}

} // namespace
} // namespace qv::exports::vfs
