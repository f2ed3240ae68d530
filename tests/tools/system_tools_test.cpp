#include "platform/system_tools.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemToolsTest, MapsTheFourToolsIntoTheMainBundlesHelpers)
{
    const auto hdiutil = platform::systemToolPath("/usr/bin/hdiutil");
    const auto helpers = hdiutil.parent_path();
    EXPECT_EQ(hdiutil.filename(), "hdiutil");
    EXPECT_EQ(helpers.filename(), "Helpers");
    EXPECT_EQ(helpers.parent_path().filename(), "Contents");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/lipo"), helpers / "lipo");
    EXPECT_EQ(platform::systemToolPath("/usr/bin/codesign"), helpers / "codesign");
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/spctl"), helpers / "spctl");
}

TEST(SystemToolsTest, LeavesOtherPathsAlone)
{
    EXPECT_EQ(platform::systemToolPath("/usr/bin/ditto"), "/usr/bin/ditto");
    EXPECT_EQ(platform::systemToolPath("/usr/sbin/hdiutil"), "/usr/sbin/hdiutil");
    EXPECT_EQ(platform::systemToolPath("hdiutil"), "hdiutil");
}

}  // namespace
