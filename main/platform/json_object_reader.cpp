#include "platform/json_object_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json_number_literal.h"
#include "platform/utf8.h"

namespace platform {
namespace {

using Kind = JsonDecodingError::Kind;

std::string typeName(const nlohmann::json& node)
{
    switch (node.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::object:
            return "an object";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::boolean:
            return "a Boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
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
                            std::string("expected ") + expected + ", found " + typeName(node));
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
        throw JsonDecodingError(Kind::dataCorrupted, {},
                                "not valid JSON: " + decoderMessage(error, lastToken));
    }
};

}  // namespace

JsonObjectReader::JsonObjectReader(std::shared_ptr<const nlohmann::json> document,
                                   const nlohmann::json* object, std::vector<std::string> path)
    : document_(std::move(document)), object_(object), path_(std::move(path))
{
}

JsonObjectReader JsonObjectReader::parse(std::string_view document)
{
    auto root = std::make_shared<nlohmann::json>();
    DocumentBuilder builder(*root);
    try {
        nlohmann::json::sax_parse(document.begin(), document.end(), &builder);
    } catch (const nlohmann::json::exception& error) {
        throw JsonDecodingError(Kind::dataCorrupted, {}, "not valid JSON: " + decoderMessage(error, {}));
    }
    // The decoder takes a NUL byte for the end of the data; the whole document must be one value.
    if (const auto nul = document.find('\0'); nul != std::string_view::npos)
        throw JsonDecodingError(Kind::dataCorrupted, {},
                                "not valid JSON: syntax error at byte " + std::to_string(nul + 1) +
                                    " - unexpected NUL byte; expected end of input");
    if (!root->is_object())
        throw JsonDecodingError(Kind::typeMismatch, {}, "expected an object, found " + typeName(*root));
    const nlohmann::json* object = root.get();
    return JsonObjectReader(std::move(root), object, {});
}

bool JsonObjectReader::contains(std::string_view key) const { return object_->find(key) != object_->end(); }

std::vector<std::string> JsonObjectReader::keys() const
{
    std::vector<std::string> names;
    for (auto it = object_->begin(); it != object_->end(); ++it) names.push_back(it.key());
    return names;
}

const nlohmann::json& JsonObjectReader::requiredMember(std::string_view key) const
{
    auto it = object_->find(key);
    if (it == object_->end())
        throw JsonDecodingError(Kind::keyNotFound, childPath(key), "no member of that name");
    return *it;
}

const nlohmann::json* JsonObjectReader::optionalMember(std::string_view key) const
{
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

std::vector<std::string> JsonObjectReader::childPath(std::string_view key) const
{
    std::vector<std::string> path = path_;
    path.emplace_back(key);
    return path;
}

std::string JsonObjectReader::stringValue(const nlohmann::json& node, const std::vector<std::string>& path)
{
    if (!node.is_string()) wrongType(node, path, "a string");
    return node.get<std::string>();
}

std::int64_t JsonObjectReader::int64Value(const nlohmann::json& node, const std::vector<std::string>& path)
{
    switch (node.type()) {
        case nlohmann::json::value_t::number_integer:
            return node.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            auto value = node.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw JsonDecodingError(Kind::dataCorrupted, path,
                                        "the number is outside the 64-bit integer range");
            return static_cast<std::int64_t>(value);
        }
        case nlohmann::json::value_t::number_float: {
            // Whole numbers in range were kept as integers when the document
            // was read, so this one is either out of range or has a fraction.
            const double value = node.get<double>();
            if (!std::isfinite(value) || std::fabs(value) >= int64Limit)
                throw JsonDecodingError(Kind::dataCorrupted, path,
                                        "the number is outside the 64-bit integer range");
            throw JsonDecodingError(Kind::dataCorrupted, path, "the number is not a whole number");
        }
        default:
            wrongType(node, path, "an integer");
    }
}

bool JsonObjectReader::boolValue(const nlohmann::json& node, const std::vector<std::string>& path)
{
    if (!node.is_boolean()) wrongType(node, path, "a Boolean");
    return node.get<bool>();
}

double JsonObjectReader::doubleValue(const nlohmann::json& node, const std::vector<std::string>& path)
{
    if (!node.is_number()) wrongType(node, path, "a number");
    return node.get<double>();
}

JsonObjectReader JsonObjectReader::objectValue(const nlohmann::json& node,
                                               std::vector<std::string> path) const
{
    if (!node.is_object()) wrongType(node, path, "an object");
    return JsonObjectReader(document_, &node, std::move(path));
}

}  // namespace platform
