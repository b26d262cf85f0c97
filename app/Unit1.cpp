#include "Unit1.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QSlider>
#include <QStringList>
#include <QTimer>

#include "Bass.h"
#include "InfoText.h"
#include "Inputs.h"
#include "Messages.h"
#include "SaveName.h"
#include "SaveProgress.h"
#include "SleepInhibitor.h"

TForm1* Form1 = nullptr;

namespace {

constexpr std::uint32_t kOutputFrequency = 96000;

const QString kRecordCaption = QStringLiteral("Aufnahme");
const QString kStopCaption = QStringLiteral("Stopp");

QString EndMessage(recorder::EndCause cause) {
    switch (cause) {
        case recorder::EndCause::InputGone:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Aufnahmequelle ist nicht mehr verfügbar.");
        case recorder::EndCause::ServerGone:
            return QStringLiteral("Die Aufnahme wurde beendet: Die Verbindung zum Sound-Server ist abgebrochen.");
        case recorder::EndCause::LimitReached:
            return QStringLiteral("Die Aufnahme wurde beendet: Die größte mögliche Länge ist erreicht.");
        case recorder::EndCause::MemoryRefused:
            return QStringLiteral("Die Aufnahme wurde beendet: Es ist kein Arbeitsspeicher mehr frei.");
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
    // Keys, wheel, clicks and drags: the user's own moves, which the level read may lag behind.
    connect(TrackBar1, &QSlider::actionTriggered, this, [this] { sinceUserLevel_.start(); });
    // A level set elsewhere while the user held the slider shows once it is let go.
    connect(TrackBar1, &QSlider::sliderReleased, this, &TForm1::FollowLevel);

    // Runs only while a recording does: with no recording the window wakes only when the library
    // reports a change.
    captureWatch_ = new QTimer(this);
    captureWatch_->setInterval(kCaptureWatchMs);
    connect(captureWatch_, &QTimer::timeout, this, &TForm1::WatchCapture);
    sleepLock_ = std::make_unique<app::SleepInhibitor>();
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
        opened = BASS_Init(kDefaultDevice, kOutputFrequency, 0, reinterpret_cast<void*>(winId()), nullptr);
    }
    if (opened == 0) {
        BASS_RecordFree();
        BASS_Free();
        app::ShowMessage(nullptr, app::MessageKind::Error,
                         QStringLiteral("Aufnahmegerät kann nicht gestartet werden"));
        startupFailed_ = true;
        return;
    }

    WaveStream = std::make_unique<recorder::WaveImage>(imageLimit_);
    recorder_ = std::make_unique<recorder::Recorder>(*WaveStream);
    SetUpInputs();
    ApplyCommandStates();
}

void TForm1::SetUpInputs() {
    // The notify first: a change after the count is read wakes the window, one before it is in the list.
    notifySet_ = BASS_RecordSetNotify(&TForm1::WakeFromLibrary, this) != 0;
    seenChanges_ = BASS_RecordGetChanges();
    seenConnects_ = BASS_RecordGetConnects();
    const recorder::InputList inputs = recorder::TakeInputs();
    for (const std::string& name : inputs.names) ComboBox1->addItem(QString::fromStdString(name));
    ComboBox1->setCurrentIndex(inputs.selected);
    ComboBox1Change();
}

void TForm1::ComboBox1Change() {
    heldChoice_.clear();
    recorder::SwitchOnlyOn(ComboBox1->currentIndex());
    UpdateInputInfo();
}

void TForm1::WakeFromLibrary(void* user) {
    auto* form = static_cast<TForm1*>(user);
    // One wake in the main thread's queue is enough: it reads the count, which covers every change.
    if (form->wakePending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        form,
        [form] {
            form->wakePending_.store(false);
            form->FollowLibrary();
        },
        Qt::QueuedConnection);
}

void TForm1::FollowLibrary() {
    if (destroyed_ || recorder_ == nullptr) return;
    if (recorder_->Commands().recording) {
        if (recorder_->CaptureEndedByItself()) {
            FinishEndedRecording();
            return;
        }
        // The list keeps its indices while a capture runs; only the level follows.
        const std::uint32_t changes = BASS_RecordGetChanges();
        if (changes == seenChanges_) return;
        seenChanges_ = changes;
        listBehind_ = true;
        FollowLevel();
        return;
    }
    if (!listBehind_ && BASS_RecordGetChanges() == seenChanges_) return;
    RefreshInputs();
}

void TForm1::RefreshInputs() {
    // Read before the list is taken: a change after this point wakes the window again.
    seenChanges_ = BASS_RecordGetChanges();
    listBehind_ = false;
    const std::uint32_t connects = BASS_RecordGetConnects();
    const bool reconnected = connects != seenConnects_;
    seenConnects_ = connects;
    const int previousIndex = ComboBox1->currentIndex();
    const QString previousName = ComboBox1->currentText();
    // A server that has just come back may set the chosen device up a moment after it answers.
    if (reconnected && previousIndex >= 0 && heldChoice_.isEmpty()) heldChoice_ = previousName;

    const recorder::InputList inputs = recorder::TakeInputs();
    QStringList names;
    for (const std::string& name : inputs.names) names << QString::fromStdString(name);
    QStringList shown;
    for (int i = 0; i < ComboBox1->count(); ++i) shown << ComboBox1->itemText(i);
    const bool sameList = names == shown;
    // Items are replaced only when the list changed, so an open drop-down stays as it is otherwise.
    if (!sameList) {
        ComboBox1->clear();
        ComboBox1->addItems(names);
    }
    // No input on in the same list: the selection stays.
    const bool kept = inputs.selected < 0 && sameList && previousIndex >= 0;
    const int selected = kept ? previousIndex : inputs.selected;
    ComboBox1->setCurrentIndex(selected);
    if (selected < 0) return;
    if (kept) {
        // When the chosen input cannot be asked, the server is away: left alone, the library brings
        // it back by its source. When it can, the server is there and the choice was lost (a switch
        // made while the server was away fails): applied again.
        if (recorder::ReadLevelPercent(selected)) ComboBox1Change();
        return;
    }
    if (!heldChoice_.isEmpty()) {
        // The library brings the held input back by itself once its source is there again; until
        // then the input standing in is only shown, so the choice is not lost.
        if (names[selected] == heldChoice_) heldChoice_.clear();
        FollowLevel();
        return;
    }
    if (previousIndex >= 0 && names[selected] == previousName) {
        // The same source, perhaps at another place: only its level may have changed.
        FollowLevel();
    } else {
        // The chosen input is gone and the library switched the server's default on: applied as a
        // user's choice is.
        ComboBox1Change();
    }
}

void TForm1::FollowLevel() {
    // While the user holds the slider, their value wins; it is looked at again when it is let go.
    if (destroyed_ || TrackBar1->isSliderDown()) return;
    if (sinceUserLevel_.isValid() && sinceUserLevel_.elapsed() < kLevelEchoMs) {
        // Right after the user's move the level read may still be the one before it, which would
        // pull the slider back under the user's keys: looked at once more a little later.
        if (!levelLookAgain_) {
            levelLookAgain_ = true;
            QTimer::singleShot(kLevelEchoMs, this, [this] {
                levelLookAgain_ = false;
                FollowLevel();
            });
        }
        return;
    }
    const auto percent = recorder::ReadLevelPercent(ComboBox1->currentIndex());
    if (!percent || *percent == TrackBar1->value()) return;
    followingLevel_ = true;
    TrackBar1->setValue(*percent);
    followingLevel_ = false;
    ShowLevelLabel();
}

void TForm1::WatchCapture() {
    if (recorder_ != nullptr && recorder_->CaptureEndedByItself()) FinishEndedRecording();
}

void TForm1::UpdateInputInfo() {
    // A level the library cannot report leaves the slider where it is and writes nothing back.
    if (const auto percent = recorder::ReadLevelPercent(ComboBox1->currentIndex())) {
        TrackBar1->setValue(*percent);
    }
    ShowLevelLabel();
}

void TForm1::TrackBar1Change() {
    // A level that came from elsewhere is only shown: writing it back would fight the other program.
    if (!followingLevel_) recorder::WriteLevelPercent(ComboBox1->currentIndex(), TrackBar1->value());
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
        captureWatch_->start();
        sleepLock_->Acquire();
    }
    if (outcome == recorder::StartOutcome::Failed) {
        app::ShowMessage(this, app::MessageKind::Error, QStringLiteral("Aufnahme ist nicht möglich"));
    }
}

