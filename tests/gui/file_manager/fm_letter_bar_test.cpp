/*
 * Checks how the letter bar fits its 27 cells to the height it gets, what it does when they cannot
 * fit, and how letters look and react. Sizes change through Qt's events after a resize, so the
 * tests wait for the bar or a cell to reach the expected height before they measure. The bar sets
 * style sheets on its labels, which is why one test runs it under an application-wide sheet.
 * Availability changes a letter's look and its available() state but does not stop clicks.
 */
#include <set>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "support/qt_wait.h"
#include "support/qt_wheel.h"

namespace qv::pages::file_manager::test {

TEST(FmLetterBar, CellsAndLettersFitTheBarsHeight)
{
    struct Case
    {
        int height, cell, letter;
    };

    // One bar through every height, tallest first: fitted to a tall window it still shrinks with it.
    AlphabetJumpBar bar;
    bar.show();
    // 27 cells of 21 px take 567 of the 600 px, and 27 of 10 px take 270 of the 300. The letter
    // stays at 16 px for cells of both 18 and 21, and falls to 8 px for cells of 10.
    for (const Case& c : {Case{600, 21, 16}, Case{494, 18, 16}, Case{304, 10, 8}, Case{300, 10, 8}}) {
        SCOPED_TRACE(c.height);
        bar.resize(28, c.height);
        const AlphabetLetterLabel* hash = bar.label(QStringLiteral("#"));
        const AlphabetLetterLabel* z = bar.label(QStringLiteral("Z"));
        ASSERT_TRUE(qv::test::wait_until([&] { return bar.height() == c.height && z->height() == c.cell; }))
            << bar.height() << " " << z->height();
        EXPECT_EQ(hash->height(), c.cell);
        EXPECT_EQ(hash->font().pixelSize(), c.letter);
        EXPECT_EQ(z->font().pixelSize(), c.letter);
        EXPECT_TRUE(hash->font().bold());
    }
}

// The window's theme gives every widget its text size in the application's style sheet, which would
// otherwise replace the letters' own size and draw 13 px letters in 10 px cells.
TEST(FmLetterBar, TheLettersKeepTheirFittedSizeUnderTheApplicationsSheet)
{
    // The style sheet belongs to the whole application, so it is kept and put back for the tests
    // that run after this one in the same process.
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet(QStringLiteral("QWidget { font-size: 13px; }"));
    {
        AlphabetJumpBar bar;
        bar.show();
        // One letter is available and the rest are not, because the two states carry different
        // style sheets and both have to keep the fitted size.
        bar.setAvailableLetters({QStringLiteral("F")});
        for (const auto& [height, letter] : {std::pair{304, 8}, std::pair{600, 16}}) {
            SCOPED_TRACE(height);
            bar.resize(28, height);
            const AlphabetLetterLabel* f = bar.label(QStringLiteral("F"));
            const AlphabetLetterLabel* z = bar.label(QStringLiteral("Z"));
            ASSERT_TRUE(qv::test::wait_until([&] { return bar.height() == height; }));
            // The height alone does not show that the letters have been fitted again, so events
            // still waiting are handled before the fonts are read.
            QApplication::processEvents();
            EXPECT_EQ(f->font().pixelSize(), letter) << "an available letter";
            EXPECT_EQ(z->font().pixelSize(), letter) << "a letter not available";
            EXPECT_LE(QFontMetrics(z->font()).ascent(), z->height());
        }
    }
    qApp->setStyleSheet(before);
}

TEST(FmLetterBar, ABarShorterThanItsLettersScrollsThemAndNeverStacksThem)
{
    // The list beside a window at its smallest leaves the bar less than 27 of its smallest cells; the
    // window's own minimum lets it be that short.
    QWidget window;
    window.setMinimumSize(28, 100);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* made = new AlphabetJumpBar;
    // Adding the bar to the layout makes it a child of the window, which deletes it; nothing here
    // may delete it a second time.
    column->addWidget(made);
    AlphabetJumpBar& bar = *made;
    window.resize(28, 180);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(qv::test::wait_until([&] { return bar.height() == 180; })) << bar.height();
    const AlphabetLetterLabel* hash = bar.label(QStringLiteral("#"));
    const AlphabetLetterLabel* z = bar.label(QStringLiteral("Z"));
    ASSERT_TRUE(qv::test::wait_until([&] { return z->height() == AlphabetJumpBar::kMinCell; })) << z->height();
    // Starts above the bar, so the first letter passes with its top at 0. From then on each letter
    // checked must begin at or below the bottom of the one checked before it.
    int bottom = -1;
    for (const QString& letter : {QStringLiteral("#"), QStringLiteral("A"), QStringLiteral("M"), QStringLiteral("Z")}) {
        const AlphabetLetterLabel* label = bar.label(letter);
        // Mapped into the bar's coordinates because the letters scroll inside it; a label's own
        // y() would be relative to its parent.
        const int top = label->mapTo(&bar, QPoint(0, 0)).y();
        EXPECT_GE(top, bottom) << letter.toStdString() << " lies over the letter before it";
        EXPECT_EQ(label->height(), AlphabetJumpBar::kMinCell) << letter.toStdString();
        bottom = top + label->height();
    }
    EXPECT_GT(z->mapTo(&bar, QPoint(0, 0)).y(), bar.height()) << "Z waits below";

    const int z_before = z->mapTo(&bar, QPoint(0, 0)).y();
    const int hash_before = hash->mapTo(&bar, QPoint(0, 0)).y();
    // The wheel turns over a letter and not over the bar itself, so the event has to get from the
    // label to the scrolling part.
    qv::test::turn_wheel(*bar.label(QStringLiteral("M")), -3);
    EXPECT_LT(z->mapTo(&bar, QPoint(0, 0)).y(), z_before) << "the wheel brings the letters below up";
    EXPECT_LT(hash->mapTo(&bar, QPoint(0, 0)).y(), hash_before);
}

TEST(FmLetterBar, AvailabilityTakesAnyCaseAndEveryLetterStillJumps)
{
    AlphabetJumpBar bar;
    // The list mixes lower case letters with "#", while labels are looked up in upper case.
    bar.setAvailableLetters({QStringLiteral("a"), QStringLiteral("#"), QStringLiteral("z")});
    for (const char* letter : {"A", "Z", "#"})
        EXPECT_TRUE(bar.label(QString::fromLatin1(letter))->available()) << letter;
    EXPECT_FALSE(bar.label(QStringLiteral("B"))->available());
    // The look follows the state, set again or not.
    bar.setAvailableLetters({QStringLiteral("A"), QStringLiteral("#")});
    EXPECT_TRUE(bar.label(QStringLiteral("A"))->styleSheet().contains(QStringLiteral("#1d4ed8")));
    EXPECT_TRUE(bar.label(QStringLiteral("Z"))->styleSheet().contains(QStringLiteral("#9aa8ba")));
    EXPECT_TRUE(bar.label(QStringLiteral("B"))->styleSheet().contains(QStringLiteral("#9aa8ba")));

    QSignalSpy clicked(&bar, &AlphabetJumpBar::letterClicked);
    // An empty list makes every letter unavailable. "B" must still be enabled, because a disabled
    // widget would swallow the click tested below.
    bar.setAvailableLetters({});
    AlphabetLetterLabel* b = bar.label(QStringLiteral("B"));
    EXPECT_FALSE(bar.label(QStringLiteral("A"))->available());
    EXPECT_TRUE(bar.label(QStringLiteral("A"))->styleSheet().contains(QStringLiteral("#9aa8ba")));
    EXPECT_TRUE(b->isEnabled());
    QTest::mouseClick(b, Qt::RightButton);
    // The right click comes first and leaves the count at 0, so the single signal after the left
    // click can come from that one alone.
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.front().at(0).toString(), QStringLiteral("B"));
    EXPECT_EQ(b->toolTip(), QStringLiteral("Vai a B"));
}

} // namespace qv::pages::file_manager::test
