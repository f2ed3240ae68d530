// The exact reading of JSON number literals from a server's documents. Only
// literals the grammar allows are fed in (the JSON reader hands over no
// other); a whole value must be exactly the number the literal writes.
#include <charconv>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/json_number_literal.h"

namespace {

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view text)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t integerStart = i;
    const std::size_t integerDigits = digits();
    if (integerDigits == 0 || (integerDigits > 1 && text[integerStart] == '0')) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view literal = qb::fuzz::text(data, size);
    if (!isNumberLiteral(literal)) return 0;
    const auto value = platform::exactInt64OfNumberLiteral(literal);
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t plain = 0;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), plain);
        const bool fits = error == std::errc() && end == literal.data() + literal.size();
        qb::fuzz::check(fits ? value == plain : !value, "an integer literal reads as itself");
    }
    // The nearest double to the literal is the nearest double to its exact value.
    if (value)
        qb::fuzz::check(static_cast<double>(*value) == std::strtod(std::string(literal).c_str(), nullptr),
                        "a whole value equals the literal");
    return 0;
}
