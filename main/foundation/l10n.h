#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

// User-visible texts by key from the main bundle's "Localizable" strings table.
// Never fails: a missing table or key yields the key itself. Any thread.
namespace L10n {

std::string text(std::string_view key);

// The key's text with each "%@" (or "%n$@") replaced by the next (or n-th)
// argument and "%%" by "%". The substitution is done here, never by printf:
// arguments may be a tool's output. Other "%" sequences stay as written. A
// missing key yields the key, the arguments dropped.
std::string formatWithArguments(std::string_view key, std::initializer_list<std::string_view> arguments);

template <class... Args>
requires(std::convertible_to<const Args&, std::string_view>&&...) std::string
    format(std::string_view key, const Args&... arguments)
{
    return formatWithArguments(key, {std::string_view(arguments)...});
}

// The substitution itself, for a format already looked up.
std::string substitute(std::string_view format, std::initializer_list<std::string_view> arguments);

}  // namespace L10n
