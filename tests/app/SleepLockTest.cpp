// The locks that keep the system awake during a recording and tell the desktop of it, against mocks of
// logind on a private system bus and of the inhibit portal on a private session bus that this program
// starts for itself.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <chrono>
#include <thread>

#include "FormFixture.h"
#include "PrivateBus.h"

using Strings = std::vector<std::string>;

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

QString busProblem;
QString portalProblem;
PrivateBus* portalBus = nullptr;

struct Inhibitor {
    std::string what, who, why, mode;
    auto operator<=>(const Inhibitor&) const = default;
};

void PrintTo(const Inhibitor& i, std::ostream* os) {
    *os << "{" << i.what << ", " << i.who << ", " << i.why << ", " << i.mode << "}";
}

// The locks the logind mock holds now, in order.
std::vector<Inhibitor> Inhibitors() {
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        kLogind, kLogindPath, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
    std::vector<Inhibitor> found;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        ADD_FAILURE() << "ListInhibitors: " << reply.errorMessage().toStdString();
        return found;
    }
    const auto list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        found.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
    }
    list.endArray();
    std::sort(found.begin(), found.end());
    return found;
}

// logind announces a sleep (true) or the wake after it (false).
void PrepareForSleep(bool sleeping) {
    QDBusMessage signal = QDBusMessage::createMethodCall(kLogind, kLogindPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                       QStringLiteral("EmitSignal"));
    signal << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
         << QVariantList{QVariant::fromValue(QDBusVariant(sleeping))};
    const QDBusMessage reply = QDBusConnection::systemBus().call(signal);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// What the portal mock was asked, in order: "Inhibit <window>|<flags>|<reason>", "Close <request>".
std::vector<std::string> PortalLog() {
    const QDBusMessage reply = portalBus->Bus().call(
        QDBusMessage::createMethodCall(kPortal, kPortalPath, QStringLiteral("de.pelvaro.Test"), QStringLiteral("Log")));
    std::vector<std::string> log;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        ADD_FAILURE() << "Log: " << reply.errorMessage().toStdString();
        return log;
    }
    for (const QString& line : reply.arguments().at(0).toStringList()) log.push_back(line.toStdString());
    return log;
}

const Inhibitor kBlockLock{"sleep:idle", "Pelvaro", "Aufnahme läuft", "block"};
const Inhibitor kDelayLock{"sleep", "Pelvaro", "Aufnahme läuft", "delay"};
const std::vector<Inhibitor> kPelvaroLocks{kDelayLock, kBlockLock};  // in sorted order
// Logout, user switch, suspend and idle; no window is named.
const std::string kPortalInhibit = "Inhibit |15|Aufnahme läuft";

class SleepLockTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.isEmpty()) GTEST_SKIP() << busProblem.toStdString();
        FormFixture::SetUp();
        ASSERT_TRUE(Inhibitors().empty());
    }

    // Waits until the mock holds exactly `expected`.
    static bool LocksBecome(const std::vector<Inhibitor>& expected) {
        return QTest::qWaitFor([&] { return Inhibitors() == expected; }, 5000);
    }
};

TEST_F(SleepLockTest, TakenAtStartReleasedAtStop) {
    TForm1& form = Create(TwoInputs());
    Record();
    EXPECT_TRUE(LocksBecome(kPelvaroLocks)) << testing::PrintToString(Inhibitors());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.HoldsSleepLock() && form.HoldsSleepDelay(); }, 5000))
        << "the answers are read";
    Record();
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
    EXPECT_FALSE(form.HoldsSleepLock());
    EXPECT_FALSE(form.HoldsSleepDelay());
    // And again for the next recording.
    Record();
    EXPECT_TRUE(LocksBecome(kPelvaroLocks));
    Record();
    EXPECT_TRUE(LocksBecome({}));
    EXPECT_TRUE(messages.empty());
}

TEST_F(SleepLockTest, ReleasedWhenTheRecordingEndsByItself) {
    Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome(kPelvaroLocks));
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
}

TEST_F(SleepLockTest, ReleasedWhenTheWindowClosesDuringARecording) {
    Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome(kPelvaroLocks));
    Destroy();
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
}

