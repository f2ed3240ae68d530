// The whole program on a genuine, signed app with 100,000 files added after
// the signing, in an image the manifest vouches for: codesign --verify fails
// with a finding per added file. The installer keeps, logs and shows only a
// bounded part of such output: its memory, its log and its window's thread
// stay as small as for any failure, on the first attempt and on each Retry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/bundle_seal.h"
#include "e2e/installer_run.h"
#include "platform/file_contents.h"
#include "support/added_files_image.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTeam[] = "QBTEST0001";
constexpr char kWindowTitle[] = "Quillbox Installer";
constexpr int kAddedFiles = 100'000;
constexpr std::size_t kAddedNameLength = 100;
constexpr int kRetries = 2;
// Wide: they guard against a hang and measure nothing.
constexpr auto kAttemptTimeout = 300s;
constexpr auto kAnswerTimeout = 60s;

// The failure screen's heights, with the details pane hidden and shown, and
// the centres of its buttons, which sit 20 above the bottom, 34 high: Show
// Details at x 24 (112 wide), Retry at x 331 (135 wide).
constexpr int kFailureHeight = 190;
constexpr int kDetailsHeight = 420;
constexpr int kDetailsX = 24 + 112 / 2;
constexpr int kRetryX = 331 + 135 / 2;
int buttonY(int contentHeight) { return contentHeight - 20 - 34 / 2; }

// What one attempt may add to the log: it adds about 60 kB, the first
// hundred findings twice. The output of this image took 55 MB per attempt
// when it was logged whole.
constexpr std::uintmax_t kLogGrowthBound = std::uintmax_t{1} << 20;
// What the window's thread may spend from the failure until it has answered
// a click: building the failure screen and growing it for the details.
// Converting the whole output for the details and the tooltip took 2 to
// 3.4 s of it here.
constexpr double kWindowCpuBound = 1.0;
// The installer and the tools it waited for (hdiutil unpacking 100,000
// files, codesign listing them); hdiutil's attach is the largest, at about
// 73 MiB. With the output kept whole the installer itself took 405 to 480
// MiB. A sanitized build keeps freed memory in its quarantine, in the
// installer and in each tool: it measured 574 MB, most of it hdiutil's, so
// it gets the looser bound of the deep-image window test.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kPeakMemoryBound = std::int64_t{1} << 30;
#else
constexpr std::int64_t kPeakMemoryBound = std::int64_t{100} << 20;
#endif

