#include <gtest/gtest.h>

#include <QApplication>

#include "ui/gui_application.h"

// Windows, timers and the theme's application properties need one application object; the platform is
// offscreen unless a test run for a screenshot names a real display.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qv::ui::GuiApplication app(argc, argv); // handlers that block on a disk stop the test
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
