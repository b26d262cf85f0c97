// A system and a session bus that take connections and never answer, as a stalled dbus-daemon does:
// neither the record command nor a notification must wait for them.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BusProbe.h"
#include "FormFixture.h"
#include "Notifier.h"
#include "StallingBus.h"

namespace {

// A unix socket that listens and answers nobody; connections wait in its backlog.
class SilentBus {
public:
    // Answers why it could not listen, or an empty text.
    std::string Listen() { return ListenInFreshFolder("pelvaro-silent-bus", 0, folder_, path_, socket_); }
    std::string Address() const { return "unix:path=" + path_; }
    // Takes a connection that waits, without answering it; false when none has come.
    bool TakeWaitingConnection() {
        const int peer = accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0) return false;
        peers_.push_back(peer);
        return true;
    }
    // Whether every connection taken has been given up by the other side.
    bool AllGivenUp() const {
        for (const int peer : peers_) {
            char byte[256];
            ssize_t got;
            while ((got = recv(peer, byte, sizeof byte, 0)) > 0) {
            }
            if (got != 0) return false;  // nothing more to read, but not closed either
        }
        return !peers_.empty();
    }
    // Hangs up: whoever still waits for an answer is told at once.
    ~SilentBus() {
        for (const int peer : peers_) close(peer);
        if (socket_ >= 0) close(socket_);
        if (!path_.empty()) unlink(path_.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
    }

private:
    std::string folder_;
    std::string path_;
    int socket_ = -1;
    std::vector<int> peers_;
};

SilentBus* silentBus = nullptr;
SilentBus* silentSession = nullptr;
std::string busProblem;

class SilentSystemBusTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.empty()) GTEST_SKIP() << busProblem;
        FormFixture::SetUp();
    }
};

TEST_F(SilentSystemBusTest, RecordingStartsAndTheWindowKeepsAnswering) {
    TForm1& form = Create(TwoInputs());
    Record();
    EXPECT_EQ(Commands().caption, "Stopp");
    // The program did reach for the bus, which now holds its connection unanswered.
    EXPECT_TRUE(QTest::qWaitFor([] { return silentBus->TakeWaitingConnection(); }, 2000));

    // The window takes events and commands while the bus stays silent.
    bool answered = false;
    QTimer::singleShot(0, &form, [&answered] { answered = true; });
    EXPECT_TRUE(QTest::qWaitFor([&answered] { return answered; }, 2000));
    Record();
    EXPECT_EQ(Commands().caption, "Aufnahme");
    EXPECT_FALSE(form.HoldsSleepLock());
    EXPECT_TRUE(messages.empty());

    // A second recording does not wait for the first connection either.
    Record();
    EXPECT_EQ(Commands().caption, "Stopp");
    Record();
    EXPECT_EQ(Commands().caption, "Aufnahme");

    // And the program gives the silent bus up, rather than waiting for it as long as it runs (and then
    // at its exit).
    EXPECT_TRUE(QTest::qWaitFor([] { return silentBus->AllGivenUp(); }, 4 * app::kBusAnswerTimeout.count()));
}

// The desktop's notifications reach for the session bus on a thread of their own; a silent one shows
// nothing, holds up neither the caller nor the notifier's end, and is given up.
TEST(NotifierOnASilentSessionBus, ShowsNothingAndGivesTheBusUp) {
    if (!busProblem.empty()) GTEST_SKIP() << busProblem;
    {
        app::Notifier notifier;
        notifier.Show({app::NoticeKind::InputAway, QStringLiteral("weg"), {}});
        EXPECT_TRUE(QTest::qWaitFor([] { return silentSession->TakeWaitingConnection(); }, 2000));
        notifier.Show({app::NoticeKind::Clipping, QStringLiteral("laut"), {}});  // waits for the bus too
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return silentSession->AllGivenUp(); }, 4 * app::kBusAnswerTimeout.count()));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    SilentBus bus;
    SilentBus session;
    busProblem = bus.Listen();
    if (busProblem.empty()) busProblem = session.Listen();
    silentBus = &bus;
    silentSession = &session;
    // Before anything reaches for a bus: libdbus reads the address once.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
    qputenv("DBUS_SESSION_BUS_ADDRESS", session.Address().c_str());
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
