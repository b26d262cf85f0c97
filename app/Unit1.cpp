#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QSlider>
#include <QSocketNotifier>

#include <unistd.h>

#include "Bass.h"
#include "InfoText.h"
#include "InputFollower.h"
#include "Inputs.h"
#include "LeftTakeText.h"
#include "MappingGuard.h"
#include "Messages.h"
#include "NoticeText.h"
#include "Notifier.h"
#include "PcmFormat.h"
#include "PortalInhibitor.h"
#include "SaveName.h"
#include "SaveProgress.h"
#include "SaveTarget.h"
#include "SleepInhibitor.h"
#include "TakeFile.h"
#include "TakeText.h"

TForm1* Form1 = nullptr;

namespace {

const QString kRecordCaption = QStringLiteral("Aufnahme");
const QString kStopCaption = QStringLiteral("Stopp");

// `sleptAt`: when the machine went to sleep, in milliseconds since the Unix epoch; 0 when unknown.
QString EndMessage(recorder::EndCause cause, std::int64_t sleptAt) {
    switch (cause) {
        case recorder::EndCause::InputGone:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.");
        case recorder::EndCause::ServerGone:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.");
        case recorder::EndCause::LimitReached:
            return QStringLiteral("Die Aufnahme wurde beendet: Die größtmögliche Länge ist erreicht.");
        case recorder::EndCause::MemoryRefused:
            return QStringLiteral("Die Aufnahme wurde beendet: Es ist kein Arbeitsspeicher mehr frei.");
        case recorder::EndCause::Slept:
            if (sleptAt == 0)
                return QStringLiteral("Die Aufnahme wurde beendet: Der Rechner ist in den Ruhezustand gegangen.");
            return QStringLiteral("Die Aufnahme wurde beendet: Der Rechner ist um %1 Uhr in den Ruhezustand gegangen.")
                .arg(QDateTime::fromMSecsSinceEpoch(sleptAt).toLocalTime().toString(QStringLiteral("HH:mm")));
        case recorder::EndCause::DiskFull:
            return QStringLiteral("Die Aufnahme wurde beendet: Der Datenträger ist voll.");
        case recorder::EndCause::FileCut:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmedatei wurde von einem anderen Programm "
                                  "gekürzt.");
        case recorder::EndCause::SizeLimit:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmedatei hat die größte Dateigröße erreicht, "
                                  "die das System erlaubt.");
    }
    return {};
}

}  // namespace

TForm1::TForm1(QWidget* parent, std::uint64_t imageLimit) : QMainWindow(parent), imageLimit_(imageLimit) {
    Form1 = this;
    CreateControls();
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
    setWindowTitle(QStringLiteral("Pelvaro (Version 1.1)"));
    setWindowIcon(QIcon(QStringLiteral(":/pelvaro/pelvaro.xpm")));

    auto* client = new QWidget(this);
    setCentralWidget(client);

    GroupBox1 = new QGroupBox(QStringLiteral("Aussteuerung"), client);
    Label2 = new QLabel(QStringLiteral("Label2"), GroupBox1);
    TrackBar1 = new QSlider(Qt::Horizontal, GroupBox1);
    TrackBar1->setRange(0, 100);
    TrackBar1->setPageStep(2);
    // Ticks only at both ends of the range.
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(100);
    GroupBox2 = new QGroupBox(QStringLiteral("Aufnahmequelle"), client);
    ComboBox1 = new QComboBox(GroupBox2);
    // The level group comes first in the tab order, then the source group.
    setTabOrder(TrackBar1, ComboBox1);

    MainMenu1 = menuBar();
    A1 = MainMenu1->addAction(kRecordCaption);
    Abspielen1 = MainMenu1->addAction(QStringLiteral("Abspielen"));
    Speichern1 = MainMenu1->addAction(QStringLiteral("Speichern"));
    Info1 = MainMenu1->addAction(QStringLiteral("Info"));

    connect(A1, &QAction::triggered, this, &TForm1::A1Click);
    connect(Abspielen1, &QAction::triggered, this, &TForm1::Abspielen1Click);
    connect(Speichern1, &QAction::triggered, this, &TForm1::Speichern1Click);
    connect(Info1, &QAction::triggered, this, &TForm1::Info1Click);
    // A user's choice only; the program's own selection raises nothing.
    connect(ComboBox1, &QComboBox::activated, this, &TForm1::ComboBox1Change);
    // Raised by the user and by the program, exactly when the position changes.
    connect(TrackBar1, &QSlider::valueChanged, this, &TForm1::TrackBar1Change);
    sleepLock_ = std::make_unique<app::SleepInhibitor>([this](bool sleeping) { NoteSleep(sleeping); });
    notifier_ = std::make_unique<app::Notifier>();
    portal_ = std::make_unique<app::PortalInhibitor>();

    // The session manager's requests to save (at its first contact, at checkpoints, before a logout
    // that may still be cancelled) end nothing: only its request to end does, which comes through
    // QuitSignals. Ended without the user's close: whatever ends the program keeps the take.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!userClosed_) EndWithoutDiscarding();
    });
}

