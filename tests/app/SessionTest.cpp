// A take and the desktop session: a sleep that ended the take, and the ways the program ends, of
// which only the user's own close of the window gives the take up.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>

#include "FormFixture.h"
#include "PcmFormat.h"
#include "QuitSignals.h"
#include "TakeFile.h"

using scripted::CallsOf;
using Strings = std::vector<std::string>;
using States = FormFixture::States;

namespace {

const States kRecorded{"Aufnahme", true, true, true};
const States kNothing{"Aufnahme", false, false, true};

class SessionTest : public FormFixture {
protected:
    // Starts a take and hands it a second of sound.
    void RecordASecond() {
        Record();
        ASSERT_EQ(Commands().caption, "Stopp");
        const std::vector<std::uint8_t> second(pelvaro::kFrameRate * recorder::kFrameBytes, 0x21);
        ASSERT_TRUE(scripted::Deliver(second.data(), static_cast<std::uint32_t>(second.size())));
    }

    // A close of the window as the window manager asks it.
    void CloseWindow() {
        QCloseEvent close;
        QCoreApplication::sendEvent(&Form(), &close);
    }
};

TEST_F(SessionTest, ATakeEndedByALongSleepSaysWhenTheMachineWentToSleep) {
    Create(TwoInputs());
    RecordASecond();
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
    std::function<void(SessionTest&, TForm1&)> end;
    bool kept;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// A signal that ends the program (SIGTERM, SIGHUP), handled as the program does.
template <int kSignal>
void Signal(SessionTest&, TForm1& form) {
    bool handled = false;
    const app::QuitSignals quitSignals([&](int number) {
        EXPECT_EQ(number, kSignal);
        form.EndWithoutDiscarding();
        handled = true;
    });
    ASSERT_TRUE(quitSignals.Installed());
    ASSERT_EQ(raise(kSignal), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled; }, 5000));
}

// The event loop ends without a close of the window, as when the session manager quits the program.
void Quit(SessionTest&, TForm1&) {
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
}

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> {
public:
    static void Close(SessionTest& test, TForm1&) { static_cast<SessionEndTest&>(test).CloseWindow(); }
};

const EndCase kEndCases[] = {
    {"UserClosesDuringATake", true, SessionEndTest::Close, false},
    {"UserClosesAfterTheStop", false, SessionEndTest::Close, false},
    // Qt closes the windows itself once the session manager has asked.
    {"SessionEndsThenClosesDuringATake", true,
     [](SessionTest& test, TForm1& form) {
         form.SessionEnding();
         SessionEndTest::Close(test, form);
     },
     true},
    {"SessionEndsThenClosesAfterTheStop", false,
     [](SessionTest& test, TForm1& form) {
         form.SessionEnding();
         SessionEndTest::Close(test, form);
     },
     true},
    {"TerminatedDuringATake", true, Signal<SIGTERM>, true},
    {"HungUpDuringATake", true, Signal<SIGHUP>, true},
    {"QuitDuringATake", true, Quit, true},
};

TEST_P(SessionEndTest, OnlyTheUsersCloseGivesTheTakeUp) {
    const EndCase& c = GetParam();
    TForm1& form = Create(TwoInputs());
    RecordASecond();
    if (!c.duringTake) {
        Record();
        messages.clear();
    }
    c.end(*this, form);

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
    const QDir takes(QString::fromStdString(recorder::DefaultTakeFolder()));
    EXPECT_EQ(takes.entryList(QDir::Files).size(), c.kept ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The session manager asked, but the logout was cancelled: the user goes on working, and a close of
// the window later is the user's own again.
TEST_F(SessionTest, ACancelledLogoutLeavesTheUsersCloseAsItWas) {
    TForm1& form = Create(TwoInputs());
    form.SessionEnding();
    RecordASecond();
    Record();
    CloseWindow();
    EXPECT_FALSE(form.Image()->HasData());
}

}  // namespace
