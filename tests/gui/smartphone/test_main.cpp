#include <gtest/gtest.h>

#include <QByteArray>

#include "ui/gui_application.h"

// The page runs as in the program: a handler that opens a database or a file stops the test.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qv::ui::GuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
