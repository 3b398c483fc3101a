// One offscreen QApplication for the tray units' tests.
#include <QApplication>

#include <gtest/gtest.h>

#include "ExitThreads.h"

int main(int argc, char** argv) {
    pruvell::WaitForThreadsAtExit();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
