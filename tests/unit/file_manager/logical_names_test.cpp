/*
 * Table-driven checks of the rules that turn a stored file name, caption and extension into a
 * logical name, a sort extension and a folder name.
 */
#include <gtest/gtest.h>

#include "file_manager/logical_names.h"

namespace qv::file_manager::test {
namespace {

// The first three fields are the inputs, the last three the expected results.
struct NameCase
{
    const char* file_name;
    const char* caption;
    const char* ext;
    const char* logical_name;
    const char* logical_ext;
    const char* folder;
};

TEST(SortByExtNames, LogicalNamesExtensionsAndFolders)
{
    // The logical name keeps its letter case, while the extension is lowered and the folder name
    // raised. A usable stored extension wins over the name, as " ..JPG " does over ".bin".
    const NameCase cases[] = {
        {"a.mkv", "", ".mkv", "a.mkv", ".mkv", "MKV"},
        {"b.MKV", "", "", "b.MKV", ".mkv", "MKV"},
        {"README", "", "", "README", "", "SENZA_ESTENSIONE"},
        {"archive.tar.gz", "", ".gz", "archive.tar.gz", ".gz", "GZ"},
        {"x.bin", "", " ..JPG ", "x.bin", ".jpg", "JPG"},
        // A lone part: its suffix names the whole file.
        {"Film.avi.003", "", "003", "Film.avi", ".avi", "AVI"},
        {"Film.avi.001", "", ".001", "Film.avi", ".avi", "AVI"},
        // A numeric stored ext with the caption's file-name line.
        {"Film.avi.003", "fileName: Film.avi\nPart: 3/5", "003", "Film.avi", ".avi", "AVI"},
        {"trailing.", "", "", "trailing.", "", "SENZA_ESTENSIONE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        EXPECT_EQ(logical_name_for_sort(c.file_name, c.caption, c.ext), c.logical_name);
        // This call takes the extension first, unlike the two beside it.
        EXPECT_EQ(logical_ext_for_sort(c.ext, c.file_name, c.caption), c.logical_ext);
        EXPECT_EQ(extension_folder_name_for(c.file_name, c.caption, c.ext), c.folder);
    }
}

TEST(SortByExtNames, NormalisedExtensionPrefersTheStoredValue)
{
    EXPECT_EQ(normalize_ext_from_db_or_name("MKV..", "x.avi"), ".mkv");
    EXPECT_EQ(normalize_ext_from_db_or_name("  ", "Name.PDF..."), ".pdf");
    EXPECT_EQ(normalize_ext_from_db_or_name("", "noext"), "");
    // Only a blank stored value falls back to the name; one made of dots alone yields no
    // extension.
    EXPECT_EQ(normalize_ext_from_db_or_name("...", "x.avi"), "");
}

} // namespace
} // namespace qv::file_manager::test
