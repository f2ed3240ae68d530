#pragma once

// A tool run as a child process and judged from outside: what its read calls
// returned in all (rchar of /proc/<pid>/io, taken while it is a zombie so the
// whole run counts), optionally on one core or under a lowered descriptor
// limit. The time-out is a safety net only: a test asserts what was read,
// and a deep tree on one busy core under the sanitizers takes tens of seconds.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/patient_timeout.h"
#include "support/spawn_arguments.h"

namespace qb::test {

struct CountedRun {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
    std::uint64_t bytesRead = 0;
    bool timedOut = false;
};

struct RunLimits {
    std::optional<rlim_t> descriptors;
    bool oneCore = false;
    std::chrono::milliseconds timeout = kPatientTimeout;
};

inline CountedRun runCounted(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const RunLimits& limits = {})
{
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    const auto argv = argvOf(argvStrings);
    cpu_set_t oneCore;
    CPU_ZERO(&oneCore);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        throw std::system_error(errno, std::generic_category(), "sched_getaffinity");
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &oneCore);
        break;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(devNull, 0) < 0 || dup2(pipeFds[1], 1) < 0 || dup2(pipeFds[1], 2) < 0) _exit(126);
        if (limits.descriptors) {
            const rlimit limit{*limits.descriptors, *limits.descriptors};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        if (limits.oneCore && sched_setaffinity(0, sizeof oneCore, &oneCore) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    CountedRun run;
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipeFds[0], POLLIN, 0};
        const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);  // not yet waited for: the pid is still this child's
            break;
        }
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string field; io >> field;) {
        if (field == "rchar:") {
            io >> run.bytesRead;
            break;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace qb::test
