// The whole program on an image that holds nothing but a deep chain of
// folders, started as an ordinary user starts it: as nobody when the tests
// run as root, with the common soft limit of 1,024 open descriptors, on an
// X server of the test's own, against a loopback HTTPS release server with a
// private CA. The run lies in a folder that user can reach even when the
// build lies in a private one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/installer_run.h"
#include "platform/file_contents.h"
#include "platform/file_manager.h"
#include "platform/stand_in_mount_record.h"
#include "support/folder_chain_image.h"
#include "support/unprivileged_child.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kTeam[] = "QBTEST0001";
constexpr char kWindowTitle[] = "Quillbox Installer";
constexpr rlim_t kDescriptorLimit = 1024;
// The Retry button's centre on the 490 x 190 failure screen (as in the
// window tests).
constexpr int kRetryX = 331 + 135 / 2;
constexpr int kRetryY = 190 - 20 - 34 / 2;

// The installer and the tools it waited for. Removing a deep tree level by
// level, with a descriptor and a path each, took gigabytes; an unsanitized
// build takes about 45 MB on either row. A sanitized build measured 460 to
// 850 MB on the 8,200-level row, most of it after the quit (the installer's
// own high-water mark was 115 MB before it), so it gets a looser bound than
// the other window tests.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kPeakMemoryBound = std::int64_t{1} << 30;
#else
constexpr std::int64_t kPeakMemoryBound = std::int64_t{200} << 20;
#endif

struct DeepImage {
    std::string name;
    int depth;
    bool pastRecordBound;  // refused by the attach, else attached and found to hold no app
    // Whether Retry is clicked for a second attempt: not where each attempt
    // surveys 80 MB of paths, minutes under the sanitizers.
    bool retried;
};

void PrintTo(const DeepImage& row, std::ostream* out) { *out << row.name; }

class DeepImageWindowTest : public ::testing::TestWithParam<DeepImage> {
protected:
    void TearDown() override
    {
        // A tree left at any depth, which the framework's own removal of the
        // run cannot reach.
        try {
            if (fs::exists(run_.temporaryRoot())) platform::FileManager::removeItem(run_.temporaryRoot());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "cannot remove the temporary folder: " << error.what();
        }
    }

    std::string text(const std::string& key) const { return run_.localizedText(key); }

    // What the attempt fails with, as the window and the log give it.
    std::string expectedFailure() const
    {
        if (!GetParam().pastRecordBound) return text("error.app_identity");
        std::string format = text("error.verification_installation");
        const std::string refusal =
            "hdiutil: attach failed - image has too many members or paths too long to attach: its mount "
            "record would pass " +
            std::to_string(platform::kStandInMountRecordSizeLimit) + " bytes\n";
        return format.replace(format.find("%@"), 2, refusal);
    }

    // Answers the question whether to replace the installed Quillbox, then
    // waits for the attempt's failure and the failure screen.
    void replaceAndWaitForFailure(RunningProgram& installer, int attempt)
    {
        const std::string replace = text("prompt.replace_title");
        display_.waitForWindow(installer.pid(), replace);
        display_.pressKey(installer.pid(), replace, "Return");
        run_.waitForLog("Installation attempt failed: ", installer, kPatientTimeout, attempt);
        display_.waitForHeight(installer.pid(), kWindowTitle, 190);
    }

    // Nothing of the attempts in the user's temporary folder: no unpacked
    // tree, no mount record, no download; only the installer's private
    // folder there, which shows that the installer used it.
    void expectNothingLeft() const
    {
        const uid_t user = ::geteuid() == 0 ? kUnprivilegedUid : ::geteuid();
        EXPECT_TRUE(fs::is_directory(run_.temporaryRoot() / ("quillbox-" + std::to_string(user))));
        EXPECT_THAT(leftoversIn(run_.temporaryRoot()), IsEmpty());
    }

