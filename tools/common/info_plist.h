#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qbtools {

// The top-level dictionary of an Info.plist (XML or binary form), as far as the
// tools read it: which keys it has and their string values.
class InfoPlist {
public:
    // Absent when the bytes are not a property list whose root is a dictionary,
    // or one with a NUL character in a key or string, or one past the bounds
    // of platform::PropertyListBounds (its size, depth, nodes and work).
    static std::optional<InfoPlist> parse(std::string_view bytes);

    // The value of `key` when it is a string.
    std::optional<std::string> string(const std::string& key) const;
    std::size_t entryCount() const { return entryCount_; }

private:
    std::map<std::string, std::string> strings_;
    std::size_t entryCount_ = 0;
};

}  // namespace qbtools
