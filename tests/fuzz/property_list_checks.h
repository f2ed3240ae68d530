#pragma once

// What every reading of an Info.plist by the installer must hold, whatever
// the bytes: strings are UTF-8 without NUL, each entry reads as itself, and
// the keys the installer reads go through every typed lookup.

#include <string>

#include "fuzz_support.h"
#include "platform/property_list.h"
#include "platform/utf8.h"

namespace qb::fuzz {

// The keys the installer reads from an Info.plist.
inline constexpr const char* kInstallerKeys[] = {"CFBundleIdentifier", "CFBundleExecutable",
                                                 "QBManifestBases", "QBTelemetryTid1"};

inline void checkText(const std::string& text)
{
    check(platform::isValidUtf8(text) && text.find('\0') == std::string::npos, "UTF-8 text without NUL");
}

inline void checkInstallersReading(const platform::PropertyList& plist)
{
    for (const auto& [key, value] : plist.stringEntries()) {
        checkText(key);
        checkText(value);
        check(plist.contains(key) && plist.string(key) == value, "an entry reads as itself");
    }
    for (const char* key : kInstallerKeys) {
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
}

}  // namespace qb::fuzz
