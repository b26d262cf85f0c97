// The library's wake reaches the window from the library's own thread, where an exception has nowhere
// to go: it must not need memory. This binary replaces operator new with one that, while armed, refuses
// every allocation of the thread that calls the wake.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QSlider>
#include <QTest>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "InputFollower.h"
#include "ScriptedBass.h"

namespace {

std::atomic<bool> gArmed{false};
std::atomic<long> gRefused{0};

bool OnWakeThread() {
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
           std::strcmp(name, scripted::kWakeThreadName) == 0;
}

void* Allocate(std::size_t size) {
    if (gArmed.load(std::memory_order_acquire) && OnWakeThread()) {
        gRefused.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* TestAllocate(std::size_t size) { return Allocate(size); }

#include "ReplacedAllocation.h"

namespace {

TEST(Wake, NeedsNoMemoryOnTheLibrarysThreadAndIsFollowed) {
    scripted::Script script;
    script.inputs = {{"Mikrofon", true, 0.5f}};
    scripted::Reset(script);
    ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
    QComboBox list;
    QSlider slider{Qt::Horizontal};
    slider.setRange(0, 100);
    app::InputFollower follower(list, slider, {[] { return false; }, [] { return false; }, [] {}, {}, {}}, {});
    follower.Start();
    ASSERT_EQ(list.count(), 1);

    // A device comes while the wake's thread can have no memory at all.
    scripted::Current().freshInputs = std::vector<scripted::Input>{{"Mikrofon", true, 0.5f}, {"USB", false, 0.5f}};
    gArmed.store(true, std::memory_order_release);
    const bool called = scripted::RaiseChange();
    gArmed.store(false, std::memory_order_release);
    ASSERT_TRUE(called);
    // The double's own thread may have been refused on its way; the wake itself asked for nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.count() == 2; }, 10000)) << "the wake was followed";
    EXPECT_EQ(list.itemText(1), QStringLiteral("USB"));

    // And the next one too.
    scripted::Current().freshInputs = std::vector<scripted::Input>{{"Mikrofon", true, 0.5f}};
    ASSERT_TRUE(scripted::RaiseChange());
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.count() == 1; }, 10000));
    follower.Stop();
    BASS_RecordFree();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
