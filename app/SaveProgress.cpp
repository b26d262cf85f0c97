#include "SaveProgress.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <optional>
#include <thread>

namespace app {
namespace {

constexpr int kBarSteps = 1000;

ProgressRunner progressRunner;
SaveStepHook saveStepHook;

// Lives on the main thread for one save: receives the saving thread's reports and keeps the window
// from closing while the save runs.
class SaveWatch : public QObject {
public:
    explicit SaveWatch(QWidget* window) : window_(window) {
        if (window_ != nullptr) window_->installEventFilter(this);
    }
    ~SaveWatch() override {
        if (window_ != nullptr) window_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        return false;
    }

private:
    QWidget* window_;
};

}  // namespace

SaveProgressDialog::SaveProgressDialog(QWidget* owner) : QDialog(owner) {
    setWindowTitle(QStringLiteral("Wave speichern"));
    setModal(true);
    Text = new QLabel(QStringLiteral("Die Wave-Datei wird gespeichert …"), this);
    Bar = new QProgressBar(this);
    Bar->setRange(0, kBarSteps);
    Bar->setValue(0);
    Bar->setMinimumWidth(320);
    CancelButton = new QPushButton(QStringLiteral("Abbrechen"), this);
    CancelButton->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Text);
    layout->addWidget(Bar);
    layout->addWidget(CancelButton, 0, Qt::AlignRight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(CancelButton, &QPushButton::clicked, this, &SaveProgressDialog::reject);
}

void SaveProgressDialog::ShowProgress(std::uint64_t written, std::uint64_t total) {
    Bar->setValue(total == 0 ? 0 : static_cast<int>(written * kBarSteps / total));
}

void SaveProgressDialog::reject() {
    // The dialog goes when the save has ended, which takes the current chunk at most.
    if (cancelRequested_) return;
    cancelRequested_ = true;
    CancelButton->setEnabled(false);
    emit Cancelled();
}

namespace {

// The save that runs, for StopRunningSave; null while none runs. Main thread.
struct RunningSave {
    std::atomic<bool>& cancel;
    QEventLoop& waiting;
    SaveProgressDialog*& dialog;
    bool& ending;
};
RunningSave* runningSave = nullptr;

}  // namespace

recorder::SaveResult RunSave(QWidget* owner, const SaveWork& work) {
    SaveWatch watch(owner != nullptr ? owner->window() : nullptr);
    std::atomic<bool> cancel{false};
    // Written by the saving thread as its last act; read on the main thread once `arrived`, or once
    // the thread has been joined.
    std::optional<recorder::SaveResult> outcome;
    bool arrived = false;
    // The program ends: the save is stopped and its thread waited for without the event loop.
    bool ending = false;
    bool delayOver = false;
    std::uint64_t lastWritten = 0;
    std::uint64_t lastTotal = 0;
    SaveProgressDialog* dialog = nullptr;
    QEventLoop waiting;
    RunningSave running{cancel, waiting, dialog, ending};
    runningSave = &running;

    // Everything the saving thread tells arrives here as queued calls in the order they were made;
    // the last tells that the result is there, after which the thread posts nothing more.
    std::thread saver([&] {
        recorder::SaveResult result = work([&](std::uint64_t written, std::uint64_t total) {
            if (saveStepHook) saveStepHook(written, total);
            QMetaObject::invokeMethod(
                &watch,
                [&, written, total] {
                    lastWritten = written;
                    lastTotal = total;
                    if (dialog != nullptr) dialog->ShowProgress(written, total);
                },
                Qt::QueuedConnection);
            return !cancel.load();
        });
        outcome = result;
        QMetaObject::invokeMethod(
            &watch,
            [&] {
                arrived = true;
                if (dialog != nullptr) dialog->done(QDialog::Accepted);
                waiting.quit();
            },
            Qt::QueuedConnection);
    });

    QTimer delay;
    delay.setSingleShot(true);
    QObject::connect(&delay, &QTimer::timeout, &waiting, [&] {
        delayOver = true;
        waiting.quit();
    });
    delay.start(kProgressDelay);
    waiting.exec(QEventLoop::ExcludeUserInputEvents);
    // Woken by neither: every event loop is being ended.
    if (!arrived && !delayOver) ending = true;

    std::optional<SaveProgressDialog> shown;
    if (!arrived && !ending) {
        shown.emplace(owner);
        dialog = &*shown;
        dialog->ShowProgress(lastWritten, lastTotal);
        QObject::connect(dialog, &SaveProgressDialog::Cancelled, dialog, [&cancel] { cancel.store(true); });
        if (progressRunner) {
            progressRunner(*dialog);
        } else {
            dialog->exec();
        }
        // A dialog that ended before the save did, in whatever way, cancels it.
        if (!arrived) cancel.store(true);
        // Only the save's end wakes this loop, or the end of every loop.
        if (!arrived && !ending) waiting.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!arrived) cancel.store(true);
    // A stopped save ends within its current chunk.
    saver.join();
    runningSave = nullptr;
    dialog = nullptr;
    return *outcome;
}

void StopRunningSave() {
    if (runningSave == nullptr) return;
    runningSave->cancel.store(true);
    runningSave->ending = true;
    if (runningSave->dialog != nullptr) runningSave->dialog->done(QDialog::Rejected);
    runningSave->waiting.quit();
}

void SetProgressRunner(ProgressRunner runner) { progressRunner = std::move(runner); }
void SetSaveStepHook(SaveStepHook hook) { saveStepHook = std::move(hook); }

}  // namespace app
