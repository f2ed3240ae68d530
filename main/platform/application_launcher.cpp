#include "platform/application_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/bundle.h"

extern char** environ;

namespace platform {
namespace {

void writeErrno(int fd, int error)
{
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

// Runs in the forked child of a threaded program, with every signal blocked:
// async-signal-safe calls only.
// The intermediate starts a new session and forks the application, then exits
// at once, so the application is adopted by init (or a subreaper) and never
// becomes our zombie. `report` is close-on-exec: it reaches end of file when
// the exec succeeds and carries the errno otherwise.
[[noreturn]] void runIntermediate(const char* path, char* const argv[], char* const envp[], int report)
{
    if (::setsid() < 0) {
        writeErrno(report, errno);
        ::_exit(1);
    }
    const pid_t application = ::fork();
    if (application < 0) {
        writeErrno(report, errno);
        ::_exit(1);
    }
    if (application > 0) ::_exit(0);

    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || (null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0)) {
        writeErrno(report, errno);
        ::_exit(127);
    }
    // Descriptors opened without close-on-exec (by a library, say) stay behind;
    // only the report pipe is kept, and it closes on exec.
    if (report > STDERR_FILENO + 1) ::syscall(SYS_close_range, STDERR_FILENO + 1, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, UINT_MAX, 0);
    if (null > STDERR_FILENO && null != report) ::close(null);
    // A blocked or ignored signal in the installer must not make the application
    // deaf to it; handlers go before the mask opens.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        ::sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    writeErrno(report, errno);
    ::_exit(127);
}

}  // namespace

bool openApplication(const std::filesystem::path& appBundle)
{
    const auto executable = Bundle(appBundle).executablePath();
    if (!executable) return false;
    std::string path = std::filesystem::absolute(*executable).string();
    if (::access(path.c_str(), X_OK) != 0) return false;
    char* argv[] = {path.data(), nullptr};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Keep both ends above the standard streams so dup2 onto 0 never meets them.
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    if (fds[0] < 0 || fds[1] < 0) {
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
        return false;
    }
    // Until the exec, no handler of the installer may run in the children
    // (the quit-event handler would write into the installer's own pipe).
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        ::close(fds[0]);
        runIntermediate(path.c_str(), argv, environ, fds[1]);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (intermediate < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    int childError = 0;
    std::size_t received = 0;
    for (;;) {
        const ssize_t count =
            ::read(fds[0], reinterpret_cast<char*>(&childError) + received, sizeof childError - received);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        received += static_cast<std::size_t>(count);
        if (received == sizeof childError) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    return received == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
