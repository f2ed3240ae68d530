#pragma once

// What every reading of an Info.plist by the installer must hold, whatever
// the bytes: strings are UTF-8 without NUL, each entry reads as itself, and
// the keys the installer reads go through every typed lookup.

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/property_list.h"
#include "platform/property_list_bounds.h"
#include "platform/property_list_shape.h"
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

// The nodes and depth of a tree libplist built, walked without recursion; a
// dictionary's keys are nodes of their own.
inline std::pair<std::uint64_t, std::uint64_t> treeNodesAndDepth(plist_t root)
{
    std::uint64_t nodes = 0;
    std::uint64_t depth = 0;
    std::vector<std::pair<plist_t, std::uint64_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        nodes += 1;
        depth = level > depth ? level : depth;
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            for (plist_t item = nullptr; plist_array_next_item(node, iter, &item), item;)
                pending.emplace_back(item, level + 1);
            std::free(iter);
        } else if (plist_get_node_type(node) == PLIST_DICT) {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!key) break;
                std::free(key);
                nodes += 1;  // the key
                depth = level + 1 > depth ? level + 1 : depth;
                if (value) pending.emplace_back(value, level + 1);
            }
            std::free(iter);
        }
    }
    return {nodes, depth};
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
    const auto [nodes, depth] = treeNodesAndDepth(root);
    check(nodes <= shape.nodes && depth <= shape.depth, "libplist builds no more than measured");
    check(nodes <= platform::PropertyListBounds::maximumNodes &&
              depth <= platform::PropertyListBounds::maximumDepth,
          "libplist builds within the bounds");
}

}  // namespace qb::fuzz
