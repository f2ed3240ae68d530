// The real executable in its bundle, under Xvfb: a second instance shows the
// lock failure in a real window and quits on a real SIGTERM, whose line it
// adds to the holder's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/window_fixture.h"
#include "foundation/l10n.h"
#include "support/spawn_arguments.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process started with extra environment variables, its output to a file.
pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
                const fs::path& output, int keepFd = -1)
{
    // The extra entries go in first, and an inherited variable is skipped when one of them has its
    // name, so the child never sees two values for it. With DISPLAY=:5 as an extra, an inherited
    // DISPLAY=:0 is dropped.
    std::vector<std::string> environment(extraEnvironment);
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" in the compared prefix keeps names whole: an extra HOMEPAGE=x does not push out
        // HOME.
        for (const auto& extra : extraEnvironment) replaced = replaced || extra.starts_with(name + "=");
        if (!replaced) environment.push_back(entry);
    }
    // These pointers lead into the strings of `environment`, so they are taken only after its last
    // push_back and it must live until the spawn. The null pointer ends the list.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings(args);
    auto argv = qb::test::argvOf(argStrings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after descriptor 1 has been opened: errors then share its file and its write position,
    // and neither stream overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The copy at 3 has no close-on-exec flag, so it survives into the program even when `keepFd`
    // itself was opened with O_CLOEXEC.
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits for the child to end; its exit status, or -1 when it has not ended in time.
int waitForExit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG a running child gives 0 and the loop sleeps 20 ms. A child ended by a
        // signal gives 128 plus its number, so death by SIGTERM (15) reads as 143 and can't pass
        // for a normal exit with 0.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(20'000);
    }
    return -1;
}

// A private X server on a free display.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& folder)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ =
            spawnWith({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                      {}, folder / "xvfb.log", fds[1]);
        // The parent's write end has to go before the reads: while it is open, a server that died
        // early would leave read() waiting for ever instead of giving end of file.
        close(fds[1]);
        // Xvfb writes its display number and a newline once it has chosen one: "99\n" becomes
        // ":99". End of file before any digit means that it failed to start.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        name_ = ":" + number;
    }
    ~VirtualDisplay()
    {
        ::kill(pid_, SIGTERM);
        waitForExit(pid_, std::chrono::seconds(10));
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Runs an X client tool on `display`; its output.
std::string onDisplay(const std::string& display, const std::vector<std::string>& args,
                      const fs::path& folder)
{
    // Each call truncates and refills the same file, so the output is read back before the next
    // tool runs. It holds the tool's error text too.
    const fs::path output = folder / "tool.out";
    const pid_t pid = spawnWith(args, {"DISPLAY=" + display}, output);
    waitForExit(pid, std::chrono::seconds(60));
    return contentsOf(output);
}

using RealProgramTest = InstallerWindowTest;

TEST_F(RealProgramTest, SecondInstanceUnderXvfbShowsTheLockFailureAndQuitsOnSigterm)
{
    const fs::path outputFolder = fs::path(QB_BUILD_DIR) / "test-output" / "app";
    fs::create_directories(outputFolder);
    const fs::path work = home() / "real-program";
    // A home of its own, passed to the lock holder and the program alike, so both meet at the same
    // lock file and log.
    const fs::path userHome = work / "home";
    fs::create_directories(userHome / "tmp");

    // The lock must be held before the program starts, or the program would take it and show no
    // failure.
    LockHolder holder(userHome);
    const fs::path log = userHome / "Library/Logs/Quillbox/installer.log";
    fs::create_directories(log.parent_path());
    const std::string holdersLog = "2026-01-01T00:00:00Z Installer session started\n";
    std::ofstream(log) << holdersLog;

    VirtualDisplay display(work);
    const fs::path programOutput = work / "program.out";
    const pid_t program = spawnWith({(bundle / "Contents/MacOS/Quillbox Installer").string()},
                                    {"HOME=" + userHome.string(), "TMPDIR=" + (userHome / "tmp").string(),
                                     "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"},
                                    programOutput);

    // --sync makes xdotool wait for a visible window with this title, so no separate polling is
    // needed.
    const std::string windowId = onDisplay(
        display.name(),
        {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", text("window.title")}, work);
    ASSERT_FALSE(windowId.empty()) << contentsOf(programOutput);
    // The search prints one window id on each line; the first is used.
    const std::string id = windowId.substr(0, windowId.find('\n'));
    // The failure screen grows the window to its 190 high content.
    const bool grown = spinUntil([&] {
        return onDisplay(display.name(), {"/usr/bin/xdotool", "getwindowgeometry", id}, work)
                   .find("490x190") != std::string::npos;
    });
    EXPECT_TRUE(grown) << onDisplay(display.name(), {"/usr/bin/xdotool", "getwindowgeometry", id}, work);
    const fs::path screenshot = outputFolder / "lock-failure.png";
    onDisplay(display.name(), {"/usr/bin/import", "-window", id, screenshot.string()}, work);
    EXPECT_EQ(onDisplay(display.name(), {"/usr/bin/identify", "-format", "%wx%h", screenshot.string()}, work),
              "490x190");

    // The quit event's line goes into the holder's log, after its lines; the
    // end of this process writes nothing there.
    ::kill(program, SIGTERM);
    // 0 shows that the program handled the signal and left by itself; the signal's default action
    // would give 143.
    EXPECT_EQ(waitForExit(program, std::chrono::seconds(30)), 0) << contentsOf(programOutput);
    const std::string after = contentsOf(log);
    EXPECT_TRUE(after.starts_with(holdersLog)) << after;
    EXPECT_TRUE(after.substr(holdersLog.size()).ends_with(" System Quit event received\n")) << after;
    // One newline from the holder's line and one from the quit event: a further line would make it
    // 3.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
}

}  // namespace
}  // namespace qb::test
