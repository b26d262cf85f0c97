// Every modal message and the save dialog go through these seams, so that tests see each message's
// kind and text, and choose a file name, without a modal loop.
#pragma once

#include <QString>
#include <functional>

class QFileDialog;
class QWidget;

namespace app {

enum class MessageKind {
    StartupError,  // a system message box: no owner, no caption, error icon
    Error,         // error type with an OK button
    Information,   // information type with an OK button
};

using MessageSink = std::function<void(QWidget* owner, MessageKind kind, const QString& text)>;
// Runs the dialog; answers the chosen file name, or an empty text when the user cancelled.
using SaveChooser = std::function<QString(QFileDialog& dialog)>;

void ShowMessage(QWidget* owner, MessageKind kind, const QString& text);
QString ChooseSaveFile(QFileDialog& dialog);

// Replace the modal message boxes and the dialog's modal loop; an empty function restores them.
void SetMessageSink(MessageSink sink);
void SetSaveChooser(SaveChooser chooser);

}  // namespace app
