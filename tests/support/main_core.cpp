// Test entry: a Qt core application for the task runtime's main loop, and a
// private home directory per process so no test touches the real one.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "support/temp_home.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    qb::test::TempHome home;  // lives for the whole process
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
