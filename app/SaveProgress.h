// A save that runs beside the event loop: the window keeps repainting, and a long save shows a modal
// progress dialog with a way out.
#pragma once

#include <QDialog>
#include <chrono>
#include <cstdint>
#include <functional>

#include "WaveImage.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace app {

// A save lasting longer than this shows its progress.
inline constexpr std::chrono::milliseconds kProgressDelay{500};

// "Die Wave-Datei wird gespeichert …", a bar and "Abbrechen". Cancelling (the button, Escape, closing
// the dialog) asks the save to stop; the dialog stays until the save has ended.
class SaveProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit SaveProgressDialog(QWidget* owner);

    QLabel* Text = nullptr;
    QProgressBar* Bar = nullptr;
    QPushButton* CancelButton = nullptr;

    void ShowProgress(std::uint64_t written, std::uint64_t total);
    bool CancelRequested() const { return cancelRequested_; }
    void reject() override;

signals:
    void Cancelled();

private:
    bool cancelRequested_ = false;
};

// The save's core: told of progress between chunks, answering false cancels it.
using SaveWork = std::function<recorder::SaveResult(const recorder::SaveProgress& progress)>;

// Runs `work` on a thread of its own and returns its result once it has ended. Meanwhile the event
// loop runs without user input, so the window repaints but takes no command and does not close;
// after kProgressDelay the progress dialog is shown modally over `owner`. When every event loop is
// ended meanwhile (the program ends), the save is cancelled and waited for.
recorder::SaveResult RunSave(QWidget* owner, const SaveWork& work);

// The program ends: a save that runs is asked to stop (its target stays untouched unless it is already
// through) and RunSave waits for its thread without the event loop; its progress dialog goes. Nothing
// while no save runs. Main thread.
void StopRunningSave();

// Runs the shown dialog modally until the save ends; tests replace it to look at the dialog and press
// its button without a modal loop. An empty function restores the modal loop.
using ProgressRunner = std::function<void(SaveProgressDialog& dialog)>;
void SetProgressRunner(ProgressRunner runner);

// Called on the saving thread at each step, before the cancel is looked at; tests use it to hold a
// save midway. An empty function removes it.
using SaveStepHook = std::function<void(std::uint64_t written, std::uint64_t total)>;
void SetSaveStepHook(SaveStepHook hook);

}  // namespace app
