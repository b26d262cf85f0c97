// Keeps the source list and the level slider up to what the audio library reports: its fresh list of
// inputs with the one that is on selected, levels set elsewhere, and captures that ended by
// themselves. The library owns the user's choice of input; this class only shows it. It works on a
// list and a slider of any window, so tests drive it without one.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>

class QComboBox;
class QSlider;
class QSocketNotifier;
class QTimer;

namespace app {

class InputFollower : public QObject {
public:
    // What the follower needs of the recording that may run.
    struct Recording {
        std::function<bool()> running;       // a recording runs
        std::function<bool()> endedByItself;  // ... and its capture has ended without the stop command
        std::function<void()> finishEnded;   // finishes such a recording and says why
        // Runs after each wake while no recording runs, once the list is followed: what else may
        // follow a change of the library (a playback stream that could not be made may be made now).
        std::function<void()> idleWake;
        // Runs after each wake and each look of the watch while a recording runs and its capture has
        // not ended: what the running take has to tell.
        std::function<void()> recordingWake;
    };

    // `levelShown` runs after the follower has moved the slider to a level read from the library.
    InputFollower(QComboBox& list, QSlider& slider, Recording recording, std::function<void()> levelShown,
                  QObject* parent = nullptr);
    ~InputFollower() override;

    // Asks the library to wake the follower after each change, then lists its inputs and selects
    // the one that is on. Main thread.
    void Start();
    // No wake reaches the follower afterwards; its timers stop.
    void Stop();

    // Brings list, selection and level up to the library's state: the list is taken only while no
    // recording runs; during one only the level follows and a capture that ended is finished.
    void Follow();
    // Shows the level of the selected input without writing it back.
    void FollowLevel();
    // Moves the slider to `percent`, a level read from the library, without writing it back: only a
    // user's move writes the level, so a boost above 100 % that the server keeps is left alone.
    void ShowLevel(int percent);

    // The watch that looks at a running recording once a second, in case a capture's end was not
    // reported, and for what the take has to tell (its notices): a window in the background wakes
    // no more often than that while nothing changes.
    void RecordingStarted();
    // The recording has ended: the watch stops, and what changed meanwhile is followed.
    void RecordingFinished();

    // While true, the slider shows a level read from the library: it must not be written back.
    bool ShowingLibraryLevel() const { return followingLevel_; }

    static constexpr int kCaptureWatchMs = 1000;
    // For this long after the user moved the slider, the library may still report the level before.
    static constexpr int kLevelEchoMs = 300;

private:
    // Called on the library's thread after a change: only wakes the main thread, which then follows.
    // It cannot fail or throw (it runs where an exception has nowhere to go): it allocates nothing and
    // only writes to an eventfd.
    static void Wake(void* user) noexcept;
    // On the main thread, once woken.
    void Woken();
    void TakeList(bool followLevel);
    void WatchCapture();

    QComboBox& list_;
    QSlider& slider_;
    Recording recording_;
    std::function<void()> levelShown_;
    QTimer* captureWatch_ = nullptr;
    // Written by Wake, read on the main thread. Where no eventfd can be had, a timer looks at the flag.
    int wakeFd_ = -1;
    QSocketNotifier* wakeNotifier_ = nullptr;
    QTimer* wakePoll_ = nullptr;
    std::atomic<bool> wakePending_{false};
    bool notifySet_ = false;
    bool stopped_ = false;
    std::uint32_t seenChanges_ = 0;  // the library's change count followed last
    bool listBehind_ = false;        // a change came while the list could not be taken
    bool followingLevel_ = false;
    QElapsedTimer sinceUserLevel_;  // since the user last moved the slider
    bool levelLookAgain_ = false;   // a look at the level is due once the library has caught up
};

}  // namespace app
