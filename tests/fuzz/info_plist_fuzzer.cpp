// The stand-in tools' Info.plist reader, which codesign and spctl run on a
// bundle from a mounted image: no input aborts it, and it reads every UTF-8
// string as the installer's own reader does.
#include "common/info_plist.h"
#include "platform/property_list.h"
#include "property_list_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = qb::fuzz::text(data, size);
    qb::fuzz::checkTreeWithinMeasure(bytes);
    const auto plist = qbtools::InfoPlist::parse(bytes);
    if (!plist) return 0;
    const auto installers = platform::PropertyList::dictionaryFromBytes(bytes);
    for (const auto& [key, value] : installers.stringEntries())
        qb::fuzz::check(plist->string(key) == value, "both readers read the same string");
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable"}) {
        const auto text = plist->string(key);
        qb::fuzz::check(!text || text->find('\0') == std::string::npos, "no NUL in a string");
    }
    return 0;
}
