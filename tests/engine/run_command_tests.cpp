#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "engine/run_command.h"
#include "engine/verification_cancellation.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "platform/bundle.h"
#include "platform/cancellation_error.h"
#include "platform/launch_error.h"
#include "support/core_dump.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kFailureFormat = "The app could not be verified or installed:\n%@";

fs::path home() { return std::getenv("HOME"); }

// A main bundle whose strings table holds the failure text, so the test sees
// the output embedded in it, and whose Helpers hold a `lipo` that names itself.
void makeTestBundle()
{
    const fs::path bundle = home() / "RunCommandTest.app";
    fs::create_directories(bundle / "Contents/Resources/en.lproj");
    fs::create_directories(bundle / "Contents/Helpers");
    std::ofstream(bundle / "Contents/Helpers/lipo")
        << "#!/bin/sh\nprintf '%s %s' \"$0\" \"$*\"\nexit \"$1\"\n";
    fs::permissions(bundle / "Contents/Helpers/lipo", fs::perms::owner_all);
    std::ofstream(bundle / "Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleIdentifier</key><string>test.run-command</string></dict></plist>";
    std::ofstream(bundle / "Contents/Resources/en.lproj/Localizable.strings")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>error.verification_installation</key><string>" << kFailureFormat
        << "</string></dict></plist>";
    platform::Bundle::setMainBundlePathForTesting(bundle);
}

std::string readLog()
{
    std::ifstream file(InstallerLog::url());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string shellRun(const std::string& script, VerificationCancellation* cancellation = nullptr,
                     std::vector<std::string> extra = {})
{
    std::vector<std::string> arguments{"-c", script, "sh"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return InstallerEngine::run("/bin/sh", arguments, cancellation);
}

void waitForFile(const fs::path& path)
{
    while (!fs::exists(path)) std::this_thread::sleep_for(5ms);
}

class RunCommand : public testing::Test {
protected:
    static void SetUpTestSuite() { makeTestBundle(); }
    void SetUp() override
    {
        InstallerLog::reset();
        sessionLog_ = readLog();
    }
    // What this test has logged.
    std::string logged() const { return readLog().substr(sessionLog_.size()); }

    std::string sessionLog_;
};

TEST_F(RunCommand, ReturnsSeveralMegabytesFromBothStreamsAndLogsTheCommand)
{
    const std::string script =
        "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2";
    const std::string output = shellRun(script);
    ASSERT_EQ(output.size(), 6000000u);
    EXPECT_EQ(std::count(output.begin(), output.end(), 'e'), 3000000);
    const std::string log = logged();
    EXPECT_NE(log.find(" Running command: /bin/sh -c " + script + " sh\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Command completed: /bin/sh\n"), std::string::npos) << log;
}

TEST_F(RunCommand, ASystemToolIsLoggedUnderItsOwnPathAndRunFromTheHelpers)
{
    const std::string helper = (platform::Bundle::main().contentsPath() / "Helpers/lipo").string();
    EXPECT_EQ(InstallerEngine::run("/usr/bin/lipo", {"0", "-info"}), helper + " 0 -info");
    EXPECT_THROW(InstallerEngine::run("/usr/bin/lipo", {"2"}), InstallFailure);
    const std::string log = logged();
    EXPECT_NE(log.find(" Running command: /usr/bin/lipo 0 -info\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Command completed: /usr/bin/lipo\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Running command: /usr/bin/lipo 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Command failed (exit 2): /usr/bin/lipo\n    " + helper + " 2\n"), std::string::npos)
        << log;
}

TEST_F(RunCommand, CommandLineWithoutArgumentsEndsInABlank)
{
    InstallerEngine::run("/bin/true", {});
    EXPECT_NE(logged().find(" Running command: /bin/true \n"), std::string::npos);
}

TEST_F(RunCommand, NonZeroExitLogsTheOutputAndFailsWithItsText)
{
    try {
        shellRun("printf 'disk image damaged\\nsecond line' >&2; exit 3");
        FAIL() << "a failing command succeeded";
    } catch (const InstallFailure& failure) {
        EXPECT_EQ(failure.kind(), InstallFailure::Case::message);
        EXPECT_STREQ(failure.what(),
                     "The app could not be verified or installed:\ndisk image damaged\nsecond line");
    }
    const std::string log = logged();
    EXPECT_NE(log.find(" Command failed (exit 3): /bin/sh\n    disk image damaged\n    second line\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Command completed"), std::string::npos);
}

// A tool the system stops is told apart from one that exits, even with the
// status a shell would report for such a stop (128 + the signal), and a crash
// that dumps core as much as one that does not.
TEST_F(RunCommand, FailureIsLoggedWithItsExitStatusOrItsSignal)
{
    struct Case {
        std::string script;
        std::string ending;
    };
    const std::vector<Case> cases{
        {"exit 1", "exit 1"},
        {"exit 139", "exit 139"},
        {"kill -SEGV $$", "signal " + std::to_string(SIGSEGV) + " (SIGSEGV)"},
        {qb::test::kDumpCoreScript, "signal " + std::to_string(SIGSEGV) + " (SIGSEGV)"},
        {"kill -KILL $$", "signal " + std::to_string(SIGKILL) + " (SIGKILL)"},
        {"kill -TERM $$", "signal " + std::to_string(SIGTERM) + " (SIGTERM)"},
    };
    // The working folder of each row, where a core file lands.
    const qb::test::ScratchFolder scratch;
    for (const Case& row : cases) {
        const std::size_t before = readLog().size();
        EXPECT_THROW(shellRun("echo before; " + row.script, nullptr, {scratch.path().string()}),
                     InstallFailure)
            << row.script;
        const std::string log = readLog().substr(before);
        EXPECT_NE(log.find(" Command failed (" + row.ending + "): /bin/sh\n    before\n"), std::string::npos)
            << row.script << "\n"
            << log;
    }
    if (qb::test::coreDestination() == qb::test::CoreDestination::workingFolder)
        EXPECT_FALSE(fs::is_empty(scratch.path())) << "a core was dumped";
}

TEST_F(RunCommand, OutputThatIsNotUtf8IsEmpty)
{
    EXPECT_EQ(shellRun("printf 'caf\\351'"), "");
    EXPECT_EQ(shellRun("printf 'caf\\303\\251'"), "caf\xc3\xa9");
    try {
        shellRun("printf '\\377 broken'; exit 1");
        FAIL();
    } catch (const InstallFailure& failure) {
        EXPECT_STREQ(failure.what(), "The app could not be verified or installed:\n");
    }
}

TEST_F(RunCommand, LaunchFailureIsThrownUnchangedWithoutAFailureLine)
{
    EXPECT_THROW(InstallerEngine::run("/nonexistent/hdiutil", {"attach"}), platform::LaunchError);
    const std::string log = logged();
    EXPECT_NE(log.find("Running command: /nonexistent/hdiutil attach"), std::string::npos);
    EXPECT_EQ(log.find("Command failed"), std::string::npos);
}

TEST_F(RunCommand, HandleCancelledBeforeTheCallLogsNothing)
{
    VerificationCancellation cancellation;
    cancellation.cancel();
    const fs::path marker = home() / "must-not-run";
    EXPECT_THROW(shellRun(": > \"$1\"", &cancellation, {marker.string()}), platform::CancellationError);
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunCommand, CancelKillsAChildIgnoringSigtermTwoSecondsLater)
{
    VerificationCancellation cancellation;  // the program's own delay
    const fs::path marker = home() / "ignoring-term";
    fs::remove(marker);
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        waitForFile(marker);
        cancelledAt = std::chrono::steady_clock::now();
        cancellation.cancel();
    });
    EXPECT_THROW(
        shellRun("trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done", &cancellation, {marker.string()}),
        platform::CancellationError);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    // Wide on both sides: the kill is never early, and a busy machine may
    // make it late, but not by tens of seconds.
    const auto elapsed = ended - cancelledAt;
    EXPECT_GE(elapsed, 1900ms) << "SIGTERM alone must not have ended it";
    EXPECT_LT(elapsed, 30s);
    const std::string log = logged();
    EXPECT_EQ(log.find("Command completed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Command failed"), std::string::npos) << log;
}

TEST_F(RunCommand, ChildExitingCleanlyAfterCancelStillEndsInCancellation)
{
    VerificationCancellation cancellation;
    const fs::path marker = home() / "exits-on-term";
    fs::remove(marker);
    std::thread canceller([&] {
        waitForFile(marker);
        cancellation.cancel();
    });
    EXPECT_THROW(shellRun("trap 'exit 0' TERM; : > \"$1\"; while :; do sleep 0.05; done", &cancellation,
                          {marker.string()}),
                 platform::CancellationError);
    canceller.join();
    EXPECT_EQ(logged().find("Command completed"), std::string::npos);
}

}  // namespace
