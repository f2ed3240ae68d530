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

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kLongNameUnits = 120;

// Cyrillic letters: no zero byte in any unit.
std::u16string longNameText(const LongName& name)
{
    const std::u16string letters = u"\u041a\u0432\u0438\u043b\u043b\u0431\u043e\u043a\u0441";
    std::u16string text;
    while (text.size() < kLongNameUnits) text += letters;
    text.resize(kLongNameUnits);
    if (name.nul)
        text[name.at] = u'\0';
    else
        text.replace(name.at, 2, u"\u3000A");
    return text;
}

// Units of the Basic Multilingual Plane only, as the names use.
std::string utf8(std::u16string_view text)
{
    std::string bytes;
    for (const char16_t unit : text) {
        if (unit < 0x80) {
            bytes += static_cast<char>(unit);
        } else if (unit < 0x800) {
            bytes += static_cast<char>(0xC0 | unit >> 6);
            bytes += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            bytes += static_cast<char>(0xE0 | unit >> 12);
            bytes += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return bytes;
}

}  // namespace

std::vector<LongName> longNames()
{
    std::vector<LongName> names;
    // From byte 50, unit 7 is at 64; from byte 51, unit 6 lies across 64 and
    // unit 7 is the first after it.
    for (const std::size_t start : {50, 51})
        for (const std::size_t at : {2, 6, 7, 100})
            for (const bool nul : {true, false}) names.push_back({start, at, nul});
    return names;
}

std::string describe(const LongName& name)
{
    return std::string(name.nul ? "a NUL" : "U+3000 then \"A\"") + " at unit " + std::to_string(name.at) +
           " of a name starting at byte " + std::to_string(name.start) + " of a block";
}

std::string binaryInfoPlist(const BinaryLayout& layout, const LongName& name)
{
    BinaryPropertyList plist(layout);
    std::vector<std::pair<std::size_t, std::size_t>> members;
    members.emplace_back(plist.ascii("CFBundleIdentifier"), plist.ascii("ai.quillbox.desktop"));
    members.emplace_back(plist.ascii("CFBundleExecutable"), plist.ascii("Quillbox"));
    const std::size_t key = plist.utf16(u"CFBundleName");
    // Data that no object refers to moves the name's units to `name.start`.
    const std::size_t header =
        BinaryPropertyList::sizedHeader(BinaryMarker::Utf16String, kLongNameUnits, layout.countWidth).size();
    for (std::size_t length = 0;; ++length) {
        const std::string filler =
            BinaryPropertyList::sizedHeader(BinaryMarker::Data, length, layout.countWidth) +
            std::string(length, 'x');
        if ((plist.end() + filler.size() + header) % kBlock == name.start) {
            plist.object(filler);
            break;
        }
    }
    members.emplace_back(key, plist.utf16(longNameText(name)));
    return plist.document(plist.dictionary(members));
}

std::map<std::string, std::string> binaryInfoPlistStrings(const LongName& name)
{
    auto strings = binaryInfoPlistStrings();
    strings["CFBundleName"] = utf8(longNameText(name));
    return strings;
}

std::map<std::string, std::string> binaryInfoPlistStrings()
{
    return {{"CFBundleIdentifier", "ai.quillbox.desktop"},
            {"CFBundleExecutable", "Quillbox"},
            {"CFBundleName", "Quillb\xC3\xB6x"}};
}

}  // namespace qb::test
