/*
 * Starts a program by fork and exec, learns through a pipe whether the exec worked, and then
 * follows the child through a pidfd, which keeps naming that process even if its number is given
 * out again. Polling the pidfd tells of the exit without reaping; waiting reaps once and stores
 * the status, which later calls return. Reusing a process id builds on this by steering the
 * kernel's id counter before each start.
 */
#include "support/sample_app_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "fixtures/fixture_tools.h"
#include "platform/uuid.h"
#include "support/spawn_arguments.h"

namespace qb::test {

std::string uniqueBundleId() { return "test.quillbox.running." + platform::uuidString(); }

std::filesystem::path installSampleApp(const std::filesystem::path& app, const std::string& bundleId,
                                       const std::vector<std::string>& options)
{
    std::vector<std::string> all{"--bundle-id", bundleId};
    all.insert(all.end(), options.begin(), options.end());
    makeApp(app, all);
    return app / "Contents" / "MacOS" / "Quillbox";
}

TestProcess::TestProcess(const std::filesystem::path& executable, Options options)
{
    std::vector<std::string> strings{executable.string()};
    strings.insert(strings.end(), options.arguments.begin(), options.arguments.end());
    auto argv = qb::test::argvOf(strings);
    // Closes on exec: end of file tells the exec happened, an errno that it failed.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    pid_ = fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        close(report[0]);
        // The sample app waits for its quit signals with them blocked; block
        // them already across the exec, so one sent before the app has set
        // up its wait stays pending instead of killing it.
        sigset_t quit;
        sigemptyset(&quit);
        if (!options.ignoreTerminate)
            for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, signal);
        // With `ignoreTerminate` the set is empty, so SIGTERM is discarded by the ignore setting
        // below, which survives the exec, and does not stay pending.
        sigprocmask(SIG_SETMASK, &quit, nullptr);
        signal(SIGTERM, options.ignoreTerminate ? SIG_IGN : SIG_DFL);
        // Groups and group id must change before the user id, since the process loses the right to
        // change them once it is no longer root. A failure here skips the exec and is reported
        // through the same pipe.
        int error = 0;
        if (options.uid &&
            (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0))
            error = errno;
        if (error == 0) {
            execv(argv[0], argv.data());
            error = errno;
        }
        (void)!write(report[1], &error, sizeof error);
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent held a write end, the read below could never see end of file.
    close(report[1]);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // Only this object reaps the child, so the id still names it here, even if it has already
    // exited.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (got > 0) {
        // The destructor does not run for a constructor that throws, so the failed child is reaped
        // here.
        waitForExit();
        throw std::system_error(error, std::generic_category(), "start " + executable.string());
    }
}

TestProcess::~TestProcess()
{
    if (!reaped_) {
        kill();
        waitForExit();
    }
    if (pidfd_ >= 0) close(pidfd_);
}

bool TestProcess::running() const
{
    if (reaped_) return false;
    pollfd ready{pidfd_, POLLIN, 0};
    // A pidfd turns readable when its process exits, so 0 ready descriptors means it still runs.
    return poll(&ready, 1, 0) == 0;
}

// A timeout returns -1 and leaves the child unreaped, so the call can be repeated. An interrupted
// poll starts again with the full limit.
int TestProcess::waitForExit(std::chrono::seconds limit)
{
    if (reaped_) return status_;
    pollfd ready{pidfd_, POLLIN, 0};
    int result;
    while ((result = poll(&ready, 1, static_cast<int>(limit.count() * 1000))) < 0 && errno == EINTR) {
    }
    if (result == 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void TestProcess::kill() const
{
    // Through the pidfd: the id may already belong to another process once reaped.
    if (!reaped_) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

// The kernel hands out the next free id after the last one, so for id 500 this writes 499. If
// another process gets in between, the child with the wrong id is killed and reaped as `process`
// goes out of scope, and the next of up to 100 attempts begins.
std::unique_ptr<TestProcess> startWithReusedPid(pid_t pid, const std::filesystem::path& executable)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        {
            // Opened afresh each time: a write at a later offset would be ignored.
            std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
            if (!(lastPid << pid - 1 << std::flush)) return nullptr;
        }
        auto process = std::make_unique<TestProcess>(executable);
        if (process->pid() == pid) return process;
    }
    return nullptr;
}

bool processIsAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

}  // namespace qb::test
