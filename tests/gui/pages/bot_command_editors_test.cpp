#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextCursor>
#include <QTextLayout>
#include <QWidget>

#include "base/atomic_file.h"
#include "base/text/utf8.h"
#include "mtproto/text_format.h"
#include "pages/bot_users/icon_picker.h"
#include "pages/bot_users/markdown_editor.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"
#include "ui/flow_layout.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::bot_users {
namespace {

namespace fs = std::filesystem;
using qv::test::wait_until;

/// A layout item of a fixed size hint.
QWidget* tile(int w, int h)
{
    auto* widget = new QWidget;
    widget->setFixedSize(w, h);
    return widget;
}

TEST(FlowLayout, TilesShareARowUntilTheRightEdgeAndWrapAfter)
{
    struct Case
    {
        int tiles;
        int width;
        int height;
    };

    // Two 64-pixel tiles with spacing 6 need 134 pixels: they share a row from a width of 135 on.
    for (const auto& c : std::vector<Case>{
             {2, 135, 64}, {2, 134, 134}, {3, 100, 204}, {3, 205, 64}, {3, 204, 134}, {0, 50, 0}}) {
        QWidget host;
        auto* flow = new ui::FlowLayout(&host);
        for (int i = 0; i < c.tiles; ++i)
            flow->addWidget(tile(64, 64));
        EXPECT_EQ(flow->heightForWidth(c.width), c.height) << c.tiles << " tiles in " << c.width;
    }
}

TEST(FlowLayout, AWideItemKeepsItsRowAndTheGeometryPlacesEachItem)
{
    QWidget host;
    auto* flow = new ui::FlowLayout(&host, 9, 6);
    auto* wide = tile(300, 20);
    auto* small = tile(10, 10);
    flow->addWidget(wide);
    flow->addWidget(small);
    // Wider than the whole width, the first item still starts the first row; the next one wraps.
    EXPECT_EQ(flow->heightForWidth(100), 20 + 6 + 10);
    flow->setGeometry(QRect(5, 7, 100, 100));
    EXPECT_EQ(wide->geometry(), QRect(5, 7, 300, 20)) << "margins take no part in the placement";
    EXPECT_EQ(small->geometry(), QRect(5, 33, 10, 10));
    EXPECT_EQ(flow->minimumSize(), QSize(300 + 18, 20 + 18));
    EXPECT_EQ(flow->sizeHint(), flow->minimumSize());
    EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->count(), 2);
    EXPECT_EQ(flow->itemAt(2), nullptr);
    EXPECT_EQ(flow->takeAt(-1), nullptr);
    EXPECT_EQ(flow->takeAt(2), nullptr);
    QLayoutItem* taken = flow->takeAt(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->widget(), small);
    delete taken;
    EXPECT_EQ(flow->count(), 1);
}

TEST(FlowLayout, RightAlignedRowsEndAtTheRightEdgeAndCentreInATallerRectangle)
{
    QWidget host;
    auto* flow = new ui::FlowLayout(&host, 0, 6);
    flow->set_row_alignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* a = tile(40, 20);
    auto* b = tile(40, 20);
    auto* c = tile(40, 20);
    for (auto* t : {a, b, c})
        flow->addWidget(t);
    // 100 wide: a and b share the first row (86 px), c wraps; both rows end at the right edge, and the two
    // rows (46 px) sit in the middle of 100.
    EXPECT_EQ(flow->heightForWidth(100), 46);
    flow->setGeometry(QRect(0, 0, 100, 100));
    EXPECT_EQ(a->geometry(), QRect(14, 27, 40, 20));
    EXPECT_EQ(b->geometry(), QRect(60, 27, 40, 20));
    EXPECT_EQ(c->geometry(), QRect(60, 53, 40, 20));
}

class IconPickerGui : public ::testing::Test
{
protected:
    test::TempDataRoot root;
    test::FakePrompter prompter;

