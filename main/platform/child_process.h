#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One child process started with posix_spawn: the absolute path of the
// program (no search path, no shell), the arguments unchanged, the installer's
// environment and working directory, default signal handling, and no
// descriptor but 0 to 2. Signals go through a pidfd taken right after the
// spawn, so they can never reach another process that reuses the id.
// terminate, kill and isRunning may be called from any thread; readOutput and
// wait belong to the thread that runs the child.
class ChildProcess {
public:
    struct Options {
        // One pipe for standard output and standard error together; otherwise
        // both are the installer's own.
        bool captureOutput = true;
        // Detach from the installer's session and terminal.
        bool newSession = false;
    };

    // How the child ended: its exit status, or the number of the signal that
    // ended it.
    struct Termination {
        int status = 0;
        bool bySignal = false;
        friend bool operator==(const Termination&, const Termination&) = default;
    };

    // Starts the child or throws LaunchError at once.
    static std::shared_ptr<ChildProcess> launch(const std::filesystem::path& executable,
                                                const std::vector<std::string>& arguments, Options options);
    static std::shared_ptr<ChildProcess> launch(const std::filesystem::path& executable,
                                                const std::vector<std::string>& arguments)
    {
        return launch(executable, arguments, Options{});
    }

    // A child that was never waited for is reaped in the background.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning() const;
    // SIGTERM and SIGKILL; false when the child has already ended.
    bool terminate() const;
    bool kill() const;

    // What readOutput kept of the captured output, and how many bytes it
    // read past its limit and dropped.
    struct Output {
        std::string text;
        std::uint64_t droppedBytes = 0;
    };

    // Collects the captured output until the child has exited and the pipe
    // holds nothing more, reading while the child runs so a full pipe never
    // blocks it. Output written later by a grandchild that kept the pipe is
    // not waited for. Keeps the first `limit` bytes; the rest is read on
    // and dropped, so a child that writes without end takes no more memory
    // and still runs to its end.
    Output readOutput(std::size_t limit);
    // The whole output, however long: for children whose output is known
    // to be small.
    std::string readOutput() { return readOutput(SIZE_MAX).text; }
    // Blocks until the child has ended and reaps it; later calls return the
    // same result.
    Termination wait();

private:
    ChildProcess(pid_t pid, int pidfd, int outputFd) : pid_(pid), pidfd_(pidfd), outputFd_(outputFd) {}

    bool signal(int signalNumber) const;

    const pid_t pid_;
    const int pidfd_;
    int outputFd_;
    mutable std::mutex mutex_;  // guards termination_ against a signal racing the reap
    std::optional<Termination> termination_;
};

}  // namespace platform
