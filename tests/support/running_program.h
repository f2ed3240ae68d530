#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::test {

// Environment variables to set (a value) or remove (none) for one child.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A program started as a user starts one, for whole-program tests: absolute
// path, no shell, its own session (so a terminal's Ctrl-C or a test's signal
// reaches only what it is meant for), standard input from /dev/null, standard
// output and error appended to `outputFile`, and the test's environment with
// `environment` applied. Killed and reaped when the object goes while it still
// runs, so a failed test leaves nothing behind.
class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const EnvironmentChanges& environment, const std::filesystem::path& outputFile);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning();
    // False once the program has been reaped.
    bool signal(int signalNumber);

    // Waits up to `timeout` for the exit and returns the exit status (128 +
    // the signal when killed), or none when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // When the exit was noticed (polling every few milliseconds).
    std::optional<std::chrono::steady_clock::time_point> exitTime() const { return exitTime_; }
    // Once reaped: the largest resident set, in bytes, that the program or
    // any child it waited for had (the kernel's high-water mark).
    std::optional<std::int64_t> peakResidentBytes() const { return peakResidentBytes_; }

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::optional<std::chrono::steady_clock::time_point> exitTime_;
    std::optional<std::int64_t> peakResidentBytes_;
};

// Runs `program` to its end with `environment` applied, both output streams
// captured; like runProcess.
struct ProgramResult {
    int status = -1;
    std::string output;
};
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& environment);

// The processes of this user whose executable is `executable` (as
// /proc/<pid>/exe names it).
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

// The processes of this user whose executable lies inside `folder`.
std::vector<pid_t> processesRunningFrom(const std::filesystem::path& folder);

// Whether process `pid` still exists and is not a zombie.
bool processAlive(pid_t pid);

}  // namespace qb::test
