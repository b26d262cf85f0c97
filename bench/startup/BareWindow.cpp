// The baseline for the start-up figure: the least a Qt Widgets program does to show a window.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Leer"));
    window.resize(677, 192);
    window.show();
    return QApplication::exec();
}
