#include <gtest/gtest.h>

#include <QApplication>

// Windows, timers and the theme's application properties need one application object.
int main(int argc, char** argv)
{
    // Offscreen unless a display was asked for (the screenshots run under Xvfb with xcb).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
