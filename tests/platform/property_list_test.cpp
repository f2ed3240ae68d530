// Property lists that libplist reads but that hold what the installer must
// not take: text with a NUL, a key named twice. The documents are the fuzz
// corpus's reproducers.
#include "platform/property_list.h"

#include <gtest/gtest.h>

#include "platform/strings_table.h"
#include "support/binary_info_plist_cases.h"
#include "support/scratch_folder.h"

namespace {

std::string corpusFile(const std::string& name)
{
    return qb::test::readFile(std::string(QB_SOURCE_DIR) + "/tests/fuzz/corpus/property_list/" + name);
}

TEST(PropertyList, TextHoldingANulMakesNoPropertyList)
{
    // libplist aborts when asked for the text of a key that holds a NUL.
    for (const char* name :
         {"nul-in-string.plist", "nul-in-key.plist", "nul-in-utf16-key.plist", "nul-in-utf16-string.plist"}) {
        const auto plist = platform::PropertyList::dictionaryFromBytes(corpusFile(name));
        EXPECT_FALSE(plist.contains("CFBundleIdentifier")) << name;
        EXPECT_TRUE(plist.stringEntries().empty()) << name;
    }
    // The same Info.plist without the NUL.
    EXPECT_EQ(
        platform::PropertyList::dictionaryFromBytes(corpusFile("info.plist")).string("CFBundleIdentifier"),
        "ai.quillbox.desktop");
}

// libplist reads a count, offset or reference of any width, of a wide one
// its low 8 bytes: a NUL is refused in every layout, through the dictionary
// reader and the strings table, while the same layout without it reads whole;
// so is a long name with a NUL wherever it lies, while one whose zero bytes
// only pair across two units reads whole.
TEST(PropertyList, ABinaryNulIsRefusedInEveryLayout)
{
    using qb::test::NulIn;
    const qb::test::ScratchFolder scratch;
    const auto table = scratch / "Localizable.strings";
    for (const auto& layout : qb::test::binaryInfoPlistLayouts()) {
        const std::string name = qb::test::describe(layout);
        const auto plain =
            platform::PropertyList::dictionaryFromBytes(binaryInfoPlist(layout, NulIn::Nowhere));
        EXPECT_EQ(plain.stringEntries(), qb::test::binaryInfoPlistStrings()) << name;
        for (const auto nul : {NulIn::Key, NulIn::Value}) {
            const std::string bytes = binaryInfoPlist(layout, nul);
            const auto plist = platform::PropertyList::dictionaryFromBytes(bytes);
            EXPECT_FALSE(plist.contains("CFBundleIdentifier")) << name;
            EXPECT_TRUE(plist.stringEntries().empty()) << name;
            qb::test::writeFile(table, bytes);
            EXPECT_FALSE(platform::StringsTable::read(table).lookup("CFBundleIdentifier")) << name;
        }
        // A long name needs offsets wider than a byte.
        if (layout.offsetSize == 1) continue;
        for (const auto& longName : qb::test::longNames()) {
            const std::string label = name + ", " + qb::test::describe(longName);
            const std::string bytes = binaryInfoPlist(layout, longName);
            qb::test::writeFile(table, bytes);
            const auto identifier = platform::StringsTable::read(table).lookup("CFBundleIdentifier");
            const auto entries = platform::PropertyList::dictionaryFromBytes(bytes).stringEntries();
            if (longName.nul) {
                EXPECT_TRUE(entries.empty()) << label;
                EXPECT_FALSE(identifier) << label;
            } else {
                EXPECT_EQ(entries, qb::test::binaryInfoPlistStrings(longName)) << label;
                EXPECT_EQ(identifier, "ai.quillbox.desktop") << label;
            }
        }
    }
}

TEST(PropertyList, AKeyTheBinaryFormRepeatsHasItsFirstValueEverywhere)
{
    // CFBundleIdentifier: the integer 7, then the string "ai.quillbox.desktop".
    const auto plist = platform::PropertyList::dictionaryFromBytes(corpusFile("repeated-key-binary.plist"));
    EXPECT_EQ(plist.integer("CFBundleIdentifier"), 7);
    EXPECT_FALSE(plist.string("CFBundleIdentifier").has_value());
    EXPECT_TRUE(plist.stringEntries().empty());
}

}  // namespace