void TForm1::ApplyLayout() {
    move(400, 194);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);

    GroupBox1->setGeometry(8, 96, 657, 85);
    Label2->setGeometry(312, 64, 32, 13);
    TrackBar1->setGeometry(16, 24, 625, 33);
    TrackBar1->setSingleStep(10);
    GroupBox2->setGeometry(8, 0, 657, 89);
    ComboBox1->setGeometry(24, 32, 609, 21);

    // The source group is docked to the top edge, the level group to the bottom: the docking decides
    // their left edge, top and width; their heights hold.
    GroupBox2->setGeometry(0, 0, kClientWidth, GroupBox2->height());
    GroupBox1->setGeometry(0, kClientHeight - GroupBox1->height(), kClientWidth, GroupBox1->height());

    centralWidget()->setFixedSize(kClientWidth, kClientHeight);
    setFixedSize(kClientWidth, kClientHeight + MainMenu1->sizeHint().height());
}

void TForm1::FormCreate() {
    ApplyLayout();

    if ((BASS_GetVersion() >> 16) != 0x0204) {
        app::ShowMessage(nullptr, app::MessageKind::StartupError, QStringLiteral("Falsche Version von BASS.DLL"));
        startupFailed_ = true;
        return;
    }

    BassBool opened = BASS_RecordInit(kDefaultDevice);
    if (opened != 0) {
        opened = BASS_Init(kDefaultDevice, pelvaro::kFrameRate, 0, reinterpret_cast<void*>(winId()), nullptr);
    }
    if (opened == 0) {
        BASS_RecordFree();
        BASS_Free();
        app::ShowMessage(nullptr, app::MessageKind::Error,
                         QStringLiteral("Aufnahmegerät kann nicht gestartet werden"));
        startupFailed_ = true;
        return;
    }

    // Two images, each with its own reserved range (address space only): a new take begins in the one
    // the current take does not hold, so a start that fails costs the take before nothing.
    WaveStream = std::make_unique<recorder::WaveImage>(imageLimit_, "", recorder::DefaultTakeFolder());
    NextStream = std::make_unique<recorder::WaveImage>(imageLimit_, "", recorder::DefaultTakeFolder());
    recorder_ = NextStream->Limit() > 0 ? std::make_unique<recorder::Recorder>(*WaveStream, *NextStream)
                                        : std::make_unique<recorder::Recorder>(*WaveStream);
    // A page of the take file that cannot be read back is heard of at once, also while nothing runs.
    if (const int notice = recorder::MappingGuard::LossNotice(); notice >= 0) {
        lossNotice_ = new QSocketNotifier(notice, QSocketNotifier::Read, this);
        connect(lossNotice_, &QSocketNotifier::activated, this, &TForm1::HearPagesLost);
    }
    SetUpInputs();
    ApplyCommandStates();
    TakeOverLeftTake();
}

