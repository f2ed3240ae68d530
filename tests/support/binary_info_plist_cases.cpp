#include "support/binary_info_plist_cases.h"

namespace qb::test {

std::vector<BinaryLayout> binaryInfoPlistLayouts()
{
    std::vector<BinaryLayout> layouts;
    for (const std::size_t width : {1, 2, 4, 8, 16, 32}) layouts.push_back({2, 2, width});
    for (std::size_t size = 1; size <= 16; ++size) layouts.push_back({size, 17 - size, 0});
    layouts.push_back({16, 16, 32});
    layouts.push_back({9, 3, 16});
    return layouts;
}

std::string describe(const BinaryLayout& layout)
{
    return "offsets " + std::to_string(layout.offsetSize) + ", references " + std::to_string(layout.refSize) +
           ", counts " +
           (layout.countWidth ? std::to_string(layout.countWidth) : std::string("in the marker"));
}

std::string binaryInfoPlist(const BinaryLayout& layout, NulIn nul)
{
    BinaryPropertyList plist(layout);
    std::vector<std::pair<std::size_t, std::size_t>> members;
    members.emplace_back(plist.ascii("CFBundleIdentifier"), plist.ascii("ai.quillbox.desktop"));
    members.emplace_back(plist.ascii("CFBundleExecutable"), plist.ascii("Quillbox"));
    const std::u16string key = nul == NulIn::Key ? std::u16string(u"CFBundle\0Name", 13) : u"CFBundleName";
    const std::u16string value = nul == NulIn::Value ? std::u16string(u"Quill\0box", 9) : u"Quillb\u00f6x";
    members.emplace_back(plist.utf16(key), plist.utf16(value));
    return plist.document(plist.dictionary(members));
}

std::map<std::string, std::string> binaryInfoPlistStrings()
{
    return {{"CFBundleIdentifier", "ai.quillbox.desktop"},
            {"CFBundleExecutable", "Quillbox"},
            {"CFBundleName", "Quillb\xC3\xB6x"}};
}

}  // namespace qb::test
