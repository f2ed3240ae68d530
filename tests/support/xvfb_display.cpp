/*
 * Runs a private X server for a test and drives the windows on it by starting command-line tools.
 * The constructor spawns Xvfb, learns the display number through a pipe and keeps the process id
 * and the name; the destructor ends that process. Window actions turn a process id and a title
 * into a window id through a fresh xdotool search, then hand that id to the next tool call. Failed
 * tool runs and expired waits surface as exceptions, so a test needs no status checks of its own.
 */
#include "support/xvfb_display.h"
#include "support/spawn_arguments.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr auto kPollInterval = 50ms;
constexpr auto kStartTimeout = 20s;

// xdotool matches titles as extended regular expressions.
std::string exactTitlePattern(const std::string& title)
{
    // Special characters get a backslash and the anchors force a whole match: "Save (1)?" becomes
    // "^Save \(1\)\?$". Without the anchors, longer titles that contain this one would match too.
    std::string pattern = "^";
    for (const char c : title) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// Reads the display number Xvfb writes to the -displayfd pipe.
std::string readDisplayNumber(int fd, pid_t xvfb)
{
    // Collects the bytes up to the newline: "7\n" gives ":7", the form DISPLAY takes.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        // A signal may interrupt the read before a byte arrives. That is not the end of the data,
        // so the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 is end of file. The constructor closes its own write end before calling
        // this, so a server that exits early ends the read here.
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    // The server is killed and reaped here because the exception leaves the constructor, and the
    // destructor does not run for an object that was never completed.
    if (number.empty()) {
        ::kill(xvfb, SIGKILL);
        ::waitpid(xvfb, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    return ":" + number;
}

}  // namespace

XvfbDisplay::XvfbDisplay()
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 gives the copy no close-on-exec flag, so descriptor 3 stays open in Xvfb while the two
    // original pipe ends close at exec. The number must agree with the one after -displayfd below.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    // -noreset: by default the server resets when its last client leaves
    // (each xdotool call), and a program connecting meanwhile is refused.
    std::vector<std::string> args{kXvfb,       "-displayfd", "3",       "-noreset", "-wr",
                                  "-nolisten", "tcp",        "-screen", "0",        "1024x768x24"};
    auto argv = qb::test::argvOf(args);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // In a session of its own the server does not get the signals of the test's terminal, such as
    // Ctrl-C.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // posix_spawn returns the error number instead of setting errno, so the throw below uses the
    // returned value.
    const int error = posix_spawn(&pid_, kXvfb, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        throw std::system_error(error, std::generic_category(), "posix_spawn Xvfb");
    }
    // When the start fails, readDisplayNumber has already disposed of the process; what is left to
    // release here is the read end of the pipe.
    try {
        name_ = readDisplayNumber(pipeFds[0], pid_);
    } catch (...) {
        ::close(pipeFds[0]);
        throw;
    }
    ::close(pipeFds[0]);
}

// SIGTERM lets the server shut down in order, and waitpid collects it so that no zombie stays
// behind. The wait is repeated only when a signal interrupted it.
XvfbDisplay::~XvfbDisplay()
{
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The tools started by this class get the same changes, so they and the program under test talk to
// the same server.
EnvironmentChanges XvfbDisplay::environment() const
{
    return {{"DISPLAY", name_},
            {"QT_QPA_PLATFORM", "xcb"},
            {"XAUTHORITY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

// Turns a nonzero exit status into an exception that carries the command line and the output.
// visibleWindows calls runProgram directly instead, because a search without a match is normal
// there.
std::string XvfbDisplay::run(const std::string& tool, const std::vector<std::string>& arguments) const
{
    const auto result = runProgram(fs::path("/usr/bin") / tool, arguments, environment());
    if (result.status != 0) {
        std::ostringstream command;
        command << tool;
        for (const auto& argument : arguments) command << ' ' << argument;
        throw std::runtime_error(command.str() + " failed (" + std::to_string(result.status) +
                                 "): " + result.output);
    }
    return result.output;
}

// --all makes xdotool require both the process and the title; by default a window matching either
// would do. Lines that are not purely digits are skipped, and no match gives an empty vector.
std::vector<XWindow> XvfbDisplay::visibleWindows(pid_t pid, const std::string& title) const
{
    // Exit status 1 only says that nothing matched.
    const auto result = runProgram("/usr/bin/xdotool",
                                   {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid),
                                    "--name", exactTitlePattern(title)},
                                   environment());
    std::vector<XWindow> windows;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            windows.push_back(std::stoul(line));
    return windows;
}

XWindow XvfbDisplay::waitForWindow(pid_t pid, const std::string& title,
                                   std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search comes before both checks, so even a zero timeout looks once, and a dead process
    // is reported at once instead of after the full wait.
    while (true) {
        const auto windows = visibleWindows(pid, title);
        if (!windows.empty()) return windows.front();
        if (!processAlive(pid))
            throw std::runtime_error("process " + std::to_string(pid) + " ended without a visible window \"" +
                                     title + "\"");
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("no visible window \"" + title + "\" of process " + std::to_string(pid));
        std::this_thread::sleep_for(kPollInterval);
    }
}

XvfbDisplay::Geometry XvfbDisplay::geometry(pid_t pid, const std::string& title) const
{
    Geometry geometry;
    const XWindow window = waitForWindow(pid, title);
    std::istringstream lines(run("xdotool", {"getwindowgeometry", "--shell", std::to_string(window)}));
    // The tool prints KEY=value lines, such as WIDTH=640. Keys not wanted here are parsed and
    // dropped, and a value that does not start with a number makes stoi throw.
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const int value = std::stoi(line.substr(equals + 1));
        if (key == "X") geometry.x = value;
        if (key == "Y") geometry.y = value;
        if (key == "WIDTH") geometry.width = value;
        if (key == "HEIGHT") geometry.height = value;
    }
    return geometry;
}

void XvfbDisplay::waitForHeight(pid_t pid, const std::string& title, int height,
                                std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (geometry(pid, title).height != height) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("the window \"" + title + "\" never became " + std::to_string(height) +
                                     " high");
        std::this_thread::sleep_for(kPollInterval);
    }
}

void XvfbDisplay::pressKey(pid_t pid, const std::string& title, const std::string& key) const
{
    // --sync waits for the focus to arrive. The key is then sent without a window id and goes to
    // whatever window has the focus, so this order matters.
    run("xdotool", {"windowfocus", "--sync", std::to_string(waitForWindow(pid, title))});
    run("xdotool", {"key", key});
}

void XvfbDisplay::click(pid_t pid, const std::string& title, int x, int y) const
{
    // Move and click share one xdotool call, and --sync holds the click back until the pointer has
    // moved.
    run("xdotool", {"mousemove", "--sync", "--window", std::to_string(waitForWindow(pid, title)),
                    std::to_string(x), std::to_string(y), "click", "1"});
}

void XvfbDisplay::screenshot(pid_t pid, const std::vector<std::string>& titles, const fs::path& png) const
{
    if (titles.empty()) throw std::invalid_argument("a screenshot of no window");
    // The extreme start values make the first window replace all four edges. Windows of 300x200 at
    // (100, 50) and 200x100 at (350, 100) give the edges 100, 50, 550 and 250, hence the crop
    // "450x200+100+50".
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (const auto& title : titles) {
        const Geometry g = geometry(pid, title);
        left = std::min(left, g.x);
        top = std::min(top, g.y);
        right = std::max(right, g.x + g.width);
        bottom = std::max(bottom, g.y + g.height);
    }
    fs::create_directories(png.parent_path());
    const std::string crop = std::to_string(right - left) + "x" + std::to_string(bottom - top) + "+" +
                             std::to_string(left) + "+" + std::to_string(top);
    // The root window is captured, not the single windows, so overlapping ones appear as on
    // screen. +repage drops the offset the crop leaves in the image, and the "png:" prefix fixes
    // the format whatever the file's extension.
    run("import", {"-window", "root", "-crop", crop, "+repage", "png:" + png.string()});
}

fs::path testOutputDirectory(const std::string& suite)
{
    fs::path directory = fs::path(QB_BUILD_DIR) / "test-output" / suite;
    fs::create_directories(directory);
    return directory;
}

}  // namespace qb::test
