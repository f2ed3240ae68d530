/*
 * Wraps a process descriptor whose readability means the process has exited; sendSignal asks that
 * first.
 */
#include "platform/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignalThroughPidfd(int pidfd, int signalNumber)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// Zero and negative ids never reach the system call and leave the object invalid.
Pidfd::Pidfd(pid_t pid) : fd_(pid > 0 ? openPidfd(pid) : -1) {}

Pidfd::~Pidfd()
{
    if (fd_ >= 0) ::close(fd_);
}

bool Pidfd::hasExited() const
{
    if (fd_ < 0) return true;
    // A zero timeout makes this a check, not a wait.
    pollfd ready{fd_, POLLIN, 0};
    int result;
    while ((result = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
    }
    // A poll error also counts as exited, so no signal is sent.
    return result != 0;
}

bool Pidfd::sendSignal(int signalNumber) const
{
    // A zombie still accepts signals; one that has exited counts as gone.
    if (hasExited()) return false;
    return sendSignalThroughPidfd(fd_, signalNumber) == 0;
}

}  // namespace platform
