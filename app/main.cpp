// Pelvaro: records from an input of the sound server into memory, plays it back and saves it as WAV.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Unit1.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelvaro"));
    QApplication::setDesktopFileName(QStringLiteral(PELVARO_APP_ID));

    // The standard dialogs and buttons speak German like the rest of the window.
    QTranslator qtTranslations;
    if (qtTranslations.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                            QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTranslations);
    }

    auto* window = new TForm1;
    if (window->StartupFailed()) {
        delete window;
        return 0;
    }
    window->show();
    return QApplication::exec();
}
