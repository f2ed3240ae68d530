/*
 * Checks a property list's bytes, parses them with libplist and copies the top-level string values
 * into a map, so the parsed tree can be freed before parse returns. Lookups afterwards use that
 * map alone.
 */
#include "common/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/property_list_shape.h"

namespace qbtools {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

std::optional<InfoPlist> InfoPlist::parse(std::string_view bytes)
{
    // Must precede the parser, and the narrowing of the size to 32 bits below relies on its size
    // bound.
    if (!platform::propertyListIsSafeToParse(bytes)) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    const PlistPtr root(raw);
    // The parser's result code is not used; a failed parse shows as a null root.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    InfoPlist plist;
    plist.entryCount_ = plist_dict_get_size(root.get());
    std::set<std::string> seen;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    while (iterator) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iterator, &key, &value);
        if (!key) break;
        // A key a binary form repeats has its first value, as the installer reads it.
        const bool first = seen.insert(key).second;
        // The key counts as seen even when its first value is not a string, so an integer followed
        // by a string under one key yields no string.
        if (first && value && plist_get_node_type(value) == PLIST_STRING) {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(value, &length);
            if (text) plist.strings_[key] = std::string(text, static_cast<std::size_t>(length));
        }
        // The key is a copy owned by the caller, while the value still belongs to the tree.
        std::free(key);
    }
    std::free(iterator);
    return plist;
}

std::optional<std::string> InfoPlist::string(const std::string& key) const
{
    const auto it = strings_.find(key);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
}

}  // namespace qbtools
