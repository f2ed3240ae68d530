/*
 * Checks that running copies of an app are found by bundle identifier and can be told to quit.
 * Each test installs a sample bundle under an identifier of its own, starts real processes from
 * its executable and compares the listed pids with those it started. A list is a snapshot, so
 * several tests take one, change the bundle or end the process, and then look at how the old
 * entries and a fresh list behave. The cases cover a replaced Info.plist, a deleted executable,
 * executables in the wrong place, a reused pid and processes of other users.
 */
#include "platform/running_applications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/sample_app_process.h"
#include "support/temp_home.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

using qb::test::TestProcess;

// Sorted because the tests compare sets of processes, not the order of the list. Duplicates stay
// in, so a process listed twice makes the comparison fail.
std::vector<pid_t> pidsOf(const std::vector<platform::RunningApplication>& apps)
{
    std::vector<pid_t> pids;
    pids.reserve(apps.size());
    for (const auto& app : apps) pids.push_back(app.processIdentifier());
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<pid_t> runningPids(const std::string& bundleId)
{
    return pidsOf(platform::runningApplications(bundleId));
}

class RunningApplicationsTest : public testing::Test {
protected:
    // HOME has to be set, since a path can't be built from a null pointer. The test's name in the
    // folder keeps the bundles of different tests apart.
    fs::path folder_ =
        fs::path(std::getenv("HOME")) /
        (std::string("running-") + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string bundleId_ = qb::test::uniqueBundleId();

    // Runs after the test body has returned, so the processes held in its locals are destroyed
    // before their folder goes.
    void TearDown() override { qb::test::removeTree(folder_); }
};

TEST_F(RunningApplicationsTest, FindsRunningCopiesAndTerminatesThemThroughTheirPidfd)
{
    const fs::path executable = qb::test::installSampleApp(folder_ / "Quillbox.app", bundleId_);
    // An installed bundle alone yields nothing: the list is made of processes.
    EXPECT_TRUE(platform::runningApplications(bundleId_).empty()) << "nothing runs yet";

    TestProcess first(executable), second(executable);
    const auto apps = platform::runningApplications(bundleId_);
    // The expected pids are put in ascending order to match pidsOf(); pids wrap around, so the
    // second process may have the lower one.
    EXPECT_EQ(pidsOf(apps),
              (std::vector<pid_t>{std::min(first.pid(), second.pid()), std::max(first.pid(), second.pid())}));
    EXPECT_TRUE(platform::runningApplications(qb::test::uniqueBundleId()).empty()) << "another identifier";

    for (const auto& app : apps) EXPECT_TRUE(app.terminate());
    // terminate() asks a process to quit and doesn't wait for it, so both exits are awaited before
    // the list is expected to be empty.
    EXPECT_EQ(first.waitForExit(), 0) << "the sample app quits on SIGTERM";
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(platform::runningApplications(bundleId_).empty());
}

TEST_F(RunningApplicationsTest, ReadsTheInfoPlistAfreshSoOneProcessCanShowUnderTwoIdentifiers)
{
    const fs::path app = folder_ / "Quillbox.app";
    const fs::path executable = qb::test::installSampleApp(app, bundleId_);
    TestProcess copy(executable);
    // Has to be taken before the Info.plist is overwritten; afterwards the first identifier finds
    // nothing.
    const auto underFirst = platform::runningApplications(bundleId_);

    // The bundle is replaced under the running process by one with another identifier.
    const std::string otherId = qb::test::uniqueBundleId();
    qb::test::installSampleApp(folder_ / "Replacement.app", otherId);
    // Just the Info.plist changes. The executable stays where it was, so the path of the running
    // process still leads to this bundle.
    fs::copy_file(folder_ / "Replacement.app/Contents/Info.plist", app / "Contents/Info.plist",
                  fs::copy_options::overwrite_existing);
    const auto underSecond = platform::runningApplications(otherId);

    EXPECT_TRUE(platform::runningApplications(bundleId_).empty());
    // Assertions that stop the test, because element 0 of both lists is read next.
    ASSERT_EQ(pidsOf(underFirst), std::vector<pid_t>{copy.pid()});
    ASSERT_EQ(pidsOf(underSecond), std::vector<pid_t>{copy.pid()});
    // A caller that joins the lists of several identifiers can get one process twice and has to
    // merge by pid.
    std::set<pid_t> distinct{underFirst[0].processIdentifier(), underSecond[0].processIdentifier()};
    EXPECT_EQ(distinct.size(), 1u) << "de-duplicated by pid it is one process";
}

TEST_F(RunningApplicationsTest, FollowsADeletedExecutableToItsBundle)
{
    const fs::path executable = qb::test::installSampleApp(folder_ / "Quillbox.app", bundleId_);
    TestProcess copy(executable);
    fs::remove(executable);  // /proc shows "<path> (deleted)"
    // The Info.plist is still in place, so the process can be found if the lookup copes with the
    // suffix on the executable's path.
    EXPECT_EQ(runningPids(bundleId_), std::vector<pid_t>{copy.pid()});
}

TEST_F(RunningApplicationsTest, ListsOnlyExecutablesDirectlyInContentsMacOS)
{
    const fs::path app = folder_ / "Quillbox.app";
    const fs::path executable = qb::test::installSampleApp(app, bundleId_);
    // Every place below has X.app/Contents/Info.plist with the identifier nearby.
    fs::create_directories(app / "Contents/MacOS/nested");
    fs::create_directories(folder_ / "Plain/Contents/MacOS");
    fs::copy_file(app / "Contents/Info.plist", folder_ / "Plain/Contents/Info.plist");
    fs::create_directories(folder_ / "elsewhere");
    // In order: one level too deep, one level too high, two levels too high, the right layout in a
    // folder without the .app ending, and a place outside any bundle.
    const std::vector<fs::path> outside{app / "Contents/MacOS/nested/Quillbox", app / "Contents/Quillbox",
                                        app / "Quillbox", folder_ / "Plain/Contents/MacOS/Quillbox",
                                        folder_ / "elsewhere/Quillbox"};
    for (const fs::path& place : outside) fs::copy_file(executable, place);
    // A link inside the bundle runs a file outside it: /proc names the target.
    fs::create_symlink(folder_ / "elsewhere/Quillbox", app / "Contents/MacOS/Link");

    std::vector<std::unique_ptr<TestProcess>> copies;
    copies.reserve(outside.size() + 1);
    for (const fs::path& place : outside) copies.push_back(std::make_unique<TestProcess>(place));
    copies.push_back(std::make_unique<TestProcess>(app / "Contents/MacOS/Link"));
    // Six processes run here, five from the places above and one through the link, and none may be
    // listed.
    EXPECT_TRUE(runningPids(bundleId_).empty());

    // The counterpart to the empty list: the same identifier does match once a copy runs from
    // Contents/MacOS itself.
    TestProcess inside(executable);
    EXPECT_EQ(runningPids(bundleId_), std::vector<pid_t>{inside.pid()}) << "the one in the right place";
}

TEST_F(RunningApplicationsTest, ACopyThatEndedAfterTheListIsNeitherSignalledNorListed)
{
    const fs::path executable = qb::test::installSampleApp(folder_ / "Quillbox.app", bundleId_);
    auto copy = std::make_unique<TestProcess>(executable);
    const pid_t pid = copy->pid();
    // Taken while the copy runs. The same entry is then asked to terminate in three states:
    // zombie, reaped, and with its pid in use by another process.
    const auto apps = platform::runningApplications(bundleId_);
    ASSERT_EQ(pidsOf(apps), std::vector<pid_t>{pid});

    copy->kill();
    // Exited but not yet reaped: a zombie accepts signals, yet it is gone.
    while (qb::test::processIsAlive(pid)) usleep(1000);
    EXPECT_FALSE(apps[0].terminate()) << "a zombie";
    EXPECT_TRUE(platform::runningApplications(bundleId_).empty()) << "a zombie drops out";
    // Reaping frees the pid, without which it could not be given to the successor below.
    copy->waitForExit();
    EXPECT_FALSE(apps[0].terminate()) << "reaped";

    // The id reused by another copy of the same app: the old entry must not reach it.
    const auto successor = qb::test::startWithReusedPid(pid, executable);
    if (!successor) GTEST_SKIP() << "could not make the id be reused (not root?)";
    EXPECT_FALSE(apps[0].terminate());
    EXPECT_TRUE(successor->running()) << "the process that reuses the id was not signalled";
    EXPECT_EQ(runningPids(bundleId_), std::vector<pid_t>{pid}) << "a fresh list finds the new copy";
}

TEST_F(RunningApplicationsTest, ProcessesOfAnotherUserAreNeitherListedNorSignalled)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    // Reachable by the other users even when the checkout and HOME are private.
    qb::test::UnprivilegedArea area;
    const fs::path executable = qb::test::installSampleApp(area.path() / "Quillbox.app", bundleId_);
    TestProcess nobodys(executable, {.uid = 65534});

    // A third user lists the bundle's copies while one of its own runs, and
    // quits everything it found.
    constexpr uid_t lister = 65533;
    // The child reports its own copy's pid, then each pid it found with + or - for the result of
    // terminate(), then the exit status. With pid 4321 the expected text is "4321 4321+ exit=0"; a
    // listed copy of another user would add a further pid.
    const auto report = qb::test::runAsUser(lister, lister, [&] {
        TestProcess own(executable);
        std::ostringstream text;
        text << own.pid();
        for (const auto& app : platform::runningApplications(bundleId_))
            text << ' ' << app.processIdentifier() << (app.terminate() ? "+" : "-");
        text << " exit=" << own.waitForExit();
        return text.str();
    });
    ASSERT_TRUE(report.completed) << report.text;
    std::istringstream fields(report.text);
    pid_t own = 0;
    // The pid is known only inside the child, so it is read back from the report to build the
    // expected text.
    fields >> own;
    EXPECT_EQ(report.text, std::to_string(own) + " " + std::to_string(own) + "+ exit=0")
        << "only its own copy, and it quit";
    EXPECT_TRUE(nobodys.running()) << "never signalled";

    // Root is no exception: it finds its own copy, never another user's.
    TestProcess roots(executable);
    // Root has the right to signal the other user's process, so leaving it out has to come from
    // comparing owners, not from a refused signal.
    EXPECT_EQ(runningPids(bundleId_), std::vector<pid_t>{roots.pid()}) << "root lists only its own";
    EXPECT_TRUE(nobodys.running());
}

}  // namespace
