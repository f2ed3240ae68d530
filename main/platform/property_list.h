#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A property list read with libplist, in XML or binary form. Immutable and
// shared between copies. Lookups are typed: a value of another type counts as
// missing, and so does a string (or member name) whose bytes are not UTF-8.
class PropertyList {
public:
    // An empty dictionary.
    PropertyList();

    // The file's property list; an empty dictionary when the file is missing,
    // unreadable, larger than the size bound, not a property list, not a
    // dictionary at its top level, holds a NUL character in a key or string,
    // or would make a tree past the bounds of PropertyListBounds.
    static PropertyList readDictionary(const std::filesystem::path& file);
    // The same from bytes in memory.
    static PropertyList dictionaryFromBytes(std::string_view bytes);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // A dictionary whose keys and values are all strings; missing when any
    // value is of another type.
    std::optional<std::map<std::string, std::string>> stringDictionary(std::string_view key) const;
    // All string values of the top-level dictionary (values of other types are skipped).
    std::map<std::string, std::string> stringEntries() const;

    bool contains(std::string_view key) const;

private:
    struct Node;
    explicit PropertyList(std::shared_ptr<Node> root);
    void* item(std::string_view key) const;

    std::shared_ptr<Node> root_;
};

}  // namespace platform
