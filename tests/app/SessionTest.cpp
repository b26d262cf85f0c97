// A take and the desktop session: a sleep that ended the take, and the ways the program ends, of
// which only the user's own close of the window gives the take up, whatever shows meanwhile.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qwindowsysteminterface.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "FormFixture.h"
#include "PcmFormat.h"
#include "QuitSignals.h"
#include "SaveProgress.h"
#include "TakeFile.h"

using scripted::CallsOf;
using States = FormFixture::States;

namespace {

const States kRecorded{"Aufnahme", true, true, true};
const States kNothing{"Aufnahme", false, false, true};
// Only a bound for a program that does not end: it ends within moments.
constexpr int kWatchdogMs = 30000;

std::vector<std::uint8_t> ReadBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    return {bytes.begin(), bytes.end()};
}

int TakeFiles() {
    return static_cast<int>(QDir(QString::fromStdString(recorder::DefaultTakeFolder())).entryList(QDir::Files).size());
}

// Runs the program's event loop, as main does, with `begin` as its first event, until the loop ends.
// False when the watchdog had to end it.
bool RunUntilEnded(const std::function<void()>& begin) {
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        watchdogFired = true;
        QCoreApplication::exit(1);
    });
    watchdog.start(kWatchdogMs);
    QTimer::singleShot(0, qApp, begin);
    QCoreApplication::exec();
    return !watchdogFired;
}

// The program's own answer to SIGTERM, SIGHUP and the session manager's request to end; `after`
// runs once it has answered.
struct ProgramsQuitSignals {
    explicit ProgramsQuitSignals(std::function<void()> after = {})
        : handler([after = std::move(after)](int) {
              EndProgramFromOutside();
              if (after) after();
          }) {}
    app::QuitSignals handler;
};

class SessionTest : public FormFixture {
protected:
    // Starts a take and hands it `bytes` of sound (a second by default).
    void RecordSome(std::size_t bytes = pelvaro::kFrameRate * recorder::kFrameBytes) {
        Record();
        ASSERT_EQ(Commands().caption, "Stopp");
        const std::vector<std::uint8_t> sound(bytes, 0x21);
        ASSERT_TRUE(scripted::Deliver(sound.data(), static_cast<std::uint32_t>(sound.size())));
    }

    // A close of the window as the window manager asks it.
    void CloseWindow() {
        QCloseEvent close;
        QCoreApplication::sendEvent(&Form(), &close);
    }
};

TEST_F(SessionTest, ATakeEndedByALongSleepSaysWhenTheMachineWentToSleep) {
    Create(TwoInputs());
    RecordSome();
    const QDateTime asleep(QDate(2026, 12, 17), QTime(14, 3, 41));
    scripted::NoteSleptAt(asleep.toMSecsSinceEpoch());
    scripted::EndCapture(kEndSlept, true);
    RunPosted();

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Error);
    EXPECT_EQ(messages[0].text,
              QStringLiteral("Die Aufnahme wurde beendet: Der Rechner ist um 14:03 Uhr in den Ruhezustand gegangen."));
    // Kept and playable, and not resumed by itself.
    EXPECT_EQ(Commands(), kRecorded);
    EXPECT_EQ(Form().Image()->Size(), recorder::kHeaderBytes + pelvaro::kFrameRate * recorder::kFrameBytes);
    EXPECT_EQ(CallsOf("BASS_RecordStart").size(), 1u);
}