void TForm1::TakeOverLeftTake() {
    const std::optional<recorder::LeftTake> take = recorder_->TakeOverLeftTake();
    if (!take) return;
    pagesLostTold_ = false;
    ApplyCommandStates();
    const QString text = app::LeftTakeMessage(QDateTime::fromMSecsSinceEpoch(take->startedMs),
                                              take->frameRate > 0 ? take->frames / take->frameRate : 0);
    // Told once the window is up: a message box ahead of the window would stand for a window of its own.
    QMetaObject::invokeMethod(
        this, [this, text] { app::ShowMessage(this, app::MessageKind::Information, text); }, Qt::QueuedConnection);
}

void TForm1::SetUpInputs() {
    app::InputFollower::Recording recording{
        [this] { return recorder_->Commands().recording; },
        [this] { return recorder_->CaptureEndedByItself(); },
        [this] { FinishEndedRecording(); },
        // A take that could not be made playable at its stop becomes playable once the output is back.
        [this] {
            if (recorder_->RetryPlayback()) ApplyCommandStates();
        },
        [this] { NotifyTakeEvents(); },
    };
    follower_ = new app::InputFollower(*ComboBox1, *TrackBar1, std::move(recording),
                                       [this] { ShowLevelLabel(); }, this);
    // Lists the inputs with the one that is on selected.
    follower_->Start();
    ComboBox1Change();
}

void TForm1::ComboBox1Change() {
    recorder::SwitchOnlyOn(ComboBox1->currentIndex());
    UpdateInputInfo();
}

void TForm1::UpdateInputInfo() {
    // The slider takes the level read, and a change of its position writes the rounded level back.
    // A level that reads as 100 % may be the server's boost above it, which writing 100 % back would
    // undo: that one is only shown, until the user moves the slider. A level the library cannot
    // report leaves the slider where it is.
    if (const auto percent = recorder::ReadLevelPercent(ComboBox1->currentIndex())) {
        if (*percent >= 100) {
            follower_->ShowLevel(*percent);
        } else {
            TrackBar1->setValue(*percent);
        }
    }
    ShowLevelLabel();
}

void TForm1::TrackBar1Change() {
    // A level read from the library is only shown: writing it back would fight the other program, or
    // scale a boost above 100 % down to 100 %.
    if (follower_ == nullptr || !follower_->ShowingLibraryLevel())
        recorder::WriteLevelPercent(ComboBox1->currentIndex(), TrackBar1->value());
    ShowLevelLabel();
}

void TForm1::ShowLevelLabel() {
    Label2->setText(QString::fromStdString(recorder::PercentLabel(TrackBar1->value())));
    // The label grows with its text from its top left corner, so "100 %" is never cut off.
    Label2->resize(Label2->sizeHint().expandedTo(QSize(0, Label2->height())));
}

void TForm1::A1Click() {
    switch (recorder_->NextRecordCommand()) {
        case recorder::RecordCommand::Start: StartRecording(); break;
        case recorder::RecordCommand::Stop: StopRecording(); break;
        // The capture ended by itself just before the click: finished and explained.
        case recorder::RecordCommand::FinishEnded: FinishEndedRecording(); break;
    }
}

void TForm1::StartRecording() {
    const recorder::StartOutcome outcome = recorder_->StartRecording(ComboBox1->currentIndex());
    if (outcome == recorder::StartOutcome::NoInput || outcome == recorder::StartOutcome::Busy) return;
    ApplyCommandStates();
    if (outcome == recorder::StartOutcome::Started) {
        // The new take is in the other image: WaveStream owns the current take's.
        if (&recorder_->Image() != WaveStream.get()) std::swap(WaveStream, NextStream);
        notifier_->BeginTake();
        pagesLostTold_ = false;
        follower_->RecordingStarted();
        sleepLock_->Acquire();
        portal_->Acquire();
        // A take that starts short of room is told so at once, in the window as well.
        NotifyTakeEvents(true);
    }
    if (outcome == recorder::StartOutcome::Failed) {
        app::ShowMessage(this, app::MessageKind::Error, QStringLiteral("Aufnahme ist nicht möglich"));
    }
}

