#pragma once

#include <set>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace qv::test {

/// On a real display (QV_SHOT_DIR set, platform xcb): shows `page` as a window of `size`, saves it as
/// `<dir>/<file>` and checks that it painted (not mostly white, more than a handful of colours). Elsewhere
/// nothing. Header only: the caller links Qt5::Test.
inline void save_page_shot(QWidget& page, const QString& file, QSize size)
{
    const QByteArray shots = qgetenv("QV_SHOT_DIR");
    if (shots.isEmpty() || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return;
    page.resize(size);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTest::qWait(300);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(page.winId());
    ASSERT_TRUE(shot.save(QString::fromLocal8Bit(shots) + QLatin1Char('/') + file));
    const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB32);
    std::set<QRgb> colours;
    std::size_t white = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            white += qRed(pixel) > 245 && qGreen(pixel) > 245 && qBlue(pixel) > 245 ? 1 : 0;
        }
    }
    EXPECT_GT(colours.size(), 16u);
    EXPECT_LT(static_cast<double>(white) / (image.width() * image.height()), 0.9);
}

} // namespace qv::test
