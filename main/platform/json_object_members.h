#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The members of one JSON object, read from its text one after the other
// without decoding or building any value: a member's value is only located.
// The text must already have been found valid JSON; on anything else the
// walk stops early but never reads outside the text.
class JsonObjectMembers {
public:
    struct Member {
        std::string_view quotedName;  // the name as written, quotes and escapes included
        std::string_view value;       // the value's text, as written

        // The name with its escapes resolved.
        std::string name() const;
        // Whether the name, escapes resolved, is `key`.
        bool hasName(std::string_view key) const;
    };

    // `object` runs from its "{" to its "}".
    explicit JsonObjectMembers(std::string_view object);

    std::optional<Member> next();

    // The text of the value that `text` starts with, up to where it ends.
    static std::string_view valueAt(std::string_view text);

private:
    void skipWhitespace();

    std::string_view text_;
    std::size_t position_ = 1;  // after the "{"
};

}  // namespace platform
