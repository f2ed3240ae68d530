/*
 * Starts child programs through posix_spawn and follows them to their exit, either as an object
 * that can be polled and signalled or in one blocking call that captures the output. Both go
 * through one spawn helper, which builds the argument and environment arrays and a clean signal
 * state; the callers differ in the file actions they pass. For the object, a single reaping step
 * collects the child, and the status it stores decides what polling, signalling and destruction do
 * afterwards. The process searches read /proc and narrow by owner, then executable path, then
 * process state.
 */
#include "support/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 5ms;

// The test's environment with `changes` applied, as "NAME=value" strings.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes)
{
    // Inherited entries that a change names are dropped first, then the changes with a value are
    // appended. With PATH=/bin inherited, a change of PATH to /opt leaves only PATH=/opt, and a
    // change without a value leaves PATH unset.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) entries.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) entries.push_back(name + "=" + *value);
    return entries;
}

// The result points into `strings`, so that vector must stay alive and unchanged until the spawn
// is done. The extra slot holds the null pointer that ends an argv or envp array.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. The status
// must come from a wait that reports only ended children, as the waits here do.
int exitStatusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Spawns with the given file actions in a new session.
pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments,
            const EnvironmentChanges& changes, posix_spawn_file_actions_t* actions)
{
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    auto argv = pointersTo(argvStrings);
    auto envStrings = environmentWith(changes);
    auto envp = pointersTo(envStrings);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the blocked mask survive an exec, so without this reset a child could
    // inherit them from the test runner and not react to a signal the test sends.
    sigset_t defaults;
    sigfillset(&defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The default set and the mask take effect only when their flags are given here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    const int error = posix_spawn(&pid, program.c_str(), actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    return pid;
}

}  // namespace

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& arguments,
                               const EnvironmentChanges& environment, const fs::path& outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 2 is then duplicated from 1, so this open must come first. Both share one open
    // file, which keeps the two streams in the order they were written, and append mode keeps what
    // the file already held.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    try {
        pid_ = spawn(program, arguments, environment, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram()
{
    // A child that has already ended is only collected. Otherwise its id is still held by the
    // unreaped child, so the kill reaches the right process, and the blocking reap leaves no
    // zombie.
    if (reap(false)) return;
    ::kill(pid_, SIGKILL);
    reap(true);
}

// Returns true once the exit status is known, and from then on without another system call,
// because the id may be reused after the wait. Without `block`, wait4 gives 0 for a running child
// and the result is false. wait4 is used because it also reports the resource usage of the child
// it collects.
bool RunningProgram::reap(bool block)
{
    if (status_) return true;
    int waitStatus = 0;
    struct rusage usage {};
    pid_t got = 0;
    do {
        got = ::wait4(pid_, &waitStatus, block ? 0 : WNOHANG, &usage);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return false;
    status_ = exitStatusOf(waitStatus);
    exitTime_ = std::chrono::steady_clock::now();
    // Linux counts ru_maxrss in kibibytes.
    peakResidentBytes_ = std::int64_t{usage.ru_maxrss} * 1024;
    return true;
}

// Asking also reaps: when this turns false, the exit status, exit time and peak memory have been
// stored.
bool RunningProgram::isRunning() { return !reap(false); }

bool RunningProgram::signal(int signalNumber)
{
    // An exited but unreaped child still holds its id, so this cannot hit
    // another process.
    if (status_) return false;
    return ::kill(pid_, signalNumber) == 0;
}

std::optional<int> RunningProgram::waitForExit(std::chrono::milliseconds timeout)
{
    // The child is checked before the deadline, so a zero timeout still makes one check. The last
    // sleep can overrun the deadline by about one poll interval.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
}

// Reads until end of file and only then waits; waiting first could block forever once the child
// had filled the pipe. End of file comes when the last holder of the write end closes it, so a
// background process that keeps the output open delays the return.
ProgramResult runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& environment)
{
    int pipeFds[2];
    // Close-on-exec keeps the original pipe descriptors out of the child, while the copies made
    // onto 1 and 2 stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = -1;
    try {
        pid = spawn(program, arguments, environment, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ProgramResult result;
    char buffer[4096];
    // Ends only because the parent has closed its own write end; with that open, read would never
    // report end of file.
    while (true) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    result.status = exitStatusOf(waitStatus);
    return result;
}

std::vector<pid_t> processesRunningFrom(const fs::path& folder)
{
    std::vector<pid_t> found;
    std::error_code ignored;
    // The closing slash keeps /tmp/app from matching /tmp/app2/tool. The folder is resolved first
    // because the exe links hold resolved paths.
    const std::string prefix = fs::weakly_canonical(folder, ignored).string() + "/";
    const uid_t me = ::getuid();
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat status {};
        // A process may vanish between the listing and any of these reads; a failed read just
        // skips it.
        if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != me) continue;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", ignored);
        if (ignored || !executable.string().starts_with(prefix)) continue;
        const pid_t pid = std::stoi(name);
        if (processAlive(pid)) found.push_back(pid);
    }
    return found;
}

// Takes the candidates from the folder search, then compares the full path. Linux adds "
// (deleted)" to the link of a removed executable, so such a process is found by the folder search
// but not here.
std::vector<pid_t> processesRunning(const fs::path& executable)
{
    std::vector<pid_t> found;
    std::error_code ignored;
    const fs::path wanted = fs::weakly_canonical(executable, ignored);
    for (const pid_t pid : processesRunningFrom(executable.parent_path()))
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == wanted)
            found.push_back(pid);
    return found;
}

// A missing stat file gives an empty string and so false. The name may itself hold parentheses: in
// "42 (a) b) S 1" the last ')' is the one before the state.
bool processAlive(pid_t pid)
{
    const std::string stat = [&] {
        FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
        if (!file) return std::string();
        char buffer[512] = {};
        const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        return std::string(buffer, got);
    }();
    // "pid (name) S ...": the state follows the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace qb::test
