// A system bus that answers the handshake and Hello, and then nothing: the record command must not wait
// for it, neither for the sleep lock nor for the sleep signal's subscription.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include "FormFixture.h"
#include "StallingBus.h"

namespace {

StallingBus* stallingBus = nullptr;
std::string busProblem;

class StallingSystemBusTest : public FormFixture {
protected:
    void SetUp() override {
        if (!busProblem.empty()) GTEST_SKIP() << busProblem;
        FormFixture::SetUp();
    }
};

long CallsTo(const std::string& member) {
    const std::vector<std::string> members = stallingBus->Members();
    return std::count(members.begin(), members.end(), member);
}

TEST_F(StallingSystemBusTest, TheFirstRecordClickKeepsTheWindowAnswering) {
    TForm1& form = Create(TwoInputs());
    // The longest the window's event loop went without a turn, from just before the click until the
    // program has asked the bus for both locks.
    QElapsedTimer sinceTurn;
    qint64 longest = 0;
    QTimer turns;
    turns.setInterval(10);
    QObject::connect(&turns, &QTimer::timeout, &form, [&] { longest = std::max(longest, sinceTurn.restart()); });
    sinceTurn.start();
    turns.start();

    Record();
    EXPECT_EQ(Commands().caption, "Stopp");
    // The bus is reached on a thread of its own; once it is there, the locks are asked for. A window
    // that waited on the bus's silence would ask for them only after libdbus's own deadline (25 s).
    EXPECT_TRUE(QTest::qWaitFor([] { return CallsTo("Inhibit") >= 2; }, 60000))
        << "the locks were asked for; the bus was sent: " << testing::PrintToString(stallingBus->Members());
    longest = std::max(longest, sinceTurn.elapsed());
    turns.stop();
    EXPECT_GE(stallingBus->Greeted(), 1);
    // A watchdog, not a timing figure: a stall on the bus is libdbus's 25 s.
    EXPECT_LT(longest, 5000) << "the window's event loop stood still for " << longest << " ms";
    EXPECT_FALSE(form.HoldsSleepLock()) << "the bus never answered";

    Record();
    EXPECT_EQ(Commands().caption, "Aufnahme");
    EXPECT_TRUE(messages.empty());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    StallingBus bus;
    busProblem = bus.Listen();
    stallingBus = &bus;
    // Before anything reaches for a bus: libdbus reads the address once.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
