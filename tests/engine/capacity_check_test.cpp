/*
 * Checks how much free space an installation must find on the temporary and destination volumes,
 * and which error a shortage gives. Most tests pass checkInstallCapacity a made-up volume query
 * and compare its log line or failure text, which outcome() folds into one string, with a string
 * built by verified() or failure(). The others use the real volumes, and one runs in an
 * unprivileged child process to meet a folder it may not write to.
 */
#include "engine/capacity_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/temporary_directory.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

// Serves both as a capacity that is ample for any representable requirement and as a size that
// makes the sums overflow.
constexpr std::int64_t maxSize = std::numeric_limits<std::int64_t>::max();

Release releaseOfSizes(std::int64_t size, std::int64_t installedSize)
{
    Release release;
    release.size = size;
    release.installedSize = installedSize;
    return release;
}

// Answers for the temporary directory and for everything else (the
// destination's folder), and remembers what was asked.
struct FakeVolumes {
    InstallerEngine::VolumeCapacity temporary;
    InstallerEngine::VolumeCapacity destination;
    std::vector<fs::path> asked;

    InstallerEngine::VolumeCapacityQuery query()
    {
        // The returned function keeps a pointer to this object, so the object has to outlive it
        // and stay in place; `asked` fills up in call order.
        return [this](const fs::path& directory) {
            asked.push_back(directory);
            return directory == platform::temporaryDirectory() ? temporary : destination;
        };
    }
};

// The log line of a passing check, or the text of the failure.
std::string outcome(const Release& release, const fs::path& destination, bool requiresDownload,
                    const InstallerEngine::VolumeCapacityQuery& query)
{
    // Capturing starts before the check, so that the success line is caught and a failure can be
    // shown to have logged nothing.
    const qb::test::LogCapture log;
    try {
        InstallerEngine::checkInstallCapacity(release, destination, requiresDownload, query);
    } catch (const InstallFailure& failure) {
        EXPECT_FALSE(failure.telemetryStage());
        EXPECT_TRUE(log.messages().empty());
        return "failure " + failure.errorDescription();
    }
    const auto messages = log.messages();
    // No message, or more than one, gives a text that no expected string equals, so the comparison
    // in the test fails.
    return messages.size() == 1 ? messages.front() : "unexpected log";
}

std::string verified(std::int64_t temporary, std::int64_t destination)
{
    return "Disk capacity verified: temporaryRequired=" + std::to_string(temporary) +
           ", destinationRequired=" + std::to_string(destination);
}

// Same prefix as outcome() puts before a failure, which keeps a refusal from being mistaken for a
// log line.
std::string failure(const char* key) { return "failure " + L10n::text(key); }

class CapacityCheck : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qb::test::useInstallerBundle(qb::test::freshDirectory("capacity") / "Installer.app",
                                     qb::test::standardInstallerInfo(), R"({"kind":"personal"})");
    }
    // Only the path of the app is made up here, not the app itself: the check has to work for a
    // first installation.
    void SetUp() override { destination_ = qb::test::freshDirectory("capacity") / "Quillbox.app"; }

    fs::path destination_;
};

