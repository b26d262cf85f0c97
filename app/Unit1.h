// The main window: the source list, the level slider, the four menu commands and their handlers.
#pragma once

#include <QMainWindow>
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

class TForm1 : public QMainWindow {
public:
    explicit TForm1(QWidget* parent = nullptr);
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

    std::unique_ptr<recorder::WaveImage> WaveStream;
    std::unique_ptr<recorder::Recorder> recorder_;
    bool startupFailed_ = false;
    bool destroyed_ = false;
};

// The main window, from its creation until it is destroyed.
extern TForm1* Form1;
