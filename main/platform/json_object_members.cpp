#include "platform/json_object_members.h"

#include <nlohmann/json.hpp>

namespace platform {
namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the string that starts at `at` (its opening quote) ends: just after
// its closing quote.
std::size_t stringEnd(std::string_view text, std::size_t at)
{
    for (std::size_t from = at + 1;;) {
        const std::size_t quote = text.find('"', from);
        if (quote == std::string_view::npos) return text.size();
        // Escaped when an odd number of backslashes stands right before it.
        std::size_t backslashes = 0;
        while (quote - backslashes > at + 1 && text[quote - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// Where the object or array that starts at `at` ends: just after the bracket
// that closes it. Iterative, so any depth is fine.
std::size_t containerEnd(std::string_view text, std::size_t at)
{
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        switch (text[i]) {
            case '"':
                i = stringEnd(text, i);
                continue;
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (--depth == 0) return i + 1;
                break;
            default:
                break;
        }
        ++i;
    }
    return text.size();
}

// A number or a literal (true, false, null) runs to the next delimiter.
std::size_t scalarEnd(std::string_view text, std::size_t at)
{
    std::size_t i = at;
    while (i < text.size() && !isWhitespace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    return i;
}

}  // namespace

std::string JsonObjectMembers::Member::name() const
{
    const std::string_view inner = quotedName.substr(1, quotedName.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    return nlohmann::json::parse(quotedName).get<std::string>();
}

bool JsonObjectMembers::Member::hasName(std::string_view key) const
{
    const std::string_view inner = quotedName.substr(1, quotedName.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner == key;
    return name() == key;
}

JsonObjectMembers::JsonObjectMembers(std::string_view object) : text_(object) {}

std::string_view JsonObjectMembers::valueAt(std::string_view text)
{
    if (text.empty()) return text;
    std::size_t end = 0;
    switch (text.front()) {
        case '"':
            end = stringEnd(text, 0);
            break;
        case '{':
        case '[':
            end = containerEnd(text, 0);
            break;
        default:
            end = scalarEnd(text, 0);
            break;
    }
    return text.substr(0, end);
}

void JsonObjectMembers::skipWhitespace()
{
    while (position_ < text_.size() && isWhitespace(text_[position_])) ++position_;
}

std::optional<JsonObjectMembers::Member> JsonObjectMembers::next()
{
    skipWhitespace();
    if (position_ < text_.size() && text_[position_] == ',') {
        ++position_;
        skipWhitespace();
    }
    if (position_ >= text_.size() || text_[position_] != '"') return std::nullopt;  // the closing "}"
    Member member;
    member.quotedName = valueAt(text_.substr(position_));
    position_ += member.quotedName.size();
    skipWhitespace();
    if (position_ >= text_.size() || text_[position_] != ':') return std::nullopt;
    ++position_;
    skipWhitespace();
    member.value = valueAt(text_.substr(position_));
    position_ += member.value.size();
    if (member.quotedName.size() < 2 || member.value.empty()) return std::nullopt;
    return member;
}

}  // namespace platform
