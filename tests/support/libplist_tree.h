/*
 * Measures a plist tree with an explicit stack of nodes and their levels, so a very deep tree
 * cannot exhaust the call stack. Only values are pushed; dictionary keys are counted on the spot.
 */
#pragma once

// The nodes and depth of a tree libplist built, walked without recursion; a
// dictionary's keys are nodes of their own. Header-only: the fuzz targets use
// it too.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qb::test {

struct TreeSize {
    std::uint64_t nodes = 0;
    std::uint64_t depth = 0;
};

inline TreeSize libplistTreeSize(plist_t root)
{
    TreeSize size;
    // The root is level 1. A dictionary with one key "a" holding an array of two numbers gives 5
    // nodes and depth 3.
    std::vector<std::pair<plist_t, std::uint64_t>> pending{{root, 1}};
    const auto count = [&](std::uint64_t level) {
        size.nodes += 1;
        if (level > size.depth) size.depth = level;
    };
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        count(level);
        if (plist_get_node_type(node) == PLIST_ARRAY) {
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            // The comma runs the call first and then tests item, which is null past the end.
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
                // libplist hands out a copy of the key, which the caller frees.
                std::free(key);
                count(level + 1);
                if (value) pending.emplace_back(value, level + 1);
            }
            std::free(iter);
        }
    }
    return size;
}

}  // namespace qb::test
