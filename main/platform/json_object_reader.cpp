#include "platform/json_object_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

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

// Largest magnitude at which every whole double is exact.
constexpr double exactDoubleLimit = 9007199254740992.0;  // 2^53

}  // namespace

JsonObjectReader::JsonObjectReader(std::shared_ptr<const nlohmann::json> document,
                                   const nlohmann::json* object, std::vector<std::string> path)
    : document_(std::move(document)), object_(object), path_(std::move(path))
{
}

JsonObjectReader JsonObjectReader::parse(std::string_view document)
{
    auto root = std::make_shared<nlohmann::json>();
    try {
        *root = nlohmann::json::parse(document.begin(), document.end());
    } catch (const nlohmann::json::exception& error) {
        std::string detail = error.what();
        if (auto end = detail.find("] "); detail.starts_with("[json.exception") && end != std::string::npos)
            detail.erase(0, end + 2);
        throw JsonDecodingError(Kind::dataCorrupted, {}, "not valid JSON: " + detail);
    }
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
            double value = node.get<double>();
            if (!std::isfinite(value) || std::fabs(value) > exactDoubleLimit)
                throw JsonDecodingError(Kind::dataCorrupted, path,
                                        "the number is outside the 64-bit integer range");
            if (value != std::trunc(value))
                throw JsonDecodingError(Kind::dataCorrupted, path, "the number is not a whole number");
            return static_cast<std::int64_t>(value);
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
