#include <gtest/gtest.h>

#include <QCoreApplication>

// The workers' signals cross threads, so they need the application's event loop.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