TEST_F(CapacityCheck, FollowsTheRulesOfEachCase)
{
    // Equal identifiers mean one volume, and so do two missing ones; a single missing identifier
    // counts as two volumes.
    const std::optional<std::string> one = "volume-1", two = "volume-2", none;
    // The margin is a tenth of both sizes together, but at least 64 MiB (67,108,864 bytes). For
    // 200 and 600 million it is 80 million. The temporary volume then needs 200 + 80 = 280 million
    // and the destination 600 + 80 = 680 million. On a shared volume the temporary side must hold
    // everything, 880 million, and the destination's capacity is not consulted. Without a download
    // the archive's size drops out, which leaves 80 million on a separate temporary volume.
    const struct {
        const char* name;
        std::int64_t size, installedSize;
        bool requiresDownload;
        std::optional<std::string> temporaryId, destinationId;
        // A missing capacity counts as a shortage on the volume concerned, except for the
        // destination of a shared volume, where the temporary side decides.
        std::optional<std::int64_t> temporaryCapacity, destinationCapacity;
        // An overflow is reported like a shortage. With sizes 1 and maxSize - 10 and no download,
        // the margin alone still fits the temporary volume, so the destination is blamed; on one
        // volume the temporary requirement includes the installed size and overflows first.
        std::string expected;
    } cases[] = {
        {"first worked example", 200'000'000, 600'000'000, true, one, two, 280'000'000, 680'000'000,
         verified(280'000'000, 680'000'000)},
        {"first example, temporary one byte short", 200'000'000, 600'000'000, true, one, two, 279'999'999,
         maxSize, failure("error.disk_download")},
        {"first example, destination one byte short", 200'000'000, 600'000'000, true, one, two, maxSize,
         679'999'999, failure("error.disk_install")},
        {"second worked example: one volume", 200'000'000, 600'000'000, true, one, one, 880'000'000, 0,
         verified(880'000'000, 680'000'000)},
        {"second example one byte short", 200'000'000, 600'000'000, true, one, one, 879'999'999, maxSize,
         failure("error.disk_download")},
        {"third worked example: the 64 MiB floor", 50'000'000, 150'000'000, true, one, two, 117'108'864,
         217'108'864, verified(117'108'864, 217'108'864)},
        {"cached payload on another volume needs the margin alone", 200'000'000, 600'000'000, false, one, two,
         80'000'000, 680'000'000, verified(80'000'000, 680'000'000)},
        {"a tenth just above the floor", 1'088'650, 670'000'000, false, one, two, 67'108'865, maxSize,
         verified(67'108'865, 737'108'865)},
        {"a tenth just below the floor", 1'088'639, 670'000'000, false, one, two, 67'108'864, maxSize,
         verified(67'108'864, 737'108'864)},
        {"no identifiers: one volume", 50'000'000, 150'000'000, true, none, none, 267'108'864, std::nullopt,
         verified(267'108'864, 217'108'864)},
        {"one identifier missing: two volumes", 50'000'000, 150'000'000, true, one, none, 267'108'864,
         217'108'863, failure("error.disk_install")},
        {"no capacity for the temporary volume", 1, 1, true, one, two, std::nullopt, maxSize,
         failure("error.disk_download")},
        {"no capacity for the destination volume", 1, 1, true, one, two, maxSize, std::nullopt,
         failure("error.disk_install")},
        {"sizes whose sum leaves the range", maxSize, 1, true, one, two, maxSize, maxSize,
         failure("error.disk_download")},
        {"download requirement out of range", maxSize - 1, 1, true, one, two, maxSize, maxSize,
         failure("error.disk_download")},
        {"destination requirement out of range", 1, maxSize - 10, false, one, two, maxSize, maxSize,
         failure("error.disk_install")},
        {"destination requirement out of range on one volume", 1, maxSize - 10, false, one, one, maxSize,
         maxSize, failure("error.disk_download")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVolumes volumes{
            {c.temporaryId, c.temporaryCapacity}, {c.destinationId, c.destinationCapacity}, {}};
        EXPECT_EQ(outcome(releaseOfSizes(c.size, c.installedSize), destination_, c.requiresDownload,
                          volumes.query()),
                  c.expected);
    }
}

TEST_F(CapacityCheck, AsksAboutTheTemporaryDirectoryThenTheDestinationsFolder)
{
    FakeVolumes volumes{{"a", maxSize}, {"b", maxSize}, {}};
    // The final slash matters: parent_path() of "/a/Q.app/" is "/a/Q.app", so the folder is right
    // only if the check drops the slash first.
    InstallerEngine::checkInstallCapacity(releaseOfSizes(1, 1), destination_.string() + "/", true,
                                          volumes.query());
    EXPECT_EQ(volumes.asked,
              (std::vector<fs::path>{platform::temporaryDirectory(), destination_.parent_path()}));

    volumes.asked.clear();
    // Records the question before throwing, so that the count below shows whether a second one was
    // asked.
    const auto failing = [&](const fs::path& directory) -> InstallerEngine::VolumeCapacity {
        volumes.asked.push_back(directory);
        throw fs::filesystem_error("no volume", directory, std::make_error_code(std::errc::io_error));
    };
    EXPECT_THROW(InstallerEngine::checkInstallCapacity(releaseOfSizes(1, 1), destination_, true, failing),
                 fs::filesystem_error);
    EXPECT_EQ(volumes.asked.size(), 1u) << "a failing temporary volume ends the check";
}

TEST_F(CapacityCheck, RealVolumes)
{
    const Release small = releaseOfSizes(1'000, 2'000);
    // The tenth of 3,000 bytes is far below the floor, so the margin is 64 MiB, and the shared
    // volume adds both sizes to the temporary requirement.
    EXPECT_EQ(outcome(small, destination_, true, InstallerEngine::localVolumeCapacity),
              verified(67'108'864 + 1'000 + 2'000, 67'108'864 + 2'000))
        << "the test HOME and its temporary directory share a volume";
    // No query is passed, so the default one is used; it has to throw for a folder that does not
    // exist rather than report a shortage.
    EXPECT_THROW(
        InstallerEngine::checkInstallCapacity(small, destination_.parent_path() / "missing" / "Q.app", true),
        fs::filesystem_error);
}

TEST_F(CapacityCheck, AnUnwritableFolderIsReportedWithItsPath)
{
    // Permission bits do not hold back root, so the check has to run as another user for mode 0555
    // to mean anything.
    qb::test::UnprivilegedArea area;
    const fs::path closed = area.path() / "Applications";
    fs::create_directory(closed);
    fs::permissions(closed, fs::perms(0555));
    // Looked up here first: the child cannot read the strings table inside the private HOME.
    const std::string expected = L10n::text("error.disk_download") + "\n" +
                                 L10n::format("error.permission", closed.string()) + "\npassed";
    const auto report = qb::test::runAsUnprivilegedUser([&] {
        setenv("TMPDIR", area.writable().c_str(), 1);
        std::string result;
        for (const bool roomy : {false, true}) {
            // Both folders share volume "v". With no room the shortage is reported although the
            // folder is closed too; with room the permission error appears. Space is therefore
            // checked before write access.
            FakeVolumes volumes{{"v", roomy ? maxSize : 0}, {"v", maxSize}, {}};
            try {
                InstallerEngine::checkInstallCapacity(releaseOfSizes(1, 1), closed / "Quillbox.app", true,
                                                      volumes.query());
                result += "passed\n";
            } catch (const InstallFailure& failure) {
                result += failure.errorDescription() + "\n";
            }
        }
        // The same user passes with a folder it can write to, so the refusal above comes from the
        // folder and not from the account.
        try {
            InstallerEngine::checkInstallCapacity(releaseOfSizes(1, 1), area.writable() / "Quillbox.app",
                                                  true);
            result += "passed";
        } catch (const std::exception& error) {
            result += error.what();
        }
        return result;
    });
    ASSERT_TRUE(report.completed) << report.text;
    EXPECT_EQ(report.text, expected);
    // The expected text comes from the same format call, so a string without a place for the path
    // would still match above; this rules that out.
    EXPECT_NE(L10n::format("error.permission", closed.string()).find(closed.string()), std::string::npos);
}

}  // namespace
