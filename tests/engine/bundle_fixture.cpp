/*
 * Builds Info.plist text and the bundle folders that hold it. Each fragment builder puts an
 * escaped key before a typed value; callers join the fragments by plain concatenation, nest them
 * with plistDictionary and pass them to writeBundle, which adds the XML header and the outer
 * dictionary.
 */
#include "bundle_fixture.h"

#include <fstream>
#include <stdexcept>

namespace qb::test {
namespace {

// Reads the input once, so the ampersand of an entity it has just written is not escaped again.
std::string escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string keyElement(std::string_view key) { return "<key>" + escaped(key) + "</key>"; }

}  // namespace

std::string plistString(std::string_view key, std::string_view value)
{
    return keyElement(key) + "<string>" + escaped(value) + "</string>";
}

std::string plistInteger(std::string_view key, long long value)
{
    return keyElement(key) + "<integer>" + std::to_string(value) + "</integer>";
}

std::string plistDictionary(std::string_view key, std::string_view entries)
{
    // The entries are finished markup already; escaping them here would turn their tags into text.
    return keyElement(key) + "<dict>" + std::string(entries) + "</dict>";
}

void writeFile(const std::filesystem::path& file, std::string_view contents)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << contents;
    // A failed open or write shows up here; left to the destructor, a failing last write would
    // pass unnoticed.
    if (!stream.flush()) throw std::runtime_error("cannot write " + file.string());
}

void writeBundle(const std::filesystem::path& bundle, std::string_view infoEntries)
{
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    writeFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>" +
                  std::string(infoEntries) + "</dict></plist>\n");
}

}  // namespace qb::test