void TForm1::StopRecording() {
    const recorder::StopOutcome outcome = FinishRecording();
    // One message: an error carries the take's lines below it.
    if (outcome == recorder::StopOutcome::NotPlayable) {
        app::ShowMessage(this, app::MessageKind::Error,
                         app::WithTakeLines(QStringLiteral("Fehler! Wave-Datei konnte nicht erzeugt werden"), *recorder_));
    } else if (const QString lines = app::TakeLines(*recorder_); !lines.isEmpty()) {
        app::ShowMessage(this, app::MessageKind::Information, lines);
    }
}

recorder::StopOutcome TForm1::FinishRecording() {
    const recorder::StopOutcome outcome = recorder_->StopRecording();
    notifier_->EndTake();
    // The take's report, or the message of its end, tells of pages lost up to now.
    pagesLostTold_ = recorder_->PagesLost();
    sleepLock_->Release();
    portal_->Release();
    ApplyCommandStates();
    follower_->RecordingFinished();
    return outcome;
}

void TForm1::FinishEndedRecording() {
    const recorder::EndCause cause = recorder_->CaptureEndCause();
    const std::int64_t sleptAt = cause == recorder::EndCause::Slept ? recorder_->SleptAt() : 0;
    // One message: when no stream can be made either (the server is gone), the cause explains it.
    FinishRecording();
    const QString message = app::WithTakeLines(EndMessage(cause, sleptAt), *recorder_);
    // The desktop's notification besides the message, for a user whose window is behind others.
    notifier_->Show(app::EndNotice(message));
    app::ShowMessage(this, app::MessageKind::Error, message);
}

void TForm1::NotifyTakeEvents(bool atStart) {
    for (const recorder::TakeEvent& event : recorder_->TakeEvents()) {
        const app::Notice notice = app::TakeNotice(event);
        notifier_->Show(notice);
        // The user has just clicked: the window says it too.
        if (atStart && event.news == recorder::TakeNews::RoomLow)
            app::ShowMessage(this, app::MessageKind::Information, notice.summary);
    }
}

void TForm1::HearPagesLost() {
    std::uint64_t losses = 0;
    [[maybe_unused]] const ssize_t cleared = read(recorder::MappingGuard::LossNotice(), &losses, sizeof losses);
    // A running take ends by itself and says why; a finished one is told here, once.
    if (recorder_ == nullptr || recorder_->Commands().recording || pagesLostTold_ || !recorder_->PagesLost()) return;
    pagesLostTold_ = true;
    notifier_->Show(app::PagesLostNotice());
    app::ShowMessage(this, app::MessageKind::Error,
                     QStringLiteral("Die Aufnahmedatei wurde von einem anderen Programm gekürzt, oder der Datenträger "
                                    "meldet einen Fehler: Teile der Aufnahme lassen sich nicht mehr lesen. Dort ist "
                                    "sie beim Abspielen still, und speichern lässt sie sich nicht mehr."));
}

void TForm1::NoteSleep(bool sleeping) {
    if (recorder_ != nullptr && recorder_->Commands().recording) BASS_RecordNoteSleep(sleeping ? 1 : 0);
}

void TForm1::Abspielen1Click() {
    recorder_->Play();
}

QFileDialog& TForm1::PrepareSaveDialog() {
    // Made on first use: building a file dialog costs more than the rest of the window together.
    if (SaveDialog == nullptr) {
        SaveDialog = new QFileDialog(this, QStringLiteral("Wave speichern"));
        SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
        SaveDialog->setFileMode(QFileDialog::AnyFile);
        SaveDialog->setNameFilter(QStringLiteral("Wave (*.wav)"));
        SaveDialog->setOption(QFileDialog::HideNameFilterDetails);
        // The dialog's own completion, for its question before replacing a file; the save completes
        // the name the same way whichever dialog answered.
        SaveDialog->setDefaultSuffix(app::AppendedSuffix(app::DefaultSaveExtension()));
    }
    return *SaveDialog;
}

