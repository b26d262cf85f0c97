#include "QuitSignals.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP};

// The write end, for the handler; -1 while no QuitSignals lives.
volatile std::sig_atomic_t writeEnd = -1;
struct sigaction previous[std::size(kSignals)];

extern "C" void OnQuitSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (writeEnd >= 0) {
        // A full pipe already holds a wake: nothing is lost by dropping this one.
        [[maybe_unused]] const ssize_t written = write(writeEnd, &number, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int signal)> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
    if (writeEnd >= 0 || pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    writeEnd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous[i]);
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Arrived(); });
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
}

QuitSignals::~QuitSignals() {
    if (notifier_ != nullptr) {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
        writeEnd = -1;
        delete notifier_;
    }
    for (const int fd : pipe_)
        if (fd >= 0) close(fd);
}

bool QuitSignals::eventFilter(QObject* watched, QEvent* event) {
    // The program's own quit() sends its Quit event as not spontaneous.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && event->spontaneous()) {
        if (quit_) quit_(0);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void QuitSignals::Arrived() {
    unsigned char number = 0;
    int last = 0;
    while (read(pipe_[0], &number, 1) == 1) last = number;
    // Signals that came together lead to one call.
    if (last != 0 && quit_) quit_(last);
}

}  // namespace app