    fs::path write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = root / name;
        EXPECT_TRUE(write_file_atomic(path, bytes).ok());
        return path;
    }

    static std::vector<QString> tab_titles(const IconPickerDialog& dialog)
    {
        std::vector<QString> out;
        for (int i = 0; i < dialog.tabs()->count(); ++i)
            out.push_back(dialog.tabs()->tabText(i));
        return out;
    }

    static std::vector<QString> tiles(QWidget* page)
    {
        std::vector<QString> out;
        for (auto* label : page->findChildren<ClickableLabel*>())
            out.push_back(label->emoji());
        return out;
    }

    fs::path small_catalogue()
    {
        return write("small.json", R"({
            "Zeta": {"uno": [{"emoji": "🐶", "name": "dog face", "codepoints": ["1F436"]}]},
            "Alfa": {
                "seconda": [{"emoji": "😀", "name": "grinning FACE"}, {"emoji": "😎", "name": "cool"},
                            {"emoji": 5, "name": "numero"}, {"name": "senza emoji"}, {"emoji": "😶"}],
                "prima": [{"emoji": "🙂", "name": "slightly smiling face"}]
            }
        })");
    }
};

TEST_F(IconPickerGui, WithoutACatalogueItWarnsAndShowsTheBuiltInOne)
{
    const std::vector<std::string> bad{"", "[1]", "{}", R"({"A": {"x": []}, "B": 3})", "{nope"};
    for (std::size_t i = 0; i < bad.size() + 1; ++i) {
        prompter.boxes.clear();
        const fs::path path =
            i < bad.size() ? write("bad" + std::to_string(i) + ".json", bad[i]) : root / "none.json";
        IconPickerDialog dialog(nullptr, path, &prompter);
        EXPECT_EQ(prompter.boxes,
                  std::vector<std::string>{"Attenzione | emoji.json non trovato o malformato."})
            << path;
        EXPECT_EQ(tab_titles(dialog),
                  (std::vector<QString>{QStringLiteral("Default"), QStringLiteral("File")}));
        auto* page = dialog.tabs()->widget(0);
        const auto groups = page->findChildren<QGroupBox*>();
        ASSERT_EQ(groups.size(), 1);
        EXPECT_EQ(groups[0]->title(), QStringLiteral("All"));
        EXPECT_EQ(tiles(page), std::vector<QString>{QString::fromUtf8("😀")});
    }
}

TEST_F(IconPickerGui, TabsAreSortedGroupsKeepTheFileOrderAndOnlyTheShownTabsAreBuilt)
{
    IconPickerDialog dialog(nullptr, small_catalogue(), &prompter);
    EXPECT_TRUE(prompter.boxes.empty());
    EXPECT_EQ(tab_titles(dialog),
              (std::vector<QString>{QStringLiteral("Alfa"), QStringLiteral("Zeta"), QStringLiteral("File")}));
    EXPECT_TRUE(dialog.filled(0));
    EXPECT_FALSE(dialog.filled(1)) << "a tab never shown is never built";
    EXPECT_TRUE(dialog.tabs()->widget(1)->findChildren<ClickableLabel*>().isEmpty());
    std::vector<QString> groups;
    for (auto* box : dialog.tabs()->widget(0)->findChildren<QGroupBox*>())
        groups.push_back(box->title());
    EXPECT_EQ(groups, (std::vector<QString>{QStringLiteral("seconda"), QStringLiteral("prima")}));
    // Items without a text emoji or a name are left out.
    EXPECT_EQ(
        tiles(dialog.tabs()->widget(0)),
        (std::vector<QString>{QString::fromUtf8("😀"), QString::fromUtf8("😎"), QString::fromUtf8("🙂")}));
    dialog.tabs()->setCurrentIndex(1);
    EXPECT_TRUE(dialog.filled(1));
    EXPECT_EQ(tiles(dialog.tabs()->widget(1)), std::vector<QString>{QString::fromUtf8("🐶")});
    EXPECT_FALSE(dialog.ok_button()->isEnabled());
}

