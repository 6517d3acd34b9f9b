// The bot's signature, its Markdown-to-HTML converter and the escapes for user text.

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/markup_escape.h"
#include "mtproto/text_format.h"
#include "support/test_data.h"

namespace {

using qv::bot::append_signature;
using qv::bot::markdown_to_html;
using qv::bot::SignatureIdentity;

// The exact signature for this username and label, a label line and a link line, which several
// tests compare byte for byte.
constexpr const char* kSigned = "🤖 Quiverly Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot";

std::unique_ptr<SignatureIdentity> make(const char* username, const char* label)
{
    auto id = std::make_unique<SignatureIdentity>();
    id->set(username, label);
    return id;
}

TEST(BotSignature, ShortTextGetsAnEmptyLineTheLabelAndTheLink)
{
    // The blanks around both values and the leading "@" must be gone after `set`, or the label
    // line would read "@@qv_main_bot" and the link would break.
    const auto id = make(" @qv_main_bot ", " Quiverly Bot ");
    EXPECT_EQ(id->username(), "qv_main_bot");
    EXPECT_EQ(id->text(), kSigned);
    EXPECT_EQ(id->append("Ciao"), std::string("Ciao\n\n") + kSigned);
}

TEST(BotSignature, TextHoldingTheLinkIsNotSignedTwice)
{
    const auto id = make("qv_main_bot", "Quiverly Bot");
    const auto once = id->append("Ciao");
    // Appending is idempotent: a text that already went through `append` comes back unchanged, so
    // a second pass on the same message does no harm.
    EXPECT_EQ(id->append(once), once);
}

TEST(BotSignature, EmptyTextGivesTheSignatureAlone)
{
    // With no body there is nothing to separate, so the two newlines that normally precede the
    // signature are left out too.
    EXPECT_EQ(make("qv_main_bot", "Quiverly Bot")->append(""), kSigned);
}

TEST(BotSignature, FormsOfTheIdentity)
{
    // A username without a label falls back to "Bot". A label without a username gives one line
    // with no link, except the plain "Bot", which counts as no identity and gives an empty
    // signature.
    struct Case
    {
        const char *username, *label, *signature;
    } cases[] = {
        {"qv_main_bot", "", "🤖 Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot"},
        {"", "Quiverly", "🤖 Quiverly"},
        {"", "Bot", ""},
        {"", "", ""},
    };

    for (const auto& c : cases) {
        const auto id = make(c.username, c.label);
        EXPECT_EQ(id->text(), c.signature) << c.username << "/" << c.label;
        // With an empty signature the text must stay as it is, without even the separating empty
        // line.
        if (std::string(c.signature).empty()) {
            EXPECT_EQ(id->append("testo"), "testo");
        }
    }
}

TEST(BotSignature, LongCaptionIsCutToItsLimitWithAnEllipsis)
{
    const auto id = make("qv_main_bot", "Quiverly Bot");
    std::string caption;
    // Every tenth character is "è", so 1100 code points take 1210 bytes. A limit applied to bytes
    // would cut too early and miss the exact count checked below.
    for (int i = 0; i < 1100; ++i)
        caption += (i % 10 == 9) ? "è" : "a"; // two-byte characters: the limit counts code points
    const auto out = id->append(caption, qv::bot::kCaptionLimit);
    EXPECT_LE(qv::text::code_point_count(out), 1024u);
    const auto suffix = std::string("\n\n") + kSigned;
    ASSERT_TRUE(out.ends_with(suffix));
    const auto body = out.substr(0, out.size() - suffix.size());
    EXPECT_TRUE(body.ends_with("…"));
    // The suffix is 57 code points and the ellipsis 1, so 966 characters of the caption stay. The
    // count meets the limit exactly because this caption has no blanks to trim at the cut.
    EXPECT_EQ(qv::text::code_point_count(out), 1024u); // limit - suffix - 1 characters, "…", the suffix
    EXPECT_TRUE(caption.starts_with(body.substr(0, body.size() - std::string("…").size())));
}

TEST(BotSignature, CutTextLosesItsTrailingBlanks)
{
    // A signature of one character keeps the sums short. In the second case below, limit 8 less
    // the suffix of 3 and the ellipsis leaves 4 characters, all blanks. Trimming empties the body,
    // so the ellipsis and the separator go as well.
    const std::string signature = "S";
    // limit 10: suffix "\n\nS" is 3, so 6 characters are kept ("abc   "), trimmed to "abc".
    EXPECT_EQ(append_signature("abc      xyz", signature, {}, 10), "abc…\n\nS");
    // nothing left of the text: the signature alone
    EXPECT_EQ(append_signature("      xyz", signature, {}, 8), "S");
}

TEST(BotSignature, MarkdownGoldenTableIsAcceptedByTelegramsHtml)
{
    std::ifstream in(qv::test::test_data_path("bot/markdown_html.tsv"));
    ASSERT_TRUE(in) << "golden table missing";
    // Each row of the table is one line, so a newline inside a cell is written as a backslash and
    // an "n". Other backslashes pass through untouched, including one at the very end, which the
    // length check keeps from reading past the string.
    const auto unescape = [](const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
                out += '\n';
                ++i;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::string line;
    std::getline(in, line); // header
    int rows = 0;
    while (std::getline(in, line)) {
        // The first tab splits the row, so a Markdown cell can't hold a tab, while further tabs
        // would stay in the HTML cell.
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const auto markdown = unescape(line.substr(0, tab));
        const auto html = unescape(line.substr(tab + 1));
        const auto got = markdown_to_html(markdown);
        EXPECT_EQ(got, html) << line;
        // Matching the table only shows that the output is the expected one; parsing it also shows
        // that the formatter accepts its tags and entities.
        EXPECT_NO_THROW((void)mtproto::format(got, mtproto::ParseMode::html)) << got;
        ++rows;
    }
    // A table cut down to its header would otherwise pass, since the loop would check nothing.
    EXPECT_GT(rows, 20);
}

TEST(BotSignature, SignatureKeepsItsUsernameAndLinkThroughTheConverter)
{
    // The bot's username holds underscores: neither it nor its link becomes italics.
    const auto id = make("my_cool_bot", "Quiverly Bot");
    // The signature is added before the conversion, so it goes through the converter with the body
    // and its newlines become `<br>` as well.
    const auto html = markdown_to_html(id->append("**Ciao**"));
    EXPECT_EQ(html, "<b>Ciao</b><br><br>🤖 Quiverly Bot: @my_cool_bot<br>🔗 https://t.me/my_cool_bot");
    const auto text = mtproto::format(html, mtproto::ParseMode::html);
    // The one entity is the bold "Ciao"; underscores read as italics would add another or eat
    // characters of the username.
    ASSERT_EQ(text.entities.size(), 1u);
    EXPECT_EQ(text.entities[0].type, mtproto::EntityType::bold);
    EXPECT_NE(text.text.find("@my_cool_bot"), std::string::npos);
}

TEST(BotSignature, FirstLineQuoteAndEscapedUserText)
{
    // The quote ends with its line, and the newline after it still becomes `<br>`. The "<" of the
    // second line is plain text and has to be escaped.
    EXPECT_EQ(markdown_to_html("> detto\n1 < 2"), "<blockquote>detto</blockquote><br>1 &lt; 2");
}

TEST(BotSignature, EscapesGiveUserTextBackLiterally)
{
    // The name mixes HTML tags, an ampersand, a bare ">" and Markdown markers for bold, code,
    // links and italics, so one string tries both escapes.
    const std::string name = "<b>**Anna_**</b> & `x` [a](https://b) @c_d > e";
    EXPECT_EQ(qv::bot::escape_html(name),
              "&lt;b&gt;**Anna_**&lt;/b&gt; &amp; `x` [a](https://b) @c_d &gt; e");
    // Only the name is escaped, then the whole text takes the full path through converter and
    // parser. The name must come out character for character and with no formatting, which a check
    // on the escaped string alone would not show.
    const auto html = markdown_to_html("Ciao " + qv::bot::escape_markdown(name));
    const auto text = mtproto::format(html, mtproto::ParseMode::html);
    EXPECT_EQ(text.text, "Ciao " + name);
    EXPECT_TRUE(text.entities.empty());
}

} // namespace
