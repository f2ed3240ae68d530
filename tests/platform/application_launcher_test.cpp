/*
 * Launches sample app bundles through platform::openApplication and inspects the outcome from
 * outside, through /proc and platform::runningApplications. One test examines a process that
 * started, the other offers bundles that must be refused and then looks for stray processes. Both
 * find processes by the fixture's bundle id. What a child could inherit (descriptors, an
 * environment variable, an ignored signal) is set up before the launch and undone before its
 * result is asserted.
 */
#include "platform/application_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/running_applications.h"
#include "support/sample_app_process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Names of the entries in /proc/<pid>/fd. The process must still be running, because
// directory_iterator throws when the folder is gone.
std::set<std::string> openDescriptors(pid_t pid)
{
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.insert(entry.path().filename().string());
    return fds;
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
long statField(pid_t pid, int index)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name, field 2, may itself hold spaces and parentheses, so counting starts after
    // the last ')'. Skipping ") " lands on field 3, the state: index 4 takes two reads and yields
    // the parent's pid.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= index; ++i) rest >> field;
    return std::stol(field);
}

// The test process's children that have exited and wait to be reaped.
int zombieChildren()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (line[close + 2] == 'Z' && statField(pid, 4) == getpid()) ++count;
    }
    return count;
}

class ApplicationLauncherTest : public testing::Test {
protected:
    fs::path folder_ = fs::path(std::getenv("HOME")) /
                       (std::string("open-") + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string bundleId_ = qb::test::uniqueBundleId();
    // Also runs after a failed ASSERT has left the test early.
    void TearDown() override { qb::test::removeTree(folder_); }
};

TEST_F(ApplicationLauncherTest, StartsTheBundleExecutableDetachedWithOnlyTheStandardStreams)
{
    const fs::path app = folder_ / "Quillbox.app";
    const fs::path executable = qb::test::installSampleApp(app, bundleId_);
    // What the installer may hold open without close-on-exec, and a signal it ignores.
    const int leaky = open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_EQ(pipe(leakyPipe), 0);
    const std::string marker = bundleId_;
    setenv("QB_OPEN_MARKER", marker.c_str(), 1);
    struct sigaction ignore {
    }, previous{};
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &previous);
    // The baseline keeps zombies left by earlier children out of the later comparison.
    const int zombiesBefore = zombieChildren();

    const bool opened = platform::openApplication(app);

    sigaction(SIGTERM, &previous, nullptr);
    unsetenv("QB_OPEN_MARKER");
    close(leaky);
    close(leakyPipe[0]);
    close(leakyPipe[1]);
    ASSERT_TRUE(opened);
    const auto running = platform::runningApplications(bundleId_);
    ASSERT_EQ(running.size(), 1u);
    const pid_t pid = running[0].processIdentifier();

    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), executable);
    EXPECT_EQ(openDescriptors(pid), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environ)), {});
    // Entries in environ end in NUL, so including it requires the whole value to match, not just
    // its beginning.
    EXPECT_NE(environment.find("QB_OPEN_MARKER=" + marker + '\0'), std::string::npos) << "our environment";
    EXPECT_NE(statField(pid, 6), getsid(0)) << "a session of its own";
    EXPECT_NE(statField(pid, 4), getpid()) << "not our child: it can never become our zombie";
    EXPECT_EQ(zombieChildren(), zombiesBefore) << "the intermediate was reaped";

    // The installer ignored SIGTERM; the app must not inherit that.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
    }
    // SigIgn is a hexadecimal mask with signal n at bit n - 1: SIGTERM, 15, is 0x4000.
    EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1)), 0u) << line;

    // The app is not our child, so waitpid cannot wait for it; a pidfd becomes readable when it
    // exits. Opening it before terminate() ties it to this process even if the pid is reused.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    EXPECT_TRUE(running[0].terminate());
    pollfd exited{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&exited, 1, 30000), 1) << "it quit on SIGTERM";
    close(pidfd);
}

TEST_F(ApplicationLauncherTest, RefusesBundlesWhoseExecutableCannotBeStarted)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases{
        {"no CFBundleExecutable", {"--plist-remove", "CFBundleExecutable"}},
        // Both name a file that exists and could be run.
        {"a name that climbs out", {"--plist-string", "CFBundleExecutable=../MacOS/Quillbox"}},
        {"a name that is a path", {"--plist-string", "CFBundleExecutable=/bin/sh"}},
        {"the executable missing", {"--no-executable"}},
    };
    for (const Case& c : cases) {
        const fs::path app = folder_ / (std::string(c.name) + ".app");
        qb::test::installSampleApp(app, bundleId_, c.options);
        EXPECT_FALSE(platform::openApplication(app)) << c.name;
    }
    const fs::path notExecutable = folder_ / "mode.app";
    // Mode 0644 leaves the file in place but takes away its execute bits.
    fs::permissions(qb::test::installSampleApp(notExecutable, bundleId_), fs::perms(0644));
    EXPECT_FALSE(platform::openApplication(notExecutable)) << "not executable";
    EXPECT_FALSE(platform::openApplication(folder_ / "missing.app"));
    // All the installed cases share one bundle id, so a single lookup covers them.
    EXPECT_TRUE(platform::runningApplications(bundleId_).empty()) << "nothing was started";
}

}  // namespace
