/*
 * Sends each message and save-file choice to the function set for it, or, while that function is
 * empty, to Qt's modal message boxes and the file dialog's own modal loop.
 */
#include "Messages.h"

#include <QFileDialog>
#include <QMessageBox>

namespace app {
namespace {

MessageSink messageSink;
SaveChooser saveChooser;

void ShowModal(QWidget* owner, MessageKind kind, const QString& text) {
    switch (kind) {
        case MessageKind::StartupError: {
            // This box is built without an owner and with an empty title, so `owner` plays no part
            // for this kind.
            QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
            box.exec();
            break;
        }
        case MessageKind::Error:
            QMessageBox::critical(owner, QStringLiteral("Fehler"), text, QMessageBox::Ok);
            break;
        case MessageKind::Information:
            QMessageBox::information(owner, QStringLiteral("Information"), text, QMessageBox::Ok);
            break;
    }
}

}  // namespace

void ShowMessage(QWidget* owner, MessageKind kind, const QString& text) {
    if (messageSink) {
        messageSink(owner, kind, text);
    } else {
        ShowModal(owner, kind, text);
    }
}

QString ChooseSaveFile(QFileDialog& dialog) {
    if (saveChooser) return saveChooser(dialog);
    if (dialog.exec() != QDialog::Accepted) return QString();
    // value(0) gives an empty text where an accepted dialog lists no file, the same answer as a
    // cancel.
    return dialog.selectedFiles().value(0);
}

void SetMessageSink(MessageSink sink) { messageSink = std::move(sink); }
void SetSaveChooser(SaveChooser chooser) { saveChooser = std::move(chooser); }

}  // namespace app
