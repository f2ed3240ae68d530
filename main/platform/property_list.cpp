/*
 * Parses bytes into one libplist tree and answers typed lookups from it. Both ways of reading end
 * in dictionaryFromBytes, which lets libplist see the bytes only after the shape check and always
 * leaves a dictionary at the root, so lookups need not test for one. The nodes they get are
 * borrowed from the tree; results are copied out, so they outlive it.
 */
#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <set>

#include "platform/file_contents.h"
#include "platform/property_list_bounds.h"
#include "platform/property_list_shape.h"
#include "platform/utf8.h"

namespace platform {

// Sole owner of the tree: the last PropertyList sharing it frees the root, and the child nodes go
// with it.
struct PropertyList::Node {
    plist_t plist = nullptr;
    ~Node()
    {
        if (plist) plist_free(plist);
    }
};

namespace {

// A string node's text. libplist hands over whatever bytes the file holds; a
// property list's strings are Unicode, so bytes that are not UTF-8 are no
// string at all and count as missing.
std::optional<std::string> stringOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // The length comes from libplist, so the text is not measured by a terminator; a null pointer
    // reads as an empty string.
    std::string value = text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
    if (!isValidUtf8(value)) return std::nullopt;
    return value;
}

}  // namespace

PropertyList::PropertyList() : PropertyList(dictionaryFromBytes({})) {}

PropertyList::PropertyList(std::shared_ptr<Node> root) : root_(std::move(root)) {}

PropertyList PropertyList::readDictionary(const std::filesystem::path& file)
{
    std::string bytes;
    try {
        bytes = readFileContents(file, PropertyListBounds::maximumBytes);
    } catch (const std::filesystem::filesystem_error&) {
        return dictionaryFromBytes({});  // missing, unreadable or too large: an empty dictionary
    }
    return dictionaryFromBytes(bytes);
}

PropertyList PropertyList::dictionaryFromBytes(std::string_view bytes)
{
    auto node = std::make_shared<Node>();
    // Refused bytes leave plist null and take the same path as a failed parse: an empty
    // dictionary.
    if (propertyListIsSafeToParse(bytes))
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node->plist);
    if (!node->plist || plist_get_node_type(node->plist) != PLIST_DICT) {
        // A root of another type, such as an array, is freed here because the pointer to it is
        // about to be overwritten.
        if (node->plist) plist_free(node->plist);
        node->plist = plist_new_dict();
    }
    return PropertyList(std::move(node));
}

void* PropertyList::item(std::string_view key) const
{
    // The copy supplies the terminator libplist needs and a string_view may lack. The result is
    // null for an absent key.
    return plist_dict_get_item(root_->plist, std::string(key).c_str());
}

bool PropertyList::contains(std::string_view key) const { return item(key) != nullptr; }

std::optional<std::string> PropertyList::string(std::string_view key) const
{
    return stringOf(static_cast<plist_t>(item(key)));
}

std::optional<std::int64_t> PropertyList::integer(std::string_view key) const
{
    auto node = static_cast<plist_t>(item(key));
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    // The cast keeps the bits, so 0xFFFFFFFFFFFFFFFF comes back as -1.
    plist_get_uint_val(node, &value);
    // libplist keeps signed integers in two's complement.
    return static_cast<std::int64_t>(value);
}

std::optional<bool> PropertyList::boolean(std::string_view key) const
{
    auto node = static_cast<plist_t>(item(key));
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

std::optional<std::map<std::string, std::string>> PropertyList::stringDictionary(std::string_view key) const
{
    auto node = static_cast<plist_t>(item(key));
    if (!node || plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
    std::map<std::string, std::string> result;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    for (;;) {
        char* name = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &name, &value);
        // A null name marks the end of the dictionary.
        if (!name) break;
        std::string memberName(name);
        // The name is the caller's to free, unlike the value, which stays in the tree. Freeing it
        // at once leaves only the iterator to release on the early return below.
        std::free(name);
        // One value of another type makes the whole dictionary missing, whereas stringEntries only
        // skips it.
        if (!value || plist_get_node_type(value) != PLIST_STRING) {
            std::free(iter);
            return std::nullopt;
        }
        // A member whose name or text is not UTF-8 is left out, as a lone string would be.
        auto text = stringOf(value);
        if (text && isValidUtf8(memberName)) result.emplace(std::move(memberName), std::move(*text));
    }
    std::free(iter);
    return result;
}

std::map<std::string, std::string> PropertyList::stringEntries() const
{
    std::map<std::string, std::string> result;
    std::set<std::string> seen;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root_->plist, &iter);
    for (;;) {
        char* name = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root_->plist, iter, &name, &value);
        if (!name) break;
        // A key a binary form repeats has its first value, as string() reads it.
        const bool first = seen.insert(name).second;
        // The name is marked as seen whatever its value's type: a key holding first the integer 1
        // and then the string "x" gives no entry, just as string() finds none.
        auto text = first ? stringOf(value) : std::nullopt;
        if (text && isValidUtf8(name)) result.emplace(name, std::move(*text));
        // The set and the map hold their own copies, so the name can go after its last use.
        std::free(name);
    }
    std::free(iter);
    return result;
}

}  // namespace platform
