// The main window: the source list, the level slider, the four menu commands and their handlers.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <memory>

#include "Recorder.h"
#include "WaveImage.h"

class QAction;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QMenuBar;
class QSlider;
class QSocketNotifier;

namespace app {
class InputFollower;
class Notifier;
class PortalInhibitor;
class SleepInhibitor;
}

class TForm1 : public QMainWindow {
public:
    // `imageLimit`: the largest recording, in bytes; tests make it small.
    explicit TForm1(QWidget* parent = nullptr, std::uint64_t imageLimit = recorder::kMaxTakeBytes);
    ~TForm1() override;

    QMenuBar* MainMenu1 = nullptr;
    QAction* A1 = nullptr;
    QAction* Abspielen1 = nullptr;
    QAction* Speichern1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QFileDialog* SaveDialog = nullptr;  // made on the first save
    QAction* Info1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QGroupBox* GroupBox2 = nullptr;

    void A1Click();
    void Abspielen1Click();
    void Speichern1Click();
    void TrackBar1Change();
    void ComboBox1Change();
    void StartRecording();
    void StopRecording();
    void UpdateInputInfo();
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void Info1Click();

    // True when start-up ended with one of its fatal messages: the program then ends.
    bool StartupFailed() const { return startupFailed_; }
    // The recording, for tests and the window's own handlers; null outside FormCreate..FormDestroy.
    const recorder::WaveImage* Image() const { return WaveStream.get(); }
    // Whether the lock that keeps the system awake during a recording is held, for tests.
    bool HoldsSleepLock() const;
    // Whether the lock that holds a sleep off until the program has been told of it is held, for tests.
    bool HoldsSleepDelay() const;
    // Whether the desktop's inhibit portal holds a request for the recording, for tests.
    bool HoldsPortalInhibit() const;

    // The program is being ended from outside (the session's end, SIGTERM, SIGHUP): a running capture
    // is stopped so that what it captured is in the take, and the take is kept; a close of the window
    // from now on is not the user's.
    void EndWithoutDiscarding();

    // The client area's size, which the window keeps fixed.
    static constexpr int kClientWidth = 677;
    static constexpr int kClientHeight = 192;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void ApplyLayout();
    void ShowInfoMessage();
    void SetUpInputs();
    void ApplyCommandStates();
    void ShowLevelLabel();
    QFileDialog& PrepareSaveDialog();
    // Ends the recording as the stop command does, without its message; the answer says whether a
    // playback stream could be made.
    recorder::StopOutcome FinishRecording();
    // Finishes a recording whose capture ended without the stop command, and says why.
    void FinishEndedRecording();
    // Tells the desktop what the running take has newly to say; `atStart`: the take has just started,
    // and what it has to say of its room the window says too.
    void NotifyTakeEvents(bool atStart = false);
    // Tells of a finished take whose pages could not be read back from its file (see MappingGuard).
    void HearPagesLost();
    // Tells a running capture that the machine goes to sleep now or is awake again.
    void NoteSleep(bool sleeping);
    // The user's own close: the take is given up.
    void DiscardOnClose();
    // Makes a take an earlier run left behind the current one, and says so.
    void TakeOverLeftTake();

    // The current take's image, and the one the next take begins in.
    std::unique_ptr<recorder::WaveImage> WaveStream;
    std::unique_ptr<recorder::WaveImage> NextStream;
    std::unique_ptr<recorder::Recorder> recorder_;
    std::unique_ptr<app::SleepInhibitor> sleepLock_;
    std::unique_ptr<app::Notifier> notifier_;
    std::unique_ptr<app::PortalInhibitor> portal_;
    // Follows the library's list, choice and levels; made once the library is open.
    app::InputFollower* follower_ = nullptr;
    std::uint64_t imageLimit_;
    bool startupFailed_ = false;
    bool destroyed_ = false;
    bool endingFromOutside_ = false;
    bool userClosed_ = false;
    // Hears of lost pages of the take file; the current take's loss has been told.
    QSocketNotifier* lossNotice_ = nullptr;
    bool pagesLostTold_ = false;
};

// The main window, from its creation until it is destroyed.
extern TForm1* Form1;

// Ends the program from outside (SIGTERM, SIGHUP, the session manager's request to end), whatever
// shows: the take is kept (a running capture stopped first), a running save is stopped with its
// target untouched unless it is already through, every dialog and event loop ends. The program's own
// loop then returns; start-up that is still under way ends as after its message. Main thread.
void EndProgramFromOutside();
