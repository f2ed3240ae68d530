// The platform's property-list reader (Info.plist of the installer and of the
// apps it meets, in XML or binary form): no input aborts it, and every string
// it hands out is UTF-8 without NUL, the same through each way of asking.
#include "fuzz_support.h"
#include "platform/property_list.h"

namespace {

void checkText(const std::string& text)
{
    qb::fuzz::check(platform::isValidUtf8(text) && text.find('\0') == std::string::npos,
                    "UTF-8 text without NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto plist = platform::PropertyList::dictionaryFromBytes(qb::fuzz::text(data, size));
    for (const auto& [key, value] : plist.stringEntries()) {
        checkText(key);
        checkText(value);
        qb::fuzz::check(plist.contains(key) && plist.string(key) == value, "an entry reads as itself");
    }
    // The keys the installer reads, each through every typed lookup.
    for (const char* key :
         {"CFBundleIdentifier", "CFBundleExecutable", "QBManifestBases", "QBTelemetryTid1"}) {
        if (const auto text = plist.string(key)) checkText(*text);
        (void)plist.integer(key);
        (void)plist.boolean(key);
        if (const auto members = plist.stringDictionary(key)) {
            for (const auto& [name, text] : *members) {
                checkText(name);
                checkText(text);
            }
        }
    }
    return 0;
}