TEST_F(IconPickerGui, TheSearchFindsNamesInAnyCaseAndAResultOrATileReturnsItsEmoji)
{
    {
        IconPickerDialog dialog(nullptr, small_catalogue(), &prompter);
        dialog.search()->setText(QStringLiteral("FACE"));
        ASSERT_FALSE(dialog.results()->isHidden());
        std::vector<QString> found;
        for (int i = 0; i < dialog.results()->count(); ++i)
            found.push_back(dialog.results()->item(i)->text());
        // File order: categories, groups and items as written.
        EXPECT_EQ(found,
                  (std::vector<QString>{QString::fromUtf8("🐶   dog face"),
                                        QString::fromUtf8("😀   grinning FACE"),
                                        QString::fromUtf8("🙂   slightly smiling face")}));
        dialog.search()->setText(QStringLiteral("   "));
        EXPECT_TRUE(dialog.results()->isHidden());
        EXPECT_EQ(dialog.results()->count(), 0);
        dialog.search()->setText(QStringLiteral("nessuno"));
        EXPECT_TRUE(dialog.results()->isHidden());
        dialog.search()->setText(QStringLiteral("cool"));
        auto* item = dialog.results()->item(0);
        ASSERT_NE(item, nullptr);
        Q_EMIT dialog.results()->itemClicked(item);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.selected(), QString::fromUtf8("😎"));
    }
    {
        IconPickerDialog dialog(nullptr, small_catalogue(), &prompter);
        dialog.show();
        auto* first = dialog.tabs()->widget(0)->findChildren<ClickableLabel*>().value(0);
        ASSERT_NE(first, nullptr);
        QTest::mouseClick(first, Qt::RightButton);
        EXPECT_FALSE(dialog.selected()) << "only the left button chooses";
        QTest::mouseClick(first, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.selected(), QString::fromUtf8("😀"));
    }
    {
        IconPickerDialog dialog(nullptr, small_catalogue(), &prompter);
        dialog.show();
        QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
}

TEST_F(IconPickerGui, OkAcceptsOnlyOnceAnImageWasChosen)
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QString file = QString::fromStdString((root / "pic.png").string());
    ASSERT_TRUE(image.save(file));
    IconPickerDialog dialog(nullptr, small_catalogue(), &prompter);
    prompter.files = {std::nullopt};
    dialog.choose_image();
    EXPECT_FALSE(dialog.ok_button()->isEnabled()) << "a cancelled file dialog changes nothing";
    EXPECT_FALSE(dialog.selected());
    prompter.files = {file};
    dialog.choose_image();
    EXPECT_TRUE(dialog.ok_button()->isEnabled());
    EXPECT_EQ(dialog.file_label()->text(), file);
    ASSERT_TRUE(wait_until([&] { return !dialog.file_preview()->pixmap(Qt::ReturnByValue).isNull(); }));
    EXPECT_EQ(dialog.file_preview()->pixmap(Qt::ReturnByValue).size(), QSize(128, 64));
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selected(), file);
}

TEST_F(IconPickerGui, TheCommittedCatalogueLoadsInOrderAndEachCodePointListSpellsItsEmoji)
{
    // The plug-in's own catalogue, as the page opens it from the program's resources.
    const test::ScopedEnv resources("QUIVERLY_RES_DIR", QV_SOURCE_DIR "/resources");
    const fs::path path = default_emoji_json_path();
    const auto bytes = read_file(path);
    ASSERT_TRUE(bytes.ok()) << path;
    const auto document = nlohmann::ordered_json::parse(bytes.value());
    ASSERT_TRUE(document.is_object());
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(document.begin().key(), "Smileys & Emotion") << "the file's own order";
    std::size_t items = 0;
    for (const auto& [category, groups] : document.items()) {
        ASSERT_TRUE(groups.is_object()) << category;
        for (const auto& [group, list] : groups.items())
            for (const auto& item : list) {
                std::string spelled;
                for (const auto& cp : item["codepoints"])
                    ASSERT_TRUE(text::append_utf8(
                        spelled, static_cast<char32_t>(std::stoul(cp.get<std::string>(), nullptr, 16))));
                EXPECT_EQ(spelled, item["emoji"].get<std::string>()) << item["name"];
                ++items;
            }
    }
    EXPECT_GT(items, 1000u);
    const auto catalogue = emoji_catalogue(path);
    ASSERT_FALSE(catalogue->fallback);
    ASSERT_EQ(catalogue->categories.size(), document.size());
    EXPECT_EQ(catalogue->categories.front().name, QStringLiteral("Smileys & Emotion"));
    EXPECT_EQ(catalogue->categories.front().groups.front().name, QStringLiteral("face-smiling"));
    EXPECT_EQ(catalogue->categories.front().groups.front().items.front().emoji, QString::fromUtf8("😀"));

    IconPickerDialog dialog(nullptr, path, &prompter);
    EXPECT_TRUE(prompter.boxes.empty());
    const int smileys = [&] {
        for (int i = 0; i < dialog.tabs()->count(); ++i)
            if (dialog.tabs()->tabText(i) == QStringLiteral("Smileys && Emotion"))
                return i;
        return -1;
    }();
    ASSERT_GE(smileys, 0);
    dialog.tabs()->setCurrentIndex(smileys);
    test::save_page_shot(dialog, QStringLiteral("icon_picker.png"), QSize(700, 600));
}

