// Pelvaro: records from an input of the sound server into memory, plays it back and saves it as WAV.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "EndWatch.h"
#include "FileSizeLimit.h"
#include "QuitSignals.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
    // Under a file size limit a write past it is refused and told rather than ending the program.
    recorder::AnswerFileSizeLimit();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelvaro"));
    QApplication::setDesktopFileName(QStringLiteral(PELVARO_APP_ID));

    // The standard dialogs and buttons speak German like the rest of the window.
    QTranslator qtTranslations;
    if (qtTranslations.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                            QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTranslations);
    }

    // A session's end and a shutdown end the program with SIGTERM or SIGHUP, or the session manager
    // asks it to end: it ends as cleanly as after its last window, with the take kept, whatever shows.
    bool endedFromOutside = false;
    const app::QuitSignals quitSignals([&endedFromOutside](int) {
        if (!endedFromOutside) app::StartEndWatch();
        endedFromOutside = true;
        EndProgramFromOutside();
    });

    // Closed by the user, the window frees itself.
    const QPointer<TForm1> window = new TForm1;
    if (endedFromOutside || window->StartupFailed()) {
        delete window;
        return 0;
    }
    window->show();
    const int exitCode = QApplication::exec();
    // Not closed by the user: the window still stands, and its going releases the library.
    delete window;
    return exitCode;
}
