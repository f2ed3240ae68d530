// Kills the install with SIGKILL at each of its steps, as a crash would, and
// checks what is left: the whole old app or the whole new app, the old or the
// new origin record, and a next install that succeeds. The install runs in
// qb-install-stopping-at, which stops itself at the step; no timing involved.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/install_transaction.h"
#include "engine_fixture.h"
#include "foundation/origin.h"
#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/home_directory.h"
#include "signed_payloads.h"
#include "support/spawn_arguments.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry of a tree by its relative path: type and mode, and the bytes of
// a file or the text of a link. Empty when nothing is at `root`.
std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!platform::itemExists(root)) return tree;
    const auto describe = [](const fs::path& item) {
        struct stat status {};
        if (::lstat(item.c_str(), &status) != 0) return std::string("unreadable");
        std::string description = std::to_string(status.st_mode);
        if (S_ISREG(status.st_mode)) description += " " + readFile(item);
        if (S_ISLNK(status.st_mode)) description += " -> " + fs::read_symlink(item).string();
        return description;
    };
    tree["."] = describe(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        tree[fs::relative(entry.path(), root).string()] = describe(entry.path());
    return tree;
}

// The built installer bundle with a codesign that stops its caller (the
// install) before it verifies anything: the stop point inside verification.
fs::path bundleStoppingInVerification()
{
    static const fs::path bundle = [] {
        const fs::path built = fs::path(QB_BUILD_DIR) / "Quillbox Installer.app";
        fs::path copy = qb::test::freshDirectory("stopping-bundle") / "Quillbox Installer.app";
        platform::FileManager::copyItem(built, copy);
        const fs::path codesign = copy / "Contents/Helpers/codesign";
        fs::remove(codesign);
        std::ofstream(codesign) << "#!/bin/sh\nkill -STOP $PPID\nexec '"
                                << (built / "Contents/Helpers/codesign").string() << "' \"$@\"\n";
        fs::permissions(codesign, fs::perms(0755));
        return copy;
    }();
    return bundle;
}

class InstallCrashSafetyTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::useBuiltInstallerBundle();
        if (newApp().empty()) newApp() = qb::test::makeSignedApp();
        if (oldApp().empty())
            oldApp() = qb::test::makeSignedApp({"--version", "1.0.0", "--build-version", "1000"});
        originFile_ = platform::homeDirectory() / ".quillbox" / "installer-origin-mac.json";
    }

    static fs::path& newApp()
    {
        static fs::path app;
        return app;
    }
    static fs::path& oldApp()
    {
        static fs::path app;
        return app;
    }

    // The record an install of `version` writes.
    static std::string originFor(const fs::path& destination, const std::string& version)
    {
        Origin origin;
        origin.region = "global";
        origin.bundleId = "ai.quillbox.desktop";
        origin.appVersion = version;
        origin.installPath = destination.string();
        origin.kind = "personal";
        return origin.toJson();
    }

    // Runs the install in the helper until it stops itself at `step`, then
    // kills it with SIGKILL.
    static testing::AssertionResult killAt(const std::string& step, const fs::path& bundle,
                                           const fs::path& destination, bool hadApp)
    {
        const std::string helper = fs::path(QB_BUILD_DIR) / "tests" / "qb-install-stopping-at";
        std::vector<std::string> arguments = {
            helper, step, bundle.string(), newApp().string(), destination.string(), hadApp ? "1" : "0"};
        auto argv = qb::test::argvOf(arguments);
        pid_t pid = 0;
        if (const int error = ::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ))
            return testing::AssertionFailure() << "cannot start " << helper << ": " << std::strerror(error);
        int status = 0;
        while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(status))
            return testing::AssertionFailure()
                   << "the install ended (status " << status << ") before " << step;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            return testing::AssertionFailure() << "the install was not killed (status " << status << ")";
        return testing::AssertionSuccess();
    }

    fs::path originFile_;
};

TEST_F(InstallCrashSafetyTest, AKillAtAnyStepLeavesTheOldOrTheNewAppAndOriginAndTheNextInstallWorks)
{
    struct Case {
        const char* step;  // where qb-install-stopping-at stops, or "verification"
        bool hadApp;
        bool newAppAfter;     // else the old app (or none, without one before)
        bool newOriginAfter;  // else the old record (or none)
    };
    const Case cases[] = {
        {"copy", true, false, false},           // a partial staged copy beside the app
        {"flush", true, false, false},          // copied, its flush not yet started
        {"verification", true, false, false},   // codesign running on the staged copy, the flush too
        {"swap", true, false, false},           // verified and flushed, not yet swapped
        {"backup-name", true, true, false},     // swapped: the old app at the staged copy's name
        {"origin-write", true, true, false},    // the new record in its temporary file
        {"origin-written", true, true, true},   // the new record in place
        {"backup-removal", true, true, true},   // the backup half removed
        {"swap", false, false, false},          // fresh install: not yet moved into place
        {"origin-write", false, true, false},   // moved in, no record yet
        {"origin-written", false, true, true},  // moved in, the record in place
    };
    const std::map<std::string, std::string> oldTree = treeOf(oldApp());
    const std::map<std::string, std::string> newTree = treeOf(newApp());
    ASSERT_NE(oldTree, newTree);
    for (const Case& test : cases) {
        const bool inVerification = std::string(test.step) == "verification";
        SCOPED_TRACE(std::string(test.step) + (test.hadApp ? ", update" : ", fresh install"));
        const fs::path destination = qb::test::freshDirectory("Applications") / "Quillbox.app";
        fs::remove_all(originFile_.parent_path());
        if (test.hadApp) {
            platform::FileManager::copyItem(oldApp(), destination);
            fs::create_directories(originFile_.parent_path());
            std::ofstream(originFile_) << originFor(destination, "1.0.0");
        }
        const fs::path bundle = inVerification ? bundleStoppingInVerification()
                                               : fs::path(QB_BUILD_DIR) / "Quillbox Installer.app";
        ASSERT_TRUE(killAt(inVerification ? "none" : test.step, bundle, destination, test.hadApp));

        const auto before = test.hadApp ? oldTree : std::map<std::string, std::string>{};
        EXPECT_TRUE(treeOf(destination) == (test.newAppAfter ? newTree : before))
            << "the destination holds neither the whole old nor the whole new app";
        if (test.newOriginAfter || test.hadApp) {
            const std::string origin = readFile(originFile_);
            EXPECT_EQ(origin, originFor(destination, test.newOriginAfter ? "1.2.3" : "1.0.0"));
            EXPECT_NO_THROW(Origin::fromJson(origin));
        } else {
            EXPECT_FALSE(platform::itemExists(originFile_));
        }

        EXPECT_EQ(InstallerEngine::install(newApp(), destination, qb::test::releaseFor({}),
                                           qb::test::standardEntry(), std::nullopt,
                                           platform::itemExists(destination)),
                  destination);
        EXPECT_TRUE(treeOf(destination) == newTree);
        EXPECT_EQ(readFile(originFile_), originFor(destination, "1.2.3"));
    }
}

}  // namespace
