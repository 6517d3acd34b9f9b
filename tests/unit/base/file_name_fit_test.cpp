/*
 * Checks the helpers that cut UTF-8 text to a byte limit and fit file names into kNameMaxBytes,
 * first on plain strings and then through real files. The string tests repeat characters of one to
 * four bytes, so that the limit falls at different places inside a sequence. The last test follows
 * one name through create, temporary file, write and commit, because the temporary name beside the
 * target has to fit the same limit.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/file_name_fit.h"
#include "base/text/utf8.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

TEST(FileNameFit, CutsBetweenSequencesNeverInside)
{
    struct Case
    {
        std::string text;
        std::size_t max;
        std::string expected;
    };

    const Case cases[] = {
        {"abcdef", 10, "abcdef"},
        {"abcdef", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},                           // é would be split
        {"a\xC3\xA9", 3, "a\xC3\xA9"},                   // exactly fits
        {"\xE6\xBC\xA2\xE6\xBC\xA2", 5, "\xE6\xBC\xA2"}, // 漢漢: the second is split at its second byte
        {"\xE6\xBC\xA2\xE6\xBC\xA2", 4, "\xE6\xBC\xA2"},
        {"x\xF0\x9F\x8E\xAC", 4, "x"},   // 🎬 cut at its last byte
        {"ab\x80\x80\x80", 3, "ab\x80"}, // stray continuation bytes cut as bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_utf8_bytes(c.text, c.max), c.expected);
    }
}

TEST(FileNameFit, ALongNameKeepsItsExtensionAndStaysValidText)
{
    // The pieces are 1, 2, 3 and 4 bytes long, one for each UTF-8 sequence length.
    for (const std::string piece : {"a", "\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x8E\xAC"}) {
        for (const std::size_t bytes : {200u, 255u, 256u, 1000u, 5004u}) {
            // The division rounds down to whole characters: 200 bytes of a 3-byte piece give 66 of
            // them, 198 bytes, and 202 with the extension.
            const auto name = repeat(piece, bytes / piece.size()) + ".mkv";
            SCOPED_TRACE(std::to_string(name.size()) + " bytes of " + piece);
            const auto fitted = fit_file_name(name);
            EXPECT_LE(fitted.size(), kNameMaxBytes);
            EXPECT_TRUE(text::is_valid_utf8(fitted));
            EXPECT_TRUE(fitted.ends_with(".mkv"));
            if (name.size() <= kNameMaxBytes) {
                EXPECT_EQ(fitted, name);
            } else {
                // Whole characters go, so up to 3 bytes may stay unused. With the 4-byte piece,
                // 251 bytes are left before ".mkv", 62 characters fill 248 of them, and the result
                // has 252.
                EXPECT_GT(fitted.size(), kNameMaxBytes - 4) << "only what the limit needs goes";
            }
        }
    }
    // No extension worth keeping: a dot at the start, or a "tail" longer than an extension.
    EXPECT_EQ(fit_file_name("." + repeat("b", 300)), "." + repeat("b", 254));
    // The 101-byte tail is not kept as an extension, and as the text is ASCII the cut can use up
    // the limit exactly.
    EXPECT_EQ(fit_file_name(repeat("c", 200) + "." + repeat("d", 100)).size(), kNameMaxBytes);
}

TEST(FileNameFit, ACompanionNameIsFixedPerFileAndLongNamesThatShareTheirStartDoNotMeet)
{
    EXPECT_EQ(fit_companion_name(".", "film.mkv", ".qvparts"), ".film.mkv.qvparts");
    // The two names differ only after 300 shared bytes, so cutting them at the limit alone would
    // give both the same companion.
    const auto a = repeat("x", 300) + "-a.mkv";
    const auto b = repeat("x", 300) + "-b.mkv";
    const auto ca = fit_companion_name(".", a, ".qvparts");
    EXPECT_LE(ca.size(), kNameMaxBytes);
    EXPECT_TRUE(ca.starts_with(".xxx"));
    EXPECT_TRUE(ca.ends_with(".qvparts"));
    // The same input has to give the same name again, or a later run could not find the companion
    // it made.
    EXPECT_EQ(ca, fit_companion_name(".", a, ".qvparts"));
    EXPECT_NE(ca, fit_companion_name(".", b, ".qvparts"));
}

TEST(FileNameFit, AnAtomicWriteOfANameAtTheLimitFindsATemporaryNameThatFits)
{
    const fs::path folder = fs::temp_directory_path() / ("qv_name_fit_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The sizes run up to the limit itself, where adding anything to the name for the temporary
    // file would pass it.
    for (const std::size_t bytes : {238u, 239u, 250u, 255u}) {
        // Two-byte characters fill the stem and one 'z' makes up an odd count: for 239, 235 bytes
        // become 117 characters, a 'z' and ".bin".
        const auto name = repeat("\xC3\xA9", (bytes - 4) / 2) + std::string((bytes - 4) % 2, 'z') + ".bin";
        ASSERT_EQ(name.size(), bytes);
        SCOPED_TRACE(bytes);
        auto created = AtomicFile::create(folder / name);
        ASSERT_TRUE(created.ok()) << created.error().message;
        auto& file = created.value();
        const auto temp = file.temp_path().filename().string();
        EXPECT_LE(temp.size(), kNameMaxBytes);
        EXPECT_TRUE(is_atomic_write_temp_of(temp, name)) << "a killed write's leftover stays recognisable";
        // A target name that merely begins with this one must not claim the leftover.
        EXPECT_FALSE(is_atomic_write_temp_of(temp, name + "x"));
        ASSERT_TRUE(file.write("bytes").ok());
        ASSERT_TRUE(file.commit().ok());
        std::ifstream in(folder / name, std::ios::binary);
        std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, "bytes");
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace qv