// How the window comes to its end, and whether the take is kept.
struct EndCase {
    const char* name;
    bool duringTake;
    std::function<void(SessionTest&)> end;
    bool kept;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> {
public:
    static void Close(SessionTest& test) { static_cast<SessionEndTest&>(test).CloseWindow(); }

    // The session manager's requests to save, at its first contact with a new program and at each
    // checkpoint, then the user's own close.
    static void SaveRequestsThenClose(SessionTest& test) {
        QGuiApplicationPrivate::instance()->saveState();
        QGuiApplicationPrivate::instance()->commitData();
        Close(test);
    }

    // `end` while the program's loop runs, with the program's handling of the signals; the loop ends.
    static void EndRunning(const std::function<void()>& end) {
        const ProgramsQuitSignals quitSignals;
        ASSERT_TRUE(quitSignals.handler.Installed());
        EXPECT_TRUE(RunUntilEnded(end)) << "the program's loop ended";
    }

    template <int kSignal>
    static void Signal(SessionTest&) {
        EndRunning([] { ASSERT_EQ(raise(kSignal), 0); });
    }

    // The session manager's "die", as Qt hands it to the program.
    static void SessionManagerEnds(SessionTest&) {
        EndRunning([] { QWindowSystemInterface::handleApplicationTermination<QWindowSystemInterface::SynchronousDelivery>(); });
    }

    // The event loop ends without a close of the window or a signal.
    static void LoopEnds(SessionTest&) {
        EXPECT_TRUE(RunUntilEnded([] { QCoreApplication::exit(0); }));
    }
};

const EndCase kEndCases[] = {
    {"UserClosesDuringATake", true, SessionEndTest::Close, false},
    {"UserClosesAfterTheStop", false, SessionEndTest::Close, false},
    {"UserClosesAfterTheSessionManagersSaveRequestsDuringATake", true, SessionEndTest::SaveRequestsThenClose, false},
    {"UserClosesAfterTheSessionManagersSaveRequestsAfterTheStop", false, SessionEndTest::SaveRequestsThenClose,
     false},
    {"SessionManagerEndsDuringATake", true, SessionEndTest::SessionManagerEnds, true},
    {"SessionManagerEndsAfterTheStop", false, SessionEndTest::SessionManagerEnds, true},
    {"TerminatedDuringATake", true, SessionEndTest::Signal<SIGTERM>, true},
    {"HungUpDuringATake", true, SessionEndTest::Signal<SIGHUP>, true},
    {"HungUpAfterTheStop", false, SessionEndTest::Signal<SIGHUP>, true},
    {"LoopEndsDuringATake", true, SessionEndTest::LoopEnds, true},
};

TEST_P(SessionEndTest, OnlyTheUsersCloseGivesTheTakeUp) {
    const EndCase& c = GetParam();
    TForm1& form = Create(TwoInputs());
    // On screen, as the program's window is: Qt's own handling of an end closes shown windows.
    form.show();
    RecordSome();
    if (!c.duringTake) {
        Record();
        messages.clear();
    }
    c.end(*this);

    // A take that ran is stopped, so that what it captured is in the image, and nothing is asked.
    EXPECT_FALSE(scripted::CaptureRunning());
    EXPECT_EQ(CallsOf("BASS_ChannelStop(100)").size(), 1u);
    EXPECT_TRUE(messages.empty());
    if (c.kept) {
        EXPECT_EQ(Commands(), kRecorded);
        EXPECT_EQ(form.Image()->Size(), recorder::kHeaderBytes + pelvaro::kFrameRate * recorder::kFrameBytes);
    } else {
        EXPECT_EQ(Commands(), kNothing);
        EXPECT_FALSE(form.Image()->HasData());
    }
    // The take file stays for the next start only where the take is kept.
    EXPECT_EQ(TakeFiles(), c.kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Raises `signal` once, as soon as the first dialog is shown; a dialog's own event loop then runs.
class RaiseWhenADialogShows : public QObject {
public:
    explicit RaiseWhenADialogShows(int signal) : signal_(signal) { qApp->installEventFilter(this); }
    bool Raised() const { return raised_; }
    QString Shown() const { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!raised_ && event->type() == QEvent::Show && qobject_cast<QDialog*>(watched) != nullptr) {
            raised_ = true;
            shown_ = QString::fromLatin1(watched->metaObject()->className());
            EXPECT_EQ(raise(signal_), 0);
        }
        return false;
    }

private:
    int signal_;
    bool raised_ = false;
    QString shown_;
};

// A save held at its first step past the first chunk until the program has answered the signal, so
// that the end finds it running.
struct SaveHeldUntilTheEnd {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> releasedInTime{true};
    bool ended = false;

    SaveHeldUntilTheEnd() {
        app::SetSaveStepHook([this](std::uint64_t written, std::uint64_t total) {
            if (written == 0 || written == total || held.exchange(true)) return;
            if (released.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready)
                releasedInTime = false;
        });
    }
    ~SaveHeldUntilTheEnd() { app::SetSaveStepHook({}); }
    void Release() {
        if (!std::exchange(ended, true)) release.set_value();
    }
};

// What shows when the signal comes.
struct DialogCase {
    const char* name;
    const char* dialogClass;
    int signal;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class WhateverShowsTest : public SessionTest, public ::testing::WithParamInterface<DialogCase> {
protected:
    void TearDown() override {
        app::SetProgressRunner({});
        SessionTest::TearDown();
    }
    QTemporaryDir dir_;
};

TEST_P(WhateverShowsTest, ASignalEndsTheProgramAndKeepsTheTake) {
    const DialogCase& c = GetParam();
    const std::string dialog = c.name;
    TForm1& form = Create(TwoInputs());
    // On screen, as the program's window is: a dialog over it blocks it.
    form.show();
    // A take long enough for a save that shows its progress.
    RecordSome(dialog == "SaveProgress" ? (20u << 20) : 4000);
    Record();
    messages.clear();
    const std::uint64_t size = form.Image()->Size();
    const QString target = dir_.filePath(QStringLiteral("alt.wav"));
    const std::vector<std::uint8_t> old(3000, 0x44);
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(old.data()), static_cast<qint64>(old.size()));
    }
    // The real dialogs with their own event loops, in place of the fixture's stand-ins.
    app::SetMessageSink({});
    std::optional<SaveHeldUntilTheEnd> hold;
    std::function<void()> open;
    if (dialog == "Message") {
        open = [&] { form.Info1->trigger(); };
    } else if (dialog == "FileDialog") {
        app::SetSaveChooser({});
        open = [&] { form.Speichern1->trigger(); };
    } else {
        hold.emplace();
        open = [&] { Save(target); };
    }

    const ProgramsQuitSignals quitSignals([&] {
        if (hold) hold->Release();
    });
    ASSERT_TRUE(quitSignals.handler.Installed());
    const RaiseWhenADialogShows raiser(c.signal);
    EXPECT_TRUE(RunUntilEnded(open)) << "the program's loop ended";
    EXPECT_TRUE(raiser.Raised());
    EXPECT_EQ(raiser.Shown().toStdString(), c.dialogClass);

    // The take is kept for the next start, and a save was stopped with its target untouched.
    EXPECT_EQ(form.Image()->Size(), size);
    EXPECT_EQ(TakeFiles(), 1);
    EXPECT_EQ(ReadBytes(target), old);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("alt.wav")})
        << "nothing of the stopped save is left";
    if (hold) {
        EXPECT_TRUE(hold->held) << "the save was under way";
        EXPECT_TRUE(hold->releasedInTime) << "the program did not wait for the held save before answering";
    }
    EXPECT_TRUE(form.A1->isEnabled()) << "the save's end was followed through";
}

