#pragma once

// What every reading of an Info.plist by the installer must hold, whatever
// the bytes: strings are UTF-8 without NUL, each entry reads as itself, and
// the keys the installer reads go through every typed lookup.

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/property_list.h"
#include "platform/property_list_bounds.h"
#include "platform/property_list_shape.h"
#include "platform/utf8.h"
#include "support/libplist_tree.h"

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

// A document the readers give libplist makes a tree no larger and no deeper
// than measured, and so within the bounds.
inline void checkTreeWithinMeasure(std::string_view bytes)
{
    if (!platform::propertyListIsSafeToParse(bytes)) return;
    const platform::PropertyListShape shape = platform::measurePropertyList(bytes);
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return;
    const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
    const auto [nodes, depth] = qb::test::libplistTreeSize(root);
    check(nodes <= shape.nodes && depth <= shape.depth, "libplist builds no more than measured");
    check(nodes <= platform::PropertyListBounds::maximumNodes &&
              depth <= platform::PropertyListBounds::maximumDepth,
          "libplist builds within the bounds");
}

}  // namespace qb::fuzz
