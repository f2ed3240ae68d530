#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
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
//   exponent (1.0, 1e16, 9007199254740993.0) is judged on its digits, exactly.
// Every error names the key path from the document's top level.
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
        const nlohmann::json* member = optionalMember(key);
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
    // The object itself, for readers with rules of their own.
    const nlohmann::json& json() const { return *object_; }

private:
    JsonObjectReader(std::shared_ptr<const nlohmann::json> document, const nlohmann::json* object,
                     std::vector<std::string> path);

    template <class T>
    std::map<std::string, T> mapOfMembers() const
    {
        std::map<std::string, T> result;
        for (auto& key : keys()) result.emplace(key, required<T>(key));
        return result;
    }

    template <class T>
    T decodeValue(const nlohmann::json& node, std::vector<std::string> path) const
    {
        if constexpr (std::is_same_v<T, std::string>)
            return stringValue(node, path);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return int64Value(node, path);
        else if constexpr (std::is_same_v<T, bool>)
            return boolValue(node, path);
        else if constexpr (std::is_same_v<T, double>)
            return doubleValue(node, path);
        else if constexpr (std::is_same_v<T, JsonObjectReader>)
            return objectValue(node, std::move(path));
        else
            return T::decode(objectValue(node, std::move(path)));
    }

    const nlohmann::json& requiredMember(std::string_view key) const;
    const nlohmann::json* optionalMember(std::string_view key) const;
    std::vector<std::string> childPath(std::string_view key) const;

    static std::string stringValue(const nlohmann::json& node, const std::vector<std::string>& path);
    static std::int64_t int64Value(const nlohmann::json& node, const std::vector<std::string>& path);
    static bool boolValue(const nlohmann::json& node, const std::vector<std::string>& path);
    static double doubleValue(const nlohmann::json& node, const std::vector<std::string>& path);
    JsonObjectReader objectValue(const nlohmann::json& node, std::vector<std::string> path) const;

    std::shared_ptr<const nlohmann::json> document_;
    const nlohmann::json* object_;
    std::vector<std::string> path_;
};

}  // namespace platform
