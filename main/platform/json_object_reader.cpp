#include "platform/json_object_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json_number_literal.h"
#include "platform/json_object_members.h"
#include "platform/utf8.h"

namespace platform {
namespace {

using Kind = JsonDecodingError::Kind;
using ValueType = nlohmann::json::value_t;

std::string typeName(ValueType type)
{
    switch (type) {
        case ValueType::null:
            return "null";
        case ValueType::object:
            return "an object";
        case ValueType::array:
            return "an array";
        case ValueType::string:
            return "a string";
        case ValueType::boolean:
            return "a Boolean";
        case ValueType::number_integer:
        case ValueType::number_unsigned:
        case ValueType::number_float:
            return "a number";
        default:
            return "an unknown value";
    }
}

[[noreturn]] void wrongType(const nlohmann::json& node, const std::vector<std::string>& path,
                            const char* expected)
{
    if (node.is_null())
        throw JsonDecodingError(Kind::valueNotFound, path, std::string("expected ") + expected);
    throw JsonDecodingError(Kind::typeMismatch, path,
                            std::string("expected ") + expected + ", found " + typeName(node.type()));
}

// 2^63: a double of at least this magnitude lies outside the signed 64-bit range.
constexpr double int64Limit = 9223372036854775808.0;

// How much of the text the decoder had read is quoted in its message: the
// document comes from a server and may be megabytes of anything.
constexpr std::size_t kExcerptBytes = 40;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The last bytes of `token`, starting on a character boundary, marked as cut.
std::string excerpt(std::string_view token)
{
    if (token.size() <= kExcerptBytes) return std::string(token);
    std::string_view tail = token.substr(token.size() - kExcerptBytes);
    for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i)
        tail.remove_prefix(1);
    return std::string(kEllipsis) + std::string(tail);
}

// The decoder's message with the text it quotes from the document cut to a
// short excerpt, and valid UTF-8 whatever the document held.
std::string decoderMessage(const std::exception& error, const std::string& lastToken)
{
    std::string detail = error.what();
    if (auto end = detail.find("] "); detail.starts_with("[json.exception") && end != std::string::npos)
        detail.erase(0, end + 2);
    for (const std::string_view opening : {"last read: '", "parsing '"}) {
        const std::string quoted = std::string(opening) + lastToken + "'";
        if (const auto at = detail.find(quoted); at != std::string::npos) {
            detail.replace(at + opening.size(), lastToken.size(), excerpt(lastToken));
            break;
        }
    }
    return replacingInvalidUtf8(detail);
}

[[noreturn]] void syntaxError(const std::exception& error, const std::string& lastToken)
{
    throw JsonDecodingError(Kind::dataCorrupted, {}, "not valid JSON: " + decoderMessage(error, lastToken));
}

// nlohmann's grammar and UTF-8 checks over the whole document, building
// nothing; notes the type of the top-level value.
class DocumentCheck {
public:
    using string_t = nlohmann::json::string_t;

    bool null() { return value(ValueType::null); }
    bool boolean(bool /*value*/) { return value(ValueType::boolean); }
    bool number_integer(nlohmann::json::number_integer_t /*value*/)
    {
        return value(ValueType::number_integer);
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t /*value*/)
    {
        return value(ValueType::number_unsigned);
    }
    bool number_float(nlohmann::json::number_float_t /*value*/, const string_t& /*literal*/)
    {
        return value(ValueType::number_float);
    }
    bool string(string_t& /*value*/) { return value(ValueType::string); }
    bool binary(nlohmann::json::binary_t& /*value*/) { return value(ValueType::binary); }
    bool start_object(std::size_t /*elements*/) { return open(ValueType::object); }
    bool key(string_t& /*name*/) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(ValueType::array); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& lastToken, const Exception& error)
    {
        syntaxError(error, lastToken);
    }

    ValueType topLevel() const { return topLevel_; }

private:
    bool value(ValueType type)
    {
        if (depth_ == 0) topLevel_ = type;
        return true;
    }
    bool open(ValueType type)
    {
        value(type);
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    ValueType topLevel_ = ValueType::discarded;
};

// nlohmann's own document builder with two changes: a number written with a
// fraction or exponent that is exactly a whole 64-bit value ("1e16",
// "9007199254740993.0") is kept as that integer, judged on its digits; and a
// syntax error becomes our decoding error with a bounded message.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit DocumentBuilder(nlohmann::json& root) : json_sax_dom_parser(root) {}

    bool number_float(double value, const std::string& literal)
    {
        if (const auto whole = exactInt64OfNumberLiteral(literal)) return number_integer(*whole);
        return json_sax_dom_parser::number_float(value, literal);
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& lastToken, const Exception& error)
    {
        syntaxError(error, lastToken);
    }
};

// A member's value decoded, except that an object or an array stands in
// empty: only its type is looked at.
nlohmann::json scalarOf(std::string_view value)
{
    if (value.starts_with('{')) return nlohmann::json::object();
    if (value.starts_with('[')) return nlohmann::json::array();
    nlohmann::json node;
    DocumentBuilder builder(node);
    nlohmann::json::sax_parse(value.begin(), value.end(), &builder);
    return node;
}

}  // namespace

