#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/launch_error.h"
#include "platform/pidfd.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr int kUnknownStatus = 255;

// Closes a descriptor on every way out unless released.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Moves a descriptor to 3 or above, so that the dup2 onto 1 and 2 in the child
// never meets the descriptor itself when the installer runs with 0-2 closed.
int aboveStandardStreams(int fd)
{
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0 or an errno value.
    int prepare(int outputFd, bool newSession)
    {
        int result = 0;
        if (outputFd >= 0) {
            if ((result = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO)) ||
                (result = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO)))
                return result;
        }
        // Descriptors opened without close-on-exec (by a library, say) stay behind too.
        if ((result = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))) return result;
        // A blocked or ignored signal in the installer must not make the child deaf to it.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        if ((result = posix_spawnattr_setsigmask(&attributes_, &none)) ||
            (result = posix_spawnattr_setsigdefault(&attributes_, &all)) ||
            (result = posix_spawnattr_setflags(&attributes_, flags)))
            return result;
        return 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

ChildProcess::Termination decode(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED) return {info.si_status, false};
    return {info.si_status, true};  // CLD_KILLED or CLD_DUMPED: the signal number
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const std::filesystem::path& executable,
                                                   const std::vector<std::string>& arguments, Options options)
{
    if (!executable.is_absolute()) throw LaunchError(executable, EINVAL);

    FdGuard readEnd, writeEnd;
    if (options.captureOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw LaunchError(executable, errno);
        readEnd.reset(aboveStandardStreams(fds[0]));
        writeEnd.reset(aboveStandardStreams(fds[1]));
        if (readEnd.get() < 0 || writeEnd.get() < 0) throw LaunchError(executable, errno);
        // Only our end reads without blocking; the child's end stays blocking.
        if (::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK) != 0)
            throw LaunchError(executable, errno);
    }

    SpawnSetup setup;
    if (const int result = setup.prepare(writeEnd.get(), options.newSession))
        throw LaunchError(executable, result);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    std::string path = executable.string();
    argv.push_back(path.data());
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (const int result =
            ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ))
        throw LaunchError(executable, result);

    // The child is ours and unreaped until we wait for it, so its id cannot be
    // reused before the pidfd pins it.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        const int saved = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw LaunchError(executable, saved);
    }
    writeEnd.reset(-1);
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd, readEnd.release()));
}

ChildProcess::~ChildProcess()
{
    if (outputFd_ >= 0) ::close(outputFd_);
    bool reaped;
    {
        std::lock_guard lock(mutex_);
        reaped = termination_.has_value();
    }
    if (reaped) {
        ::close(pidfd_);
        return;
    }
    std::thread([pidfd = pidfd_] {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }).detach();
}

bool ChildProcess::isRunning() const
{
    std::lock_guard lock(mutex_);
    if (termination_) return false;
    pollfd ready{pidfd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

bool ChildProcess::signal(int signalNumber) const
{
    // After the reap the pidfd refers to no process any more and the call
    // fails with ESRCH; it never reaches a process that reuses the id.
    return sendSignalThroughPidfd(pidfd_, signalNumber) == 0;
}

bool ChildProcess::terminate() const { return signal(SIGTERM); }

bool ChildProcess::kill() const { return signal(SIGKILL); }

ChildProcess::Output ChildProcess::readOutput(std::size_t limit)
{
    Output output;
    if (outputFd_ < 0) return output;
    std::array<char, kReadChunk> buffer;
    // Keeps what fits under the limit, growing the text no further than it
    // (reserve and append would double it past).
    auto keep = [&](std::size_t count) {
        std::string& text = output.text;
        const std::size_t kept = std::min(count, limit - text.size());
        if (text.size() + kept > text.capacity()) {
            std::string grown;
            grown.reserve(std::min(std::max(text.size() + kept, 2 * text.capacity()), limit));
            text.swap(grown.append(text));
        }
        text.append(buffer.data(), kept);
        output.droppedBytes += count - kept;
    };
    // Reads what is there; false at end of file.
    auto readAvailable = [&]() -> bool {
        for (;;) {
            const ssize_t count = ::read(outputFd_, buffer.data(), buffer.size());
            if (count > 0) {
                keep(static_cast<std::size_t>(count));
                continue;
            }
            if (count == 0) return false;
            if (errno == EINTR) continue;
            return errno == EAGAIN;  // any other error ends the output like end of file
        }
    };
    std::array<pollfd, 2> watched{pollfd{outputFd_, POLLIN, 0}, pollfd{pidfd_, POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) {
            // Everything the child wrote before exiting is in the pipe now.
            readAvailable();
            break;
        }
        if (watched[0].revents != 0 && !readAvailable()) {
            watched[0].fd = -1;  // end of file: only the exit is left to wait for
        }
    }
    ::close(std::exchange(outputFd_, -1));
    return output;
}

ChildProcess::Termination ChildProcess::wait()
{
    {
        std::lock_guard lock(mutex_);
        if (termination_) return *termination_;
    }
    pollfd ready{pidfd_, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (!termination_) {
        siginfo_t info{};
        int result;
        while ((result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED)) != 0 &&
               errno == EINTR) {
        }
        // Reaped behind our back (a handler that waits for any child): the status is lost.
        termination_ = result == 0 ? decode(info) : Termination{kUnknownStatus, false};
    }
    return *termination_;
}

}  // namespace platform