void TForm1::StopRecording() {
    if (FinishRecording() == recorder::StopOutcome::NotPlayable) {
        app::ShowMessage(this, app::MessageKind::Error,
                         QStringLiteral("Fehler! Wave-Datei konnte nicht erzeugt werden"));
    }
}

recorder::StopOutcome TForm1::FinishRecording() {
    captureWatch_->stop();
    const recorder::StopOutcome outcome = recorder_->StopRecording();
    sleepLock_->Release();
    ApplyCommandStates();
    // What changed during the recording: the list is taken now that no capture runs.
    FollowLibrary();
    return outcome;
}

void TForm1::FinishEndedRecording() {
    const recorder::EndCause cause = recorder_->CaptureEndCause();
    // One message: when no stream can be made either (the server is gone), the cause explains it.
    FinishRecording();
    app::ShowMessage(this, app::MessageKind::Error, EndMessage(cause));
}

void TForm1::Abspielen1Click() { recorder_->Play(); }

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
    // The image must not change while it is written: no recording starts until the save has ended.
    recorder_->BeginSave();
    ApplyCommandStates();
    const recorder::SaveResult result = app::RunSave(
        this, [&](const recorder::SaveProgress& progress) { return recorder_->Save(target, progress); });
    recorder_->EndSave();
    ApplyCommandStates();
    if (!result.ok && !result.cancelled) {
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

void TForm1::Info1Click() { ShowInfoMessage(); }

void TForm1::ShowInfoMessage() {
    app::ShowMessage(this, app::MessageKind::Information, app::InfoLines().join(QLatin1Char('\n')));
}

void TForm1::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TForm1::FormClose() {
    // Closing frees the window; as the main window its going ends the event loop.
    setAttribute(Qt::WA_DeleteOnClose);
}

void TForm1::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    captureWatch_->stop();
    // No wake may reach the window once it goes.
    if (notifySet_) BASS_RecordSetNotify(nullptr, nullptr);
    // The library's threads read the image: they are stopped before it goes.
    BASS_RecordFree();
    BASS_Free();
    sleepLock_->Release();
    recorder_.reset();
    WaveStream.reset();
}