// The golden table the bot's converter is held to: what the editor shows as HTML is what the bot sends.
TEST(MdToHtml, TheEditorsHtmlIsTheBotsConverterOverTheSharedTable)
{
    std::ifstream in(test::test_data_path("bot/markdown_html.tsv"));
    ASSERT_TRUE(in);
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
    std::getline(in, line);
    int rows = 0;
    MarkdownEditorDialog dialog;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        dialog.text_edit()->setPlainText(QString::fromStdString(unescape(line.substr(0, tab))));
        const std::string html = dialog.get_html().toStdString();
        EXPECT_EQ(html, unescape(line.substr(tab + 1))) << line;
        EXPECT_NO_THROW((void)mtproto::format(html, mtproto::ParseMode::html)) << html;
        ++rows;
    }
    EXPECT_GT(rows, 25);
}

class MarkdownEditorGui : public ::testing::Test
{
protected:
    test::FakePrompter prompter;

    static void select(QPlainTextEdit* edit, int from, int to)
    {
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
    }
};

TEST_F(MarkdownEditorGui, TheToolbarWrapsTheSelectionOrLeavesTheCursorBetweenTheMarkers)
{
    struct Case
    {
        const char* button;
        QString text;
        int from, to; // the selection (equal: the cursor alone)
        QString result;
        int cursor;
    };

    const std::vector<Case> cases{
        {"boldPushButton", QStringLiteral("a ciao b"), 2, 6, QStringLiteral("a **ciao** b"), 10},
        {"boldPushButton", QStringLiteral("ab"), 1, 1, QStringLiteral("a****b"), 3},
        {"italicPushButton", QStringLiteral("x"), 0, 1, QStringLiteral("_x_"), 3},
        {"italicPushButton", QString(), 0, 0, QStringLiteral("__"), 1},
        {"underlinePushButton", QStringLiteral("x"), 0, 1, QStringLiteral("__x__"), 5},
        {"strikePushButton", QString(), 0, 0, QStringLiteral("~~~~"), 2},
        {"inlineCodePushButton", QStringLiteral("k"), 0, 1, QStringLiteral("`k`"), 3},
        {"spoilerPushButton", QStringLiteral("due\nrighe"), 0, 9, QStringLiteral("||due\nrighe||"), 13},
        {"quotePushButton", QStringLiteral("uno\ndue"), 0, 7, QStringLiteral("> uno\n> due"), 11},
        {"quotePushButton", QStringLiteral("t"), 1, 1, QStringLiteral("t> "), 3},
        {"codeBlockPushButton", QStringLiteral("x=1"), 0, 3, QStringLiteral("```x=1```"), 9},
        {"codeBlockPushButton", QString(), 0, 0, QStringLiteral("```  ```"), 5},
    };
    for (const auto& c : cases) {
        MarkdownEditorDialog dialog(nullptr, c.text, &prompter);
        auto* edit = dialog.text_edit();
        select(edit, c.from, c.to);
        auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(c.button));
        ASSERT_NE(button, nullptr) << c.button;
        button->click();
        EXPECT_EQ(edit->toPlainText(), c.result) << c.button << " on " << c.text.toStdString();
        EXPECT_EQ(edit->textCursor().position(), c.cursor) << c.button << " on " << c.text.toStdString();
    }
}

