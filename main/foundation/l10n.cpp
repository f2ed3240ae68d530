/*
 * Looks up texts by key and fills in their placeholders. text and formatWithArguments both go
 * through lookup, which turns an exception into "no text" so that the key can stand in; a found
 * format then goes to substitute, which scans it once from left to right.
 */
#include "foundation/l10n.h"

#include <optional>
#include <vector>

#include "foundation/widgets_prevention.h"
#include "platform/bundle.h"

namespace L10n {
namespace {

std::optional<std::string> lookup(std::string_view key)
{
    try {
        return platform::Bundle::main().localizedString(key, "Localizable");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads the digits of "%n$@" at `text[start]`; returns the argument number and
// the length of the sequence after "%", or 0 when it is not one.
std::size_t positionalPlaceholder(std::string_view text, std::size_t start, std::size_t& number)
{
    std::size_t i = start;
    number = 0;
    // Reads at most four digits, so the number stays at 9999 or below; a fifth digit then fails
    // the test for '$'.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4)
        number = number * 10 + static_cast<std::size_t>(text[i++] - '0');
    // Zero is refused because arguments are counted from 1 and the caller indexes with number - 1.
    if (i == start || number == 0 || i + 1 >= text.size() || text[i] != '$' || text[i + 1] != '@') return 0;
    return i + 2 - start;
}

}  // namespace

std::string text(std::string_view key) { return lookup(key).value_or(std::string(key)); }

std::string formatWithArguments(std::string_view key, std::initializer_list<std::string_view> arguments)
{
    auto format = lookup(key);
    if (!format) return std::string(key);
    return substitute(*format, arguments);
}

std::string substitute(std::string_view format, std::initializer_list<std::string_view> arguments)
{
    const std::vector<std::string_view> values(arguments);
    std::string result;
    result.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            result += format[i];
            continue;
        }
        const char following = format[i + 1];
        if (following == '%') {
            result += '%';
            ++i;
        } else if (following == '@') {
            // A placeholder without an argument vanishes. Inserted values are not scanned again,
            // so a "%@" inside an argument stays as text.
            if (next < values.size()) result += values[next];
            ++next;
            ++i;
        } else if (std::size_t number = 0, length = positionalPlaceholder(format, i + 1, number);
                   length > 0) {
            // Leaves next alone: "%2$@ %@" with the arguments a and b gives "b a".
            if (number <= values.size()) result += values[number - 1];
            // For "%2$@" the length is 3, which moves i from '%' to '@'; the loop's own step then
            // passes it.
            i += length;
        } else {
            result += '%';
        }
    }
    return result;
}

}  // namespace L10n
