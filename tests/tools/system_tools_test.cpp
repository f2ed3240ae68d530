/*
 * Checks how system tool paths map to helper programs, then runs those helpers as separate
 * processes and checks their exit statuses and text. The path tests call platform::systemToolPath
 * directly, while the others start a helper through qb::test::runProcess, or through runHelper
 * when one output stream must be dropped. The files the helpers work on are built in a scratch
 * folder of the test. In the last test the table rows build on one another, so their order
 * matters.
 */
#include "platform/system_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixture_tools.h"
#include "platform/bundle.h"
#include "platform/utf8.h"
#include "support/scratch_folder.h"

namespace {

TEST(SystemToolsTest, MapsTheFourToolsIntoTheMainBundlesHelpers)
{
    // systemToolPath is given no bundle, so the main bundle is set before the first call.
    platform::Bundle::setMainBundlePathForTesting(std::filesystem::path(QB_BUILD_DIR) /
                                                  "Quillbox Installer.app");
    const auto helpers = qb::test::helpersDirectory();
    EXPECT_EQ(platform::systemToolPath("/usr/bin/hdiutil"), helpers / "hdiutil");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/lipo"), helpers / "lipo");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/codesign"), helpers / "codesign");
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/spctl"), helpers / "spctl");
    // Comparing paths would pass even with no helper built, so each mapped name must also be a
    // regular file.
    for (const char* tool : {"hdiutil", "lipo", "codesign", "spctl"})
        EXPECT_TRUE(std::filesystem::is_regular_file(helpers / tool)) << tool;
}

TEST(SystemToolsTest, LeavesOtherPathsAlone)
{
    EXPECT_EQ(platform::systemToolPath("/usr/bin/ditto"), "/usr/bin/ditto");
    // The whole path decides, not the file name: hdiutil under /usr/sbin, or with no directory,
    // comes back as given.
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/hdiutil"), "/usr/sbin/hdiutil");
    EXPECT_EQ(platform::systemToolPath("hdiutil"), "hdiutil");
}

