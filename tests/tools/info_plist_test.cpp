// The tools' Info.plist reader against the installer's, and codesign and
// spctl on a signed bundle whose Info.plist holds a NUL. The documents are
// the fuzz corpus's reproducers.
#include "common/info_plist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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

// The tools on one bundle for each document of a group: a layout with a NUL
// in its key, in its string or nowhere, or long names in one layout. Each
// group is a test of its own, as every document costs five tool runs.
struct NulDocument {
    std::string name;
    std::string infoPlist;
    bool nul;
};
struct NulGroup {
    std::string id;  // the test's name
    std::vector<NulDocument> documents;
};

void PrintTo(const NulGroup& group, std::ostream* out) { *out << group.id; }

std::string idOf(const BinaryLayout& layout)
{
    return "offsets" + std::to_string(layout.offsetSize) + "_references" + std::to_string(layout.refSize) +
           "_counts" + std::to_string(layout.countWidth);
}

// The long names go through two layouts: where their units lie is set
// apart from the layout.
std::vector<NulGroup> nulGroups()
{
    std::vector<NulGroup> groups;
    for (const auto& layout : binaryInfoPlistLayouts()) {
        NulGroup& group = groups.emplace_back(NulGroup{idOf(layout), {}});
        for (const auto nul : {NulIn::Nowhere, NulIn::Key, NulIn::Value})
            group.documents.push_back({describe(layout) + (nul == NulIn::Nowhere ? "" : ", a NUL"),
                                       binaryInfoPlist(layout, nul), nul != NulIn::Nowhere});
    }
    for (const BinaryLayout layout : {BinaryLayout{2, 1, 0}, BinaryLayout{16, 16, 32}}) {
        NulGroup& group = groups.emplace_back(NulGroup{idOf(layout) + "_long_names", {}});
        for (const auto& name : longNames())
            group.documents.push_back(
                {describe(layout) + ", " + describe(name), binaryInfoPlist(layout, name), name.nul});
    }
    return groups;
}

class BinaryNulThroughTheTools : public testing::TestWithParam<NulGroup> {};

TEST_P(BinaryNulThroughTheTools, AreRefusedByEveryToolAndTheSameLayoutWithoutOneIsRead)
{
    ScratchFolder scratch;
    const fs::path keys = makeTeamKeys(scratch / "keys");
    const fs::path app = scratch / "Quillbox.app";
    makeApp(app, {"--variant", "unsigned"});
    for (const auto& [name, infoPlist, nul] : GetParam().documents) {
        SCOPED_TRACE(name);
        writeFile(app / "Contents/Info.plist", infoPlist);
        if (!nul) {
            const auto signing = codesignSign(app, keys);
            EXPECT_EQ(signing.status, 0) << signing.output;
            if (signing.status != 0) continue;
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
            EXPECT_EQ(verified.status, 0) << verified.output;
            EXPECT_EQ(displayed.status, 0) << displayed.output;
            EXPECT_THAT(displayed.output, HasSubstr("\nIdentifier=ai.quillbox.desktop\n"));
            EXPECT_EQ(assessed.status, 0) << assessed.output;
            continue;
        }
        EXPECT_EQ(verified.status, 1) << verified.output;
        EXPECT_THAT(verified.output, HasSubstr("Info.plist is not a valid property list"));
        EXPECT_EQ(displayed.status, 1) << displayed.output;
        EXPECT_THAT(displayed.output, HasSubstr("Info.plist is not a valid property list"));
        EXPECT_EQ(assessed.status, 3) << assessed.output;
        EXPECT_THAT(assessed.output, StartsWith(app.string() + ": rejected\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BinaryNulThroughTheTools, testing::ValuesIn(nulGroups()),
                         [](const testing::TestParamInfo<NulGroup>& info) { return info.param.id; });

}  // namespace
}  // namespace qb::test
