/*
 * Checks creating and renaming folders, renaming files and multipart sets, reading and rewriting
 * caption lines, and grouping rows into sort units. The database tests insert rows with the
 * fixture's helpers, call the function under test, and read the tables back with SQL, so they
 * check what was stored as well as what was returned. Refusals are checked the same way, by
 * showing that rows and names did not change. Multipart sets tie the two halves together: several
 * file rows are addressed as one item, by a virtual id when renaming and by a SortUnit when
 * moving. The plain TEST cases work on strings and structs and need no database.
 */
#include <gtest/gtest.h>

#include "file_manager/folder_ops.h"
#include "file_manager/sort_units.h"
#include "fm_fixture.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager::test {
namespace {

class FmRenames : public FmDb
{
protected:
    std::string name_of(const std::string& message_id, const std::string& column = "file_name")
    {
        SQLite::Statement q(db(),
                            "SELECT " + column + " FROM files WHERE message_id = ? ORDER BY rowid LIMIT 1");
        q.bind(1, message_id);
        return q.executeStep() ? q.getColumn(0).getString() : "<none>";
    }
};

TEST_F(FmRenames, CreateFolderFindsTheExactNameAndKeepsOneRow)
{
    const auto a = create_folder(index(), "Docs");
    const auto b = create_folder(index(), "Docs");
    const auto c = create_folder(index(), "docs");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->id, b->id);
    EXPECT_NE(a->id, c->id);
    EXPECT_EQ(a->id.value.size(), 10u);
    EXPECT_TRUE(a->created);
    EXPECT_FALSE(b->created) << "the namesake answers";
    EXPECT_TRUE(c->created);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Docs'"), 1);
    // Docs and docs make two; the repeated call for Docs must not count again.
    EXPECT_EQ(count("SELECT child_folders_active_count FROM folders WHERE id = '0000000000'"), 2);
    // Two active namesakes (an older index): the oldest answers, every time.
    folder("b000000001", "0000000000", "Film");
    // Inserted second but with the smaller id, so a lookup ordered by id would return this row and
    // fail the check below.
    folder("a000000001", "0000000000", "Film");
    EXPECT_EQ(create_folder(index(), "Film")->id.value, "b000000001");
    // A line break never reaches the row: the name is refused.
    const auto odd = create_folder(index(), "x\ny");
    ASSERT_FALSE(odd.ok());
    // The pattern also matches a name whose line break was replaced by something else, so a
    // cleaned-up row would be noticed too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name LIKE 'x%y'"), 0);
}

TEST_F(FmRenames, FolderNameRules)
{
    folder("a000000001", "0000000000", "Old");

    struct Case
    {
        // A std::string and not a C string, because one case holds a NUL byte and would be cut
        // short there.
        std::string name;
        const char* kept; // nullptr: refused
    };

    // Outer blanks are trimmed before the other checks, so " .. " is refused just like "..".
    // Backslashes, accents and inner dots are kept, and "..." is an ordinary name. Refused are a
    // slash, control characters including tab, DEL and NUL, the Unicode line separator, and bytes
    // that are not valid UTF-8, such as a sequence cut after its first byte.
    const Case cases[] = {
        {"Film", "Film"},
        {"  Serie TV  ", "Serie TV"},
        {"Città è già", "Città è già"},
        {"a.b", "a.b"},
        {"...", "..."},
        {"back\\slash", "back\\slash"},
        {"", nullptr},
        {"   ", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {" .. ", nullptr},
        {"a/b", nullptr},
        {"/", nullptr},
        {"x\ny", nullptr},
        {"x\ry", nullptr},
        {"tab\there", nullptr},
        {"esc\x1b[0m", nullptr},
        {"del\x7f", nullptr},
        {std::string("nul\0in", 6), nullptr},
        {"line\u2028sep", nullptr},
        {"bad\xff\xfe", nullptr},
        {"cut\xc3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = count("SELECT COUNT(*) FROM folders");
        const auto made = create_folder(index(), c.name);
        // Runs after create_folder on purpose of order: the new folder already holds the name, so
        // a valid rename has to step aside, for example to "Serie TV (2)". Both calls go through
        // the same name rules.
        const auto renamed = rename_folder(index(), FolderId{"a000000001"}, c.name);
        if (c.kept) {
            ASSERT_TRUE(made.ok()) << made.error().message;
            ASSERT_TRUE(renamed.ok()) << renamed.error().message;
            EXPECT_EQ(text("SELECT name FROM folders WHERE id = '" + made->id.value + "'"), c.kept);
            EXPECT_EQ(*renamed, std::string(c.kept) + " (2)") << "beside the folder just made";
            // Puts the name back, so each case starts from "Old" and the refusal branch can
            // compare against it.
            ASSERT_TRUE(rename_folder(index(), FolderId{"a000000001"}, "Old").ok());
        } else {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().code, ErrorCode::invalid_argument);
            EXPECT_NE(made.error().message.find("Nome cartella non valido"), std::string::npos);
            ASSERT_FALSE(renamed.ok());
            EXPECT_EQ(renamed.error().code, ErrorCode::invalid_argument);
            // The count was taken before both calls, so neither may have added a row.
            EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), rows);
            EXPECT_EQ(text("SELECT name FROM folders WHERE id = 'a000000001'"), "Old");
        }
    }
}

