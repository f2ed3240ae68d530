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

// The self-pipe, made with the first listener and open until the process
// exits, so the signal handler (on any thread) never writes to a descriptor
// closed, or reused, under it. The read end is used on the main thread only.
std::atomic<int> signalWriteEnd{-1};
int signalReadEnd = -1;
bool listenerInstalled = false;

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

void catchQuitSignalsOnce()
{
    if (signalReadEnd >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "quit event pipe");
    signalReadEnd = fds[0];
    signalWriteEnd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kQuitSignals) ::sigaction(signalNumber, &action, nullptr);
}

// Reads what the pipe holds; the number of signals it stands for.
ssize_t takePendingSignals()
{
    ssize_t events = 0;
    char bytes[64];
    for (ssize_t got = 0;
         (got = ::read(signalReadEnd, bytes, sizeof bytes)) > 0 || (got < 0 && errno == EINTR);)
        events += got > 0 ? got : 0;
    return events;
}

}  // namespace

struct QuitEventListener::Delivery {
    QSocketNotifier* notifier = nullptr;
    // Shared with the notifier's slot: the handler may remove the listener.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

QuitEventListener::QuitEventListener(std::function<void()> handler) : delivery_(std::make_unique<Delivery>())
{
    Q_ASSERT(isMainThread());
    if (listenerInstalled) throw std::logic_error("a quit event listener is already installed");
    catchQuitSignalsOnce();
    // Signals that came while nobody listened were dropped.
    takePendingSignals();
    listenerInstalled = true;
    delivery_->notifier = new QSocketNotifier(signalReadEnd, QSocketNotifier::Read);
    QObject::connect(delivery_->notifier, &QSocketNotifier::activated,
                     [handler = std::move(handler), alive = delivery_->alive] {
                         const ssize_t events = takePendingSignals();
                         for (ssize_t i = 0; i < events && *alive; ++i) handler();
                     });
}

QuitEventListener::~QuitEventListener()
{
    Q_ASSERT(isMainThread());
    listenerInstalled = false;
    *delivery_->alive = false;
    // The handler itself may be what removes the listener: the notifier goes
    // once its slot has returned.
    delivery_->notifier->setEnabled(false);
    delivery_->notifier->deleteLater();
}

}  // namespace platform
