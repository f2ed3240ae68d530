/*
 * Checks how a bundle folder is read: its Info.plist, the typed lookups on it, and the paths
 * derived from it. The fixture makes an empty .app skeleton under HOME, and each test writes the
 * Info.plist it needs before it constructs a Bundle. Values that are absent, of another type or
 * badly encoded must come back as no value instead of an error.
 */
#include "platform/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Bases holds strings only, while MixedBases has one integer among them, so the two show when a
// string dictionary is accepted and when it is refused.
const char* const infoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>ai.quillbox.desktop</string>
  <key>CFBundleShortVersionString</key><string>2.4.1</string>
  <key>CFBundleExecutable</key><string>Quillbox</string>
  <key>Number</key><integer>-7</integer>
  <key>Flag</key><true/>
  <key>Bases</key><dict><key>personal</key><string>https://h/p</string><key>channel</key><string>https://h/c</string></dict>
  <key>MixedBases</key><dict><key>personal</key><string>https://h/p</string><key>channel</key><integer>1</integer></dict>
</dict></plist>)";

class BundleTest : public testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = fs::path(std::getenv("HOME")) /
                  (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".app");
        fs::create_directories(bundle_ / "Contents/Resources/en.lproj");
    }
    void writeInfo(const std::string& bytes)
    {
        std::ofstream(bundle_ / "Contents/Info.plist", std::ios::binary) << bytes;
    }
    // Lets libplist turn the XML into the binary format, so both forms carry the same values.
    static std::string binaryForm(const std::string& xml)
    {
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &bytes, &length);
        // Binary plists contain NUL bytes, so the string is built from the length. It copies the
        // bytes before the buffer is freed.
        std::string result(bytes, length);
        plist_to_bin_free(bytes);
        plist_free(root);
        return result;
    }
    fs::path bundle_;
};

TEST_F(BundleTest, ReadsXmlAndBinaryInfoWithTypedLookups)
{
    // Each pass overwrites the same Info.plist and builds a new Bundle, so both forms face the
    // same expectations.
    for (const auto& form : {std::string(infoXml), binaryForm(infoXml)}) {
        writeInfo(form);
        platform::Bundle bundle(bundle_);
        EXPECT_EQ(bundle.bundleIdentifier(), "ai.quillbox.desktop");
        EXPECT_EQ(bundle.shortVersion(), "2.4.1");
        EXPECT_EQ(bundle.executablePath(), bundle_ / "Contents/MacOS/Quillbox");
        EXPECT_EQ(bundle.info().integer("Number"), -7);
        EXPECT_EQ(bundle.info().boolean("Flag"), true);
        EXPECT_EQ(
            bundle.info().stringDictionary("Bases"),
            (std::map<std::string, std::string>{{"personal", "https://h/p"}, {"channel", "https://h/c"}}));
        // Another type counts as missing.
        EXPECT_FALSE(bundle.infoString("Number").has_value());
        EXPECT_FALSE(bundle.info().integer("CFBundleIdentifier").has_value());
        // One value that is not a string refuses the whole dictionary, including the valid
        // personal entry.
        EXPECT_FALSE(bundle.info().stringDictionary("MixedBases").has_value());
        EXPECT_FALSE(bundle.info().stringDictionary("CFBundleExecutable").has_value());
        EXPECT_FALSE(bundle.infoString("Absent").has_value());
    }
}