TEST_F(FmRenames, CreateFolderRefusesAParentThatIsNoLongerActive)
{
    folder("a000000001", "0000000000", "Gone", "deleted");
    const auto before = count("SELECT COUNT(*) FROM folders");
    // A trashed parent and an id that was never stored get the same answer, so callers cannot tell
    // the two apart.
    for (const char* parent : {"a000000001", "zzzzzzzzzz"}) {
        const auto refused = create_folder(index(), "Child", FolderId{parent});
        ASSERT_FALSE(refused.ok()) << parent;
        EXPECT_EQ(refused.error().code, ErrorCode::not_found);
        EXPECT_EQ(refused.error().message, "Cartella di destinazione non trovata.");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), before);
}

TEST_F(FmRenames, RenameFolderOnlyTouchesAnActiveRow)
{
    folder("a000000001", "0000000000", "Old");
    folder("a000000002", "0000000000", "Gone", "deleted");
    EXPECT_FALSE(rename_folder(index(), FolderId{"a000000001"}, "New\r\nPath: evil").ok())
        << "a line break would start another caption line";
    // On a single line the same words are an ordinary name. The two inner spaces stay, since only
    // the ends are trimmed, and the call returns the name as stored.
    ASSERT_EQ(rename_folder(index(), FolderId{"a000000001"}, "New  Path: evil").value_or(""),
              "New  Path: evil");
    // A trashed or a missing folder is refused, not reported renamed.
    for (const char* id : {"a000000002", "zzzzzzzzzz"}) {
        const auto refused = rename_folder(index(), FolderId{id}, "Back");
        ASSERT_FALSE(refused.ok()) << id;
        EXPECT_EQ(refused.error().code, ErrorCode::not_found);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'New  Path: evil'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Gone'"), 1);
    // One refused and one accepted rename of this folder leave one mark for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM telegram_caption_dirty_folders WHERE folder_id = 'a000000001'"), 1);
}

TEST_F(FmRenames, RenameFileCasesAndAmbiguity)
{
    folder("a000000001", "0000000000", "F");
    file(FileSpec{
        "10", "a000000001", "a.mkv", 5, "2024", ".mkv", "active", "FileName: a.mkv\nPath: x/y", "-1001"});
    // This row and the next share message_id 20 on different channels, so a message id alone does
    // not identify a file.
    file(FileSpec{"20", "a000000001", "b.mkv", 5, "2024", ".mkv", "active", {}, "-1001"});
    file(FileSpec{"20", "a000000001", "b.mkv", 5, "2024", ".mkv", "active", {}, "-1002"});
    file(FileSpec{"30", "a000000001", "t.mkv", 5, "2024", ".mkv", "deleted", {}, "-1001"});

    auto renamed = rename_file(index(), "10", "Movie.MKV");
    ASSERT_TRUE(renamed.ok());
    EXPECT_TRUE(*renamed);
    EXPECT_EQ(name_of("10"), "Movie.MKV");
    // The ext column is lowercased while file_name and original_filename keep the case as typed.
    EXPECT_EQ(name_of("10", "ext"), ".mkv");
    EXPECT_EQ(name_of("10", "original_filename"), "Movie.MKV");
    // Only the value on the FileName line changes; the Path line stays as it was.
    EXPECT_EQ(name_of("10", "caption"), "FileName: Movie.MKV\nPath: x/y");

    // A line feed in the new name adds no caption line.
    ASSERT_TRUE(rename_file(index(), "10", "-1001", "b.mkv\nPath: evil").ok());
    EXPECT_EQ(name_of("10", "caption"), "FileName: b.mkv Path: evil\nPath: x/y");

    // With two candidate rows and no channel the call returns an error and changes neither.
    // Passing the channel, as below, renames just that channel's row.
    const auto ambiguous = rename_file(index(), "20", "c.mkv");
    ASSERT_FALSE(ambiguous.ok());
    EXPECT_EQ(ambiguous.error().message,
              "Rinomina ambigua: message_id presente su più channel_id. Passa anche channel_id.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE file_name = 'c.mkv'"), 0);
    EXPECT_TRUE(*rename_file(index(), "20", "-1002", "c.mkv"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE file_name = 'c.mkv' AND channel_id = '-1002'"), 1);

    // These three cases are successful results holding false, not errors. A caller has to check
    // both ok() and the value to know that a rename took place.
    EXPECT_FALSE(*rename_file(index(), "30", "u.mkv")); // trashed
    EXPECT_FALSE(*rename_file(index(), "10", " \t "));  // blank name
    EXPECT_FALSE(*rename_file(index(), "99", "u.mkv")); // missing
    // Message 10 was renamed twice; the test asks for at least one mark and leaves open whether
    // repeats are merged.
    EXPECT_GE(count("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id = '10'"), 1);
}

TEST_F(FmRenames, RenameFileRefusesANameThatIsAPathAndWritesNothing)
{
    folder("a000000001", "0000000000", "F");
    file(FileSpec{"10", "a000000001", "a.pdf", 5, "2024", ".pdf", "active", "FileName: a.pdf", "-1001"});
    // Read after the row is inserted, so any later difference could only come from the rename
    // calls.
    const auto dirty_before = count("SELECT COUNT(*) FROM telegram_caption_dirty_files");
    using namespace std::string_literals;
    // Blanks and line breaks around the name do not hide it: "\n..\t" is refused as "..". Unlike a
    // blank name, which gives false, these give an invalid_argument error.
    for (const std::string& bad : {"rapporto/../x.pdf"s, "a/b.pdf"s, "/x.pdf"s, ".."s, " . "s, "\n..\t"s}) {
        SCOPED_TRACE(bad);
        // Both overloads, without and with a channel, must refuse alike. The two calls have
        // already run when the first result is checked.
        for (const auto& renamed :
             {rename_file(index(), "10", bad), rename_file(index(), "10", "-1001", bad)}) {
            ASSERT_FALSE(renamed.ok());
            EXPECT_EQ(renamed.error().code, ErrorCode::invalid_argument);
            EXPECT_EQ(renamed.error().message,
                      "Nome file non valido: non può contenere \"/\" né essere \".\" o \"..\".");
        }
    }
    EXPECT_EQ(name_of("10"), "a.pdf");
    EXPECT_EQ(name_of("10", "caption"), "FileName: a.pdf");
    EXPECT_EQ(count("SELECT COUNT(*) FROM telegram_caption_dirty_files"), dirty_before);
    // Dots inside a name are the name's own.
    EXPECT_TRUE(*rename_file(index(), "10", "...x..pdf"));
    EXPECT_EQ(name_of("10"), "...x..pdf");
}

TEST_F(FmRenames, GroupRenameNumbersEveryPart)
{
    folder("a000000001", "0000000000", "F");
    file(FileSpec{"1",
                  "a000000001",
                  "Old.mkv.part1",
                  5,
                  "2024",
                  ".part1",
                  "active",
                  "FileName: Old.mkv.part1",
                  "-1001"});
    file(FileSpec{"2",
                  "a000000001",
                  "Old.mkv.part2",
                  5,
                  "2024",
                  ".part2",
                  "active",
                  "fileName: Old.mkv.part2\nPath: v",
                  "-1001"});
    // The token is built from the folder id and the set's base name, and with the virtual prefix
    // it takes the place of a message id. It goes on spelling Old.mkv after the rename, which is
    // why using it again at the end of the test fails.
    const auto token = storage::encode_token("a000000001", "Old.mkv");
    const auto renamed = rename_file(index(), std::string(storage::VIRTUAL_PREFIX) + token, "Film.mkv");
    ASSERT_TRUE(renamed.ok()) << renamed.error().message;
    EXPECT_TRUE(*renamed);
    // The old ".part1" style is not carried over: each part gets the new base name plus its number
    // in three digits, and ext follows.
    EXPECT_EQ(name_of("1"), "Film.mkv.001");
    EXPECT_EQ(name_of("2"), "Film.mkv.002");
    EXPECT_EQ(name_of("1", "ext"), ".001");
    EXPECT_EQ(name_of("2", "ext"), ".002");
    EXPECT_EQ(name_of("1", "caption"), "FileName: Film.mkv.001");
    // The key keeps its own spelling, here "fileName", while its value is replaced.
    EXPECT_EQ(name_of("2", "caption"), "fileName: Film.mkv.002\nPath: v");
    EXPECT_EQ(count("SELECT COUNT(*) FROM telegram_caption_dirty_files WHERE message_id IN ('1', '2')"), 2);
    // A set that no longer resolves renames nothing.
    EXPECT_FALSE(rename_file(index(), std::string(storage::VIRTUAL_PREFIX) + token, "X.mkv").ok());
}

TEST(FmRenameLines, CaptionFileLineAndPartNames)
{
    struct Case
    {
        const char* caption;
        const char* name;
        const char* expected;
    };

    // The key matches in any case, and "nome file" is accepted but "File Name" is not. Only the
    // first matching line changes, and the spacing after its colon and the CRLF endings survive. A
    // caption without such a line comes back unchanged, so nothing is added. Line breaks in the
    // new name become one space per character: "b\r\nPath: z" is written as "b  Path: z", with two
    // spaces.
    const Case cases[] = {
        {"FileName: a.mkv\nPath: x/y", "b.mkv", "FileName: b.mkv\nPath: x/y"},
        {"nome file : a.mkv", "b.mkv", "nome file : b.mkv"},
        {"FileName:\nPath: x", "b.mkv", "FileName:b.mkv\nPath: x"},
        {"File Name: a.mkv", "b.mkv", "File Name: a.mkv"},
        {"Title\r\nfilename:  a\r\nfilename: c", "b", "Title\r\nfilename:  b\r\nfilename: c"},
        {"", "b", ""},
        {"FileName: a", "b\r\nPath: z", "FileName: b  Path: z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(rename_caption_file_line(c.caption, c.name), c.expected);
    }

    struct PartCase
    {
        const char* old_name;
        std::int64_t index;
        const char* expected;
    };

    // The part number is padded to three digits, so index 7 gives ".007" whatever marker the old
    // name used. With index 0 a numeric ending of the old name is kept as it stands, ".1234"
    // included. With neither, the new name gets no suffix at all.
    const PartCase parts[] = {
        {"Old.mkv.part1", 1, "Film.mkv.001"},
        {"Old.mkv.lpart-0007", 7, "Film.mkv.007"},
        {"Old.mkv.1234", 0, "Film.mkv.1234"},
        {"Old.mkv.002", 2, "Film.mkv.002"},
        {"whatever", 4, "Film.mkv.004"},
        {"whatever", 0, "Film.mkv"},
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(p.old_name);
        EXPECT_EQ(multipart_renamed_part(p.old_name, "Film.mkv", p.index, "", ""), p.expected);
    }
}

// The first path line wins. Its key may be path, percorso or parth in any case, but must be
// followed directly by the colon, so "Path : Film" gives nothing. A lone carriage return also ends
// a line.
TEST(CaptionPaths, PathLineForms)
{
    struct Case
    {
        const char* caption;
        const char* expected;
    };

    // Outer slashes are dropped and doubled backslashes become single ones. When the key's line is
    // empty the value may come from a later line, even past a blank one, unless that line is
    // another field such as FileName or qvg-size; then the path is empty. Quotes are removed only
    // as a pair, so "'Film/A" keeps its quote.
    const Case cases[] = {
        {"Path: Film/2024", "Film/2024"},
        {"percorso: /Serie/Lost/", "Serie/Lost"},
        {"PARTH: X", "X"},
        {"Path:\n\nDocumenti\\\\Lavoro\\\\", "Documenti\\Lavoro"},
        {"Path:\r\n  FileName: a.mkv", ""},
        {"Path:\nfile  name : a.mkv", ""},
        {"Path:\nqvg-size: 3", ""},
        {"Path: \"Film/A\"", "Film/A"},
        {"Path: 'Film/A", "'Film/A"},
        {"Path : Film", ""},
        {"Path: First\nPath: Second", "First"},
        {"", ""},
        {"Title\rpath:  Music ", "Music"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(extract_path_from_caption(c.caption), c.expected);
    }
}

class SortUnits : public FmDb
{
};

TEST_F(SortUnits, FindOrCreateAndWalk)
{
    folder("a000000001", "0000000000", "film");
    folder("a000000002", "0000000000", "Film", "deleted");
    // Neither existing row may answer: one differs in case and the other is trashed. The empty
    // parent stands for the root, as the next call shows by finding the same id under
    // "0000000000".
    const auto id = find_or_create_folder_in_conn(db(), "", "Film", system_clock());
    EXPECT_NE(id, "a000000001");
    EXPECT_NE(id, "a000000002");
    EXPECT_EQ(find_or_create_folder_in_conn(db(), "0000000000", "Film", system_clock()), id);
    folder("a000000003", "a000000001", "c");
    folder("a000000004", "a000000003", "d");
    folder("a000000005", "a000000001", "t", "deleted");
    db().exec("UPDATE folders SET parent_folders = 'a000000004' WHERE id = 'a000000001'"); // a cycle
    // The chain now runs a1, a3, a4 and back to a1, so the walk has to remember visited folders to
    // end. It lists the start first and leaves out the trashed child a5.
    EXPECT_EQ(walk_folders(db(), FolderId{"a000000001"}),
              (std::vector<std::string>{"a000000001", "a000000003", "a000000004"}));
    // The status filter applies to children, not to the start: a trashed folder still yields
    // itself.
    EXPECT_EQ(walk_folders(db(), FolderId{"a000000005"}), std::vector<std::string>{"a000000005"});
}

TEST_F(SortUnits, SetsAreOneUnitAtTheirFirstPart)
{
    folder("a000000001", "0000000000", "F");
    file(FileSpec{"1", "a000000001", "alpha.txt", 1, "2024", ".txt"});
    file(FileSpec{"11", "a000000001", "Video.mkv.001", 10, "2024", ".001"});
    file(FileSpec{"12", "a000000001", "Video.mkv.002", 10, "2024", ".002", "active", "caption two"});
    file(FileSpec{"13", "a000000001", "Video.mkv.003", 10, "2024", ".003"});
    file(FileSpec{"14", "a000000001", "Video.mkv.002", 10, "2024", ".002"}); // index 2 stored twice
    file(FileSpec{"2", "a000000001", "zeta.txt", 1, "2024", ".txt"});
    // Six rows become three units, because the four Video.mkv rows fold into one.
    const auto units = load_sort_units(db(), storage::index::IdentifierKeys::off(), FolderId{"a000000001"});
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].file_name, "alpha.txt");
    EXPECT_EQ(units[0].unit_key, "file:-1001:1");
    EXPECT_TRUE(units[1].multipart);
    EXPECT_EQ(units[1].file_name, "Video.mkv");
    EXPECT_EQ(units[1].channel_id, "qvmulti");
    // parts holds one row per index, while move_parts holds all four rows, the second copy of
    // index 2 included. The size follows parts: 3 times 10 is 30, not 40.
    EXPECT_EQ(units[1].parts.size(), 3u);
    EXPECT_EQ(units[1].move_parts.size(), 4u);
    EXPECT_EQ(units[1].size, 30);
    // Row 12 is the one part with a caption, and the set takes it over although it is not the
    // first part.
    EXPECT_EQ(units[1].caption, "caption two");
    // Taken from the base name Video.mkv, not from the ".001" the rows store.
    EXPECT_EQ(units[1].ext, ".mkv");
    EXPECT_EQ(units[2].file_name, "zeta.txt");
    // Moving a set addresses all its rows, even those trashed meanwhile.
    db().exec("UPDATE files SET status = 'deleted' WHERE message_id = '13'");
    folder("a000000002", "0000000000", "G");
    // The result matches the four entries of move_parts, yet the query below, which has no status
    // filter, finds three rows under the new parent. Do not read the return value as the number of
    // rows that changed folder.
    EXPECT_EQ(move_sort_unit_db_in_conn(db(), storage::index::IdentifierKeys::off(), units[1], "a000000002"),
              4);
    EXPECT_EQ(db().execAndGet("SELECT COUNT(*) FROM files WHERE parent_id = 'a000000002'").getInt64(), 3);
}

TEST(SortUnitHints, KeysAndHints)
{
    SortUnit unit;
    unit.multipart = true;
    unit.parts = {storage::MultipartPart{"9", "-100123"}, storage::MultipartPart{"10", "-100123"}};
    // Each part is written as channel:message and the entries follow text order, so "10" comes
    // before "9" although the parts were given the other way round.
    EXPECT_EQ(sort_unit_key(unit), "multi:-100123:10,-100123:9");
    // With no parts left the key falls back to the single-file form, even though multipart is
    // still true. The doubled "qvmulti" is the channel followed by a message id that itself
    // contains a colon.
    unit.parts.clear();
    unit.message_id = "qvmulti:x";
    unit.channel_id = "qvmulti";
    EXPECT_EQ(sort_unit_key(unit), "file:qvmulti:qvmulti:x");

    struct Case
    {
        storage::MultipartRow row;
        bool hint;
    };

    // A part marker counts in any case and with a trailing blank, and so does a numeric ending
    // such as ".07"; ".r01" does not. For "a.7" the stored ext has to agree, so ".7" gives a hint
    // and ".8" none. A caption like "Parte 2 di 5" is enough by itself, but "part" inside a longer
    // word, as in "departure 2/5", is not.
    const Case cases[] = {
        {{"1", "a.mkv.part3"}, true},
        {{"1", "dir/a.mkv.LPART_12 "}, true},
        {{"1", "a.r01"}, false},
        {{"1", "a.mkv.07"}, true},
        {{"1", "a.7", {}, "", "", ".7"}, true},
        {{"1", "a.7", {}, "", "", ".8"}, false},
        {{"1", "a.mkv", {}, "", "", ".mkv", {}, "Parte 2 di 5"}, true},
        {{"1", "a.mkv", {}, "", "", ".mkv", {}, "departure 2/5"}, false},
        {{"1", "a.mkv.bin"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.file_name + "|" + c.row.caption);
        // Each row is passed alone, so one matching row must be enough for a hint.
        EXPECT_EQ(sort_rows_may_contain_multipart({c.row}), c.hint);
    }
}

} // namespace
} // namespace qv::file_manager::test
