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
#include "foundation/output_excerpt.h"
#include "platform/bundle.h"
#include "platform/cancellation_error.h"
#include "platform/launch_error.h"
#include "support/core_dump.h"
#include "support/process_status.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::test::statusBytes;

const char* const kFailureFormat = "The app could not be verified or installed:\n%@";
const char* const kLeftOutFormat = "(%@ more bytes not shown)";
const char* const kTooLongFormat = "%1$@ wrote more than %2$@.";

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
        << "<key>error.verification_installation</key><string>" << kFailureFormat << "</string>"
        << "<key>error.output_left_out</key><string>" << kLeftOutFormat << "</string>"
        << "<key>error.command_output_too_long</key><string>" << kTooLongFormat << "</string>"
        << "</dict></plist>";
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

// The most a tool may write comes back whole; one byte more fails the run
// whatever the exit, once the tool has run to its end, and only the output's
// beginning is logged.
TEST_F(RunCommand, OutputUpToTheLimitComesBackWholeAndPastItFailsWithItsOwnText)
{
    // The marker is made only once every byte was written.
    const std::string writeOs = "head -c \"$1\" /dev/zero | tr '\\0' o && : > \"$2\"";
    const fs::path done = home() / "ran-to-its-end";
    const std::size_t limit = InstallerEngine::kToolOutputLimit;
    fs::remove(done);
    EXPECT_EQ(shellRun(writeOs, nullptr, {std::to_string(limit), done.string()}), std::string(limit, 'o'));
    EXPECT_TRUE(fs::exists(done));

    const std::size_t before = readLog().size();
    fs::remove(done);
    try {
        shellRun(writeOs, nullptr, {std::to_string(limit + 1), done.string()});
        FAIL() << "output past the limit was accepted";
    } catch (const InstallFailure& failure) {
        EXPECT_EQ(failure.kind(), InstallFailure::Case::message);
        EXPECT_STREQ(failure.what(),
                     "The app could not be verified or installed:\n/bin/sh wrote more than 16.8 MB.");
    }
    EXPECT_TRUE(fs::exists(done)) << "the tool was not left blocked";
    const std::string log = readLog().substr(before);
    const std::string record = " Command failed (exit 0, output over " + std::to_string(limit) +
                               " bytes): /bin/sh\n    " + std::string(kOutputExcerptLimit, 'o') + "\n    [" +
                               std::to_string(limit + 1 - kOutputExcerptLimit) +
                               " more bytes of output not shown]\n";
    EXPECT_NE(log.find(record), std::string::npos) << log.substr(0, 300);
    EXPECT_LT(log.size(), record.size() + 400) << "only the record and the command line";

    // Bytes that are not UTF-8 stay out of the log, as they do within the limit.
    const std::size_t beforeBytes = readLog().size();
    EXPECT_THROW(
        shellRun("head -c \"$1\" /dev/zero | tr '\\0' '\\377'", nullptr, {std::to_string(limit + 1)}),
        InstallFailure);
    const std::string bytesLog = readLog().substr(beforeBytes);
    EXPECT_NE(bytesLog.find(" Command failed (exit 0, output over " + std::to_string(limit) +
                            " bytes): /bin/sh\n    [" + std::to_string(limit + 1) +
                            " more bytes of output not shown]\n"),
              std::string::npos)
        << bytesLog.substr(0, 300);
    EXPECT_EQ(bytesLog.find('\xff'), std::string::npos);
}

// Reading on past the limit drops what it reads: however much a tool writes,
// the installer holds no more than the limit of it, and the tool writes it
// all and runs to its end.
TEST_F(RunCommand, OutputFarPastTheLimitIsReadToItsEndInTheMemoryOfTheLimit)
{
    const fs::path done = home() / "wrote-it-all";
    fs::remove(done);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak becomes what is resident now
    const std::int64_t peakBefore = statusBytes("VmHWM");
    ASSERT_LT(peakBefore, statusBytes("VmRSS") + (std::int64_t{4} << 20)) << "the peak was not reset";
    EXPECT_THROW(shellRun("head -c 268435456 /dev/zero && : > \"$1\"; exit 3", nullptr, {done.string()}),
                 InstallFailure);
    EXPECT_TRUE(fs::exists(done)) << "the tool was not left blocked";
    const std::int64_t grown = statusBytes("VmHWM") - peakBefore;
    // The kept text, and the one it outgrew while it is copied. The sanitizer
    // keeps every outgrown one resident in its quarantine: twice as much.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::int64_t kTexts = 4;
#else
    constexpr std::int64_t kTexts = 2;
#endif
    EXPECT_LT(grown, kTexts * static_cast<std::int64_t>(InstallerEngine::kToolOutputLimit));
    RecordProperty("peakGrowthBytes", std::to_string(grown));
}

// A failing tool's long report: the log and the failure text carry its first
// lines and say how much they left out.
TEST_F(RunCommand, ALongFailureIsLoggedAndShownCutWithTheCountLeftOut)
{
    std::string output;
    for (int i = 0; i < 200000; ++i) output += std::to_string(i) + "\n";
    const std::size_t kept = output.rfind('\n', kOutputExcerptLimit - 1) + 1;
    const std::string leftOut = std::to_string(output.size() - kept);
    const std::string shown = output.substr(0, kept);
    try {
        shellRun("seq 0 199999; exit 1");
        FAIL() << "a failing command succeeded";
    } catch (const InstallFailure& failure) {
        // Compared whole, but shown only in part: the output is long.
        const std::string text = failure.what();
        const std::string expected = "The app could not be verified or installed:\n" + shown + "(" + leftOut +
                                     " more bytes not shown)";
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected)
            << "ends with: " << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
    }
    std::string indented;
    for (const char c : shown) indented += c == '\n' ? "\n    " : std::string(1, c);
    const std::string record = " Command failed (exit 1): /bin/sh\n    " + indented + "[" + leftOut +
                               " more bytes of output not shown]\n";
    const std::string log = logged();
    EXPECT_NE(log.find(record), std::string::npos) << "a log of " << log.size() << " bytes";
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