TEST_F(BundleTest, StringsThatAreNotUtf8CountAsMissing)
{
    // Only a binary form can carry such bytes (libplist refuses them in XML
    // and writes UTF-16 itself): ASCII placeholders get patched afterwards.
    std::string info = binaryForm(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>ai.quillbox.desktop</string>
  <key>CFBundleShortVersionString</key><string>2.4.@</string>
  <key>Bases</key><dict><key>personal</key><string>https://h/p</string><key>channel</key><string>x^x</string></dict>
  <key>Caf|</key><string>latin-1 key</string>
</dict></plist>)");
    // Each replacement is as long as its placeholder, because a binary plist stores lengths and
    // offsets that a shift would break. 0xFF never occurs in UTF-8, 0xC3 needs a continuation byte
    // where x follows, and 0xE9 starts a three-byte sequence that the string's end cuts off.
    for (const auto& [placeholder, bytes] :
         {std::pair<std::string, std::string>{"2.4.@", "2.4.\xFF"}, {"x^x", "x\xC3x"}, {"Caf|", "Caf\xE9"}}) {
        const auto at = info.find(placeholder);
        ASSERT_NE(at, std::string::npos) << placeholder;
        info.replace(at, placeholder.size(), bytes);
    }
    writeInfo(info);

    const platform::Bundle bundle(bundle_);
    // The valid identifier must still be readable; otherwise the missing values below could just
    // mean that the patched file failed to parse.
    ASSERT_EQ(bundle.bundleIdentifier(), "ai.quillbox.desktop");
    EXPECT_TRUE(bundle.info().contains("CFBundleShortVersionString"));
    EXPECT_FALSE(bundle.shortVersion().has_value());
    // A badly encoded string drops only its own entry, unlike a value of another type, which
    // refuses the dictionary.
    EXPECT_EQ(bundle.info().stringDictionary("Bases"),
              (std::map<std::string, std::string>{{"personal", "https://h/p"}}));
    // Left out are the badly encoded version, the nested dictionary and the entry whose key is
    // badly encoded.
    EXPECT_EQ(bundle.info().stringEntries(),
              (std::map<std::string, std::string>{{"CFBundleIdentifier", "ai.quillbox.desktop"}}));
}

TEST_F(BundleTest, MissingOrBrokenInfoPlistLooksEmpty)
{
    // SetUp makes folders only, so there is no Info.plist yet.
    EXPECT_FALSE(platform::Bundle(bundle_).bundleIdentifier().has_value());
    writeInfo("<plist><dict><key>CFBundleIdentifier</key>");
    EXPECT_FALSE(platform::Bundle(bundle_).bundleIdentifier().has_value());
    // This one is well formed, but its root is an array and has no keys to look up.
    writeInfo("<plist version=\"1.0\"><array><string>x</string></array></plist>");
    EXPECT_FALSE(platform::Bundle(bundle_).bundleIdentifier().has_value());
}

TEST_F(BundleTest, EachNewBundleReadsInfoAfresh)
{
    writeInfo(infoXml);
    platform::Bundle before(bundle_);
    std::string changed = infoXml;
    changed.replace(changed.find("2.4.1"), 5, "2.5.0");
    writeInfo(changed);
    // The first bundle was asked nothing before the file changed, so the old version shows that it
    // had read the file when it was constructed.
    EXPECT_EQ(before.shortVersion(), "2.4.1");
    EXPECT_EQ(platform::Bundle(bundle_).shortVersion(), "2.5.0");
}

TEST_F(BundleTest, ExecutableNameMustStayInsideTheBundle)
{
    for (const char* name : {"../../../bin/sh", "a/b", "..", "."}) {
        std::string xml = infoXml;
        // 25 is the length of the replaced element: 8 for the opening tag, 8 for the name and 9
        // for the closing tag.
        xml.replace(xml.find("<string>Quillbox</string>"), 25, std::string("<string>") + name + "</string>");
        writeInfo(xml);
        EXPECT_FALSE(platform::Bundle(bundle_).executablePath().has_value()) << name;
    }
}

TEST_F(BundleTest, ResourcesAndTheMainBundleHook)
{
    std::ofstream(bundle_ / "Contents/Resources/entry.json") << "{}";
    // Set before main() is called, since main() takes no path of its own.
    platform::Bundle::setMainBundlePathForTesting(bundle_);
    auto main = platform::Bundle::main();
    EXPECT_EQ(main.bundlePath(), bundle_);
    EXPECT_EQ(main.resourcesPath(), bundle_ / "Contents/Resources");
    EXPECT_EQ(main.resourcePath("entry", "json"), bundle_ / "Contents/Resources/entry.json");
    EXPECT_FALSE(main.resourcePath("entry", "plist").has_value());
}

}  // namespace