INSTANTIATE_TEST_SUITE_P(Dialogs, WhateverShowsTest,
                         ::testing::Values(DialogCase{"Message", "QMessageBox", SIGTERM},
                                           DialogCase{"FileDialog", "QFileDialog", SIGHUP},
                                           DialogCase{"SaveProgress", "app::SaveProgressDialog", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start-up message of a device that does not open shows before the program's loop runs.
TEST_F(SessionTest, ASignalEndsTheStartUpWhileItsMessageShows) {
    app::SetMessageSink({});
    const ProgramsQuitSignals quitSignals;
    ASSERT_TRUE(quitSignals.handler.Installed());
    const RaiseWhenADialogShows raiser(SIGTERM);
    // Only a bound, should the message stay: it closes the message box, and the test fails.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool watchdogFired = false;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        watchdogFired = true;
        if (QWidget* shown = QApplication::activeModalWidget()) shown->close();
    });
    watchdog.start(kWatchdogMs);
    scripted::Script script = TwoInputs();
    script.init = 0;
    const TForm1& form = Create(script);
    watchdog.stop();
    EXPECT_FALSE(watchdogFired) << "the message ended with the signal";
    EXPECT_TRUE(raiser.Raised());
    EXPECT_EQ(raiser.Shown().toStdString(), "QMessageBox");
    EXPECT_TRUE(form.StartupFailed());
    // Every loop begun from now on would return at once, as the program's own would: the next tests
    // run theirs afresh.
    EXPECT_TRUE(RunUntilEnded([] { QCoreApplication::quit(); }));
}

}  // namespace