// The CPU time, in seconds, that thread `tid` of process `pid` has used.
double threadCpuSeconds(pid_t pid, pid_t tid)
{
    const std::string stat =
        platform::readFileContents("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    // The fields after the command name, which may hold spaces, start with
    // the state (field 3); utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number < 14; ++number) fields >> field;
    std::uint64_t user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Follows a log as it grows, reading each byte once: the moment a record
// is written is seen at once, however large the log has grown.
class LogFollower {
public:
    explicit LogFollower(fs::path log) : log_(std::move(log)) {}

    // Waits until `text` has been written `occurrences` times in all. Throws
    // after `timeout` or once `program` has exited without writing it.
    void waitFor(const std::string& text, int occurrences, RunningProgram& program,
                 std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const bool exited = !program.isRunning();
            std::ifstream in(log_, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset_));
            std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            offset_ += fresh.size();
            // A text split between two reads is found in the carried end.
            std::string window = carried_ + fresh;
            for (std::size_t at = 0; (at = window.find(text, at)) != std::string::npos; at += text.size())
                ++seen_;
            const std::size_t keep = std::min(window.size(), text.size() - 1);
            carried_ = window.substr(window.size() - keep);
            if (seen_ >= occurrences) return;
            if (exited || std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("\"" + text + "\" was not written " + std::to_string(occurrences) +
                                         " times; the program " + (exited ? "exited" : "ran on"));
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    fs::path log_;
    std::uintmax_t offset_ = 0;
    std::string carried_;
    int seen_ = 0;
};

class LongToolOutputWindowTest : public ::testing::Test {
protected:
    fs::path logFile() const { return run_.home() / "Library/Logs/Quillbox/installer.log"; }

    // Waits for the `attempt`-th failure screen, then clicks Show Details as
    // a user does and waits for the window to answer: the window thread's
    // CPU time from the failure until then. The failure is seen as its log
    // record is written, before the window shows it.
    double failureThenShowDetails(RunningProgram& installer, int attempt)
    {
        log_.waitFor(" Installation attempt failed: ", attempt, installer, kAttemptTimeout);
        const double before = threadCpuSeconds(installer.pid(), installer.pid());
        display_.waitForHeight(installer.pid(), kWindowTitle, kFailureHeight, kAnswerTimeout);
        display_.click(installer.pid(), kWindowTitle, kDetailsX, buttonY(kFailureHeight));
        display_.waitForHeight(installer.pid(), kWindowTitle, kDetailsHeight, kAnswerTimeout);
        return threadCpuSeconds(installer.pid(), installer.pid()) - before;
    }

    XvfbDisplay display_;
    HttpsTestServer server_;
    InstallerRun run_{server_, kTeam};
    LogFollower log_{logFile()};
};

TEST_F(LongToolOutputWindowTest, AHundredThousandFindingsKeepMemoryLogAndWindowSmallOnEveryRetry)
{
    const fs::path source = run_.root() / "source";
    makeApp(source / "Quillbox.app", {"--team", kTeam, "--bundle-id", run_.bundleId(), "--version", "1.2.3",
                                      "--build-version", "1203"});
    const fs::path image = run_.root() / "added-files.dmg";
    writeImageWithAddedFiles(image, source, kAddedFiles, kAddedNameLength);
    publishRelease(server_, run_, image, imageDigest(image), kTeam);

    auto installer = run_.launch(display_);
    display_.waitForWindow(installer->pid(), kWindowTitle);

    // Each attempt starts with the details hidden; Retry is pressed on the
    // failure screen with them shown.
    std::uintmax_t logBefore = 0;
    for (int attempt = 1; attempt <= 1 + kRetries; ++attempt) {
        const double windowCpu = failureThenShowDetails(*installer, attempt);
        const std::uintmax_t logAfter = fs::file_size(logFile());
        RecordProperty("windowCpuSeconds" + std::to_string(attempt), std::to_string(windowCpu));
        RecordProperty("logGrowth" + std::to_string(attempt), std::to_string(logAfter - logBefore));
        EXPECT_LT(windowCpu, kWindowCpuBound) << "attempt " << attempt;
        EXPECT_LT(logAfter - logBefore, kLogGrowthBound) << "attempt " << attempt;
        if (attempt == 1)
            display_.screenshot(installer->pid(), {kWindowTitle},
                                testOutputDirectory("e2e") / "LongToolOutputWindowTest.png");
        logBefore = logAfter;
        if (attempt <= kRetries)
            display_.click(installer->pid(), kWindowTitle, kRetryX, buttonY(kDetailsHeight));
    }

    // Every attempt failed on the signature, naming the first added files
    // and how many more there were.
    const std::string firstAdded =
        "/Quillbox.app/Contents/Resources/added-0-" + std::string(kAddedNameLength - 8, 'x') + "\n";
    const std::string more =
        "\n... and " + std::to_string(kAddedFiles - qbtools::kListedDifferences) + " more";
    int failures = 0;
    for (const auto& message : run_.logMessages()) {
        if (!message.starts_with("Installation attempt failed: ")) continue;
        ++failures;
        EXPECT_NE(message.find(firstAdded), std::string::npos) << message.substr(0, 500);
        EXPECT_NE(message.find(more), std::string::npos)
            << message.substr(message.size() - std::min<std::size_t>(message.size(), 500));
    }
    EXPECT_EQ(failures, 1 + kRetries);

    // The installer's own high-water mark, apart from its tools', for the record.
    const std::string process =
        platform::readFileContents("/proc/" + std::to_string(installer->pid()) + "/status");
    const auto hwm = process.find("VmHWM:");
    if (hwm != std::string::npos)
        RecordProperty("installerPeakKiB", std::to_string(std::stoll(process.substr(hwm + 6))));

    ASSERT_TRUE(installer->signal(SIGTERM));
    const auto status = installer->waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit";
    EXPECT_EQ(*status, 0) << "its output:\n" << platform::readFileContents(run_.outputFile());
    ASSERT_TRUE(installer->peakResidentBytes().has_value());
    RecordProperty("peakResidentBytes", std::to_string(*installer->peakResidentBytes()));
    EXPECT_LT(*installer->peakResidentBytes(), kPeakMemoryBound)
        << "peak resident bytes of the installer and its helpers";
}

}  // namespace
}  // namespace qb::test
