// The tools' Info.plist reader against the installer's, and codesign and
// spctl on a signed bundle whose Info.plist holds a NUL. The documents are
// the fuzz corpus's reproducers.
#include "common/info_plist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixture_tools.h"
#include "platform/property_list.h"
#include "support/binary_info_plist_cases.h"
#include "support/info_plist_signing.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

std::string corpusFile(const std::string& name)
{
    return readFile(std::string(QB_SOURCE_DIR) + "/tests/fuzz/corpus/info_plist/" + name);
}

TEST(InfoPlist, ReadsEveryStringAsTheInstallerDoes)
{
    for (const char* name :
         {"info.plist", "info-binary.plist", "unicode-binary.plist", "repeated-key-binary.plist"}) {
        const std::string bytes = corpusFile(name);
        const auto plist = qbtools::InfoPlist::parse(bytes);
        ASSERT_TRUE(plist.has_value()) << name;
        for (const auto& [key, value] : platform::PropertyList::dictionaryFromBytes(bytes).stringEntries())
            EXPECT_EQ(plist->string(key), value) << name << " " << key;
    }
    // A key named twice has its first value, here an integer: no identifier.
    EXPECT_FALSE(
        qbtools::InfoPlist::parse(corpusFile("repeated-key-binary.plist"))->string("CFBundleIdentifier"));
}

TEST(InfoPlist, TextHoldingANulMakesNoPropertyList)
{
    for (const char* name :
         {"nul-in-string.plist", "nul-in-key.plist", "nul-in-utf16-key.plist", "nul-in-utf16-string.plist"})
        EXPECT_FALSE(qbtools::InfoPlist::parse(corpusFile(name)).has_value()) << name;
}

TEST(InfoPlist, CodesignAndSpctlRejectASignedBundleWhoseInfoPlistHoldsANul)
{
    ScratchFolder scratch;
    const fs::path keys = makeTeamKeys(scratch / "keys");
    for (const char* name : {"nul-in-string.plist", "nul-in-key.plist"}) {
        const fs::path app = scratch / (std::string(name) + ".app");
        makeApp(app, {"--variant", "unsigned"});
        writeFile(app / "Contents/Info.plist", corpusFile(name));
        expectSigningRefused(app, keys);
        signWhateverItHolds(app, keys);

        const auto verified =
            runProcess(helperTool("codesign"), {"--verify", "--deep", "--strict", app.string()});
        EXPECT_EQ(verified.status, 1) << name << verified.output;
        EXPECT_THAT(verified.output, HasSubstr("Info.plist is not a valid property list")) << name;
        const auto assessed =
            runProcess(helperTool("spctl"), {"--assess", "--type", "execute", app.string()});
        EXPECT_EQ(assessed.status, 3) << name << assessed.output;
        EXPECT_THAT(assessed.output, StartsWith(app.string() + ": rejected\n")) << name;
    }
}

// libplist reads a count, offset or reference of any width, of a wide one its
// low 8 bytes; the same layout without the NUL reads whole, and so does a long
// name whose zero bytes only pair across two units.
TEST(InfoPlist, ABinaryNulMakesNoPropertyListInEveryLayout)
{
    for (const auto& layout : binaryInfoPlistLayouts()) {
        const auto plain = qbtools::InfoPlist::parse(binaryInfoPlist(layout, NulIn::Nowhere));
        ASSERT_TRUE(plain.has_value()) << describe(layout);
        for (const auto& [key, value] : binaryInfoPlistStrings())
            EXPECT_EQ(plain->string(key), value) << describe(layout);
        for (const auto nul : {NulIn::Key, NulIn::Value})
            EXPECT_FALSE(qbtools::InfoPlist::parse(binaryInfoPlist(layout, nul)).has_value())
                << describe(layout);
        // A long name needs offsets wider than a byte.
        if (layout.offsetSize == 1) continue;
        for (const auto& name : longNames()) {
            const std::string label = describe(layout) + ", " + describe(name);
            const auto plist = qbtools::InfoPlist::parse(binaryInfoPlist(layout, name));
            if (name.nul) {
                EXPECT_FALSE(plist.has_value()) << label;
                continue;
            }
            ASSERT_TRUE(plist.has_value()) << label;
            for (const auto& [key, value] : binaryInfoPlistStrings(name))
                EXPECT_EQ(plist->string(key), value) << label;
        }
    }
}

// The long names go through two layouts: where their units lie is set
// apart from the layout.
TEST(InfoPlist, TheToolsRefuseABinaryNulInEveryLayout)
{
    ScratchFolder scratch;
    const fs::path keys = makeTeamKeys(scratch / "keys");
    const fs::path app = scratch / "Quillbox.app";
    makeApp(app, {"--variant", "unsigned"});
    const auto expectTools = [&](const std::string& name, const std::string& infoPlist, bool nul) {
        writeFile(app / "Contents/Info.plist", infoPlist);
        if (!nul) {
            const auto signing = codesignSign(app, keys);
            ASSERT_EQ(signing.status, 0) << name << signing.output;
        } else {
            expectSigningRefused(app, keys);
            signWhateverItHolds(app, keys);
        }

        const auto verified =
            runProcess(helperTool("codesign"), {"--verify", "--deep", "--strict", app.string()});
        const auto displayed = runProcess(helperTool("codesign"), {"-dv", "--verbose=4", app.string()});
        const auto assessed =
            runProcess(helperTool("spctl"), {"--assess", "--type", "execute", app.string()});
        if (!nul) {
            EXPECT_EQ(verified.status, 0) << name << verified.output;
            EXPECT_EQ(displayed.status, 0) << name << displayed.output;
            EXPECT_THAT(displayed.output, HasSubstr("\nIdentifier=ai.quillbox.desktop\n")) << name;
            EXPECT_EQ(assessed.status, 0) << name << assessed.output;
            return;
        }
        EXPECT_EQ(verified.status, 1) << name << verified.output;
        EXPECT_THAT(verified.output, HasSubstr("Info.plist is not a valid property list")) << name;
        EXPECT_EQ(displayed.status, 1) << name << displayed.output;
        EXPECT_THAT(displayed.output, HasSubstr("Info.plist is not a valid property list")) << name;
        EXPECT_EQ(assessed.status, 3) << name << assessed.output;
        EXPECT_THAT(assessed.output, StartsWith(app.string() + ": rejected\n")) << name;
    };
    for (const auto& layout : binaryInfoPlistLayouts()) {
        for (const auto nul : {NulIn::Nowhere, NulIn::Key, NulIn::Value})
            expectTools(describe(layout) + (nul == NulIn::Nowhere ? "" : ", a NUL"),
                        binaryInfoPlist(layout, nul), nul != NulIn::Nowhere);
    }
    for (const BinaryLayout layout : {BinaryLayout{2, 1, 0}, BinaryLayout{16, 16, 32}}) {
        for (const auto& name : longNames())
            expectTools(describe(layout) + ", " + describe(name), binaryInfoPlist(layout, name), name.nul);
    }
}

}  // namespace
}  // namespace qb::test
