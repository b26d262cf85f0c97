#include "InputFollower.h"

#include <QComboBox>
#include <QSlider>
#include <QStringList>
#include <QSocketNotifier>
#include <QTimer>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>

#include "Bass.h"
#include "Inputs.h"
#include "Recorder.h"

namespace app {

InputFollower::InputFollower(QComboBox& list, QSlider& slider, Recording recording,
                             std::function<void()> levelShown, QObject* parent)
    : QObject(parent),
      list_(list),
      slider_(slider),
      recording_(std::move(recording)),
      levelShown_(std::move(levelShown)) {
    // Runs only while a recording does: with no recording the follower wakes only when the library
    // reports a change.
    captureWatch_ = new QTimer(this);
    captureWatch_->setInterval(kCaptureWatchMs);
    connect(captureWatch_, &QTimer::timeout, this, &InputFollower::WatchCapture);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
        connect(wakeNotifier_, &QSocketNotifier::activated, this, &InputFollower::Woken);
    } else {
        wakePoll_ = new QTimer(this);
        wakePoll_->setInterval(kCaptureWatchMs);
        connect(wakePoll_, &QTimer::timeout, this, [this] {
            if (wakePending_.load()) Woken();
        });
        wakePoll_->start();
    }
    // Keys, wheel, clicks and drags: the user's own moves, which the level read may lag behind.
    connect(&slider_, &QSlider::actionTriggered, this, [this] { sinceUserLevel_.start(); });
    // A level set elsewhere while the user held the slider shows once it is let go.
    connect(&slider_, &QSlider::sliderReleased, this, &InputFollower::FollowLevel);
}

InputFollower::~InputFollower() {
    Stop();
    // No wake comes once Stop has returned: the descriptor can go.
    delete wakeNotifier_;
    wakeNotifier_ = nullptr;
    if (wakeFd_ >= 0) close(wakeFd_);
}

void InputFollower::Start() {
    // The notify first: a change after the count is read wakes the follower, one before it is in
    // the list taken now.
    notifySet_ = BASS_RecordSetNotify(&InputFollower::Wake, this) != 0;
    // News of a running take wakes the follower too, rather than waiting for the capture watch.
    recorder::SetNewsWake(&InputFollower::Wake, this);
    // The level is the window's to read at start, as a user's choice is.
    TakeList(false);
}

void InputFollower::Stop() {
    if (stopped_) return;
    stopped_ = true;
    captureWatch_->stop();
    if (notifySet_) BASS_RecordSetNotify(nullptr, nullptr);
    notifySet_ = false;
    recorder::SetNewsWake(nullptr, nullptr);
}

void InputFollower::Wake(void* user) noexcept {
    auto* follower = static_cast<InputFollower*>(user);
    // One wake waiting is enough: the main thread reads the count, which covers every change.
    if (follower->wakePending_.exchange(true)) return;
    if (follower->wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Cannot fill up: the main thread reads it back to 0 before the next write.
        [[maybe_unused]] const ssize_t written = write(follower->wakeFd_, &one, sizeof one);
    }
}

void InputFollower::Woken() {
    if (wakeFd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    // Cleared before following: a change from here on wakes the follower again.
    wakePending_.store(false);
    Follow();
}

void InputFollower::Follow() {
    if (stopped_) return;
    if (recording_.running()) {
        if (recording_.endedByItself()) {
            recording_.finishEnded();
            return;
        }
        if (recording_.recordingWake) recording_.recordingWake();
        // The list keeps its indices while a capture runs; only the level follows.
        const std::uint32_t changes = BASS_RecordGetChanges();
        if (changes == seenChanges_) return;
        seenChanges_ = changes;
        listBehind_ = true;
        FollowLevel();
        return;
    }
    if (listBehind_ || BASS_RecordGetChanges() != seenChanges_) TakeList(true);
    if (recording_.idleWake) recording_.idleWake();
}

void InputFollower::TakeList(bool followLevel) {
    // Read before the list is taken: a change after this point wakes the follower again.
    seenChanges_ = BASS_RecordGetChanges();
    listBehind_ = false;
    const int previous = list_.currentIndex();
    const recorder::InputList inputs = recorder::TakeInputs();
    QStringList names;
    for (const std::string& name : inputs.names) names << QString::fromStdString(name);
    QStringList shown;
    for (int i = 0; i < list_.count(); ++i) shown << list_.itemText(i);
    const bool sameList = names == shown;
    // Items are replaced only when the list changed, so an open drop-down stays as it is otherwise.
    if (!sameList) {
        list_.clear();
        list_.addItems(names);
    }
    // The input that is on: the choice, or the default standing in while the choice is away. When
    // none can be asked (the server is away), the choice as the library keeps it.
    int selected = inputs.selected;
    if (selected < 0) selected = std::max(BASS_RecordGetChosen(), -1);
    if (selected < 0 && sameList) selected = previous;
    list_.setCurrentIndex(selected);
    if (followLevel) FollowLevel();
}

void InputFollower::FollowLevel() {
    // While the user holds the slider, their value wins; it is looked at again when it is let go.
    if (stopped_ || slider_.isSliderDown()) return;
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
    const auto percent = recorder::ReadLevelPercent(list_.currentIndex());
    if (!percent || *percent == slider_.value()) return;
    ShowLevel(*percent);
    if (levelShown_) levelShown_();
}

void InputFollower::ShowLevel(int percent) {
    followingLevel_ = true;
    slider_.setValue(percent);
    followingLevel_ = false;
}

void InputFollower::RecordingStarted() { captureWatch_->start(); }

void InputFollower::RecordingFinished() {
    captureWatch_->stop();
    // What changed during the recording: the list is taken now that no capture runs.
    Follow();
}

void InputFollower::WatchCapture() {
    if (!recording_.running()) return;
    if (recording_.endedByItself()) {
        recording_.finishEnded();
    } else if (recording_.recordingWake) {
        recording_.recordingWake();
    }
}

}  // namespace app