    // The installer runs as the user the test meant, under the lowered limit.
    static void expectOrdinaryUser(pid_t installer)
    {
        const std::string process = "/proc/" + std::to_string(installer);
        const uid_t user = ::geteuid() == 0 ? kUnprivilegedUid : ::geteuid();
        EXPECT_THAT(platform::readFileContents(process + "/status"),
                    HasSubstr("\nUid:\t" + std::to_string(user) + "\t"));
        EXPECT_THAT(platform::readFileContents(process + "/limits"),
                    ContainsRegex("Max open files +" + std::to_string(kDescriptorLimit) + " "));
    }

    XvfbDisplay display_;
    HttpsTestServer server_;
    UnprivilegedArea area_;
    InstallerRun run_{server_, kTeam, {.parent = area_.path()}};
};

TEST_P(DeepImageWindowTest, FailsLeavesNothingAndTheInstalledAppAndStaysSmall)
{
    const fs::path image = run_.root() / "deep.dmg";
    writeFolderChainImage(image, GetParam().depth);
    publishRelease(server_, run_, image, imageDigest(image), kTeam);
    makeApp(run_.recordedApp(), {"--team", kTeam, "--bundle-id", run_.bundleId(), "--version", "1.0.0",
                                 "--build-version", "1000"});
    const auto installedBefore = describeTree(run_.recordedApp());
    const std::string failure = "Installation attempt failed: " + expectedFailure();

    auto installer = run_.launchAsOrdinaryUser(display_, kDescriptorLimit);
    display_.waitForWindow(installer->pid(), kWindowTitle);
    expectOrdinaryUser(installer->pid());
    replaceAndWaitForFailure(*installer, 1);
    display_.screenshot(installer->pid(), {kWindowTitle},
                        testOutputDirectory("e2e") / ("DeepImageWindowTest." + GetParam().name + ".png"));
    EXPECT_THAT(run_.logMessages(), Contains(failure));
    expectNothingLeft();

    // The failure screen offers Retry; the next attempt ends the same way
    // and leaves nothing either.
    const int attempts = GetParam().retried ? 2 : 1;
    if (GetParam().retried) {
        display_.click(installer->pid(), kWindowTitle, kRetryX, kRetryY);
        replaceAndWaitForFailure(*installer, 2);
        expectNothingLeft();
    }
    const auto messages = run_.logMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), failure), attempts);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Installation attempt started"), attempts);
    EXPECT_THAT(messages, Not(Contains(StartsWith("Installing Quillbox: "))));

    // The system quit event ends it on the failure screen, by its own exit.
    ASSERT_TRUE(installer->signal(SIGTERM));
    const auto status = installer->waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the installer did not quit";
    EXPECT_EQ(*status, 0) << "128 + the signal that ended it; its output:\n"
                          << platform::readFileContents(run_.outputFile());
    EXPECT_EQ(run_.logMessages().back(), "Installer session ended");
    expectNothingLeft();

    EXPECT_EQ(describeTree(run_.recordedApp()), installedBefore);
    EXPECT_FALSE(fs::exists(run_.originFile()));
    EXPECT_THAT(treeOf(run_.cacheDirectory()), ::testing::ElementsAre("install.lock"));

    ASSERT_TRUE(installer->peakResidentBytes().has_value());
    RecordProperty("peakResidentBytes", std::to_string(*installer->peakResidentBytes()));
    EXPECT_LT(*installer->peakResidentBytes(), kPeakMemoryBound)
        << "peak resident bytes of the installer and its helpers";
}

// Tar keeps each folder's whole path, and so does the mount record: 3,000
// levels make a record of about 9 MB, 8,200 one just past its bound.
INSTANTIATE_TEST_SUITE_P(Chains, DeepImageWindowTest,
                         ::testing::Values(DeepImage{"within_record_bound_3000_levels", 3000, false, true},
                                           DeepImage{"past_record_bound_8200_levels", 8200, true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qb::test