TEST_F(MarkdownEditorGui, TheLinkDialogsRefuseBlanksAndOtherSchemes)
{
    struct Case
    {
        std::optional<QString> text, url;
        QString result;
        bool warned;
    };

    const std::vector<Case> cases{
        {std::nullopt, QStringLiteral("https://a"), QString(), false},
        {QStringLiteral("   "), QStringLiteral("https://a"), QString(), false},
        {QStringLiteral("sito"), std::nullopt, QString(), false},
        {QStringLiteral("sito"), QStringLiteral("  "), QString(), false},
        {QStringLiteral("sito"), QStringLiteral(" https://a"), QString(), true},
        {QStringLiteral("sito"), QStringLiteral("ftp://a"), QString(), true},
        {QStringLiteral(" sito "),
         QStringLiteral("https://a.it/x_y "),
         QStringLiteral("[sito](https://a.it/x_y)"),
         false},
    };
    for (const auto& c : cases) {
        MarkdownEditorDialog dialog(nullptr, QString(), &prompter);
        prompter.texts = {c.text, c.url};
        prompter.boxes.clear();
        dialog.link();
        EXPECT_EQ(dialog.text_edit()->toPlainText(), c.result);
        EXPECT_EQ(prompter.boxes.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(prompter.boxes[0], "URL non valido | Deve iniziare con http:// o https://");
        }
    }
}

TEST_F(MarkdownEditorGui, AnEmojiFromThePickerGoesAtTheCursorAndNothingWhenItGivesNone)
{
    std::optional<QString> answer = QString::fromUtf8("🕘");
    QWidget* asked_parent = nullptr;
    MarkdownEditorDialog dialog(nullptr, QStringLiteral("Orari  ok"), &prompter, [&](QWidget* parent) {
        asked_parent = parent;
        return answer;
    });
    select(dialog.text_edit(), 6, 6);
    dialog.emoji();
    EXPECT_EQ(asked_parent, &dialog);
    EXPECT_EQ(dialog.text_edit()->toPlainText(), QString::fromUtf8("Orari 🕘 ok"));
    answer.reset();
    dialog.emoji();
    EXPECT_EQ(dialog.text_edit()->toPlainText(), QString::fromUtf8("Orari 🕘 ok"));
}

TEST_F(MarkdownEditorGui, TheHighlighterMarksEachSpanOnOneLine)
{
    const QString line = QStringLiteral("**b** __u__ _i_ ~~s~~ `c` ||p||");
    MarkdownEditorDialog dialog(nullptr, line, &prompter);
    // The highlighter runs from the event loop once attached.
    ASSERT_TRUE(wait_until(
        [&] { return !dialog.text_edit()->document()->firstBlock().layout()->formats().isEmpty(); }));
    const auto formats = dialog.text_edit()->document()->firstBlock().layout()->formats();
    const auto at = [&](int position) {
        QTextCharFormat format;
        for (const auto& range : formats)
            if (position >= range.start && position < range.start + range.length)
                format = range.format;
        return format;
    };
    EXPECT_EQ(at(2).fontWeight(), QFont::Bold);
    EXPECT_TRUE(at(8).fontUnderline());
    EXPECT_FALSE(at(8).fontItalic()) << "__u__ is underline, not two italics";
    EXPECT_TRUE(at(13).fontItalic());
    EXPECT_TRUE(at(18).fontStrikeOut());
    EXPECT_EQ(at(23).fontFamily(), QStringLiteral("Monospace"));
    EXPECT_EQ(at(28).foreground().color(), ui::theme_color("muted"));
    EXPECT_FALSE(at(5).fontWeight() == QFont::Bold) << "the blank between spans stays plain";

    MarkdownEditorDialog quoted(nullptr, QStringLiteral("> detto"), &prompter);
    ASSERT_TRUE(wait_until(
        [&] { return !quoted.text_edit()->document()->firstBlock().layout()->formats().isEmpty(); }));
    const auto quote = quoted.text_edit()->document()->firstBlock().layout()->formats();
    ASSERT_FALSE(quote.isEmpty());
    EXPECT_EQ(quote.last().format.foreground().color(), ui::theme_color("info_text"));
    dialog.text_edit()->appendPlainText(QStringLiteral("> citazione\n[sito](https://example.com)"));
    test::save_page_shot(dialog, QStringLiteral("markdown_editor.png"), QSize(600, 400));
}

} // namespace
} // namespace qv::pages::bot_users
