#pragma once

// Copies of the fixture builder's sample app (it runs until SIGTERM) running
// as real processes, for the tests of running applications and quitting them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb::test {

// A bundle identifier no other test uses: test processes run side by side as
// the same user and would otherwise see each other's copies.
std::string uniqueBundleId();

// Makes the sample app at `app` with `bundleId` (plus further options of
// qb-make-fixture's app command) and returns its executable.
std::filesystem::path installSampleApp(const std::filesystem::path& app, const std::string& bundleId,
                                       const std::vector<std::string>& options = {});

// A process started by fork and exec, returned only once the exec has
// happened, so /proc already shows its executable. Killed and reaped when the
// object goes.
class TestProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        std::optional<uid_t> uid;      // with the same group id and no others (root only)
        bool ignoreTerminate = false;  // SIGTERM ignored across the exec
    };
    explicit TestProcess(const std::filesystem::path& executable) : TestProcess(executable, Options{}) {}
    TestProcess(const std::filesystem::path& executable, Options options);
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Not exited yet (a zombie counts as exited).
    bool running() const;
    // Waits (up to a generous limit) until it has exited, and reaps it. The
    // exit status, or 128 + the signal; -1 when it did not end in time.
    int waitForExit(std::chrono::seconds limit = std::chrono::seconds(30));
    // Sends SIGKILL.
    void kill() const;

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Starts `executable` as the process with id `pid` (the id of one that has
// ended and been reaped), by setting the namespace's last given id; none when
// the system does not allow it (not root) or another process took the id first.
std::unique_ptr<TestProcess> startWithReusedPid(pid_t pid, const std::filesystem::path& executable);

// True when `pid` exists and has not exited (read from /proc: for processes
// that are not the test's children).
bool processIsAlive(pid_t pid);

}  // namespace qb::test
