/*
 * Writes a throwaway application bundle holding one strings table, then makes it the main bundle
 * for the running tests.
 */
#include "fixture_bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>

#include "platform/bundle.h"
#include "platform/uuid.h"

namespace qb::test {

std::filesystem::path useFixtureMainBundle(const std::map<std::string, std::string>& texts)
{
    const auto bundle =
        std::filesystem::path(std::getenv("HOME")) / ("Fixture-" + platform::uuidString() + ".app");
    const auto lproj = bundle / "Contents/Resources/en.lproj";
    std::filesystem::create_directories(lproj);

    plist_t table = plist_new_dict();
    // The dictionary takes ownership of each string node, so freeing the table later frees them
    // all.
    for (const auto& [key, text] : texts)
        plist_dict_set_item(table, key.c_str(), plist_new_string(text.c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(table, &xml, &length);
    // The temporary stream closes at the end of this statement, so the table is complete before
    // the bundle is put to use.
    std::ofstream(lproj / "Localizable.strings", std::ios::binary).write(xml, length);
    plist_to_xml_free(xml);
    plist_free(table);

    platform::Bundle::setMainBundlePathForTesting(bundle);
    return bundle;
}

}  // namespace qb::test
