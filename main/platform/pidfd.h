#pragma once

#include <sys/types.h>

namespace platform {

// A process held by a pidfd (always close-on-exec). A signal sent through it
// reaches that process or none: never another one that later reuses its id.
class Pidfd {
public:
    // Opens a pidfd for `pid`; valid() is false when no such process exists.
    explicit Pidfd(pid_t pid);
    ~Pidfd();
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // True once the process has exited (a zombie included) or was never found.
    bool hasExited() const;
    // True when the signal was delivered to a process that had not exited.
    bool sendSignal(int signalNumber) const;

private:
    int fd_;
};

// The raw calls, through syscall: Debian 12's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid);
int sendSignalThroughPidfd(int pidfd, int signalNumber);

}  // namespace platform
