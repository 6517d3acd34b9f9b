#include <gtest/gtest.h>

#include "base/text/regex.h"

namespace qv {
namespace {

using text::Regex;

Regex compiled(std::string_view pattern, unsigned flags = text::kRegexNone)
{
    auto regex = Regex::compile(pattern, flags);
    EXPECT_TRUE(regex) << pattern << ": " << (regex ? "" : regex.error().message);
    return std::move(regex).value();
}

std::vector<std::string> texts(const std::vector<text::Match>& matches)
{
    std::vector<std::string> out;
    for (const auto& m : matches)
        out.emplace_back(m.group());
    return out;
}

TEST(Regex, CompileErrorsAndFlags)
{
    for (const char* bad : {"(", "[a-", "a{2,1}", "(?P<x>a)(?P<x>b)", "\xff"}) {
        SCOPED_TRACE(bad);
        auto regex = Regex::compile(bad);
        ASSERT_FALSE(regex);
        EXPECT_EQ(regex.error().code, ErrorCode::invalid_argument);
    }
    EXPECT_TRUE(compiled("\xc3\xa8", text::kRegexCaseless).full_match("\xc3\x88"));
    EXPECT_FALSE(compiled("\xc3\xa8").full_match("\xc3\x88"));
    EXPECT_TRUE(compiled("^b$", text::kRegexMultiline).search("a\nb\nc"));
    EXPECT_FALSE(compiled("^b$").search("a\nb\nc"));
    EXPECT_TRUE(compiled("a.b", text::kRegexDotall).full_match("a\nb"));
    EXPECT_FALSE(compiled("a.b").full_match("a\nb"));
    EXPECT_TRUE(compiled(" a b  # comment", text::kRegexExtended).full_match("ab"));
    // Unicode classes: \d and \w beyond ASCII, one dot per code point.
    EXPECT_TRUE(compiled(R"(\w+)").full_match("caff\xc3\xa8"));
    EXPECT_TRUE(compiled(R"(\d)").full_match("\xd9\xa3")); // Arabic-Indic three
    EXPECT_TRUE(compiled("^.$").full_match("\xf0\x9f\x98\x80"));
}

TEST(Regex, SearchMatchFullMatchAndGroups)
{
    const Regex re = compiled(R"((?<season>\d+)x(?<episode>\d+)(?:-(\d+))?)");
    EXPECT_EQ(re.group_count(), 3u);
    auto m = re.search("Serie 2x05 finale");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(), "2x05");
    EXPECT_EQ(m->start(), 6u);
    EXPECT_EQ(m->end(), 10u);
    EXPECT_EQ(m->group("season"), "2");
    EXPECT_EQ(m->group(2), "05");
    EXPECT_EQ(m->index_of("episode"), 2u);
    EXPECT_FALSE(m->matched(3));
    EXPECT_EQ(m->start(3), text::Match::npos);
    EXPECT_EQ(m->group(3), "");
    EXPECT_EQ(m->group(9), "");
    EXPECT_EQ(m->group("missing"), "");
    EXPECT_FALSE(m->index_of("missing"));

