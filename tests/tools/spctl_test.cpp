// The assessment stand-in, run as a child process on fixture bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixture_tools.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Each test builds its bundles in a scratch folder and judges them by the child process's exit
// status: 0 for accepted, 3 for rejected, 2 for a command line it does not take.
class SpctlTest : public testing::Test {
protected:
    ProcessResult assess(const fs::path& app)
    {
        return runProcess(helperTool("spctl"), {"--assess", "--type", "execute", app.string()});
    }

    fs::path app(const std::string& name, const std::vector<std::string>& options = {})
    {
        const fs::path path = scratch / name;
        makeApp(path, options);
        return path;
    }

    // Re-signs `bundle` after a change, with a fresh team identity of the test CA.
    void resign(const fs::path& bundle)
    {
        // The key folder is named after the bundle's stem, so bundles re-signed in one test keep
        // separate keys.
        const fs::path keys = scratch / ("keys-" + bundle.stem().string());
        makeFixture(
            {"cert", "--issuer", testCaDirectory().string(), "--team", "QBTEST0001", "--out", keys.string()});
        const auto result =
            runProcess(helperTool("codesign"), {"--sign", (keys / "team.key").string(), "--cert",
                                                (keys / "team.pem").string(), bundle.string()});
        // A failed assertion leaves only this helper; the calling test carries on with the bundle
        // as it is.
        ASSERT_EQ(result.status, 0) << result.output;
    }

    ScratchFolder scratch;
};

TEST_F(SpctlTest, AcceptsASignedAppQuietly)
{
    const auto result = assess(app("Quillbox.app", {"--nested"}));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
}

TEST_F(SpctlTest, RejectsAppsWithoutAUsableSignature)
{
    // The loop variable is a std::string so that `variant + ".app"` concatenates; the list itself
    // holds plain literals.
    for (const std::string variant : {"unsigned", "tampered", "extra", "untrusted", "nested-unsigned"}) {
        const auto bundle = app(variant + ".app", {"--variant", variant});
        const auto result = assess(bundle);
        EXPECT_EQ(result.status, 3) << variant;
        EXPECT_THAT(result.output, StartsWith(bundle.string() + ": rejected\n")) << variant;
    }
}

TEST_F(SpctlTest, RejectsASignedAppWhoseMainExecutableIsNotSealed)
{
    const auto missing = app("missing.app", {"--no-executable"});
    EXPECT_EQ(assess(missing).status, 3);

    const auto link = app("link.app", {"--variant", "unsigned"});
    // The executable is replaced before signing, so the signature covers the link and the
    // rejection cannot be put down to a later change. The link's target is an icon inside the same
    // bundle.
    fs::remove(link / "Contents/MacOS/Quillbox");
    fs::create_symlink("../Resources/AppIcon.icns", link / "Contents/MacOS/Quillbox");
    resign(link);
    auto result = assess(link);
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.output, HasSubstr("not sealed"));

    const auto plain = app("plain.app", {"--variant", "unsigned"});
    // Mode 0644 takes away the execute bits and leaves the content untouched.
    fs::permissions(plain / "Contents/MacOS/Quillbox", fs::perms(0644));
    resign(plain);
    EXPECT_EQ(assess(plain).status, 3);

    // The path climbs out of Contents/MacOS yet stays in the bundle. The name is set while the
    // fixture is made, so no re-signing follows.
    const auto climbing =
        app("climbing.app", {"--plist-string", "CFBundleExecutable=../Resources/AppIcon.icns"});
    result = assess(climbing);
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.output, HasSubstr("names no main executable"));
}

TEST_F(SpctlTest, OnlyTheExecuteAssessmentIsKnown)
{
    // Each call spoils one thing: the type, the missing --assess, then the missing path.
    const auto bundle = app("Quillbox.app");
    EXPECT_EQ(runProcess(helperTool("spctl"), {"--assess", "--type", "install", bundle.string()}).status, 2);
    EXPECT_EQ(runProcess(helperTool("spctl"), {"--type", "execute", bundle.string()}).status, 2);
    EXPECT_EQ(runProcess(helperTool("spctl"), {"--assess", "--type", "execute"}).status, 2);
}

}  // namespace
}  // namespace qb::test
