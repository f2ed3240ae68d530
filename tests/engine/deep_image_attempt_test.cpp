// Deep images through the whole verify-and-mount step, as an ordinary user
// with the common soft limit of 1,024 descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "engine/verification_cancellation.h"
#include "engine/verify_and_mount.h"
#include "engine_fixture.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/temporary_directory.h"
#include "signed_payloads.h"
#include "support/folder_chain_image.h"
#include "support/unprivileged_child.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// ASan keeps up to 256 MiB of freed blocks in quarantine and shadows the
// rest; hdiutil alone peaks near 390 MB there on the deepest image.
constexpr long kPeakKilobytes = 1024 << 10;
#else
constexpr long kPeakKilobytes = 200 << 10;
#endif

struct DeepImage {
    int depth;
    std::string expected;  // a localization key, or "command" for the refused attach
};

void PrintTo(const DeepImage& row, std::ostream* out) { *out << row.depth << " levels"; }

// One within the mount record's bound is attached, found to hold no app and
// removed again; one past it is refused by the attach before it writes
// anything. Either way nothing is left in the temporary folder, and neither
// the step nor its tools take much memory. A test of its own for each, as
// each takes minutes under the sanitizers on a busy machine.
class DeepImageAttemptTest : public testing::TestWithParam<DeepImage> {};

TEST_P(DeepImageAttemptTest, FailsAsAnOrdinaryUserAndLeavesNothingBehind)
{
    const DeepImage& test = GetParam();
    qb::test::useBuiltInstallerBundle();
    const Entry entry = qb::test::standardEntry();
    qb::test::UnprivilegedArea area;
    platform::Bundle::setMainBundlePathForTesting(
        area.reachableCopy(fs::path(QB_BUILD_DIR) / "Quillbox Installer.app"));
    const fs::path home = area.writable() / "home";
    fs::create_directories(home);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(home.c_str(), qb::test::kUnprivilegedUid, qb::test::kUnprivilegedGid), 0);
    }
    const fs::path image = area.path() / ("deep-" + std::to_string(test.depth) + ".dmg");
    qb::test::writeFolderChainImage(image, test.depth);
    const auto report = qb::test::runAsUnprivilegedUser([&]() -> std::string {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("TMPDIR");
        // The process's log lies in root's test home; its complaints would only be noise.
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDERR_FILENO);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::string text;
        try {
            VerificationCancellation cancellation;
            InstallerEngine::verifyAndMount(image, qb::test::releaseFor({}), entry, true, cancellation);
            text = "mounted";
        } catch (const std::exception& error) {
            const bool expected = test.expected == "command" ? qb::test::isCommandFailure(error.what())
                                                             : error.what() == L10n::text(test.expected);
            text = expected ? test.expected : error.what();
        }
        for (const auto& left : fs::directory_iterator(platform::temporaryDirectory()))
            text += "; left " + left.path().filename().string();
        rusage self{};
        rusage children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        const long peak = std::max(self.ru_maxrss, children.ru_maxrss);
        if (peak >= kPeakKilobytes) text += "; peak " + std::to_string(peak) + " kB";
        return text;
    });
    EXPECT_TRUE(report.completed) << report.text;
    EXPECT_EQ(report.text, test.expected);
    fs::remove(image);
}

// 3,000 levels make a record of about 9 MB; 8,200 one past 64 MiB.
INSTANTIATE_TEST_SUITE_P(Chains, DeepImageAttemptTest,
                         testing::Values(DeepImage{3000, "error.app_identity"}, DeepImage{8200, "command"}),
                         [](const auto& info) { return std::to_string(info.param.depth) + "_levels"; });

}  // namespace
