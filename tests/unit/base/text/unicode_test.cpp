#include <gtest/gtest.h>

#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace qv {
namespace {

TEST(Unicode, CaseFoldingAndDecomposition)
{
    struct Case
    {
        const char* text;
        const char* folded;
        const char* without_marks;
    };

    const Case cases[] = {
        {"Stra\xc3\x9f"
         "e",
         "strasse",
         "Stra\xc3\x9f"
         "e"},
        {"Cr\xc3\xa8me Br\xc3\xbbl\xc3\xa9"
         "e",
         "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
         "e",
         "Creme Brulee"},
        {"\xef\xac\x81", "fi", "fi"}, // ligature fi
        {"\xce\xa3\xce\x91\xce\xa3",
         "\xcf\x83\xce\xb1\xcf\x83",
         "\xce\xa3\xce\x91\xce\xa3"}, // final sigma folds to sigma
        {"\xc3\x85ngstr\xc3\xb6m", "\xc3\xa5ngstr\xc3\xb6m", "Angstrom"},
        {"\xe2\x91\xa0 \xef\xbc\xa1", "\xe2\x91\xa0 \xef\xbd\x81", "1 A"}, // circled one, full-width A
        {"e\xcc\x81", "e\xcc\x81", "e"},                                   // already decomposed
        {"", "", ""},
        {"plain ASCII 123", "plain ascii 123", "plain ASCII 123"},
        // Ill-formed UTF-8 reads as U+FFFD.
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xc3", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::casefold(c.text), c.folded);
        EXPECT_EQ(text::nfkd_without_marks(c.text), c.without_marks);
    }
    EXPECT_EQ(text::nfkd("\xc3\xa8\xef\xac\x81"),
              "e\xcc\x80"
              "fi");
    EXPECT_EQ(text::to_lower("\xc3\x89T\xc3\x89 \xce\xa3"), "\xc3\xa9t\xc3\xa9 \xcf\x83");
    EXPECT_EQ(text::to_lower("Zebrafish DOC_01 [@`{]"), "zebrafish doc_01 [@`{]"); // plain ASCII, edges too
    EXPECT_EQ(text::casefold(text::nfkd_without_marks("\xc3\x89t\xc3\xa9 STRASSE")), "ete strasse");
}

TEST(Unicode, UpperAndTitleCase)
{
    struct Case
    {
        const char* text;
        const char* upper;
        const char* title;
    };

    const Case cases[] = {
        {"the lord of the rings", "THE LORD OF THE RINGS", "The Lord Of The Rings"},
        {"it's 1st", "IT'S 1ST", "It'S 1St"},
        {"mIXED_case-words", "MIXED_CASE-WORDS", "Mixed_Case-Words"},
        {"stra\xc3\x9f"
         "e \xc3\x9f",
         "STRASSE SS",
         "Stra\xc3\x9f"
         "e Ss"},
        {"\xc3\xa8 vero", "\xc3\x88 VERO", "\xc3\x88 Vero"},
        {"\xc7\x86"
         "emal",
         "\xc7\x84"
         "EMAL",
         "\xc7\x85"
         "emal"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::to_upper(c.text), c.upper);
        EXPECT_EQ(text::title_case(c.text), c.title);
    }
}

// The ASCII case maps touch A-Z / a-z only: UTF-8 bytes and other characters stay as they are.
TEST(Unicode, AsciiCaseMapsLeaveOtherBytes)
{
    EXPECT_EQ(text::to_lower_ascii("Ab-Z_\xc3\x89 9"), "ab-z_\xc3\x89 9");
    EXPECT_EQ(text::to_upper_ascii("ab-z_\xc3\xa9 Normal"), "AB-Z_\xc3\xa9 NORMAL");
    EXPECT_EQ(text::to_upper_ascii(""), "");
    EXPECT_EQ(text::join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(text::join({}, ", "), "");
}

} // namespace
} // namespace qv
