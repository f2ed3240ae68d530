#pragma once

#include <functional>
#include <memory>

namespace platform {

// The system quit event: SIGTERM, SIGINT and SIGHUP, caught through a
// close-on-exec self-pipe and delivered on the main thread, one call of the
// handler per signal received. Installed once per process; children never
// inherit the handlers (ChildProcess restores every signal's default) or the
// pipe (close-on-exec).
class QuitEventListener {
public:
    // Installs the handlers; `handler` runs on the main thread's event loop.
    explicit QuitEventListener(std::function<void()> handler);
    // Restores the default handling of the three signals.
    ~QuitEventListener();
    QuitEventListener(const QuitEventListener&) = delete;
    QuitEventListener& operator=(const QuitEventListener&) = delete;

private:
    struct Pipe;
    std::unique_ptr<Pipe> pipe_;
};

}  // namespace platform
