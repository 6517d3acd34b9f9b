// The shared renderers: cards within their limits, list headers, status texts, icons, the reply
// keyboard, and names that look like markup shown as written.

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "bot/conversation/renderers.h"
#include "mtproto/text_format.h"
#include "support/test_data.h"

namespace {

using namespace qv::bot;
using json = nlohmann::json;

// The title holds all four characters that HTML needs escaped, and 1610612736 bytes is 1.5 ×
// 1024³, shown as 1.5 GB. The 900-letter overview is there to overflow: the card without it is 133
// code points long, and with its line it would reach 1041, past even the larger limit of 920.
json film()
{
    return json{{"content_type", "movie"},
                {"title", "Il <b> & \"Co\""},
                {"file_name", "film.2020.1080p.mkv"},
                {"resolution", "1080p"},
                {"codec", "h264"},
                {"language", "ita"},
                {"size_bytes", 1610612736},
                {"root_name", "Film"},
                {"metadata", {{"year", "2020"}, {"genres", "Dramma"}}},
                {"overview", std::string(900, 'x')}};
}

// Season 1 and episode 2 are zero-padded to S01E02. The plot is short enough that the whole card
// is 112 code points, so it stays in at both limits.
json episode()
{
    return json{{"content_type", "episode"},
                {"title", "Pilota"},
                {"series_name", "Serie & Co"},
                {"season_number", 1},
                {"episode_number", 2},
                {"episode_title", "Pilota"},
                {"file_name", "serie.s01e02.mkv"},
                {"resolution", "720p"},
                {"overview", "Inizia tutto."}};
}

// With no title, the file name becomes the bold heading and is not repeated on a line of its own.
// The size comes under a different key than in film(): 2048 bytes, shown as 2.0 KB.
json file()
{
    return json{{"content_type", "file"}, {"file_name", "a & b <i>.pdf"}, {"file_size", 2048}};
}

TEST(ConversationRenderers, CardsWithinTheirLimits)
{
    struct Case
    {
        json descriptor;
        // Counted in code points of the finished markup, tags and entities included.
        std::size_t limit;
        std::string golden;
    };

    const std::vector<Case> cases{
        {film(),
         920,
         "🎬 <b>Il &lt;b&gt; &amp; &quot;Co&quot;</b>\n🗓️ 2020\n🏷️ Dramma\n⚙️ 1080p · h264 · ita "
         "· 1.5 GB\n📚 "
         "Film\n📄 <code>film.2020.1080p.mkv</code>"},
        {film(),
         160,
         "🎬 <b>Il &lt;b&gt; &amp; &quot;Co&quot;</b>\n🗓️ 2020\n🏷️ Dramma\n⚙️ 1080p · h264 · ita "
         "· 1.5 GB\n📚 "
         "Film\n📄 <code>film.2020.1080p.mkv</code>"},
        {episode(),
         920,
         "🎞️ <b>Pilota</b>\n📺 Serie &amp; Co · S01E02 · Pilota\n⚙️ 720p\n📄 "
         "<code>serie.s01e02.mkv</code>\n<i>Inizia "
         "tutto.</i>"},
        {episode(),
         160,
         "🎞️ <b>Pilota</b>\n📺 Serie &amp; Co · S01E02 · Pilota\n⚙️ 720p\n📄 "
         "<code>serie.s01e02.mkv</code>\n<i>Inizia "
         "tutto.</i>"},
        {file(), 920, "📄 <b>a &amp; b &lt;i&gt;.pdf</b>\n⚙️ 2.0 KB"},
        {file(), 10, "📄 <b>a &amp; b &lt;i&gt;.pdf</b>\n⚙️ 2.0 KB"},
    };
    // A plot that fits is escaped like any other field and closes the card.
    auto short_plot = film();
    short_plot["overview"] = "Una <storia> & basta";
    EXPECT_TRUE(render_content_card(short_plot, 920).ends_with("\n<i>Una &lt;storia&gt; &amp; basta</i>"));
    for (const auto& c : cases) {
        const auto card = render_content_card(c.descriptor, c.limit);
        EXPECT_EQ(card, c.golden) << c.limit;
        // Limits under 160 are treated as 160: the file card is 42 code points long and comes out
        // whole even with a limit of 10.
        EXPECT_LE(qv::text::code_point_count(card), std::max<std::size_t>(160, c.limit));
        EXPECT_NO_THROW((void)mtproto::format(card, mtproto::ParseMode::html)) << card;
    }
    // A title too long for the limit is cut, its line still there and well formed.
    auto long_title = film();
    // Each ampersand becomes the five characters of its entity, so 300 of them make 1500 code
    // points. The cut has to fall between entities and leave room for the closing tag, or the
    // markup would break.
    long_title["title"] = std::string(300, '&');
    const auto card = render_content_card(long_title, 160);
    EXPECT_LE(qv::text::code_point_count(card), 160U);
    EXPECT_TRUE(card.starts_with("🎬 <b>&amp;"));
    EXPECT_NO_THROW((void)mtproto::format(card, mtproto::ParseMode::html));
    // A null descriptor is accepted and gives the fallback icon and title.
    EXPECT_EQ(render_content_card(json(), 920), "📦 <b>Senza titolo</b>");
}

TEST(ConversationRenderers, RichCardTheBotApiTakes)
{
    const auto html = render_rich_content_card(
        film(), "https://img.example/p.jpg", "Disponibile", "Su <Film>", "Bot", "qv_bot");
    // Telegram's HTML mode has no line-break tag, so lines must be separated by newlines.
    EXPECT_EQ(html.find("<br"), std::string::npos);
    EXPECT_NE(html.find("href=\"https://img.example/p.jpg\""), std::string::npos);
    EXPECT_NE(html.find("Su &lt;Film&gt;"), std::string::npos);
    EXPECT_NE(html.find("@qv_bot"), std::string::npos);
    EXPECT_NO_THROW((void)mtproto::format(html, mtproto::ParseMode::html));
    // A poster address that is not a web link is dropped and the card is still built without it.
    const auto no_poster = render_rich_content_card(film(), "file:///etc/passwd", "", "x", "", "");
    EXPECT_EQ(no_poster.find("href"), std::string::npos);
    EXPECT_EQ(no_poster.find("x\n"), std::string::npos); // no availability without its label
}

TEST(ConversationRenderers, ListHeaderAndWindow)
{
    const auto empty = page_window(5, 0, 0, 15);
    EXPECT_EQ(empty.position(), "0 elementi");
    EXPECT_EQ(render_list_header("<Film>", empty),
              "📂 <b>&lt;Film&gt;</b>\n\n<i>0 elementi</i>\n\nQui non ci sono elementi da mostrare.");
    // Offset 40 lies just past the last of 40 items, so the window falls back to the last page:
    // pages start at 0, 15 and 30, and the end is clipped to 40 instead of 45.
    const auto w = page_window(40, 15, 40, 15);
    EXPECT_EQ(w.offset, 30);
    EXPECT_EQ(w.end, 40);
    EXPECT_EQ(w.previous_offset(), 15);
    EXPECT_FALSE(w.has_next());
    // The subtitle goes right under the title and is escaped too.
    EXPECT_EQ(render_list_header("Serie", page_window(0, 15, 40, 15), "📺", "a & b"),
              "📺 <b>Serie</b>\na &amp; b\n\n<i>1-15 di 40</i>");
    // A last argument of 0 still gives a page size of 1.
    EXPECT_EQ(page_window(-3, 5, 10, 0).page_size, 1);
}

TEST(ConversationRenderers, StatusIconsAndKeyboard)
{
    // Both parts are trimmed first, so a body of blanks counts as empty and brings no separating
    // blank line.
    EXPECT_EQ(render_status("⚠️", "  Titolo ", "   "), "⚠️ Titolo");
    // Unlike the cards, a status is plain text: markup characters pass through unescaped.
    EXPECT_EQ(render_status("⚠️", "Titolo", " corpo <b> "), "⚠️ Titolo\n\ncorpo <b>");
    // Extensions match whatever their case; an unlisted one and a missing one share the box icon.
    const std::vector<std::pair<std::string, std::string>> icons{{"a.MKV", "🎬"},
                                                                 {"a.flac", "🎵"},
                                                                 {"a.jpeg", "🖼️"},
                                                                 {"a.7z", "🗜️"},
                                                                 {"a.epub", "📄"},
                                                                 {"a.iso", "📦"},
                                                                 {"noext", "📦"}};
    for (const auto& [name, icon] : icons)
        EXPECT_EQ(file_icon(name), icon) << name;
    const auto keyboard = global_reply_keyboard();
    // A reply keyboard sends the pressed label back as an ordinary message, so these strings are
    // also input the bot has to recognise: changing one here means changing what is matched there.
    EXPECT_EQ(keyboard.rows,
              (std::vector<std::vector<std::string>>{
                  {"🔎 Cerca", "🏠 Home"}, {"👤 Profilo", "🆘 Supporto"}, {"⭐ Preferiti", "📋 Lista"}}));
    EXPECT_TRUE(keyboard.resize);
    EXPECT_EQ(keyboard.placeholder, "Scegli una sezione");
    mtproto::InlineButton button;
    button.data = {'c', 'l', 'o', 's', 'e'};
    EXPECT_EQ(inline_button_data(button), "close");
    // The data bytes are still set at this point; it is the button's kind that makes the result
    // empty.
    button.kind = mtproto::InlineButton::Kind::url;
    EXPECT_EQ(inline_button_data(button), "");
}

} // namespace
