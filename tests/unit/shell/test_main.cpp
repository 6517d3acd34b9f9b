#include <gtest/gtest.h>

#include <QApplication>

#include "ui/gui_application.h"

// The shell's workers deliver their signals through the application's event loop, and the message boxes
// need a widget application (offscreen under ctest).
int main(int argc, char** argv)
{
    qv::ui::GuiApplication app(argc, argv); // handlers that block on a disk stop the test
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
