#include <set>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "pages/file_manager/widgets/alphabet_jump_bar.h"
#include "support/qt_wait.h"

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

TEST(FmLetterBar, AvailabilityTakesAnyCaseAndEveryLetterStillJumps)
{
    AlphabetJumpBar bar;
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
    bar.setAvailableLetters({});
    AlphabetLetterLabel* b = bar.label(QStringLiteral("B"));
    EXPECT_FALSE(bar.label(QStringLiteral("A"))->available());
    EXPECT_TRUE(bar.label(QStringLiteral("A"))->styleSheet().contains(QStringLiteral("#9aa8ba")));
    EXPECT_TRUE(b->isEnabled());
    QTest::mouseClick(b, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 0);
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.front().at(0).toString(), QStringLiteral("B"));
    EXPECT_EQ(b->toolTip(), QStringLiteral("Vai a B"));
}

} // namespace qv::pages::file_manager::test
