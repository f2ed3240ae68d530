#include "fixture_bundle.h"

#include <cstdlib>
#include <fstream>

#include "platform/bundle.h"
#include "platform/uuid.h"

namespace qb::test {
namespace {

std::string escaped(const std::string& text)
{
    std::string result;
    for (char c : text) {
        if (c == '&')
            result += "&amp;";
        else if (c == '<')
            result += "&lt;";
        else if (c == '>')
            result += "&gt;";
        else
            result += c;
    }
    return result;
}

}  // namespace

std::filesystem::path useFixtureMainBundle(const std::map<std::string, std::string>& texts)
{
    const auto bundle =
        std::filesystem::path(std::getenv("HOME")) / ("Fixture-" + platform::uuidString() + ".app");
    const auto lproj = bundle / "Contents/Resources/en.lproj";
    std::filesystem::create_directories(lproj);
    std::ofstream table(lproj / "Localizable.strings");
    table << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, text] : texts)
        table << "<key>" << escaped(key) << "</key><string>" << escaped(text) << "</string>\n";
    table << "</dict>\n</plist>\n";
    table.close();
    platform::Bundle::setMainBundlePathForTesting(bundle);
    return bundle;
}

}  // namespace qb::test
