// The main window: the source list, the level slider, the four menu commands and their handlers.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <atomic>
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
class QTimer;

namespace app {
class SleepInhibitor;
}

class TForm1 : public QMainWindow {
public:
    // `imageLimit`: the largest recording, in bytes; tests make it small.
    explicit TForm1(QWidget* parent = nullptr, std::uint64_t imageLimit = recorder::kMaxImageBytes);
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

    // How often a running recording is looked at, besides the library's notify, in case a capture's
    // end was not reported.
    static constexpr int kCaptureWatchMs = 250;
    // For this long after the user moved the slider, the library may still report the level before.
    static constexpr int kLevelEchoMs = 300;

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

    // Called on the library's thread after a change: only posts FollowLibrary to the main thread.
    static void WakeFromLibrary(void* user);
    // Brings the window up to what the library reports: a capture that ended, the list, the level.
    void FollowLibrary();
    void RefreshInputs();
    // Shows the chosen input's level without writing it back.
    void FollowLevel();
    void WatchCapture();
    // Ends the recording as the stop command does, without its message; the answer says whether a
    // playback stream could be made.
    recorder::StopOutcome FinishRecording();
    // Finishes a recording whose capture ended without the stop command, and says why.
    void FinishEndedRecording();

    std::unique_ptr<recorder::WaveImage> WaveStream;
    std::unique_ptr<recorder::Recorder> recorder_;
    std::unique_ptr<app::SleepInhibitor> sleepLock_;
    std::uint64_t imageLimit_;
    QTimer* captureWatch_ = nullptr;
    std::atomic<bool> wakePending_{false};
    bool notifySet_ = false;
    std::uint32_t seenChanges_ = 0;  // the library's change count the window has followed
    bool listBehind_ = false;        // a change came while the list could not be taken
    std::uint32_t seenConnects_ = 0;  // the library's connect count when the list was last taken
    // The input selected when the server went away, while it is not back in the list: until then the
    // library keeps it by its source and the default stands in, shown but not made the choice.
    QString heldChoice_;
    bool followingLevel_ = false;    // the slider shows a level set elsewhere: nothing is written back
    QElapsedTimer sinceUserLevel_;   // since the user last moved the slider
    bool levelLookAgain_ = false;    // a look at the level is due once the library has caught up
    bool startupFailed_ = false;
    bool destroyed_ = false;
};

// The main window, from its creation until it is destroyed.
extern TForm1* Form1;
