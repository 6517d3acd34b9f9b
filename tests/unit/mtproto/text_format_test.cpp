/*
 * Runs mtproto::format over small marked-up inputs and checks both halves of what it returns, the
 * plain text and the entities laid over it. The entities are flattened to one string by describe,
 * so a table row can state them in readable form and a mismatch prints as text. Markdown and HTML
 * part ways on bad input: unmatched Markdown markers stay in the text as typed, while HTML that
 * does not nest or is not known throws a ClientError.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/text_format.h"

namespace {

using mtproto::EntityType;
using mtproto::ParseMode;

struct Golden
{
    ParseMode mode;
    std::string input;
    std::string text;
    std::string entities; // "type offset length [url|language]" joined by "; "
};

// Gives the names used in the golden strings. A type outside the switch comes out as "?", which
// matches no golden string and so fails the comparison.
std::string type_name(EntityType type)
{
    switch (type) {
    case EntityType::bold:
        return "bold";
    case EntityType::italic:
        return "italic";
    case EntityType::underline:
        return "underline";
    case EntityType::strike:
        return "strike";
    case EntityType::code:
        return "code";
    case EntityType::pre:
        return "pre";
    case EntityType::text_url:
        return "text_url";
    case EntityType::url:
        return "url";
    case EntityType::mention:
        return "mention";
    case EntityType::blockquote:
        return "blockquote";
    case EntityType::spoiler:
        return "spoiler";
    }
    return "?";
}

// Writes entities in the order format returned them, so the comparison checks order as well as
// content. The url and language are added only when set: a pre block with a language gives "pre 0
// 8 python", one without gives "pre 2 9".
std::string describe(const mtproto::FormattedText& text)
{
    std::string out;
    for (const auto& e : text.entities) {
        if (!out.empty())
            out += "; ";
        out += type_name(e.type) + " " + std::to_string(e.offset) + " " + std::to_string(e.length);
        if (!e.url.empty())
            out += " " + e.url;
        if (!e.language.empty())
            out += " " + e.language;
    }
    return out;
}

TEST(TextFormat, MarkdownAndHtmlGiveTheGoldenTextAndEntities)
{
    // Offsets and lengths count UTF-16 code units of the stripped text, not bytes or characters.
    // In "😀<b>x</b>😀<i>y</i>" each emoji takes two units, so x sits at 2 and y at 5. An enclosing
    // entity comes before the one inside it, even when both start at 0, as with the link around
    // bold text. Markers inside code and pre are plain text.
    const std::vector<Golden> cases = {
        {ParseMode::markdown,
         "**ciao** [x](https://e.example)",
         "ciao x",
         "bold 0 4; text_url 5 1 https://e.example"},
        {ParseMode::markdown, "**a __b__ c**", "a b c", "bold 0 5; italic 2 1"},
        {ParseMode::markdown, "```python\nprint(1)\n```", "print(1)", "pre 0 8 python"},
        {ParseMode::markdown, "x ```\nraw **y**\n``` z", "x raw **y** z", "pre 2 9"},
        {ParseMode::markdown, "`a**b` **c**", "a**b c", "code 0 4; bold 5 1"},
        {ParseMode::markdown, "||secret|| ~~old~~", "secret old", "spoiler 0 6; strike 7 3"},
        {ParseMode::markdown, "😀**x**", "😀x", "bold 2 1"},
        {ParseMode::markdown,
         "[**b** t](https://e.example/p)",
         "b t",
         "text_url 0 3 https://e.example/p; bold 0 1"},
        {ParseMode::markdown, "**open only", "**open only", ""},
        {ParseMode::markdown, "**a** **b", "a **b", "bold 0 1"},
        {ParseMode::markdown, "[no link] (x) `open", "[no link] (x) `open", ""},
        {ParseMode::html, "<b>a<i>b</i></b>c", "abc", "bold 0 2; italic 1 1"},
        {ParseMode::html,
         "<strong>s</strong><em>e</em><u>u</u><ins>i</ins><s>x</s><del>d</del>",
         "seuixd",
         "bold 0 1; italic 1 1; underline 2 1; underline 3 1; strike 4 1; strike 5 1"},
        {ParseMode::html, "a<br>b<br/>c<BR />d", "a\nb\nc\nd", ""},
        {ParseMode::html, "&amp;&lt;b&gt; &quot;q&quot; &#233;&#x1F600; & x", "&<b> \"q\" é😀 & x", ""},
        {ParseMode::html, "<pre><code class=\"language-cpp\">int x;</code></pre>", "int x;", "pre 0 6 cpp"},
        {ParseMode::html, "<pre>plain</pre> <code>c</code>", "plain c", "pre 0 5; code 6 1"},
        {ParseMode::html, "<blockquote>quoted</blockquote>", "quoted", "blockquote 0 6"},
        {ParseMode::html,
         "<span class=\"tg-spoiler\">s</span><tg-spoiler>t</tg-spoiler>",
         "st",
         "spoiler 0 1; spoiler 1 1"},
        {ParseMode::html,
         "<a href=\"https://e.example/?a=1&amp;b=2\">link</a>",
         "link",
         "text_url 0 4 https://e.example/?a=1&b=2"},
        {ParseMode::html, "😀<b>x</b>😀<i>y</i>", "😀x😀y", "bold 2 1; italic 5 1"},
        {ParseMode::none, "<b>**x**</b>", "<b>**x**</b>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto out = mtproto::format(c.input, c.mode);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(describe(out), c.entities);
    }
}

TEST(TextFormat, StrictHtmlRefusesWhatItCannotNest)
{
    // The second member is a part of the error message, not the whole of it. A bare '<' is an
    // error here, although a bare '&' passes as text in the golden cases above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<b><i>x</b></i>", "unexpected end tag </b>, expected </i>"},
        {"<b>x", "unclosed start tag <b>"},
        {"<font color=red>x</font>", "unsupported start tag \"font\""},
        {"x</i>", "unexpected end tag </i>"},
        {"<span>x</span>", "unsupported start tag \"span\""},
        {"a < b", "unexpected character '<'"},
        {"<b", "unclosed tag"},
        {"<a>x</a>", "<a> needs an href"},
    };
    for (const auto& [input, detail] : cases) {
        SCOPED_TRACE(input);
        try {
            (void)mtproto::format(input, ParseMode::html);
            // Reached only when format returns normally; without it, input that is wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "no FormatError";
        } catch (const mtproto::ClientError& e) {
            EXPECT_EQ(e.errc(), mtproto::ClientErrc::format);
            EXPECT_EQ(e.kind_name(), "FormatError");
            const std::string what = e.what();
            // The fixed prefix and the detail are checked apart, so a message may carry more
            // around the detail.
            EXPECT_TRUE(what.starts_with("can't parse entities: ")) << what;
            EXPECT_NE(what.find(detail), std::string::npos) << what;
        }
    }
}

} // namespace
