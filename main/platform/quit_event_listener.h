#pragma once

#include <functional>
#include <memory>

namespace platform {

// The system quit event: SIGTERM, SIGINT and SIGHUP, caught through a
// close-on-exec self-pipe and delivered on the main thread, one call of the
// handler per signal received. One listener at a time; children never
// inherit the handlers (a caught signal is reset by exec, and ChildProcess
// restores every signal's default) or the pipe (close-on-exec).
class QuitEventListener {
public:
    // Catches the signals; `handler` runs on the main thread's event loop.
    explicit QuitEventListener(std::function<void()> handler);
    // Stops the delivery. The signals stay caught, and are dropped, until the
    // process exits: one that comes while the process winds down must not end
    // it by the signal's default action.
    ~QuitEventListener();
    QuitEventListener(const QuitEventListener&) = delete;
    QuitEventListener& operator=(const QuitEventListener&) = delete;

private:
    struct Delivery;
    std::unique_ptr<Delivery> delivery_;
};

}  // namespace platform
