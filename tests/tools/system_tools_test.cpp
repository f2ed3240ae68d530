#include "platform/system_tools.h"

#include <gtest/gtest.h>

#include "fixtures/fixture_tools.h"
#include "platform/bundle.h"

namespace {

TEST(SystemToolsTest, MapsTheFourToolsIntoTheMainBundlesHelpers)
{
    platform::Bundle::setMainBundlePathForTesting(std::filesystem::path(QB_BUILD_DIR) /
                                                  "Quillbox Installer.app");
    const auto helpers = qb::test::helpersDirectory();
    EXPECT_EQ(platform::systemToolPath("/usr/bin/hdiutil"), helpers / "hdiutil");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/lipo"), helpers / "lipo");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/codesign"), helpers / "codesign");
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/spctl"), helpers / "spctl");
    for (const char* tool : {"hdiutil", "lipo", "codesign", "spctl"})
        EXPECT_TRUE(std::filesystem::is_regular_file(helpers / tool)) << tool;
}

TEST(SystemToolsTest, LeavesOtherPathsAlone)
{
    EXPECT_EQ(platform::systemToolPath("/usr/bin/ditto"), "/usr/bin/ditto");
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/hdiutil"), "/usr/sbin/hdiutil");
    EXPECT_EQ(platform::systemToolPath("hdiutil"), "hdiutil");
}

}  // namespace
