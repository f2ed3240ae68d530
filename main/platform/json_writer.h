#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A value the compact writer cannot represent (text that is not UTF-8, a
// number that is not finite).
class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The compact JSON writer: members in the order they are written, no spaces
// or line breaks, no final line feed, strings escaped per JSON with every "/"
// written as "\/". Absent optionals are skipped by `optionalField`; nested
// records are written through their `encode(JsonWriter&)`.
//
//   JsonWriter w;
//   w.beginObject().field("kind", "personal").optionalField("channelId", id).endObject();
//   w.str();  // {"kind":"personal"}
class JsonWriter {
public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }

    // The name of the next object member.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(double number);
    template <std::integral I>
    requires(!std::same_as<I, bool>) JsonWriter& value(I number)
    {
        if constexpr (std::is_signed_v<I>)
            return integer(static_cast<std::int64_t>(number));
        else
            return unsignedInteger(static_cast<std::uint64_t>(number));
    }
    JsonWriter& null();
    // A record that writes itself (`void encode(JsonWriter&) const`).
    template <class T>
    requires requires(const T& record, JsonWriter& writer) { record.encode(writer); }
    JsonWriter& value(const T& record)
    {
        record.encode(*this);
        return *this;
    }

    template <class T>
    JsonWriter& field(std::string_view name, const T& v)
    {
        key(name);
        return value(v);
    }

    template <class T>
    JsonWriter& optionalField(std::string_view name, const std::optional<T>& v)
    {
        if (v) field(name, *v);
        return *this;
    }

    // The text written so far.
    const std::string& str() const { return out_; }

private:
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    JsonWriter& integer(std::int64_t number);
    JsonWriter& unsignedInteger(std::uint64_t number);
    void beforeValue();
    void appendEscaped(std::string_view text);

    std::string out_;
    // One entry per open container: true once it holds a value (a comma is due).
    std::vector<bool> nonEmpty_;
    bool afterKey_ = false;
};

}  // namespace platform
