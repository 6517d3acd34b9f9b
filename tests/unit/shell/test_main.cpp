#include <gtest/gtest.h>

#include <QApplication>

// The shell's workers deliver their signals through the application's event loop, and the message boxes
// need a widget application (offscreen under ctest).
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
