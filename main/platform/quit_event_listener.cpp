#include "platform/quit_event_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/main_thread.h"

namespace platform {

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end for the signal handler; -1 while no listener is installed.
std::atomic<int> signalWriteEnd{-1};

extern "C" void forwardSignal(int)
{
    const int savedErrno = errno;
    const int fd = signalWriteEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds more events than anyone will handle.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

struct QuitEventListener::Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    QSocketNotifier* notifier = nullptr;
    // Shared with the notifier's slot: the handler may remove the listener.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

QuitEventListener::QuitEventListener(std::function<void()> handler) : pipe_(std::make_unique<Pipe>())
{
    Q_ASSERT(isMainThread());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "quit event pipe");
    pipe_->readEnd = fds[0];
    pipe_->writeEnd = fds[1];
    int expected = -1;
    if (!signalWriteEnd.compare_exchange_strong(expected, pipe_->writeEnd)) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::logic_error("a quit event listener is already installed");
    }
    pipe_->notifier = new QSocketNotifier(pipe_->readEnd, QSocketNotifier::Read);
    const int readEnd = pipe_->readEnd;
    QObject::connect(pipe_->notifier, &QSocketNotifier::activated,
                     [readEnd, handler = std::move(handler), alive = pipe_->alive] {
                         ssize_t events = 0;
                         char bytes[64];
                         for (ssize_t got = 0; (got = ::read(readEnd, bytes, sizeof bytes)) > 0 ||
                                               (got < 0 && errno == EINTR);)
                             events += got > 0 ? got : 0;
                         for (ssize_t i = 0; i < events && *alive; ++i) handler();
                     });

    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kQuitSignals) ::sigaction(signalNumber, &action, nullptr);
}

QuitEventListener::~QuitEventListener()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kQuitSignals) ::sigaction(signalNumber, &action, nullptr);
    signalWriteEnd.store(-1);
    *pipe_->alive = false;
    // The handler itself may be what removes the listener: the notifier goes
    // once its slot has returned.
    pipe_->notifier->setEnabled(false);
    pipe_->notifier->deleteLater();
    ::close(pipe_->readEnd);
    ::close(pipe_->writeEnd);
}

}  // namespace platform
