/*
 * Checks that ui_scale() turns whatever the application's scale property holds into a bounded
 * factor, and that px() multiplies a length by that factor, rounds it and applies a minimum. The
 * property on qApp is shared by the whole process, so the test clears it at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QVariant>

#include "ui/theme/theme_tokens.h"

namespace qv::ui {
namespace {

TEST(ScaledUi, TheScaleIsClampedAndLengthsRoundHalfToEven)
{
    const struct
    {
        QVariant property;
        double scale;
    } scales[] = {{3.0, 2.0},
                  {0.5, 0.85},
                  {0, 1.0},
                  {QStringLiteral("grande"), 1.0},
                  {QVariant(), 1.0},
                  {QStringLiteral("1.25"), 1.25}};

    for (const auto& s : scales) {
        qApp->setProperty(kScaleProperty, s.property);
        EXPECT_DOUBLE_EQ(ui_scale(), s.scale) << s.property.toString().toStdString();
    }

    // 1.25 × 10 = 12.5 gives 12 and 1.25 × 14 = 17.5 gives 18, while 0.85 × 12 = 10.2 rounds to 10
    // and is lifted to its minimum of 11.
    const struct
    {
        double scale;
        int value;
        int minimum;
        int px;
    } lengths[] = {{1.25, 10, 1, 12},
                   {1.25, 14, 1, 18},
                   {0.85, 12, 11, 11},
                   {0.85, 520, 460, 460},
                   {1.0, 0, 1, 1},
                   {1.0, -5, 1, 1},
                   {2.0, 252, 224, 504}};

    for (const auto& l : lengths) {
        qApp->setProperty(kScaleProperty, l.scale);
        EXPECT_EQ(px(l.value, l.minimum), l.px) << l.scale << " " << l.value;
    }
    qApp->setProperty(kScaleProperty, QVariant());
}

} // namespace
} // namespace qv::ui