// The Inhibit has gone out and logind holds the lock for it, but its answer has not been read: the
// window's thread handles no event from the moment the recording starts until it is stopped.
TEST_F(SleepLockTest, StoppedBeforeLogindAnsweredHoldsNothing) {
    TForm1& form = Create(TwoInputs());
    // A first recording reaches the system bus; from then on a start asks for the locks at once.
    Record();
    ASSERT_TRUE(LocksBecome(kPelvaroLocks)) << testing::PrintToString(Inhibitors());
    Record();
    ASSERT_TRUE(LocksBecome({}));

    Record();
    bool asked = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !asked && std::chrono::steady_clock::now() < until;) {
        asked = Inhibitors() == kPelvaroLocks;  // a blocking call: no events run
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked) << "the Inhibits went out and logind holds their locks";
    ASSERT_FALSE(form.HoldsSleepLock()) << "the answers are still pending";
    Record();
    // The answers are read now; a descriptor kept from them would still hold a lock.
    EXPECT_TRUE(LocksBecome({})) << testing::PrintToString(Inhibitors());
    EXPECT_FALSE(form.HoldsSleepLock());
    EXPECT_TRUE(messages.empty());
}

// A sleep that comes during a take all the same: the library is told before the delay lock goes, so
// that the capture ends cleanly; the wake is told too, and the delay lock is taken again.
TEST_F(SleepLockTest, SleepDuringATakeIsToldThenTheDelayLockGoes) {
    TForm1& form = Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome(kPelvaroLocks));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.HoldsSleepDelay(); }, 5000));
    std::vector<bool> delayHeldWhenTold;
    scripted::WatchCalls([&](const std::string& call) {
        if (call.rfind("BASS_RecordNoteSleep(", 0) == 0) delayHeldWhenTold.push_back(form.HoldsSleepDelay());
    });

    PrepareForSleep(true);
    EXPECT_TRUE(LocksBecome({kBlockLock})) << testing::PrintToString(Inhibitors());
    EXPECT_EQ(scripted::CallsOf("BASS_RecordNoteSleep"), Strings{"BASS_RecordNoteSleep(1)"});
    EXPECT_EQ(delayHeldWhenTold, std::vector<bool>{true}) << "told while the sleep was still held off";

    PrepareForSleep(false);
    EXPECT_TRUE(LocksBecome(kPelvaroLocks)) << testing::PrintToString(Inhibitors());
    EXPECT_EQ(scripted::CallsOf("BASS_RecordNoteSleep"), (Strings{"BASS_RecordNoteSleep(1)", "BASS_RecordNoteSleep(0)"}));
    EXPECT_EQ(Commands().caption, "Stopp");

    Record();
    EXPECT_TRUE(LocksBecome({}));
    EXPECT_TRUE(messages.empty());
}

// The sleep signal is followed from any sender on the bus, so that subscribing never waits for it;
// only logind's own counts.
TEST_F(SleepLockTest, ASleepSignalFromAnotherSenderIsNotLoginds) {
    Create(TwoInputs());
    Record();
    ASSERT_TRUE(LocksBecome(kPelvaroLocks));
    QDBusMessage spoof = QDBusMessage::createSignal(kLogindPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("PrepareForSleep"));
    spoof << true;
    ASSERT_TRUE(QDBusConnection::systemBus().send(spoof));
    // logind's own, after it: a wake that, after a sleep, would be told, then a sleep.
    PrepareForSleep(false);
    PrepareForSleep(true);
    EXPECT_TRUE(LocksBecome({kBlockLock})) << testing::PrintToString(Inhibitors());
    EXPECT_TRUE(QTest::qWaitFor([] { return !scripted::CallsOf("BASS_RecordNoteSleep").empty(); }, 5000));
    EXPECT_EQ(scripted::CallsOf("BASS_RecordNoteSleep"), Strings{"BASS_RecordNoteSleep(1)"})
        << "the other sender's sleep was taken for logind's";
    Record();
}

class PortalTest : public SleepLockTest {
protected:
    void SetUp() override {
        if (!portalProblem.isEmpty()) GTEST_SKIP() << portalProblem.toStdString();
        SleepLockTest::SetUp();
    }

