// Test entry for window tests: a Qt application with widgets (offscreen
// unless QT_QPA_PLATFORM says otherwise), and a private home directory per
// process so no test touches the real one.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/temp_home.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    qb::test::TempHome home;  // lives for the whole process
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
