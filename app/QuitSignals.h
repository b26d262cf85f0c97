// SIGTERM and SIGHUP, the ways a session's end or a system shutdown ends a program, and the session
// manager's own request to end it, turned into a call on the main thread, so that the program ends
// cleanly and keeps its take.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace app {

// While it lives, each of the two signals leads to one call of `quit` with the signal's number, on the
// thread that made it, from whichever event loop runs (a dialog's too). The handler itself only writes
// a byte to a pipe. One at a time; the handlers that were there before come back when it goes.
//
// The platform's request to end the program (Qt delivers the session manager's "die" as a spontaneous
// Quit event to the application) leads to a call with signal number 0 instead of Qt's own handling,
// which would close the windows as if the user had, and stops short where one refuses.
class QuitSignals : public QObject {
public:
    explicit QuitSignals(std::function<void(int signal)> quit, QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the pipe or the handlers could not be set up; the signals then end the program as
    // they do by default.
    bool Installed() const { return notifier_ != nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Arrived();

    std::function<void(int)> quit_;
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
