// The follower on its own, on a bare list and slider against the scripted library: no window.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QSlider>
#include <QTest>

#include "InputFollower.h"
#include "ScriptedBass.h"

namespace {

using scripted::Input;
using Strings = std::vector<std::string>;

// Each test starts from two inputs, the second one on at level 0.75, with a follower that reads
// the recording and ended flags through its hooks and counts each finish and each level it shows.
class InputFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted::Script script;
        // With a 0–100 slider, the input that is on should come out selected at index 1 with the
        // slider at 75.
        script.inputs = {{"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}};
        scripted::Reset(script);
        ASSERT_NE(BASS_RecordInit(kDefaultDevice), 0);
        slider.setRange(0, 100);
        slider.setValue(75);
        // The first hook reports whether a recording runs, the second whether the capture has
        // ended, and the third counts each finish; the last two are left empty.
        app::InputFollower::Recording hooks{[this] { return recording; }, [this] { return ended; },
                                            [this] { ++finished; }, {}, {}};
        follower = std::make_unique<app::InputFollower>(list, slider, std::move(hooks), [this] { ++levelsShown; });
        follower->Start();
    }
    void TearDown() override {
        // The follower goes before BASS_RecordFree, so it is stopped while the scripted library is
        // still set up.
        follower.reset();
        BASS_RecordFree();
    }

    // The change is raised in the scripted library, then the posted events are delivered, so the
    // follower's reaction has run before the checks.
    void Wake() {
        ASSERT_TRUE(scripted::RaiseChange());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    Strings Listed() const {
        Strings names;
        for (int i = 0; i < list.count(); ++i) names.push_back(list.itemText(i).toStdString());
        return names;
    }

    QComboBox list;
    QSlider slider{Qt::Horizontal};
    bool recording = false;
    bool ended = false;
    int finished = 0;
    int levelsShown = 0;
    std::unique_ptr<app::InputFollower> follower;
};

TEST_F(InputFollowerTest, ListsAndSelectsTheInputThatIsOnThenFollowsChanges) {
    EXPECT_EQ(Listed(), (Strings{"Mikrofon", "Eingang"}));
    EXPECT_EQ(list.currentIndex(), 1);

    // A level set elsewhere shows, and is not the follower's to write.
    scripted::Current().inputs[1].level = 0.3f;
    // The calls are forgotten first, so only the calls this wake leads to are checked below.
    scripted::ForgetCalls();
    Wake();
    // A level of 0.3 reads as 30 on the 0–100 slider.
    EXPECT_EQ(slider.value(), 30);
    EXPECT_EQ(levelsShown, 1);
    EXPECT_TRUE(scripted::CallsOf("BASS_RecordSetInput").empty());

    // A new input while idle: the list is taken, the selection stays on the same input.
    scripted::Current().freshInputs = std::vector<Input>{{"Headset", false, 0.2f}, {"Mikrofon", false, 0.5f},
                                                         {"Eingang", true, 0.3f}};
    Wake();
    EXPECT_EQ(Listed(), (Strings{"Headset", "Mikrofon", "Eingang"}));
    // Headset now comes first, so Eingang, the selected input, has moved from index 1 to 2.
    EXPECT_EQ(list.currentIndex(), 2);
}

TEST_F(InputFollowerTest, DuringARecordingOnlyTheLevelFollowsAndTheListWaitsForItsEnd) {
    recording = true;
    follower->RecordingStarted();
    scripted::Current().freshInputs = std::vector<Input>{{"Eingang", true, 0.4f}};
    scripted::Current().inputs[1].level = 0.6f;
    Wake();
    EXPECT_EQ(Listed(), (Strings{"Mikrofon", "Eingang"})) << "indices keep their meaning while recording";
    EXPECT_EQ(slider.value(), 60);
    // Only the exact call made by Start in SetUp is counted, so no list was taken during the wake.
    EXPECT_TRUE(scripted::CallsOf("BASS_RecordTakeInputs()").size() == 1u) << "only the one at start";

    recording = false;
    // The held list is taken now: only Eingang at 0.4 remains, so it is selected at index 0 with
    // the slider at 40.
    follower->RecordingFinished();
    EXPECT_EQ(Listed(), (Strings{"Eingang"}));
    EXPECT_EQ(list.currentIndex(), 0);
    EXPECT_EQ(slider.value(), 40);
}

TEST_F(InputFollowerTest, AnEndedCaptureIsFinishedByTheWakeOrElseByTheWatch) {
    recording = true;
    follower->RecordingStarted();
    // The recording flag stays true while ended is set, so the wake has to find the end itself and
    // call the finish hook once.
    ended = true;
    Wake();
    EXPECT_EQ(finished, 1);

    // Not reported at all: the watch finds it within a few of its rounds.
    finished = 0;
    // No wake is raised, so only the follower's own watch, which looks every kCaptureWatchMs, can
    // find the ended flag; the wait allows four of its rounds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished > 0; }, 4 * app::InputFollower::kCaptureWatchMs));
    follower->Stop();
    const int seen = finished;
    // Two rounds pass after Stop, and no new finish is counted.
    QTest::qWait(2 * app::InputFollower::kCaptureWatchMs);
    EXPECT_EQ(finished, seen) << "nothing runs once stopped";
    EXPECT_FALSE(scripted::NotifySet());
}

}  // namespace
