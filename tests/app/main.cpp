// Window tests run offscreen with one application object for the whole run.
#include <gtest/gtest.h>

#include <QApplication>

#include "FileSizeLimit.h"

int main(int argc, char** argv) {
    // As the program does: a write past the file size limit is refused, not fatal.
    recorder::AnswerFileSizeLimit();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