// Runs a helper through the shell so that one of its streams can be dropped.
qb::test::ProcessResult runHelper(const std::string& tool, const std::vector<std::string>& args,
                                  const char* redirection)
{
    // sh -c takes the words after its script as $0, $1 and so on, so the helper's path becomes $0
    // and args become $@. Both are quoted, so a space in the build path or in an argument splits
    // nothing; only redirection is read as shell text.
    std::vector<std::string> shellArgs{"-c", std::string("\"$0\" \"$@\" ") + redirection,
                                       qb::test::helperTool(tool).string()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return qb::test::runProcess("/bin/sh", shellArgs);
}

TEST(SystemToolsTest, EachHelperAnswersHelpWithItsUsageOnStandardOutput)
{
    for (const std::string tool : {"hdiutil", "lipo", "codesign", "spctl"}) {
        SCOPED_TRACE(tool);
        const auto standardOutput = runHelper(tool, {"--help"}, "2>/dev/null");
        EXPECT_EQ(standardOutput.status, 0);
        EXPECT_THAT(standardOutput.output, testing::ContainsRegex("^[Uu]sage: " + tool + " "));
        // The order of the redirections matters: standard error is first pointed at the captured
        // stream, then standard output alone is dropped. The other way round both would be dropped
        // and this check could not fail.
        EXPECT_EQ(runHelper(tool, {"--help"}, "2>&1 >/dev/null").output, "");
        // A command line it does not know is still an error, with the usage on standard error.
        const auto wrong = runHelper(tool, {"--no-such-option"}, "2>/dev/null");
        EXPECT_NE(wrong.status, 0);
        EXPECT_EQ(wrong.output, "");
    }
}

TEST(SystemToolsTest, HelpersNameTheMissingPath)
{
    const qb::test::ScratchFolder scratch;
    const std::string image = (scratch / "image.dmg").string();
    const std::string source = (scratch / "source").string();
    std::filesystem::create_directories(source + "/Quillbox.app");
    // The row with a missing mount point needs a real image, so that the mount point is the only
    // path missing there. Without the image the later rows would prove nothing, hence ASSERT.
    ASSERT_EQ(
        qb::test::runProcess(qb::test::helperTool("hdiutil"), {"create", "-srcfolder", source, image}).status,
        0);
    const std::string missing = (scratch / "missing").string();
    const std::string mountPoint = (scratch / "mount").string();
    // This one exists for the opposite row, where the image is missing and the mount point is not.
    std::filesystem::create_directory(mountPoint);
    const struct {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"hdiutil", {"attach", "-readonly", "-mountpoint", mountPoint, missing}},
        {"hdiutil", {"attach", "-readonly", "-mountpoint", missing, image}},
        {"hdiutil", {"detach", missing}},
        {"hdiutil", {"create", "-srcfolder", missing, (scratch / "out.dmg").string()}},
        {"lipo", {missing, "-verify_arch", "x86_64"}},
        {"codesign", {"--verify", "--deep", "--strict", missing}},
        {"codesign", {"-dv", missing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.front());
        const auto result = qb::test::runProcess(qb::test::helperTool(c.tool), c.args);
        EXPECT_NE(result.status, 0);
        // codesign writes its errors to standard error, so the output checked here has to hold
        // that stream too.
        EXPECT_THAT(result.output, testing::HasSubstr(missing));
        EXPECT_THAT(result.output, testing::HasSubstr("No such file or directory"));
    }
}

// Paths are bytes; the tools' output is UTF-8 text, with each byte that is
// not written as \xHH, so a caller that reads it as text loses no line.
TEST(SystemToolsTest, HelpersPrintPathsThatAreNotUtf8AsEscapedUtf8Text)
{
    using testing::HasSubstr;
    const qb::test::ScratchFolder scratch;
    // The bytes c3 a9 are valid UTF-8 and must come out unchanged, while ff and fe can never occur
    // in UTF-8 and must each become four characters, as in shown.
    const std::filesystem::path folder = scratch / "caf\xc3\xa9-\xff\xfe";
    const std::string shown = (scratch / "caf\xc3\xa9-\\xff\\xfe").string();
    std::filesystem::create_directories(folder / "source");
    qb::test::makeApp(folder / "source/Quillbox.app");
    qb::test::makeApp(folder / "Unsigned.app", {"--variant", "unsigned"});
    qb::test::makeApp(folder / "Tampered.app", {"--variant", "tampered"});
    std::filesystem::create_directory(folder / "mount");
    // Arguments carry the raw bytes; only the expected text uses shown.
    const auto path = [&](const char* name) { return (folder / name).string(); };
    // Rows run in order and share the folder: create makes image.dmg, attach mounts it, codesign
    // reads the app through the mount, and detach ejects it before the mount point is used again.
    const struct {
        const char* tool;
        std::vector<std::string> args;
        int status;
        // A part of the output, not all of it; a newline at either end ties the text to the start
        // or end of a line.
        std::string expected;
    } cases[] = {
        {"hdiutil",
         {"create", "-srcfolder", path("source"), path("image.dmg")},
         0,
         "created: " + shown + "/image.dmg\n"},
        {"hdiutil",
         {"attach", "-readonly", "-mountpoint", path("mount"), path("image.dmg")},
         0,
         shown + "/mount\n"},
        {"codesign",
         {"-dv", "--verbose=4", path("mount") + "/Quillbox.app"},
         0,
         "Executable=" + shown + "/mount/Quillbox.app/Contents/MacOS/Quillbox\n"},
        {"hdiutil", {"detach", path("mount")}, 0, "\"" + shown + "/mount\" ejected.\n"},
        {"hdiutil",
         {"attach", "-mountpoint", path("mount"), path("missing.dmg")},
         1,
         shown + "/missing.dmg: No such file or directory"},
        {"lipo", {path("missing"), "-verify_arch", "x86_64"}, 1, shown + "/missing"},
        {"codesign",
         {"--verify", "--deep", "--strict", path("Tampered.app")},
         1,
         "\nfile modified: " + shown + "/Tampered.app/Contents/Resources/AppIcon.icns\n"},
        {"codesign", {"-dv", path("Unsigned.app")}, 1, shown + "/Unsigned.app: code object is not signed"},
        {"spctl",
         {"--assess", "--type", "execute", path("Unsigned.app")},
         3,
         shown + "/Unsigned.app: rejected\n"},
    };
    // The checks are EXPECT, so a failed row does not keep the detach row from running.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.front());
        const auto result = qb::test::runProcess(qb::test::helperTool(c.tool), c.args);
        EXPECT_EQ(result.status, c.status) << result.output;
        // Covers the whole output, including text that the row's expected part does not mention.
        EXPECT_TRUE(platform::isValidUtf8(result.output)) << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.expected));
    }
}

}  // namespace