void TForm1::Speichern1Click() {
    const QString path =
        app::CompleteSaveName(app::ChooseSaveFile(PrepareSaveDialog()), app::DefaultSaveExtension());
    if (path.isEmpty()) return;
    const std::string target = QFile::encodeName(path).toStdString();
    // A file system that cannot take the file is told before the save begins, not minutes into it.
    if (recorder::SaveTargetRefusal(target, recorder_->Image().Size()) == recorder::SaveRefusal::TooLargeForFat) {
        app::ShowMessage(this, app::MessageKind::Error,
                         QStringLiteral("Die Wave-Datei konnte nicht gespeichert werden.\nDie Aufnahme ist größer "
                                        "als 4 GB. Das Ziel ist ein FAT32-Datenträger, der keine Datei dieser Größe "
                                        "aufnehmen kann. Speichern Sie die Aufnahme auf einem anderen "
                                        "Datenträger."));
        return;
    }
    // The image must not change while it is written: no recording starts until the save has ended.
    recorder_->BeginSave();
    ApplyCommandStates();
    const recorder::SaveResult result = app::RunSave(
        this, [&](const recorder::SaveProgress& progress) { return recorder_->Save(target, progress); });
    recorder_->EndSave();
    ApplyCommandStates();
    if (result.unreadable) {
        pagesLostTold_ = true;
        app::ShowMessage(this, app::MessageKind::Error,
                         QStringLiteral("Die Wave-Datei konnte nicht gespeichert werden.\nTeile der Aufnahme lassen "
                                        "sich nicht mehr aus der Aufnahmedatei lesen: Sie wurde von einem anderen "
                                        "Programm gekürzt, oder der Datenträger meldet einen Fehler."));
    } else if (!result.ok && !result.cancelled) {
        app::ShowMessage(this, app::MessageKind::Error,
                         QStringLiteral("Die Wave-Datei konnte nicht gespeichert werden.\n%1")
                             .arg(QString::fromLocal8Bit(result.error)));
    }
}

void TForm1::ApplyCommandStates() {
    const recorder::CommandStates& states = recorder_->Commands();
    A1->setText(states.recording ? kStopCaption : kRecordCaption);
    A1->setEnabled(states.recordEnabled);
    Abspielen1->setEnabled(states.playEnabled);
    Speichern1->setEnabled(states.saveEnabled);
    ComboBox1->setEnabled(states.sourcesEnabled);
}

bool TForm1::HoldsSleepLock() const { return sleepLock_->Held(); }
bool TForm1::HoldsSleepDelay() const { return sleepLock_->DelayHeld(); }
bool TForm1::HoldsPortalInhibit() const { return portal_->Held(); }

void TForm1::Info1Click() { ShowInfoMessage(); }

void TForm1::ShowInfoMessage() {
    app::ShowMessage(this, app::MessageKind::Information, app::InfoLines().join(QLatin1Char('\n')));
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (endingFromOutside_) {
        EndWithoutDiscarding();
    } else {
        DiscardOnClose();
    }
    FormClose();
    event->accept();
}

void TForm1::DiscardOnClose() {
    userClosed_ = true;
    if (recorder_ == nullptr) return;
    // Also during a recording: given up without a question.
    if (recorder_->RecordCommandStops()) FinishRecording();
    recorder_->DiscardTake();
    ApplyCommandStates();
}

void TForm1::EndWithoutDiscarding() {
    endingFromOutside_ = true;
    if (recorder_ == nullptr || !recorder_->RecordCommandStops()) return;
    // No message: nobody may be there to answer it.
    FinishRecording();
}

void TForm1::FormClose() {
    // Closing frees the window; as the main window its going ends the event loop.
    setAttribute(Qt::WA_DeleteOnClose);
}

void TForm1::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    // No wake may reach the window once it goes.
    if (follower_ != nullptr) follower_->Stop();
    // The library's threads read the image: they are stopped before it goes.
    BASS_RecordFree();
    BASS_Free();
    sleepLock_->Release();
    portal_->Release();
    recorder_.reset();
    WaveStream.reset();
    NextStream.reset();
}

void EndProgramFromOutside() {
    if (Form1 != nullptr) Form1->EndWithoutDiscarding();
    app::StopRunningSave();
    // Every event loop ends, a dialog's as well, and one begun afterwards returns at once: the
    // handler that showed a dialog goes on as after its cancel, and the program's own loop ends.
    QCoreApplication::exit(0);
}