JsonObjectReader::JsonObjectReader(std::shared_ptr<const std::string> document, std::string_view object,
                                   std::vector<std::string> path)
    : document_(std::move(document)), object_(object), path_(std::move(path))
{
}

JsonObjectReader JsonObjectReader::parse(std::string_view document)
{
    DocumentCheck check;
    try {
        nlohmann::json::sax_parse(document.begin(), document.end(), &check);
    } catch (const nlohmann::json::exception& error) {
        syntaxError(error, {});
    }
    // The decoder takes a NUL byte for the end of the data; the whole document must be one value.
    if (const auto nul = document.find('\0'); nul != std::string_view::npos)
        throw JsonDecodingError(Kind::dataCorrupted, {},
                                "not valid JSON: syntax error at byte " + std::to_string(nul + 1) +
                                    " - unexpected NUL byte; expected end of input");
    if (check.topLevel() != ValueType::object)
        throw JsonDecodingError(Kind::typeMismatch, {},
                                "expected an object, found " + typeName(check.topLevel()));
    auto text = std::make_shared<const std::string>(document);
    // Only a byte order mark and white space come before the object.
    const std::string_view whole = *text;
    const std::string_view object = JsonObjectMembers::valueAt(whole.substr(whole.find('{')));
    return JsonObjectReader(std::move(text), object, {});
}

bool JsonObjectReader::contains(std::string_view key) const { return member(key).has_value(); }

std::vector<std::string> JsonObjectReader::keys() const
{
    std::vector<std::string> names;
    for (const auto& [name, value] : members()) names.push_back(name);
    return names;
}

std::map<std::string, std::string_view> JsonObjectReader::members() const
{
    std::map<std::string, std::string_view> values;
    JsonObjectMembers walk(object_);
    while (const auto member = walk.next()) values[member->name()] = member->value;
    return values;
}

std::optional<std::string_view> JsonObjectReader::member(std::string_view key) const
{
    std::optional<std::string_view> last;
    JsonObjectMembers walk(object_);
    while (const auto member = walk.next())
        if (member->hasName(key)) last = member->value;
    return last;
}

std::string_view JsonObjectReader::requiredMember(std::string_view key) const
{
    const auto value = member(key);
    if (!value) throw JsonDecodingError(Kind::keyNotFound, childPath(key), "no member of that name");
    return *value;
}

std::optional<std::string_view> JsonObjectReader::optionalMember(std::string_view key) const
{
    const auto value = member(key);
    if (!value || *value == "null") return std::nullopt;
    return value;
}

std::vector<std::string> JsonObjectReader::childPath(std::string_view key) const
{
    std::vector<std::string> path = path_;
    path.emplace_back(key);
    return path;
}

std::string JsonObjectReader::stringValue(std::string_view value, const std::vector<std::string>& path)
{
    nlohmann::json node = scalarOf(value);
    if (!node.is_string()) wrongType(node, path, "a string");
    return std::move(node.get_ref<std::string&>());
}

std::int64_t JsonObjectReader::int64Value(std::string_view value, const std::vector<std::string>& path)
{
    const nlohmann::json node = scalarOf(value);
    switch (node.type()) {
        case ValueType::number_integer:
            return node.get<std::int64_t>();
        case ValueType::number_unsigned: {
            auto number = node.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw JsonDecodingError(Kind::dataCorrupted, path,
                                        "the number is outside the 64-bit integer range");
            return static_cast<std::int64_t>(number);
        }
        case ValueType::number_float: {
            // Whole numbers in range were kept as integers when the value
            // was read, so this one is either out of range or has a fraction.
            const double number = node.get<double>();
            if (!std::isfinite(number) || std::fabs(number) >= int64Limit)
                throw JsonDecodingError(Kind::dataCorrupted, path,
                                        "the number is outside the 64-bit integer range");
            throw JsonDecodingError(Kind::dataCorrupted, path, "the number is not a whole number");
        }
        default:
            wrongType(node, path, "an integer");
    }
}

bool JsonObjectReader::boolValue(std::string_view value, const std::vector<std::string>& path)
{
    const nlohmann::json node = scalarOf(value);
    if (!node.is_boolean()) wrongType(node, path, "a Boolean");
    return node.get<bool>();
}

double JsonObjectReader::doubleValue(std::string_view value, const std::vector<std::string>& path)
{
    const nlohmann::json node = scalarOf(value);
    if (!node.is_number()) wrongType(node, path, "a number");
    return node.get<double>();
}

JsonObjectReader JsonObjectReader::objectValue(std::string_view value, std::vector<std::string> path) const
{
    if (!value.starts_with('{')) wrongType(scalarOf(value), path, "an object");
    return JsonObjectReader(document_, value, std::move(path));
}

}  // namespace platform
