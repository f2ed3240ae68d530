/*
 * Cuts a URL reference into parts by peeling delimiters off a shrinking view of the text:
 * fragment, query, scheme, authority, and what remains is the path. The order matters, since each
 * step relies on earlier ones having removed text in which its own delimiter would mean nothing.
 * Each part is checked against its allowed characters before it is copied out, and the first
 * failure ends the parse with none, so a half-filled result is not returned.
 */
#include "platform/url_components.h"

#include <algorithm>

namespace platform {
namespace {

// Plain ASCII ranges, unlike std::isalpha, depend on no locale and accept a negative char, so the
// bytes of non-ASCII text simply fail.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or the
// start of a "%" escape with two hex digits.
bool consistsOf(std::string_view text, std::string_view extra)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Adding to i rather than subtracting from the size avoids unsigned wrap on short
            // text: "%4" gives 2 >= 2 and is refused before text[2] is read.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isScheme(std::string_view text)
{
    // The empty test must come first, because front() on an empty view is undefined.
    return !text.empty() && isAlpha(text.front()) && std::all_of(text.begin(), text.end(), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// "[...]" holding an IPv6 address or a future form: hex digits, ":" and "."
// and, for the future form, the characters it may use.
bool isIpLiteral(std::string_view text)
{
    // The size test keeps a lone "[" from reaching substr, where size minus 2 would wrap.
    return text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
           consistsOf(text.substr(1, text.size() - 2), ":");
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool splitAuthority(std::string_view authority, UrlComponents& parts)
{
    // The first "@" ends the user part; a second one stays in the host or port and is refused
    // there.
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!consistsOf(userInfo, ":")) return false;
        // Only the first ":" separates, so "a:b:c@h" gives user "a" and password "b:c".
        const auto colon = userInfo.find(':');
        parts.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) parts.password = std::string(userInfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host is handled apart because its own colons would otherwise be taken for the
    // start of the port.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        if (!isIpLiteral(host)) return false;
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return false;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (!consistsOf(host, "")) return false;
        authority.remove_prefix(host.size());
    }
    if (!authority.empty()) {  // ":" and the port
        // "h:" gives a present but empty port. Digits are the only requirement, so a caller that
        // converts the text must check its range.
        const std::string_view port = authority.substr(1);
        if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
        parts.port = std::string(port);
    }
    if (!host.empty()) parts.host = std::string(host);
    return true;
}

}  // namespace

std::optional<UrlComponents> parseUrl(std::string_view text)
{
    UrlComponents parts;
    // The pattern of RFC 3986 appendix B:
    // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = text.substr(hash + 1);
        if (!consistsOf(fragment, ":@/?")) return std::nullopt;
        parts.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        const std::string_view query = text.substr(question + 1);
        if (!consistsOf(query, ":@/?")) return std::nullopt;
        parts.query = std::string(query);
        text = text.substr(0, question);
    }
    // With no "/" find returns npos, the largest value, so "mailto:x" still has a scheme, while in
    // "a/b:c" the colon at 3 lies past the slash at 1 and belongs to the path.
    if (const auto colon = text.find(':'); colon != std::string_view::npos && colon < text.find('/')) {
        const std::string_view scheme = text.substr(0, colon);
        // Without a valid scheme the text would be a relative path whose first
        // segment holds a ":", which the syntax forbids.
        if (!isScheme(scheme)) return std::nullopt;
        parts.scheme = std::string(scheme);
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto slash = text.find('/');
        if (!splitAuthority(text.substr(0, slash), parts)) return std::nullopt;
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    }
    if (!consistsOf(text, ":@/")) return std::nullopt;
    parts.path = std::string(text);
    return parts;
}

}  // namespace platform
