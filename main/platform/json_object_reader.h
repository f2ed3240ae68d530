#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json_decoding_error.h"

namespace platform {

// Typed reading of one JSON object with the installer's decoding rules:
// - member names match exactly; members with other names are ignored;
// - a required member that is missing throws keyNotFound, one that is null
//   valueNotFound, one of another JSON type typeMismatch;
// - an optional member that is missing or null is absent; of another type it
//   throws typeMismatch;
// - integers are exact signed 64-bit values: a fraction, or a number outside
//   the range, throws dataCorrupted. A whole number written with a fraction or
//   exponent (1.0, 1e16, 9007199254740993.0) is judged on its digits, exactly;
// - where a name appears twice in one object, the last member counts.
// Every error names the key path from the document's top level.
//
// The whole document is checked when it is parsed, but a member's value is
// decoded only when it is read: ignored members are stepped over in the text
// and never built, whatever their size or depth.
//
// Values are std::string, std::int64_t, bool, double, JsonObjectReader (a
// nested object), or any record type with `static T decode(const JsonObjectReader&)`.
class JsonObjectReader {
public:
    // Parses a whole document, which must be one JSON value (nothing after it,
    // not even a NUL byte) and an object. The message of a syntax error quotes
    // at most a short excerpt of the document and is always valid UTF-8.
    static JsonObjectReader parse(std::string_view document);

    template <class T>
    T required(std::string_view key) const
    {
        return decodeValue<T>(requiredMember(key), childPath(key));
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const
    {
        const auto member = optionalMember(key);
        if (!member) return std::nullopt;
        return decodeValue<T>(*member, childPath(key));
    }

    // An object member read as a map from member name to value; every value
    // must decode.
    template <class T>
    std::map<std::string, T> requiredMap(std::string_view key) const
    {
        return required<JsonObjectReader>(key).template mapOfMembers<T>();
    }

    template <class T>
    std::optional<std::map<std::string, T>> optionalMap(std::string_view key) const
    {
        auto object = optional<JsonObjectReader>(key);
        if (!object) return std::nullopt;
        return object->template mapOfMembers<T>();
    }

    // True when the object has a member of that name, null included.
    bool contains(std::string_view key) const;
    // The member names, sorted.
    std::vector<std::string> keys() const;
    // Where this object sits in the document.
    const std::vector<std::string>& codingPath() const { return path_; }

private:
    JsonObjectReader(std::shared_ptr<const std::string> document, std::string_view object,
                     std::vector<std::string> path);

    template <class T>
    std::map<std::string, T> mapOfMembers() const
    {
        std::map<std::string, T> result;
        for (const auto& [name, value] : members())
            result.emplace(name, decodeValue<T>(value, childPath(name)));
        return result;
    }

    // A member's value is its text in the document, as written.
    template <class T>
    T decodeValue(std::string_view value, std::vector<std::string> path) const
    {
        if constexpr (std::is_same_v<T, std::string>)
            return stringValue(value, path);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return int64Value(value, path);
        else if constexpr (std::is_same_v<T, bool>)
            return boolValue(value, path);
        else if constexpr (std::is_same_v<T, double>)
            return doubleValue(value, path);
        else if constexpr (std::is_same_v<T, JsonObjectReader>)
            return objectValue(value, std::move(path));
        else
            return T::decode(objectValue(value, std::move(path)));
    }

    // Every member's value by name, the last one where a name repeats.
    std::map<std::string, std::string_view> members() const;
    std::optional<std::string_view> member(std::string_view key) const;
    std::string_view requiredMember(std::string_view key) const;
    std::optional<std::string_view> optionalMember(std::string_view key) const;
    std::vector<std::string> childPath(std::string_view key) const;

    static std::string stringValue(std::string_view value, const std::vector<std::string>& path);
    static std::int64_t int64Value(std::string_view value, const std::vector<std::string>& path);
    static bool boolValue(std::string_view value, const std::vector<std::string>& path);
    static double doubleValue(std::string_view value, const std::vector<std::string>& path);
    JsonObjectReader objectValue(std::string_view value, std::vector<std::string> path) const;

    std::shared_ptr<const std::string> document_;
    std::string_view object_;  // from its "{" to its "}", inside document_
    std::vector<std::string> path_;
};

}  // namespace platform
