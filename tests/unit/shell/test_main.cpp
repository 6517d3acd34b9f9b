#include <gtest/gtest.h>

#include <QCoreApplication>

// The worker delivers its signals through the application's event loop, so one must exist.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
