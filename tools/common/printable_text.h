#pragma once

#include <string>
#include <string_view>

namespace qbtools {

// `text` with control characters and backslashes written as \xHH, so a value
// from a bundle or certificate can never start a line of its own in output
// that callers match line by line.
std::string printableText(std::string_view text);

}  // namespace qbtools