    // What the portal is asked from now on; its mock serves every test of the run.
    class Log {
    public:
        Log() : before_(PortalLog()) {}
        std::vector<std::string> New() const {
            const std::vector<std::string> all = PortalLog();
            return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before_.size(), all.size())), all.end()};
        }
        bool Becomes(const std::vector<std::string>& expected) const {
            return QTest::qWaitFor([&] { return New() == expected; }, 5000);
        }
        // The closing of the `n`th request made from now on.
        std::string Closed(int n) const {
            const auto made = std::count_if(before_.begin(), before_.end(),
                                            [](const std::string& line) { return line.rfind("Inhibit ", 0) == 0; });
            return "Close /org/freedesktop/portal/desktop/request/pelvaro/" + std::to_string(made + n);
        }

    private:
        const std::vector<std::string> before_;
    };
};

TEST_F(PortalTest, AskedAtTheStartClosedAtTheStop) {
    TForm1& form = Create(TwoInputs());
    const Log log;
    Record();
    EXPECT_TRUE(log.Becomes({kPortalInhibit})) << testing::PrintToString(log.New());
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.HoldsPortalInhibit(); }, 5000));
    // The portal is no reason to give up logind's locks.
    EXPECT_TRUE(LocksBecome(kPelvaroLocks));
    Record();
    EXPECT_TRUE(log.Becomes({kPortalInhibit, log.Closed(1)})) << testing::PrintToString(log.New());
    EXPECT_FALSE(form.HoldsPortalInhibit());

    // A take that ends by itself closes its request too.
    Record();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.HoldsPortalInhibit(); }, 5000));
    scripted::EndCapture(kEndInputGone, true);
    RunPosted();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(log.Becomes({kPortalInhibit, log.Closed(1), kPortalInhibit, log.Closed(2)}))
        << testing::PrintToString(log.New());
    EXPECT_FALSE(form.HoldsPortalInhibit());
}

// A portal that has the call and never answers holds up nothing; its request, when its answer comes
// after the stop, is closed then.
TEST_F(PortalTest, APortalThatDoesNotAnswerHoldsNothingUp) {
    TForm1& form = Create(TwoInputs());
    // A first take reaches the session bus, so that the next start asks the portal at once.
    const Log first;
    Record();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.HoldsPortalInhibit(); }, 5000));
    Record();
    ASSERT_TRUE(first.Becomes({kPortalInhibit, first.Closed(1)})) << testing::PrintToString(first.New());
    const Log log;

    portalBus->Freeze(true);
    Record();
    bool answered = false;
    QTimer::singleShot(0, &form, [&answered] { answered = true; });
    EXPECT_TRUE(QTest::qWaitFor([&answered] { return answered; }, 2000)) << "the window takes events";
    EXPECT_EQ(Commands().caption, "Stopp");
    EXPECT_TRUE(LocksBecome(kPelvaroLocks)) << "logind's locks are held beside it";
    const std::vector<std::uint8_t> block(3840, 0x11);
    EXPECT_TRUE(scripted::Deliver(block.data(), static_cast<std::uint32_t>(block.size())));
    EXPECT_FALSE(form.HoldsPortalInhibit());
    Record();
    EXPECT_EQ(Commands().caption, "Aufnahme");
    EXPECT_TRUE(Commands().play) << "the take was recorded";
    EXPECT_GT(form.Image()->Size(), block.size());

    portalBus->Freeze(false);
    EXPECT_TRUE(log.Becomes({kPortalInhibit, log.Closed(1)})) << testing::PrintToString(log.New());
    EXPECT_FALSE(form.HoldsPortalInhibit());
    EXPECT_TRUE(messages.empty());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    PrivateBus system;
    PrivateBus session;
    portalBus = &session;
    // Listing the tests needs no bus.
    if (!GTEST_FLAG_GET(list_tests)) {
        busProblem = system.StartBus(QStringLiteral("system"));
        portalProblem = session.StartBus(QStringLiteral("session"));
        if (busProblem.isEmpty()) busProblem = system.StartMock(QStringLiteral("logind"), kLogind);
        if (portalProblem.isEmpty())
            portalProblem = session.StartMock(QStringLiteral(PELVARO_INHIBIT_PORTAL_TEMPLATE), kPortal);
    }
    return RUN_ALL_TESTS();
}