    EXPECT_FALSE(re.match("Serie 2x05"));
    EXPECT_TRUE(re.match("2x05 finale"));
    EXPECT_FALSE(re.full_match("2x05 finale"));
    EXPECT_TRUE(re.full_match("2x05-06"));
    EXPECT_EQ(re.search("1x01 e 1x02", 1)->group(), "1x02");
    EXPECT_FALSE(re.search("1x01", 99));
    // full_match backtracks to reach the end, unlike an anchored match plus a length check.
    EXPECT_TRUE(compiled("a|ab").full_match("ab"));
    // Invalid UTF-8 in the subject is skipped, never an error.
    EXPECT_EQ(re.search("\xff\xfe 3x04")->group(), "3x04");
}

TEST(Regex, FindAllAndSplitFollowPythonEmptyMatchRules)
{
    struct Case
    {
        const char* pattern;
        const char* text;
        std::vector<std::string> found;
        std::vector<std::string> pieces;
    };

    const Case cases[] = {
        {"x*", "axb", {"", "x", "", ""}, {"", "a", "", "b", ""}},
        {"x*", "axbc", {"", "x", "", "", ""}, {"", "a", "", "b", "c", ""}},
        {",", "a,b,,c", {",", ",", ","}, {"a", "b", "", "c"}},
        {"(,)|;", "a,b;c", {",", ";"}, {"a", ",", "b", "", "c"}},
        {"\\b", "ab cd", {"", "", "", ""}, {"", "ab", " ", "cd", ""}},
        {"z", "abc", {}, {"abc"}},
        {"",
         "\xc3\xa8"
         "a",
         {"", "", ""},
         {"", "\xc3\xa8", "a", ""}}, // empty matches step whole characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        const Regex re = compiled(c.pattern);
        EXPECT_EQ(texts(re.find_all(c.text)), c.found);
        EXPECT_EQ(re.split(c.text), c.pieces);
    }
    EXPECT_EQ(compiled(",").split("a,b,c,d", 2), (std::vector<std::string>{"a", "b", "c,d"}));
    EXPECT_EQ(compiled(",").split(""), std::vector<std::string>{""});
}

TEST(Regex, ReplaceTemplates)
{
    struct Case
    {
        const char* pattern;
        const char* text;
        const char* replacement;
        std::size_t count;
        const char* expected; // nullptr: the template is refused
    };

    const Case cases[] = {
        {"x*", "abxd", "-", 0, "-a-b--d-"},
        {R"((?P<y>\d{4})-(\d\d))",
         "2024-03 e 1999-12",
         R"(\2/\g<y>\g<0>|\1)",
         0,
         "03/20242024-03|2024 e 12/19991999-12|1999"},
        {"(a)|b", "ab", R"([\1])", 0, "[a][]"},
        {"a", "aaa", "-", 2, "--a"},
        {"a", "xa", R"(\&\101\n\t\\)", 0, "x\\&A\n\t\\"},
        {"(a)", "a", R"(\g<1>\g<01>)", 0, "aa"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", R"(\11\10)", 0, "kj"},
        {"a", "ba", "\xc3\xa8", 0, "b\xc3\xa8"},
        {"(a)", "a", R"(\2)", 0, nullptr},
        {"(a)", "a", R"(\g<name>)", 0, nullptr},
        {"(a)", "a", R"(\g<1)", 0, nullptr},
        {"(a)", "a", R"(\g<>)", 0, nullptr},
        {"(a)", "a", R"(\g<-1>)", 0, nullptr},
        {"(a)", "a", R"(\q)", 0, nullptr},
        {"(a)", "a", R"(\777)", 0, nullptr},
        {"(a)", "a", "\\", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement);
        auto out = compiled(c.pattern).replace(c.text, c.replacement, c.count);
        if (c.expected == nullptr) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().code, ErrorCode::invalid_argument);
        } else {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(*out, c.expected);
        }
    }
    EXPECT_EQ(compiled("a").replace("xa", "\\0").value(), std::string("x\0", 2));
    EXPECT_EQ(compiled(R"(\d+)").replace_with(
                  "a1b22", [](const text::Match& m) { return "<" + std::string(m.group()) + ">"; }),
              "a<1>b<22>");
}

TEST(Regex, ReplaceReportsAMatchTheEngineGaveUpOn)
{
    // Nested quantifiers over a subject that almost matches backtrack past PCRE2's match limit.
    const auto out = compiled("(a+)+$").replace(std::string(40, 'a') + "b", "x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::invalid_argument);
    EXPECT_NE(out.error().message.find("limit"), std::string::npos) << out.error().message;
    EXPECT_EQ(compiled("(a+)+$").replace("aab", "x").value(), "aab");
}

} // namespace
} // namespace qv
